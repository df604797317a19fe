// Structural classification: read-only queries on the shape of a tree.
//
// Every query looks only at operator codes, coefficients, exponents, constant
// values, variable indices and names.  The tests are syntactic and
// conservative: "evidently convex" means that the rules below prove it, never
// that a function the rules reject is not convex.
//
// Convexity rules, for c the node's coefficient (an affine argument is one
// that IsLinear accepts):
//   affine                                   convex and concave
//   c*(f1 + ... + fn)                        c >= 0: every non-affine fi convex;
//                                            c < 0: every non-affine fi concave
//   c*(f0 - f1 - ...)                        as the sum, f1 ... with the opposite
//   c*(+f), c*(-f)                           by the sign of c and of the operator
//   c*f(affine), f concave (log, sqrt ...)   c < 0
//   c*f(affine), f convex (exp, abs ...)     c > 0   (the shape column of the
//                                                    operator table)
//   c*x^e, c*(affine)^e (e a constant)       e odd and > 1: never;
//                                            e = 1 or 0 < e < 1: c < 0;
//                                            e > 1 otherwise (2, 4, 1.5): c > 0
//   products, quotients, the other functions, OTHER: never
// A function is concave when its negation is convex.
#include <vector>

#include "engine/basicexpression.h"
#include "engine/nesting.h"

