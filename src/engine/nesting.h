// The nesting limit of the engine's recursive passes.
//
// Simplify, Diff, the evaluators and the other passes walk a tree by
// recursion, one stack frame (a few hundred bytes) per level.  A tree nested
// deeper than kMaxNesting levels is refused at their entry with
// ErrNotPermitted instead of overflowing the stack: 10000 levels fit in a
// default 8 MB stack with room to spare.  Copies and the release of a tree
// do not recurse and work at any depth.
//
// Internal to the engine.
#ifndef ZEL_ENGINE_NESTING_H
#define ZEL_ENGINE_NESTING_H

#include "engine/basicexpression.h"

namespace zel {

constexpr int kMaxNesting = 10000;

// The number of levels of the tree below n (a leaf has 1), counted without
// recursion; the count stops once it exceeds limit.
int NestingOf(BasicExpression const& n, int limit);

// Throws ErrNotPermitted (code 50, method `method`) when the tree below n is
// nested deeper than kMaxNesting.
void RequireNesting(BasicExpression const& n, const char* method);

}  // namespace zel

#endif  // ZEL_ENGINE_NESTING_H
