// Symbolic differentiation.  The input is never modified: the work is done on
// a private deep copy.  Implemented in diff.cpp.
#ifndef ZEL_ENGINE_DIFF_H
#define ZEL_ENGINE_DIFF_H

#include "engine/basicexpression.h"

namespace zel {

// The derivative by the variable with index vi; sub-derivatives are
// simplified, the top of the result is not.
Expression DiffNoSimplify(Expression const& e, int vi);
// DiffNoSimplify followed by Simplify.
Expression Diff(Expression const& e, int vi);
// Fast-evaluation trees have no derivative: always null.
fevaltree* Diff(fevaltree* fet, int vi);

}  // namespace zel

#endif  // ZEL_ENGINE_DIFF_H
