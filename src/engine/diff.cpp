// Symbolic differentiation by one variable x, built with the folding builders.
//
// Rules, for a node c*op(f, g, ...) with f' the simplified derivative of f;
// each result is multiplied by c at the end:
//   constant, or free of x     -> 0
//   c*x^p                      -> 0 (p = 0), c (p = 1), c*p*x^(p-1)
//   f0 + f1 + ...              -> f0' + f1' + ...
//   f0 - f1 - ...              -> f0' - f1' - ...
//   f0*f1*...*fk               -> f0'*f1*...*fk + sum over l >= 1 of fl' * (fm, m != l)
//   f / g                      -> (f'*g - f*g') / g^2
//   f^k, k a constant          -> 0 (k = 0), f' (k = 1), 2*f*f' (k = 2), f' * k*f^(k-1)
//   f^g                        -> f^g * (g'*log f + f'*g/f)
//   +f -> f'                   -f -> -f'
//   log f -> f'/f              exp f -> f'*exp f          sqrt f -> f' / (2*sqrt f)
//   sin f -> f'*cos f          cos f -> -f'*sin f
//   tan f -> (tan^2 f + 1)*f'  cot f -> -f'*(cot^2 f + 1)
//   sinh f -> f'*cosh f        cosh f -> f'*sinh f
//   tanh f -> f'*(1 - tanh^2 f)  coth f -> f'*(1 - coth^2 f)
//   abs f -> f'*sign f         sign f -> 0 (away from 0)
//   asin f -> f'/sqrt(1 - f^2) acos f -> -f'/sqrt(1 - f^2)   atan f -> f'/(f^2 + 1)
//   asinh f -> f'/sqrt(f^2 + 1) acosh f -> f'/sqrt(f^2 - 1)  atanh f -> f'/(1 - f^2)
//   log1p f -> f'/(f + 1)      expm1 f -> f'*exp f
//   log2 f -> f'/(f*log 2)     log10 f -> f'/(f*log 10)
//   OTHER depending on x       -> by the caller's rule table (diff_rules.h),
//                                 an error where it has no rule
//
// Two ways through the same rules.  DiffNoSimplify reads a private deep copy
// and simplifies every sub-derivative as soon as it is formed.  Diff reads the
// input itself (it changes nothing in it), forms each sub-derivative once per
// node (a node reached through several parents is derived once and its
// derivative shared), chains products and product-rule terms as plain product
// and sum nodes without a search for like factors at every level, and
// simplifies once, at the end: the derivative of n nested functions then costs
// about the size of its result instead of n times that.
//
// The input is never modified: the rules only read it, and what the result
// keeps of it is copied, once per input node on Diff's path (Keep), the copy
// shared by every place of the result that holds it (the intermediate
// results are moved into the builders, which take over what nothing else
// holds and copy a shared node before they change it).  Where a rule
// sets a number of a node it made, a dependency on an outside number of that
// kind is dropped, so that the number written is the one read.
#include "engine/diff.h"

#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "engine/address_table.h"
#include "engine/basicexpression.h"
#include "engine/builders.h"
#include "engine/diff_rules.h"
#include "engine/interrupt.h"
#include "engine/nesting.h"
#include "engine/power_rules.h"
#include "engine/simplify.h"

