// Splitting an expression into its constant, linear and nonlinear parts.
//
// The splits look only at the top node and its direct children and are meant
// for the flat sums the simplifier produces: a SUM of constants, linear
// variable leaves (exponent exactly 1) and nonlinear terms.  For such a sum
// (with coefficient 1) both
//   constant part + linear part      + nonlinear part
//   constant part + pure linear part + pure nonlinear part
// add up to the expression.  The coefficient of the SUM node itself is not
// applied by any of these operations.
//
// Only RemoveAdditiveConstant changes the expression; the parts are new
// expressions that may share subtrees with it.
#include <cmath>
#include <utility>

#include "engine/basicexpression.h"
#include "engine/builders.h"

namespace zel {

namespace {

bool IsLinearTerm(BasicExpression const& n) { return n.IsVariable() && n.GetExponent() == 1; }

// A new node with n's payload and n's children shared, whose coefficient is
// n's coefficient times f.  A coefficient read from an outside number is
// frozen into the copy, so the copy's coefficient is the one written here.
Expression ScaledShallowCopy(Expression const& n, double f) {
  Expression r = Expression::Adopt(new BasicExpression(*n));
  double c = n->GetCoeff() * f;
  if (r->dependency == kCoeffDependency) r->dependency = kNoDependency;
  r->SetCoeff(c);
  return r;
}

// A term that the linking builders may change without touching the
// expression it came from.  SumLink changes the coefficient of its left
// operand or of a direct child of a sum it extends, and it pushes the
// coefficient of a sum into the sum's terms (recursively into nested sums),
// so a sum is copied deeply; any other term is changed at most in its own
// coefficient, so a copy of its payload suffices.
Expression LinkableCopy(Expression const& t) {
  if (t->GetOpType() == SUM) return t.DeepCopy();
  return ScaledShallowCopy(t, 1);
}

Expression VarLeaf(double c, int vi, std::string const& vn) {
  return Expression::Adopt(new BasicExpression(c, vi, vn));
}

// Fills the linear entries of this node; with skipdependent, a VAR child of a
// sum whose index the expression's pure nonlinear part depends on is passed
// over.  See GetPureLinearInfo for the shapes.
bool FillLinearInfo(BasicExpression& e, std::vector<double>& lincoeff, std::vector<int>& linvi,
                    std::vector<std::string>& linvn, double& c, Expression const* nonlinear) {
  c = 0;
  if (!lincoeff.empty()) {
    lincoeff.clear();
    linvi.clear();
    linvn.clear();
  }
  auto append = [&](BasicExpression const& v) {
    lincoeff.push_back(v.GetCoeff());
    linvi.push_back(v.GetVarIndex());
    linvn.push_back(v.GetVarName());
  };
  switch (e.GetOpType()) {
    case CONST:
      c = e.GetValue();
      return true;
    case VAR:
      if (!IsLinearTerm(e)) return false;
      append(e);
      return true;
    case SUM: {
      bool any = false;
      for (auto const& t : e.nodes) {
        if (t->IsConstant()) {
          c += t->GetValue();
        } else if (IsLinearTerm(*t)) {
          if (nonlinear != nullptr && (*nonlinear)->DependsOnVariable(t->GetVarIndex())) continue;
          append(*t);
          any = true;
        }
      }
      return any;
    }
    default:
      return false;
  }
}

// The linear terms of an info as one expression; the constant 0 without any.
Expression BuildLinearPart(std::vector<double> const& lincoeff, std::vector<int> const& linvi,
                           std::vector<std::string> const& linvn, bool link) {
  if (lincoeff.empty()) return Expression(0.0);
  if (!link) {
    // The sum the copying builders give term by term, through one index.
    Chain r(VarLeaf(lincoeff[0], linvi[0], linvn[0]));
    for (size_t k = 1; k < lincoeff.size(); ++k) r.Add(VarLeaf(lincoeff[k], linvi[k], linvn[k]));
    return r.Result();
  }
  Expression r = VarLeaf(lincoeff[0], linvi[0], linvn[0]);
  for (size_t k = 1; k < lincoeff.size(); ++k)
    r = SumLink(r, VarLeaf(lincoeff[k], linvi[k], linvn[k]));
  return r;
}

}  // namespace

// CONST: its value; SUM: the sum of its constant children; DIFFERENCE: the
// first child if constant, minus every later constant child; else 0.
double BasicExpression::GetConstantPart() {
  double c = 0;
  switch (GetOpType()) {
    case CONST:
      return GetValue();
    case SUM:
      for (auto const& t : nodes)
        if (t->IsConstant()) c += t->GetValue();
      return c;
    case DIFFERENCE:
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (!nodes[i]->IsConstant()) continue;
        c += (i == 0 ? 1 : -1) * nodes[i]->GetValue();
      }
      return c;
    default:
      return 0;
  }
}

