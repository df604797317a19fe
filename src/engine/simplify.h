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
// simplify_trig.cpp (TrigSimp) and simplify_canonical.cpp (SimplifyCanonical,
// VariableRanks).
#ifndef ZEL_ENGINE_SIMPLIFY_H
#define ZEL_ENGINE_SIMPLIFY_H

#include <cstddef>
#include <vector>

#include "engine/basicexpression.h"

namespace zel {

bool Simplify(Expression* a);
// A check that Simplify calls with data before each iteration, and every few
// thousand steps inside its passes (interrupt.h).  It may throw to stop the
// simplification (a host honours user interrupts this way); the tree is then
// left valid and of the same value, partly simplified.  The check runs on the
// calling thread only: Simplify on other threads at the same time polls their
// own checks, if any.
using SimplifyCheck = void (*)(void* data);
bool Simplify(Expression* a, SimplifyCheck check, void* data);
// Simplifies a deep copy of *a, which is left unchanged.
Expression SimplifyCopy(Expression* a, bool& changed);
bool SimplifyRecursive(Expression* a);

// Simplification into one canonical form, for callers that want the smallest
// result and no particular shape (the R entry points): sums and products in
// an order given by names and shapes, like terms and like factors of any kind
// merged, common factors taken out where that makes the result smaller.
// Inputs equal up to the order and grouping of sums and products give the
// same tree, and the result simplified again gives the same tree.  Where it
// cannot keep the value (numbers that would overflow, very deep trees) it
// does what Simplify does.  Always reports a change when it rebuilt the tree.
//
// Operands known only by their label (OTHER nodes without children) may be
// calls with side effects, whose order counts: a tree with two or more
// different ones is left to Simplify, unless `pure` (with puredata) says of
// each label but one that it names a value without side effects, which the
// stage then orders by its label like any other operand (so such labels
// should be written from the value, not from where it was met).
using PureOperand = bool (*)(std::string const& label, void* puredata);
bool SimplifyCanonical(Expression* a);
bool SimplifyCanonical(Expression* a, SimplifyCheck check, void* data);
bool SimplifyCanonical(Expression* a, SimplifyCheck check, void* data, PureOperand pure,
                       void* puredata);
// The same normal form without common factors taken out and without products
// multiplied out over their sums: a sum stays the sum of its terms, in the
// canonical order, like terms merged (for expansion and the parts of a sum).
bool SimplifyCanonicalTerms(Expression* a, SimplifyCheck check, void* data);
bool SimplifyCanonicalTerms(Expression* a, SimplifyCheck check, void* data, PureOperand pure,
                            void* puredata);
// The stage alone, with no fallback: true with *a rebuilt (common factors
// taken out when factor holds), or false with *a unchanged where the stage
// cannot keep the value or may not reorder the tree.  *a may be any tree of
// operator nodes, also one the builders did not fold (a sum of sums, a
// product holding numbers): read so, the numbers are folded by the stage
// alone, in an order that does not depend on how the input was written.
bool TrySimplifyCanonical(Expression* a, SimplifyCheck check, void* data, PureOperand pure,
                          void* puredata, bool factor);
// A tree for the stage as a list of nodes, for a caller that reads its
// input straight into one rather than into the engine's nodes.  nodes[root]
// is the root; a node's operands are the nodes at kids[first .. first +
// count), each listed before it.  A node reads as the engine's node of that
// operator with coefficient and exponent 1 would: op is CONST (value), VAR
// (varindex, name), SUM, PRODUCT, FRACTION, POWER, MINUS, a function of one
// operand, or OTHER (name: the label) with at least one operand.  shared
// marks a node that is the operand of several: it is read once.  The names
// are the caller's, and must outlive the call.
struct StageInput {
  struct Node {
    int op = CONST;
    double value = 0;
    int varindex = 0;
    const char* name = "";
    int first = 0;
    int count = 0;
    bool shared = false;
  };
  std::vector<Node> nodes;
  std::vector<int> kids;
  int root = -1;
};
// The stage on the tree `in` describes, with no fallback: true with *out the
// result, or false with *out unchanged where the stage cannot keep the value
// or the tree is too deep for it.  The same result, and the same errors, as
// TrySimplifyCanonical on that tree of the engine's nodes.  A list that is
// not so formed (an operand out of range or not listed before its node, a
// missing name) is refused.
bool TrySimplifyCanonical(StageInput const& in, Expression* out, SimplifyCheck check, void* data,
                          bool factor);
// For variable indices 0 .. n-1, the order in which a depth-first walk of e
// (children first to last) meets them first; INT_MAX for those absent.
std::vector<int> VariableRanks(Expression const& e, std::size_t n);

bool SimplifyConstant(Expression* a);
// SimplifyConstant's rules at the node *a and its children, not below:
// 0 x -> 0 and c x^0 -> c in the children, then 3/3 -> 1, cos(0) -> 1,
// x + 0 -> x, ... at *a; true when it changed *a.
bool FoldNode(Expression* a);
bool DifferenceToSum(Expression* a);
bool CompactProducts(Expression* a);
bool CompactLinearPartRecursive(Expression* a);
bool CompactLinearPart(Expression* a);
bool ReorderNodes(Expression* a);  // always false
bool TrigSimp(Expression a);

// Within one pass of a Simplify iteration: a node held by several handles
// (a derivative shares the copies of its input's nodes) that the pass walked
// and left unchanged is left unchanged at its other places, so the pass may
// skip it there.  The passes that walk the whole tree mark such nodes and ask
// before they descend; outside Simplify (and with UseScanningPaths) nothing
// is recorded and every place is walked.
enum class SimplifyPass { kRecursive, kConstant, kTrig };
bool WalkedUnchanged(SimplifyPass pass, Expression const& a);
void MarkUnchanged(SimplifyPass pass, Expression const& a);

}  // namespace zel

#endif  // ZEL_ENGINE_SIMPLIFY_H
