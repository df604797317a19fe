#include "engine/expression.h"
