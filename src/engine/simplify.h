// The simplifier: a fixed-point driver over a fixed sequence of in-place
// rewriting passes.
//
// Every pass takes a pointer to the handle of the tree, rewrites the tree in
// place (so every holder of a shared node sees the change), may re-point the
// handle at another node, and returns whether it changed anything.  Simplify
// runs the passes until an iteration changes nothing.
//
// Implemented in simplify_driver.cpp (Simplify, SimplifyCopy,
// SimplifyRecursive), simplify_constant.cpp (SimplifyConstant),
// simplify_normal.cpp (DifferenceToSum, CompactProducts,
// CompactLinearPartRecursive, CompactLinearPart, ReorderNodes) and
// simplify_trig.cpp (TrigSimp).
#ifndef ZEL_ENGINE_SIMPLIFY_H
#define ZEL_ENGINE_SIMPLIFY_H

#include "engine/basicexpression.h"

namespace zel {

bool Simplify(Expression* a);
// A check that Simplify calls with data before each iteration, and every few
// thousand steps inside its passes (interrupt.h).  It may throw to stop the
// simplification (a host honours user interrupts this way); the tree is then
// left valid and of the same value, partly simplified.
using SimplifyCheck = void (*)(void* data);
bool Simplify(Expression* a, SimplifyCheck check, void* data);
// Simplifies a deep copy of *a, which is left unchanged.
Expression SimplifyCopy(Expression* a, bool& changed);
bool SimplifyRecursive(Expression* a);

bool SimplifyConstant(Expression* a);
bool DifferenceToSum(Expression* a);
bool CompactProducts(Expression* a);
bool CompactLinearPartRecursive(Expression* a);
bool CompactLinearPart(Expression* a);
bool ReorderNodes(Expression* a);  // always false
bool TrigSimp(Expression a);

}  // namespace zel

#endif  // ZEL_ENGINE_SIMPLIFY_H