namespace zel {

namespace {

const char* const kClass = "Expression";
const char* const kMethod = "Diff";

Expression Copy(Expression const& e) { return e.DeepCopy(); }

Expression Keep(Expression const& f);

// Sets the coefficient of a node the caller owns, so that GetCoeff reads it.
void SetOwnCoeff(BasicExpression& n, double c) {
  if (n.dependency == kCoeffDependency) n.dependency = kNoDependency;
  n.SetCoeff(c);
}

// Multiplies the value of r by k.  A constant's value is rewritten directly,
// as a value bound to an outside number ignores the coefficient.
void Scale(Expression& r, double k) {
  // a node the result shares elsewhere is copied before its numbers change
  Unshare(&r);
  if (r->IsConstant()) {
    double v = r->GetValue() * k;
    r->dependency = kNoDependency;
    r->SetValue(v);
    r->SetCoeff(1);
    r->SetExponent(1);
    return;
  }
  SetOwnCoeff(*r, r->GetCoeff() * k);
}

// A copy of the node h with coefficient 1: op(f) itself, e.g. exp f.
Expression UnitCopy(Expression const& h) {
  Expression r = Keep(h);
  Unshare(&r);
  SetOwnCoeff(*r, 1);
  return r;
}

Expression Constant(double v) { return Expression(v); }

void RequireChildren(BasicExpression const& n, int count, unsigned long code,
                     const char* description) {
  if (n.GetSize() == count) return;
  throw ErrNotPermitted(code, kClass, kMethod, count == 2 ? "GetSize() != 2" : "GetSize() != 1",
                        description, ZelContact);
}

Expression Derive(Expression const& h, int vi);

// What Diff knows of its input for one call: for every distinct node, whether
// it depends on the variable and through how many parent links it is reached,
// and the derivatives of the nodes reached more than once.
struct Survey {
  struct Node {
    int links = 0;
    bool depends = false;
  };
  AddressTable<Node> nodes;
  // the derivatives of the nodes reached more than once, and the one copy of
  // each input node that the result holds: positions in held
  AddressTable<int> derivatives;
  AddressTable<int> copies;
  std::vector<Expression> held;
};

// The survey of the Diff call in progress; null on DiffNoSimplify's path.
// A rule table's derivative of an argument is a Diff call of its own, which
// puts its own survey in force and restores this one.
Survey* survey = nullptr;

class SurveyInForce {
 public:
  explicit SurveyInForce(Survey* s) : saved_(survey) { survey = s; }
  ~SurveyInForce() { survey = saved_; }
  SurveyInForce(SurveyInForce const&) = delete;
  SurveyInForce& operator=(SurveyInForce const&) = delete;

