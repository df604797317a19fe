// Structural equality and the canonical orders of product factors and sum
// terms.
#include <cmath>

#include "engine/basicexpression.h"

namespace zel {

namespace {

// Coefficients and exponents compared exactly; a NaN on either side fails.
bool SameCoeffAndExponent(BasicExpression const& n, BasicExpression const& m) {
  return n.GetCoeff() == m.GetCoeff() && n.GetExponent() == m.GetExponent();
}

bool EqualNoCoeff(BasicExpression const& n, BasicExpression const& m);

bool EqualFull(BasicExpression const& n, BasicExpression const& m) {
  if (!EqualNoCoeff(n, m) || !SameCoeffAndExponent(n, m)) return false;
  if (n.IsConstant() && m.IsConstant()) return n.GetValue() == m.GetValue();
  return true;
}

bool EqualNoCoeff(BasicExpression const& n, BasicExpression const& m) {
  if (n.IsLeaf() && m.IsLeaf()) {
    if (n.optype != m.optype) return false;
    if (n.IsConstant()) return true;  // two constants are equal up to a coefficient
    return n.varindex == m.varindex && n.GetExponent() == m.GetExponent();
  }
  if (n.optype == OTHER && m.optype == OTHER && n.OpLabel() != m.OpLabel()) return false;
  if (n.IsLeaf() || m.IsLeaf()) return false;
  if (n.optype != m.optype || n.nodes.size() != m.nodes.size()) return false;
  for (size_t i = 0; i < n.nodes.size(); ++i)
    if (!EqualFull(*n.nodes[i], *m.nodes[i])) return false;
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
  return EqualNoCoeff(*this, *t);
}

bool BasicExpression::IsEqualTo(Expression const& t) const { return EqualFull(*this, *t); }

bool BasicExpression::operator==(BasicExpression const& t) const { return EqualNoCoeff(*this, t); }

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
