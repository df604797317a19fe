// The engine's public interface: include this one header (with src/ on the
// include path) to build, simplify, differentiate, analyse, rewrite and
// evaluate expressions.  Fast-evaluation trees are in engine/fastexpression.h.
// (The engine's own sources include the headers they use instead, so that
// each layer shows what it rests on.)
//
// Ownership in one paragraph: every node is held through Expression handles
// (engine/tree.h) and lives while one refers to it.  Copying builders,
// differentiation and the evaluators leave their inputs unchanged; the
// simplifier's passes, the linking builders and the rewriting members change
// nodes in place, so every holder of a shared node sees the change.  Nothing
// is thread-safe: use an expression from one thread at a time.
#ifndef ZEL_ENGINE_EXPRESSION_H
#define ZEL_ENGINE_EXPRESSION_H

#include "engine/basicexpression.h"
#include "engine/builders.h"
#include "engine/diff.h"
#include "engine/diff_rules.h"
#include "engine/errors.h"
#include "engine/interval.h"
#include "engine/operand.h"
#include "engine/simplify.h"
#include "engine/tree.h"

#endif  // ZEL_ENGINE_EXPRESSION_H
