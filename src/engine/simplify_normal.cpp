// Normal-form passes: differences and unary signs become signed sums, nested
// products and sums are flattened into their parents, and the children of
// sums and products are put into canonical order.
#include <algorithm>

#include "engine/basicexpression.h"
#include "engine/power_rules.h"
#include "engine/simplify.h"

namespace zel {

namespace {

// Whether every child from position 1 on can take a negated coefficient.
bool CanNegateFromSecond(BasicExpression const& n) {
  for (int i = 1; i < n.GetSize(); ++i)
    if (!CanScaleAndRaise(*n.nodes[static_cast<size_t>(i)], -1, 1)) return false;
  return true;
}

// Whether child `inner` of the product n can be flattened into n: its factors
// are n's factors, and its coefficient q moves into n's coefficient.  That
// needs inner to be a plain product (exponent 1, no outside number), and q
// to be 1 unless n's own coefficient multiplies the product directly.
bool ProductFlattens(BasicExpression const& n, BasicExpression const& inner) {
  if (inner.optype != PRODUCT || inner.dependency != kNoDependency || inner.GetExponent() != 1)
    return false;
  const double q = inner.GetCoeff();
  if (q == 1) return true;
  return n.dependency == kNoDependency && n.GetExponent() == 1 &&
         ProductKeepsScale(n.GetCoeff(), q);
}

// Whether child `inner` of a sum can be flattened into it: a plain sum whose
// coefficient can be carried into each of its terms without leaving scale
// (2 (x + 1e308) + y is finite at x = -1e308, 2x + 2e308 + y is not).
bool SumFlattens(BasicExpression const& inner) {
  if (inner.optype != SUM || inner.dependency != kNoDependency || inner.GetExponent() != 1)
    return false;
  const double q = inner.GetCoeff();
  if (q == 1) return true;
  for (auto const& t : inner.nodes)
    if (!CanScaleAndRaise(*t, q, 1) ||
        !ScaleIntoSumTermKeepsValue(q, t->IsConstant() ? t->GetValue() : t->GetCoeff()))
      return false;
  return true;
}

}  // namespace

// Differences and unary signs, at the top node and along one-child chains:
//   sum(a), difference(a) -> a            (after treating a the same way)
//   a - b - c -> a + (-1)b + (-1)c
//   c (-a)^e -> c (-a)^e carried into a   e.g. -(2x) -> -2x, (-(3x))^2 -> 9x^2
//   c (+a)^e -> c a^e carried into a      e.g. 3 (+(2x)) -> 6x
// A node's coefficient c and exponent e are carried into the child where that
// keeps the value (see ScaledPower); otherwise the node stays: -(x)^0.5.
bool DifferenceToSum(Expression* a) {
  if ((*a)->IsLeaf()) return false;
  bool changed = false;
  {
    BasicExpression& n = **a;
    if ((n.optype == SUM || n.optype == DIFFERENCE) && n.GetSize() == 1) {
      // sum(a) -> a
      if (DifferenceToSum(&n.nodes[0])) changed = true;
      if (ReplaceByChild(a, 0)) changed = true;
    }
  }
  BasicExpression& n = **a;
  switch (static_cast<OperatorCode>(n.optype)) {
    case DIFFERENCE:
      // a - b - c -> a + (-1)b + (-1)c
      if (!CanNegateFromSecond(n)) return changed;
      n.SetOpType(SUM);
      for (int i = 1; i < n.GetSize(); ++i) ScaleAndRaise(&n.nodes[static_cast<size_t>(i)], -1, 1);
      return true;
    case MINUS: {
      // c (-a)^e -> carried into a
      if (n.GetSize() == 0) return changed;
      const double c = n.GetCoeff();
      const double e = n.GetExponent();
      if (!CanScaleAndRaise(*n.nodes[0], c, e, -1)) return changed;
      Expression child = n.nodes[0];
      *a = std::move(child);
      ScaleAndRaise(a, c, e, -1);
      return true;
    }
    case PLUS:
      // c (+a)^e -> carried into a
      if (n.GetSize() == 0) return changed;
      return ReplaceByChild(a, 0) || changed;
    case SUM:
    case PRODUCT:
    case FRACTION:
    case POWER:
      ZEL_FUNCTIONS(ZEL_CASE_OF)
    case VAR:
    case CONST:
    case OTHER:
      return changed;
  }
  return changed;  // a code outside the table
}

// Nested products, from the top node down through products:
//   a * (b * c) -> a * b * c             the inner coefficient moves into the
//                                        outer one: x * 2(y z) -> 2 (x y z)
//   prod(a) -> a                         carrying the coefficient
// then the factors' coefficients are gathered into the product (not counted
// as a change): 2x * 3y -> 6 (x y).
bool CompactProducts(Expression* a) {
  if ((*a)->optype != PRODUCT) return false;
  bool changed = false;
  BasicExpression& n = **a;
  for (int i = 0; i < n.GetSize();) {
    if (CompactProducts(&n.nodes[static_cast<size_t>(i)])) changed = true;
    if (!ProductFlattens(n, *n.nodes[static_cast<size_t>(i)])) {
      ++i;
      continue;
    }
    // a * (b * c) -> a * b * c; the factor now at i is examined next
    Expression inner = n.nodes[static_cast<size_t>(i)];
    n.SetCoeff(n.GetCoeff() * inner->GetCoeff());
    for (auto const& f : inner->nodes) n.AddNode(f);
    n.DeleteNode(i);
    changed = true;
  }
  // prod(a) -> a
  if (n.GetSize() == 1 && ReplaceByChild(a, 0)) return true;
  GatherProductCoeffs(a);
  return changed;
}

// Nested sums, from the top node down through sums:
//   a + (b + c) -> a + b + c             the inner coefficient is carried into
//                                        the terms: x + 2(y + z) -> x + 2y + 2z
//   sum(a) -> a                          when a flattening leaves one term
bool CompactLinearPartRecursive(Expression* a) {
  if ((*a)->optype != SUM || (*a)->GetSize() == 0) return false;
  bool changed = false;
  BasicExpression& n = **a;
  for (int i = 0; i < n.GetSize();) {
    if (CompactLinearPartRecursive(&n.nodes[static_cast<size_t>(i)])) changed = true;
    if (!SumFlattens(*n.nodes[static_cast<size_t>(i)])) {
      ++i;
      continue;
    }
    // a + (b + c) -> a + b + c; the term now at i is examined next
    Expression inner = n.nodes[static_cast<size_t>(i)];
    const double q = inner->GetCoeff();
    for (auto const& t : inner->nodes) {
      Expression term = t;  // shared with inner; ScaleAndRaise copies before scaling
      ScaleAndRaise(&term, q, 1);
      n.AddNode(std::move(term));
    }
    n.DeleteNode(i);
    changed = true;
    // sum(a) -> a
    if (n.GetSize() == 1) {
      ReplaceByChild(a, 0);
      return true;
    }
  }
  return changed;
}

// One round of the sequence the driver runs in every iteration.
bool CompactLinearPart(Expression* a) {
  if (SimplifyConstant(a)) {
    DifferenceToSum(a);
    CompactLinearPartRecursive(a);
    ReorderNodes(a);
    return true;
  }
  if (DifferenceToSum(a)) {
    CompactLinearPartRecursive(a);
    ReorderNodes(a);
    return true;
  }
  const bool r = CompactLinearPartRecursive(a);
  ReorderNodes(a);
  return r;
}

// Canonical order of the children of sums and products, from the top node
// down through sums and products (not below any other operator): a sum lists
// constants, linear variables by index, other powers of variables, then other
// terms; a product constants, variables by exponent and index, then other
// factors.  Sorting keeps the value of every node, so a shared node may be
// sorted in place.  Always returns false: the order is not counted as a change.
bool ReorderNodes(Expression* a) {
  BasicExpression& n = **a;
  if (n.GetSize() < 2 || (n.optype != SUM && n.optype != PRODUCT)) return false;
  for (auto& child : n.nodes) ReorderNodes(&child);
  // Stable, so that equivalent children (operator nodes) keep their order;
  // children already in order (every iteration after the first, mostly) are
  // left as they are, which is what the sort would leave.
  if (n.optype == SUM) {
    if (!std::is_sorted(n.nodes.begin(), n.nodes.end(), NodeOrderSum()))
      std::stable_sort(n.nodes.begin(), n.nodes.end(), NodeOrderSum());
  } else if (!std::is_sorted(n.nodes.begin(), n.nodes.end(), NodeOrder())) {
    std::stable_sort(n.nodes.begin(), n.nodes.end(), NodeOrder());
  }
  return false;
}

}  // namespace zel