 private:
  Survey* saved_;
};

// Walks the input once, without recursion, each distinct node once: children
// before parents, so that a node's dependence is read off its children's.
void Take(BasicExpression const& root, int vi, Survey* s) {
  struct Frame {
    BasicExpression const* n;
    size_t next;
  };
  std::vector<Frame> stack{{&root, 0}};
  s->nodes.FindOrAdd(&root, Survey::Node()).links = 1;
  while (!stack.empty()) {
    Frame& f = stack.back();
    if (f.next < f.n->nodes.size()) {
      BasicExpression const* c = f.n->nodes[f.next++].Get();
      Survey::Node& info = s->nodes.FindOrAdd(c, Survey::Node());
      if (info.links++ == 0) stack.push_back({c, 0});
      continue;
    }
    BasicExpression const& n = *f.n;
    bool depends = n.IsVariable() && n.GetVarIndex() == vi;
    if (!n.IsConstant())
      for (auto const& c : n.nodes) depends = depends || s->nodes.Find(c.Get())->depends;
    s->nodes.Find(&n)->depends = depends;
    stack.pop_back();
  }
}

bool Depends(BasicExpression const& n, int vi) {
  if (survey == nullptr) return n.DependsOnVariable(vi);
  Survey::Node const* info = survey->nodes.Find(&n);
  return info == nullptr ? n.DependsOnVariable(vi) : info->depends;
}

// f' for a child f.  DiffNoSimplify: derived and simplified at once.  Diff:
// derived once per node and left for the one Simplify at the end.
Expression Sub(Expression const& f, int vi) {
  if (survey == nullptr) {
    Expression d = Derive(f, vi);
    Simplify(&d);
    return d;
  }
  Survey::Node const* info = survey->nodes.Find(f.Get());
  if (info == nullptr || info->links < 2) return Derive(f, vi);
  // a node reached through several parents: derived once, its derivative
  // shared by every parent, as the rules copy a shared node before they
  // change it
  if (int const* known = survey->derivatives.Find(f.Get()))
    return survey->held[static_cast<size_t>(*known)];
  Expression d = Derive(f, vi);
  survey->derivatives.Add(f.Get(), static_cast<int>(survey->held.size()));
  survey->held.push_back(d);
  return d;
}

// A copy of the input node f for the result.  DiffNoSimplify: a deep copy of
// its own.  Diff: one copy per input node, its children the copies of the
// input's children, shared by every place of the result that holds f; the
// derivative of n nested functions then holds about n copied nodes instead
// of n^2/2.  The rules and the builders copy a shared node before they change
// its numbers or children (Scale, IsOwn, the builders' copying mode), and the
// simplifier before any rewrite that depends on where the node sits.
Expression Keep(Expression const& f) {
  if (survey == nullptr) return Copy(f);
  if (int const* known = survey->copies.Find(f.Get()))
    return survey->held[static_cast<size_t>(*known)];
  Expression r = Expression::Adopt(new BasicExpression(*f, BasicExpression::OperandOnly{}));
  r->nodes.reserve(f->nodes.size());
  for (auto const& c : f->nodes) r->AddNode(Keep(c));
  survey->copies.Add(f.Get(), static_cast<int>(survey->held.size()));
  survey->held.push_back(r);
  return r;
}

// op(a) for a function operator op, as its builder forms it.  On Diff's
// path a non-constant argument (a kept node, shared) is linked in as it is,
// where the builder would copy a shared argument; a constant one is folded by
// the builder.
Expression Function(int op, Expression a, Expression (*builder)(Expression)) {
  if (survey == nullptr || a->IsConstant()) return builder(std::move(a));
  Expression r;
  r->SetOpType(op);
  r->AddNode(std::move(a));
  return r;
}

// a^k for a constant k, as the power builder forms it.  On Diff's path an
// operator node a (a kept node, shared) that the builder would only put under
// a power node is linked in as it is, where the builder would copy it.
Expression Raised(Expression a, double k) {
  if (survey == nullptr || a->IsConstant() || a->IsVariable() || a->GetCoeff() == 0 ||
      NearZero(k) || NearOne(k))
    return std::move(a) ^ Constant(k);
  Expression r;
  r->SetOpType(POWER);
  r->AddNode(std::move(a));
  r->AddNode(Constant(k));
  return r;
}

// g - 1, as the builders form it; on Diff's path a sum node linking g (a
// kept node, shared) as it is.
Expression Decremented(Expression g) {
  if (survey == nullptr) return std::move(g) - Constant(1);
  Expression r;
  r->SetOpType(SUM);
  r->AddNode(std::move(g));
  r->AddNode(Constant(-1));
  return r;
}

// a^b for a non-constant b, as the power builder forms it; on Diff's path a
// power node linking a and b as they are.
Expression RaisedTo(Expression a, Expression b) {
  if (survey == nullptr || a->IsConstant()) return std::move(a) ^ std::move(b);
  Expression r;
  r->SetOpType(POWER);
  r->AddNode(std::move(a));
  r->AddNode(std::move(b));
  return r;
}

// Child i of n, kept for the result as Keep does.
Expression KeepChild(BasicExpression const& n, int i) {
  if (survey == nullptr) return n.GetCopyOfNode(i);
  return Keep(n.nodes[static_cast<size_t>(i)]);
}

// A plain constant, not bound to an outside number.
bool IsPlainConstant(BasicExpression const& n, double v) {
  return n.IsConstant() && n.dependency == kNoDependency && n.GetCoeff() == 1 &&
         n.GetExponent() == 1 && n.GetValue() == v;
}

// A product or sum node that only this handle holds and whose exponent plays
// no part, so that factors or terms may be appended to it.
bool IsOwn(Expression const& e, int op) {
  return e->GetOpType() == op && e.UseCount() == 1 && e->dependency == kNoDependency &&
         e->GetExponent() == 1;
}

// a*b as a product node, without a search for like factors (Diff's path):
// 0*b -> 0, 1*b -> b, (p1*p2)*b -> p1*p2*b; or the product builder (the
// other path).
Expression Mul(Expression a, Expression b) {
  if (survey == nullptr) return std::move(a) * std::move(b);
  if (IsPlainConstant(*a, 0) || IsPlainConstant(*b, 0)) return Constant(0);
  if (IsPlainConstant(*a, 1)) return b;
  if (IsPlainConstant(*b, 1)) return a;
  if (!IsOwn(a, PRODUCT) && IsOwn(b, PRODUCT)) std::swap(a, b);
  if (!IsOwn(a, PRODUCT)) {
    Expression p;
    p->SetOpType(PRODUCT);
    p->AddNode(std::move(a));
    a = std::move(p);
  }
  // (c1 p1)*(c2 p2) -> (c1 c2) p1 p2 where c1 c2 stays in scale
  if (IsOwn(b, PRODUCT) && ProductKeepsScale(a->GetCoeff(), b->GetCoeff())) {
    a->SetCoeff(a->GetCoeff() * b->GetCoeff());
    for (auto& c : b->nodes) a->AddNode(std::move(c));
    b->nodes.clear();
  } else {
    a->AddNode(std::move(b));
  }
  return a;
}

// A sum of terms as a sum node, zeros left out (Diff's path); or the terms
// added by the builders, first to last (the other path).
Expression Add(std::vector<Expression> terms) {
  if (survey == nullptr) {
    Chain r(std::move(terms[0]));
    for (size_t i = 1; i < terms.size(); ++i) r.Add(std::move(terms[i]));
    return r.Result();
  }
  Expression s;
  s->SetOpType(SUM);
  for (auto& t : terms)
    if (!IsPlainConstant(*t, 0)) s->AddNode(std::move(t));
  if (s->GetSize() == 0) return Constant(0);
  if (s->GetSize() == 1) return s->GetNode(0);
  return s;
}

// -e
Expression Neg(Expression e) {
  if (survey == nullptr) return -std::move(e);
  Scale(e, -1);
  return e;
}

// d/dx c*x^p
Expression DeriveVariable(BasicExpression const& n) {
  double p = n.GetExponent();
  double c = n.GetCoeff();
  // x^0 -> 0
  if (p == 0) return Constant(0);
  // c*x -> c
  if (p == 1) return Constant(c);
  // c*x^p -> c*p*x^(p-1)
  Expression r = Expression::Adopt(new BasicExpression(n));
  if (r->dependency == kExponentDependency) r->dependency = kNoDependency;
  r->SetExponent(p - 1);
  SetOwnCoeff(*r, c * p);
  return r;
}

// f0*f1*...*fk -> f0'*f1*...*fk + sum over l >= 1 of fl' * (fm, m != l)
Expression DeriveProduct(Expression const& h, int vi) {
  BasicExpression& n = *h;
  int size = n.GetSize();
  if (survey != nullptr) {
    // each factor that depends on x contributes fl' times copies of the others
    std::vector<Expression> terms;
    for (int l = 0; l < size; ++l) {
      if (!Depends(*n.nodes[static_cast<size_t>(l)], vi)) continue;
      Expression t = Sub(n.GetNode(l), vi);
      if (IsPlainConstant(*t, 0)) continue;
      for (int m = 0; m < size; ++m)
        if (m != l) t = Mul(std::move(t), KeepChild(n, m));
      terms.push_back(std::move(t));
    }
    if (terms.empty()) return Constant(0);
    return Add(std::move(terms));
  }
  Expression r = Sub(n.GetNode(0), vi);
  for (int m = 1; m < size; ++m) r = std::move(r) * KeepChild(n, m);
  for (int l = 1; l < size; ++l) {
    // a factor free of x adds nothing
    if (!Depends(*n.nodes[static_cast<size_t>(l)], vi)) continue;
    Expression t = Sub(n.GetNode(l), vi);
    for (int m = 0; m < size; ++m)
      if (m != l) t = std::move(t) * n.GetNode(m);
    r = std::move(r) + std::move(t);
  }
  return r;
}

// f / g -> (f'*g - f*g') / g^2
Expression DeriveFraction(Expression const& h, int vi) {
  BasicExpression& n = *h;
  RequireChildren(n, 2, 11, "fraction must have exactly 2 operands");
  Expression f = n.GetNode(0);
  Expression g = n.GetNode(1);
  // a denominator that is zero: a constant near 0, or any term scaled by 0
  if (g->IsZero() || g->GetCoeff() == 0)
    throw DivisionByZero(20, kClass, kMethod, "GetNode(1)->IsZero()", g->ToString());
  Expression r = Mul(Sub(f, vi), Keep(g));
  Expression t = Mul(Keep(f), Sub(g, vi));
  r = std::move(r) - std::move(t);
  return std::move(r) / Raised(Keep(g), 2);
}

// f^g
Expression DerivePower(Expression const& h, int vi) {
  BasicExpression& n = *h;
  RequireChildren(n, 2, 12, "power must have exactly 2 operands");
  Expression f = n.GetNode(0);
  Expression g = n.GetNode(1);
  if (g->IsConstant()) {
    double k = g->GetValue();
    // f^0 -> 0
    if (NearZero(k)) return Constant(0);
    // f^1 -> f'
    if (NearOne(k)) return Sub(f, vi);
    // f^2 -> 2*f*f'
    if (NearTwo(k)) {
      Expression r = Mul(Sub(f, vi), Keep(f));
      Scale(r, 2);
      return r;
    }
    // f^k -> f' * k*f^(k-1); the builder keeps the value of f^(k-1), also
    // when it folds a variable's exponent
    Expression t = Raised(Keep(f), k - 1);
    Scale(t, k);
    return Mul(Sub(f, vi), std::move(t));
  }
  Expression dg = Sub(g, vi);
  if (IsPlainConstant(*dg, 0)) {
    // f^g -> f' * g*f^(g-1) for an exponent g free of the variable: finite
    // where f = 0 and g >= 1, where f^g * f'*g/f is 0/0
    Expression t = Mul(Keep(g), RaisedTo(Keep(f), Decremented(Keep(g))));
    return Mul(Sub(f, vi), std::move(t));
  }
  // f^g -> f^g * (g'*log f + f'*g/f)
  Expression r = Mul(Function(LOG, Keep(f), Log), std::move(dg));
  Expression t = Mul(Sub(f, vi), Keep(g));
  t = std::move(t) / Keep(f);
  r = std::move(r) + std::move(t);
  return Mul(std::move(r), UnitCopy(h));
}

// 1 + op(f)^2 (s = 1) or 1 - op(f)^2 (s = -1), op(f) being the node h itself
Expression OnePlusSquare(Expression const& h, double s) {
  Expression sq = UnitCopy(h) ^ Constant(2);
  return s > 0 ? sq + Constant(1) : Constant(1) - sq;
}

// f^2 for the argument f of a function node n.
Expression ArgSquared(BasicExpression const& n) { return Raised(KeepChild(n, 0), 2); }

// f' for the single argument f of the function node n (code 30 when n has
// another number of children).
Expression ArgDerivative(BasicExpression const& n, int vi) {
  const std::string what =
      std::string(OperatorRName(n.GetOpType())) + " must have exactly 1 operand";
  RequireChildren(n, 1, 30, what.c_str());
  return Sub(n.GetNode(0), vi);
}

// The derivative of op(children) without the node's own coefficient.
Expression DeriveOperator(Expression const& h, int vi) {
  BasicExpression& n = *h;
  switch (static_cast<OperatorCode>(n.GetOpType())) {
    case SUM: {
      // f0 + f1 + ... -> f0' + f1' + ...
      std::vector<Expression> terms;
      for (int i = 0; i < n.GetSize(); ++i) terms.push_back(Sub(n.GetNode(i), vi));
      return Add(std::move(terms));
    }
    case DIFFERENCE: {
      // f0 - f1 - ... -> f0' - f1' - ...
      if (survey != nullptr) {
        std::vector<Expression> terms{Sub(n.GetNode(0), vi)};
        for (int i = 1; i < n.GetSize(); ++i) terms.push_back(Neg(Sub(n.GetNode(i), vi)));
        return Add(std::move(terms));
      }
      Chain r(Sub(n.GetNode(0), vi));
      for (int i = 1; i < n.GetSize(); ++i) r.Subtract(Sub(n.GetNode(i), vi));
      return r.Result();
    }
    case PRODUCT:
      return DeriveProduct(h, vi);
    case FRACTION:
      return DeriveFraction(h, vi);
    case POWER:
      return DerivePower(h, vi);
    case PLUS:
      // +f -> f'
      RequireChildren(n, 1, 22, "unary plus must have exactly 1 operand");
      return Sub(n.GetNode(0), vi);
    case MINUS: {
      // -f -> -f'
      RequireChildren(n, 1, 13, "unary minus must have exactly 1 operand");
      Expression r = Sub(n.GetNode(0), vi);
      Scale(r, -1);
      return r;
    }
    case LOG:
      // log f -> f'/f
      RequireChildren(n, 1, 14, "log must have exactly 1 operand");
      return Sub(n.GetNode(0), vi) / KeepChild(n, 0);
    case EXP:
      // exp f -> f'*exp f
      RequireChildren(n, 1, 16, "exp must have exactly 1 operand");
      return Mul(Sub(n.GetNode(0), vi), UnitCopy(h));
    case SIN:
      // sin f -> f'*cos f
      RequireChildren(n, 1, 17, "sin must have exactly 1 operand");
      return Mul(Sub(n.GetNode(0), vi), Function(COS, KeepChild(n, 0), Cos));
    case COS:
      // cos f -> -f'*sin f
      RequireChildren(n, 1, 18, "cos must have exactly 1 operand");
      return Mul(Neg(Sub(n.GetNode(0), vi)), Function(SIN, KeepChild(n, 0), Sin));
    case TAN:
      // tan f -> (tan^2 f + 1)*f'
      RequireChildren(n, 1, 19, "tan must have exactly 1 operand");
      return Mul(OnePlusSquare(h, 1), Sub(n.GetNode(0), vi));
    case COT:
      // cot f -> -f'*(cot^2 f + 1)
      RequireChildren(n, 1, 23, "cot must have exactly 1 operand");
      return Mul(Neg(Sub(n.GetNode(0), vi)), OnePlusSquare(h, 1));
    case SINH:
      // sinh f -> f'*cosh f
      RequireChildren(n, 1, 24, "sinh must have exactly 1 operand");
      return Mul(Sub(n.GetNode(0), vi), Function(COSH, KeepChild(n, 0), Cosh));
    case COSH:
      // cosh f -> f'*sinh f
      RequireChildren(n, 1, 25, "cosh must have exactly 1 operand");
      return Mul(Sub(n.GetNode(0), vi), Function(SINH, KeepChild(n, 0), Sinh));
    case TANH:
      // tanh f -> f'*(1 - tanh^2 f)
      RequireChildren(n, 1, 26, "tanh must have exactly 1 operand");
      return Mul(Sub(n.GetNode(0), vi), OnePlusSquare(h, -1));
    case COTH:
      // coth f -> f'*(1 - coth^2 f)
      RequireChildren(n, 1, 27, "coth must have exactly 1 operand");
      return Mul(Sub(n.GetNode(0), vi), OnePlusSquare(h, -1));
    case SQRT: {
      // sqrt f -> f' / (2*sqrt f)
      RequireChildren(n, 1, 28, "sqrt must have exactly 1 operand");
      Expression twice = Constant(2) * Function(SQRT, KeepChild(n, 0), Sqrt);
      return Sub(n.GetNode(0), vi) / std::move(twice);
    }
    case ABS:
      // abs f -> f'*sign f
      return Mul(ArgDerivative(n, vi), Function(SIGN, KeepChild(n, 0), Sign));
    case SIGN:
      // sign f -> 0 (away from 0, where it jumps)
      RequireChildren(n, 1, 30, "sign must have exactly 1 operand");
      return Constant(0);
    case ASIN:
      // asin f -> f'/sqrt(1 - f^2)
      return ArgDerivative(n, vi) / Sqrt(Constant(1) - ArgSquared(n));
    case ACOS:
      // acos f -> -f'/sqrt(1 - f^2)
      return (-ArgDerivative(n, vi)) / Sqrt(Constant(1) - ArgSquared(n));
    case ATAN:
      // atan f -> f'/(f^2 + 1)
      return ArgDerivative(n, vi) / (ArgSquared(n) + Constant(1));
    case ASINH:
      // asinh f -> f'/sqrt(f^2 + 1)
      return ArgDerivative(n, vi) / Sqrt(ArgSquared(n) + Constant(1));
    case ACOSH:
      // acosh f -> f'/sqrt(f^2 - 1)
      return ArgDerivative(n, vi) / Sqrt(ArgSquared(n) - Constant(1));
    case ATANH:
      // atanh f -> f'/(1 - f^2)
      return ArgDerivative(n, vi) / (Constant(1) - ArgSquared(n));
    case LOG1P:
      // log1p f -> f'/(f + 1)
      return ArgDerivative(n, vi) / (KeepChild(n, 0) + Constant(1));
    case EXPM1:
      // expm1 f -> f'*exp f
      return Mul(ArgDerivative(n, vi), Function(EXP, KeepChild(n, 0), Exp));
    case LOG2:
      // log2 f -> f'/(f*log 2)
      return ArgDerivative(n, vi) / (KeepChild(n, 0) * Constant(std::log(2.0)));
    case LOG10:
      // log10 f -> f'/(f*log 10)
      return ArgDerivative(n, vi) / (KeepChild(n, 0) * Constant(std::log(10.0)));
    case OTHER:
      return DeriveOther(h, vi);
    case VAR:
      return DeriveVariable(n);
    case CONST:
      return Constant(0);
  }
  throw ErrNotPermitted(29, kClass, kMethod, "GetOpType() > OTHER",
                        "cannot differentiate an unknown operator", ZelContact);
}

// The derivative of the node h by x, for h inside the private copy.
Expression Derive(Expression const& h, int vi) {
  PollInterrupt();
  BasicExpression& n = *h;
  if (n.IsConstant() || !Depends(n, vi)) return Constant(0);
  if (n.IsVariable()) return DeriveVariable(n);
  Expression r = DeriveOperator(h, vi);
  Scale(r, n.GetCoeff());
  return r;
}

}  // namespace

Expression DiffNoSimplify(Expression const& e, int vi) {
  ZEL_ASSERT(!e.IsEmpty(), "Diff needs an expression, not an empty handle");
  RequireNesting(*e, "Diff");
  SurveyInForce plain(nullptr);
  Expression copy = Copy(e);
  return Derive(copy, vi);
}

Expression DiffUnsimplified(Expression const& e, int vi) {
  ZEL_ASSERT(!e.IsEmpty(), "Diff needs an expression, not an empty handle");
  RequireNesting(*e, "Diff");
  Survey s;
  Take(*e, vi, &s);
  SurveyInForce scope(&s);
  return Derive(e, vi);
}

Expression Diff(Expression const& e, int vi) {
  Expression r = DiffUnsimplified(e, vi);
  Simplify(&r);
  return r;
}

fevaltree* Diff(fevaltree* /*fet*/, int /*vi*/) { return nullptr; }

}  // namespace zel
