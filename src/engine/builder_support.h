// What the copying builders share: how they take their operands, and the
// test hook that turns the shortcuts off.
//
// Internal to the engine.
#ifndef ZEL_ENGINE_BUILDER_SUPPORT_H
#define ZEL_ENGINE_BUILDER_SUPPORT_H

#include "engine/basicexpression.h"

namespace zel {

// Test hook: when true, the copying builders deep-copy every operand, and the
// builders and the simplifier's rules find matching children by scanning, the
// straightforward way.  Differential tests switch it to compare both paths;
// it is false otherwise.
bool& UseScanningPaths();

// The operand of a copying builder, as the builder's own node: the node itself
// when a is its only handle (nothing else can see it change; its bounds are
// reset and a compiled fast-evaluation tree dropped, as a copy would have
// none), a deep copy otherwise.  a must not be empty.
Expression TakeOperand(Expression a);

// The value of the function op (IsFunction) at the constant v, for folding:
// v is tested against the function's domain first, and a v outside it throws
// ErrNotPermitted naming method and "<f>(<where>) is undefined" (sqrt keeps
// its own wording).  NaN gives NaN.
double FoldConstantFunction(int op, double v, const char* method);

}  // namespace zel

#endif  // ZEL_ENGINE_BUILDER_SUPPORT_H