namespace zel {

namespace {

bool IsVarLeaf(Expression const& e) { return e->GetOpType() == VAR; }
bool IsLeafNode(Expression const& e) { return e->IsLeaf(); }

// Whether sign * (the expression at n) is evidently convex; sign is +1 or -1.
// Working with a sign instead of flipping the node's coefficient keeps the
// queries free of writes, also when the coefficient is read from an outside
// number.
bool Convex(BasicExpression const& n, double sign);

bool Concave(BasicExpression const& n, double sign) { return n.IsLinear() || Convex(n, -sign); }

// c * base^e for an affine base.
bool PowerIsConvex(double e, double c) {
  // x^3, x^5, ...: convex on one side of 0 and concave on the other
  if (is_odd(e) && e > 1) return false;
  // x^e with 0 < e <= 1 is concave, so c*x^e is convex for c < 0
  if (is_odd(e) || !(e > 1)) return e > 0 && c < 0;
  // x^2, x^4, x^1.5: convex
  return c > 0;
}

// Every non-affine child from position `from` on is convex (want > 0) or
// concave (want < 0).
bool ChildrenAre(BasicExpression const& n, int from, double want) {
  for (int i = from; i < n.GetSize(); ++i) {
    BasicExpression const& ch = *n.nodes[static_cast<size_t>(i)];
    if (ch.IsLinear()) continue;
    if (want > 0 ? !Convex(ch, 1) : !Concave(ch, 1)) return false;
  }
  return true;
}

bool HasOneAffineChild(BasicExpression const& n) {
  return n.GetSize() == 1 && n.nodes[0]->IsLinear();
}

bool Convex(BasicExpression const& n, double sign) {
  NestingGuard level("IsEvidentlyConvex");
  if (n.IsLinear()) return true;
  double c = sign * n.GetCoeff();
  switch (static_cast<OperatorCode>(n.GetOpType())) {
    case SUM:
      // c >= 0 over convex terms, or c < 0 over concave ones
      if (c >= 0) return ChildrenAre(n, 0, 1);
      if (c < 0) return ChildrenAre(n, 0, -1);
      return false;  // NaN coefficient
    case DIFFERENCE: {
      // c*(f0 - f1 - ...): f0 with the sign of c, the rest with the opposite
      double want = c >= 0 ? 1 : (c < 0 ? -1 : 0);
      if (want == 0) return false;  // NaN coefficient
      if (n.GetSize() > 0) {
        BasicExpression const& f0 = *n.nodes[0];
        if (!f0.IsLinear() && !(want > 0 ? Convex(f0, 1) : Concave(f0, 1))) return false;
      }
      return ChildrenAre(n, 1, -want);
    }
    case PLUS:
      // c*(+f): f convex for c >= 0, concave for c < 0
      if (n.GetSize() != 1) return false;
      if (c >= 0) return Convex(*n.nodes[0], 1);
      return c < 0 && Concave(*n.nodes[0], 1);
    case MINUS:
      // c*(-f): f concave for c >= 0, convex for c < 0
      if (n.GetSize() != 1) return false;
      if (c >= 0) return Concave(*n.nodes[0], 1);
      return c < 0 && Convex(*n.nodes[0], 1);
      ZEL_FUNCTIONS(ZEL_CASE_OF)
      // f(a x + b) for f convex (exp, abs ...) with c > 0, or f concave (log,
      // sqrt ...) with c < 0: -log(a x + b) is convex
      if (!HasOneAffineChild(n)) return false;
      if (ShapeOf(n.optype) == kConvex) return c > 0;
      if (ShapeOf(n.optype) == kConcave) return c < 0;
      return false;
    case POWER:
      // (affine)^e for a constant e
      if (n.GetSize() != 2 || !n.nodes[1]->IsConstant() || !n.nodes[0]->IsLinear()) return false;
      return PowerIsConvex(n.nodes[1]->GetValue(), c);
    case VAR:
      return PowerIsConvex(n.GetExponent(), c);
    case CONST:
      return true;
    case PRODUCT:
    case FRACTION:
    case OTHER:
      return false;
  }
  return false;  // a code outside the operator table
}

bool IsVariableChild(Expression const& e) { return e->GetOpType() == VAR && e->GetVarIndex() >= 0; }

}  // namespace

bool BasicExpression::IsLinear() const {
  NestingGuard level("IsLinear");
  switch (optype) {
    case VAR:
      return GetExponent() == 0 || GetExponent() == 1;
    case CONST:
      return true;
    case SUM:
    case DIFFERENCE:
      for (auto const& ch : nodes)
        if (!ch->IsLinear()) return false;
      return true;
    default:
      return false;
  }
}

// Quadratic terms: x*y (two factors, both variables with exponent 1), x^2 as a
// POWER node over a variable with exponent 1, and a variable with exponent 2.
// Child access goes through GetNode so that a product or power missing its
// children reports the child-list error.
bool BasicExpression::IsQuadratic(int& kind) const {
  bool quadratic = false;
  if (optype == PRODUCT) {
    // x*y
    Expression f0 = GetNode(0);
    if (IsVarLeaf(f0)) {
      Expression f1 = GetNode(1);
      quadratic =
          IsVarLeaf(f1) && GetSize() == 2 && f0->GetExponent() == 1 && f1->GetExponent() == 1;
    }
  } else if (optype == POWER) {
    // x ^ 2
    Expression base = GetNode(0);
    if (IsVarLeaf(base)) {
      Expression e = GetNode(1);
      quadratic =
          e->IsConstant() && e->GetValue() == 2 && GetSize() == 2 && base->GetExponent() == 1;
    }
  } else if (optype == VAR) {
    // x^2 as a leaf
    quadratic = GetExponent() == 2;
  }
  if (quadratic) kind = optype;
  return quadratic;
}

bool BasicExpression::IsQuadratic() const {
  int kind = 0;
  return IsQuadratic(kind);
}

bool BasicExpression::IsEqualBySchema(Expression const& schema) const {
  NestingGuard level("IsEqualBySchema");
  BasicExpression const& m = *schema;
  if (IsLeaf()) return m.IsLeaf() && m.GetOpType() == optype && m.IsLinear() == IsLinear();
  if (m.IsLeaf() || m.GetOpType() != optype || m.GetSize() != GetSize()) return false;
  for (int i = 0; i < GetSize(); ++i)
    if (!nodes[static_cast<size_t>(i)]->IsEqualBySchema(m.nodes[static_cast<size_t>(i)]))
      return false;
  return true;
}

int BasicExpression::NumberOfVariables(int& maxindex) const {
  NestingGuard level("NumberOfVariables");
  if (optype == VAR) {
    if (maxindex < varindex) maxindex = varindex;
    return maxindex;
  }
  if (optype == CONST) return 0;
  for (auto const& ch : nodes) {
    int r = ch->NumberOfVariables(maxindex);
    if (maxindex < r) maxindex = r;
  }
  return maxindex;
}

int BasicExpression::NumberOfVariables() const {
  int maxindex = 0;
  return NumberOfVariables(maxindex);
}

bool BasicExpression::DependsOnVariable(int vi) const {
  NestingGuard level("DependsOnVariable");
  if (optype == CONST) return false;
  if (optype == VAR) return varindex == vi;
  for (auto const& ch : nodes)
    if (ch->DependsOnVariable(vi)) return true;
  return false;
}

int BasicExpression::DependsLinearlyOnVariable(int vi) const {
  NestingGuard level("DependsLinearlyOnVariable");
  switch (optype) {
    case SUM:
    case DIFFERENCE:
    case PLUS:
    case MINUS: {
      bool linear = false;
      for (auto const& ch : nodes) {
        int d = ch->DependsLinearlyOnVariable(vi);
        if (d == 0) return 0;
        if (d == 1) linear = true;
      }
      return linear ? 1 : 2;
    }
    case VAR:
      if (varindex != vi) return 2;
      return GetExponent() == 1 ? 1 : 0;
    default:
      return DependsOnVariable(vi) ? 0 : 2;
  }
}

void BasicExpression::GetVarIndices(std::vector<int>& vi) {
  NestingGuard level("GetVarIndices");
  if (optype == CONST) return;
  if (optype == VAR) {
    for (int i : vi)
      if (i == varindex) return;
    vi.push_back(varindex);
    return;
  }
  for (auto& ch : nodes) ch->GetVarIndices(vi);
}

void BasicExpression::GetVarIndicesInSchema(std::vector<int>& vi, Expression schema) {
  NestingGuard level("GetVarIndicesInSchema");
  if (!IsLeaf())
    for (auto& ch : nodes) ch->GetVarIndicesInSchema(vi, schema);
  if (IsEqualBySchema(schema)) GetVarIndices(vi);
}

std::string BasicExpression::FindVariableName(int vi) {
  NestingGuard level("FindVariableName");
  if (optype == VAR) return varindex == vi ? GetVarName() : std::string();
  for (auto& ch : nodes) {
    std::string name = ch->FindVariableName(vi);
    if (!name.empty()) return name;
  }
  return std::string();
}

bool BasicExpression::IsEvidentlyConvex() { return Convex(*this, 1); }

bool BasicExpression::IsEvidentlyConcave() { return Concave(*this, 1); }

// The constraint lb <= f <= ub describes a convex set when f is affine, when
// it is no constraint at all, when only ub is finite and f is convex (a
// sublevel set), or when only lb is finite and f is concave.
bool BasicExpression::IsEvidentlyConvex(double lb, double ub) {
  if (IsLinear()) return true;
  bool lbinf = lb <= -ZelInfinity();
  bool ubinf = ub >= ZelInfinity();
  if (!lbinf && !ubinf) return false;
  if (lbinf && ubinf) return true;
  if (lbinf) return IsEvidentlyConvex();  // f <= ub
  return IsEvidentlyConcave();            // f >= lb
}

// A defining relation of the standard form: a variable against a variable
// power, or against one operator applied to variables and constants.
bool BasicExpression::IsSmithStandard(double lb, double ub) {
  if ((optype != SUM && optype != DIFFERENCE) || GetSize() != 2) return false;
  Expression a = nodes[0];
  Expression b = nodes[1];
  if (a->IsConstant() || b->IsConstant()) return false;

  // x + y^2, x^3 - y: exactly one exponent 1, none 0
  if (IsVariableChild(a) && IsVariableChild(b)) {
    double ea = a->GetExponent();
    double eb = b->GetExponent();
    if (ea == 0 || eb == 0) return false;
    return (ea == 1) != (eb == 1);
  }

  Expression v = IsVariableChild(a) ? a : b;
  if (!IsVariableChild(v)) return false;
  Expression w = IsVariableChild(a) ? b : a;
  if (v->GetExponent() != 1) return false;
  if (w->IsLinear()) return false;

  // x - f(y)
  if (w->GetSize() == 1) return IsLeafNode(w->nodes[0]);

  // x - y op z
  if (w->GetSize() != 2 || !IsLeafNode(w->nodes[0]) || !IsLeafNode(w->nodes[1])) return false;
  switch (w->GetOpType()) {
    case PRODUCT:
      return true;
    case FRACTION:
      return lb == 0 && ub == 0;
    case POWER: {
      if (!w->nodes[1]->IsConstant()) return false;
      if (w->nodes[1]->GetValue() >= 0) return true;
      return lb == ub;
    }
    case LOG:
    case EXP:
    case SQRT:
      return true;
    default:
      return false;
  }
}

bool BasicExpression::IsSmithStandard() { return IsSmithStandard(0, 0); }

}  // namespace zel