// Removes the constant part and returns it.  Afterwards the node (with its
// own coefficient taken as 1, as everywhere in this file) represents the old
// expression minus the returned number:
//   k            -> 0                  returns k
//   t + k1 + k2  -> t                  returns k1 + k2
//   t - k1 - u   -> t - u              returns -k1
//   k - t - u    -> (-t) - u           returns k   (the new first operand is
//                                                   negated, so the rest still
//                                                   reads -t - u)
//   k1 + k2      -> 0                  returns k1 + k2 (an operator node
//                                                   without operands has no value)
double BasicExpression::RemoveAdditiveConstant() {
  int op = GetOpType();
  if (op == CONST) {
    double v = GetValue();
    value = 0;
    // A value read from outside, or 0 raised to a non-positive exponent, would
    // not read 0: the node becomes the plain constant 0 then.
    if (dependency == kValueDependency) dependency = kNoDependency;
    if (GetValue() != 0) {
      coeff = 1;
      exponent = 1;
    }
    return v;
  }
  if (op != SUM && op != DIFFERENCE) return 0;
  double c = 0;
  std::vector<Expression> kept;
  for (size_t k = 0; k < nodes.size(); ++k) {
    Expression const& t = nodes[k];
    if (!t->IsConstant()) {
      kept.push_back(t);
      continue;
    }
    // In a difference only the first operand counts with a plus sign.
    c += (op == DIFFERENCE && k > 0) ? -t->GetValue() : t->GetValue();
  }
  bool frontremoved = op == DIFFERENCE && !nodes.empty() && nodes[0]->IsConstant();
  nodes = std::move(kept);
  if (nodes.empty()) {
    Zero();
    return c;
  }
  // k - t - u: the operand that moved to the front is negated, so the
  // remaining difference still reads -t - u.
  if (frontremoved) nodes[0] = ScaledShallowCopy(nodes[0], -1);
  return c;
}

bool BasicExpression::GetPureLinearInfo(std::vector<double>& lincoeff, std::vector<int>& linvi,
                                        std::vector<std::string>& linvn, double& c) {
  return FillLinearInfo(*this, lincoeff, linvi, linvn, c, nullptr);
}

bool BasicExpression::GetLinearInfo(std::vector<double>& lincoeff, std::vector<int>& linvi,
                                    std::vector<std::string>& linvn, double& c) {
  Expression nonlinear = IsLinear() ? Expression(0.0) : GetPureNonlinearPart();
  return FillLinearInfo(*this, lincoeff, linvi, linvn, c, &nonlinear);
}

Expression BasicExpression::GetLinearPart() {
  std::vector<double> lc;
  std::vector<int> vi;
  std::vector<std::string> vn;
  double c = 0;
  GetLinearInfo(lc, vi, vn, c);
  return BuildLinearPart(lc, vi, vn, false);
}

Expression BasicExpression::GetPureLinearPart() {
  std::vector<double> lc;
  std::vector<int> vi;
  std::vector<std::string> vn;
  double c = 0;
  GetPureLinearInfo(lc, vi, vn, c);
  return BuildLinearPart(lc, vi, vn, true);
}

// The pure nonlinear part plus the linear terms whose variable occurs in it,
// put in front: for x + 2y + y*z + 3 it is 2y + y*z.  Which terms move is
// read off the pure nonlinear part itself, the test by which the linear part
// leaves them out, not off the sum built so far: adding a term can fold away
// the rest (x3 + 0 (x1 cos x3) -> x3), and x1 would then be in neither part.
Expression BasicExpression::GetNonlinearPart() {
  const Expression pure = GetPureNonlinearPart();
  Expression r = pure;
  std::vector<double> lc;
  std::vector<int> vi;
  std::vector<std::string> vn;
  double c = 0;
  GetPureLinearInfo(lc, vi, vn, c);
  for (size_t k = lc.size(); k-- > 0;) {
    if (!pure->DependsOnVariable(vi[k])) continue;
    r = VarLeaf(lc[k], vi[k], vn[k]) + std::move(r);
  }
  return r;
}

// By the code of this node:
//   SUM         the sum of its nonlinear children
//   DIFFERENCE  its first child if nonlinear, minus its later nonlinear children
//   PLUS c*(+t) c*t        MINUS c*(-t)  -(c*t)
//               (a copy of this node when it has no operand or an exponent
//               other than 1)
//   VAR         a copy when its exponent is neither 0 nor 1, else 0
//   CONST       0 (a constant belongs to the constant part)
//   otherwise   a copy of this node
Expression BasicExpression::GetPureNonlinearPart() {
  Expression r(0.0);
  switch (GetOpType()) {
    case SUM:
      for (auto const& t : nodes)
        if (!t->IsLinear()) r = SumLink(r, LinkableCopy(t));
      return r;
    case DIFFERENCE:
      for (size_t i = 0; i < nodes.size(); ++i) {
        if (nodes[i]->IsLinear()) continue;
        r = (i == 0) ? SumLink(r, LinkableCopy(nodes[i])) : r - nodes[i];
      }
      return r;
    case PLUS:
      if (nodes.empty() || GetExponent() != 1) break;
      if (GetCoeff() == 1) return nodes[0];
      return ScaledShallowCopy(nodes[0], GetCoeff());
    case MINUS:
      if (nodes.empty() || GetExponent() != 1) break;
      return ScaledShallowCopy(nodes[0], -GetCoeff());
    case VAR:
      if (GetExponent() == 0 || GetExponent() == 1) return r;
      return Expression::Adopt(new BasicExpression(*this));
    case CONST:
      return r;
    default:
      break;
  }
  return Expression::Adopt(new BasicExpression(*this));
}

}  // namespace zel
