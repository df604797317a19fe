// Structural equality and the canonical orders of product factors and sum
// terms.  Equality recurses down to kRecursionLevels and compares deeper
// levels with a stack on the heap, so that it works at any depth.
#include <cmath>
#include <vector>

#include "engine/basicexpression.h"

namespace zel {

namespace {

// Coefficients and exponents compared exactly; a NaN on either side fails.
bool SameCoeffAndExponent(BasicExpression const& n, BasicExpression const& m) {
  return n.GetCoeff() == m.GetCoeff() && n.GetExponent() == m.GetExponent();
}

// What a full comparison checks of the two nodes themselves, beyond the
// comparison without coefficients.
bool SameNumbers(BasicExpression const& n, BasicExpression const& m) {
  if (!SameCoeffAndExponent(n, m)) return false;
  if (n.IsConstant() && m.IsConstant()) return n.GetValue() == m.GetValue();
  return true;
}

// What a comparison without coefficients checks of the two nodes themselves:
// kUnequal, kEqual (two leaves, decided), or kChildren (equal as far as the
// nodes go; every pair of children must be equal in full).
enum class Local { kUnequal, kEqual, kChildren };

Local CompareNodes(BasicExpression const& n, BasicExpression const& m) {
  if (n.IsLeaf() && m.IsLeaf()) {
    if (n.optype != m.optype) return Local::kUnequal;
    if (n.IsConstant()) return Local::kEqual;  // two constants are equal up to a coefficient
    return n.varindex == m.varindex && n.GetExponent() == m.GetExponent() ? Local::kEqual
                                                                          : Local::kUnequal;
  }
  if (n.optype == OTHER && m.optype == OTHER && n.OpLabel() != m.OpLabel()) return Local::kUnequal;
  if (n.IsLeaf() || m.IsLeaf()) return Local::kUnequal;
  if (n.optype != m.optype || n.nodes.size() != m.nodes.size()) return Local::kUnequal;
  return Local::kChildren;
}

// The comparison by recursion goes this many levels down; below, pairs are
// compared with an explicit stack, so that trees of any depth compare.
constexpr int kRecursionLevels = 2000;

// n == m without coefficients, for pairs below kRecursionLevels: the pairs
// still to compare on a stack of the heap (in any order: a comparison has no
// effects, and every pair must be equal).
bool EqualNoCoeffDeep(BasicExpression const& n, BasicExpression const& m) {
  struct Pair {
    BasicExpression const* n;
    BasicExpression const* m;
    bool full;
  };
  std::vector<Pair> stack{{&n, &m, false}};
  while (!stack.empty()) {
    const Pair p = stack.back();
    stack.pop_back();
    if (p.full && !SameNumbers(*p.n, *p.m)) return false;
    const Local l = CompareNodes(*p.n, *p.m);
    if (l == Local::kUnequal) return false;
    if (l == Local::kEqual) continue;
    for (size_t i = 0; i < p.n->nodes.size(); ++i)
      stack.push_back({p.n->nodes[i].Get(), p.m->nodes[i].Get(), true});
  }
  return true;
}

bool EqualNoCoeff(BasicExpression const& n, BasicExpression const& m, int level);

bool EqualFull(BasicExpression const& n, BasicExpression const& m, int level) {
  return EqualNoCoeff(n, m, level) && SameNumbers(n, m);
}

bool EqualNoCoeff(BasicExpression const& n, BasicExpression const& m, int level) {
  const Local l = CompareNodes(n, m);
  if (l != Local::kChildren) return l == Local::kEqual;
  if (level >= kRecursionLevels) return EqualNoCoeffDeep(n, m);
  for (size_t i = 0; i < n.nodes.size(); ++i)
    if (!EqualFull(*n.nodes[i], *m.nodes[i], level + 1)) return false;
  return true;
}

// Rank of a node kind in both orders: constants, variables, operator nodes.
int KindRank(BasicExpression const& n) {
  if (n.IsConstant()) return 0;
  if (n.IsVariable()) return 1;
  return 2;
}

// Exponent order with NaN after every number, so that sorting always sees a
// strict weak order (a NaN exponent would otherwise be "equal" to all).
int CompareExponents(double a, double b) {
  bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

bool VarBefore(BasicExpression const& a, BasicExpression const& b) {
  int c = CompareExponents(a.GetExponent(), b.GetExponent());
  if (c != 0) return c < 0;
  return a.varindex < b.varindex;
}

}  // namespace

bool BasicExpression::IsEqualTo(double x) const { return IsConstant() && GetValue() == x; }

bool BasicExpression::IsEqualToNoCoeff(Expression const& t) const {
  return EqualNoCoeff(*this, *t, 0);
}

bool BasicExpression::IsEqualTo(Expression const& t) const { return EqualFull(*this, *t, 0); }

bool BasicExpression::operator==(BasicExpression const& t) const {
  return EqualNoCoeff(*this, t, 0);
}

// Constants first, then variables by exponent and index, then operator nodes
// (operator nodes are equivalent to each other, as are constants).
bool NodeOrder::operator()(Expression const& a, Expression const& b) const {
  int ra = KindRank(*a), rb = KindRank(*b);
  if (ra != rb) return ra < rb;
  if (ra != 1) return false;
  return VarBefore(*a, *b);
}

// As NodeOrder, except that variables of exponent exactly 1 come before all
// other variables: constants, linear terms by index, other powers, operators.
bool NodeOrderSum::operator()(Expression const& a, Expression const& b) const {
  int ra = KindRank(*a), rb = KindRank(*b);
  if (ra != rb) return ra < rb;
  if (ra != 1) return false;
  bool la = a->GetExponent() == 1, lb = b->GetExponent() == 1;
  if (la != lb) return la;
  return VarBefore(*a, *b);
}

}  // namespace zel
