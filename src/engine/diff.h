// Symbolic differentiation.  The input is never modified.  Both forms refuse
// a tree nested deeper than kMaxNesting (nesting.h).  Implemented in diff.cpp.
#ifndef ZEL_ENGINE_DIFF_H
#define ZEL_ENGINE_DIFF_H

#include "engine/basicexpression.h"

namespace zel {

// The derivative by the variable with index vi; sub-derivatives are
// simplified, the top of the result is not.
Expression DiffNoSimplify(Expression const& e, int vi);
// The derivative, simplified.  The same value as DiffNoSimplify followed by
// Simplify, formed in one pass (each node of the input derived once) and
// simplified once, at the end.  Both leave e unchanged, and their result
// may hold one node at several places (a subtree of e it keeps, the
// derivative of a repeated node): to change a node of it in place, take a
// DeepCopy of the result first.
Expression Diff(Expression const& e, int vi);
// Diff's derivative before its Simplify at the end, for a host that
// simplifies it in a way of its own: formed in one pass, and holding nodes at
// several places as Diff's result does.
Expression DiffUnsimplified(Expression const& e, int vi);
// Fast-evaluation trees have no derivative: always null.
fevaltree* Diff(fevaltree* fet, int vi);

}  // namespace zel

#endif  // ZEL_ENGINE_DIFF_H
