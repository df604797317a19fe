// Constant folding: the simplifier's pass that evaluates what can be evaluated.
#include <cmath>

#include "engine/basicexpression.h"
#include "engine/builder_support.h"
#include "engine/nesting.h"
#include "engine/power_rules.h"
#include "engine/prefetch.h"
#include "engine/simplify.h"

namespace zel {

namespace {

// A constant whose value (coefficient and exponent applied) is exactly v.
bool IsConstantWith(BasicExpression const& n, double v) {
  return n.IsConstant() && n.GetValue() == v;
}

constexpr const char* kClass = "Expression";
constexpr const char* kMethod = "SimplifyConstant";

// Drops the children of a sum or product that equal the neutral constant, e.g.
// x + 0 -> x, x * 1 * y -> x * y.  The last child is never dropped: the node is
// then replaced by it (x * 1 -> x), or, when it is neutral itself, folded
// (0 + 0 -> 0, 1 * 1 -> 1).
bool DropNeutral(Expression* a, double neutral) {
  bool changed = false;
  BasicExpression& n = **a;
  for (int j = 0; j < n.GetSize();) {
    if (!IsConstantWith(*n.nodes[static_cast<size_t>(j)], neutral)) {
      ++j;
      continue;
    }
    if (n.GetSize() == 1) return FoldTo(a, neutral);  // 0 + 0 -> 0
    n.DeleteNode(j);
    changed = true;
    if (n.GetSize() == 1) {
      ReplaceByChild(a, 0);  // x + 0 -> x
      return true;
    }
  }
  return changed;
}

// f(v) for the functions of one argument of the node n: log of v <= 0,
// sqrt of v < 0 and cot, coth of 0 throw with n's text (sqrt(0) is 0); the
// other functions test their domain as the builders do.
double FunctionValue(int op, double v, BasicExpression const& n) {
  if (op == LOG && v <= 0) throw LogOfNonPositive(24, kClass, kMethod, "d<=0", n.ToString());
  if (op == SQRT && v < 0) throw SqrtOfNegative(25, kClass, kMethod, "d<0", n.ToString());
  if ((op == COT && std::tan(v) == 0) || (op == COTH && std::tanh(v) == 0))
    throw AtPole(27, kClass, kMethod, op == COT ? "tan(d)==0" : "tanh(d)==0", n.ToString());
  if (op == LOG || op == SQRT || op == COT || op == COTH) return EvalFunction(op, 1, v);
  return FoldConstantFunction(op, v, kMethod);
}

// The rule of the node's operator, its children already folded; true when it
// changed *a.  Only nodes with exactly the children the operator reads are
// folded, so that no child is ever dropped (a POWER of three children is
// pow(pow(a, b), c)).
bool FoldOperator(Expression* a) {
  BasicExpression& n = **a;
  const int size = n.GetSize();
  auto constant = [&n](int i) { return n.nodes[static_cast<size_t>(i)]->IsConstant(); };
  auto value = [&n](int i) { return n.nodes[static_cast<size_t>(i)]->GetValue(); };
  switch (static_cast<OperatorCode>(n.optype)) {
    case SUM:
      return DropNeutral(a, 0);
    case PRODUCT:
      // x * 0 * y -> 0; (x * 0)^-1 is a division by zero
      for (int j = 0; j < size; ++j)
        if (IsConstantWith(*n.nodes[static_cast<size_t>(j)], 0)) return FoldTo(a, 0);
      return DropNeutral(a, 1);
    case FRACTION:
      if (size != 2) return false;
      // x / 0 -> error, whether the 0 was written or found: x/(x - x)
      if (constant(1) && value(1) == 0)
        throw DivisionByZero(23, kClass, kMethod, "d==0", n.ToString());
      // 6 / 3 -> 2
      if (constant(0) && constant(1)) return FoldTo(a, value(0) / value(1));
      // 0 / y -> 0 (the input has no value where y = 0)
      if (IsConstantWith(*n.nodes[0], 0)) return FoldTo(a, 0);
      // x / 1 -> x
      if (IsConstantWith(*n.nodes[1], 1)) return ReplaceByChild(a, 0);
      return false;
    case POWER:
      // 0 ^ -k -> error: 1/0^k
      if (size == 2 && constant(0) && constant(1) && value(0) == 0 && value(1) < 0)
        throw DivisionByZero(26, kClass, kMethod, "base==0 && exponent<0", n.ToString());
      // 2 ^ 3 -> 8
      if (size == 2 && constant(0) && constant(1)) return FoldTo(a, std::pow(value(0), value(1)));
      return false;
      ZEL_FUNCTIONS(ZEL_CASE_OF)
      // log(1) -> 0, sqrt(4) -> 2, ...
      if (!constant(0)) return false;
      return FoldTo(a, FunctionValue(n.optype, value(0), n));
    case DIFFERENCE:
    case PLUS:
    case MINUS:
    case OTHER:
    case VAR:
    case CONST:
      return false;
  }
  return false;  // a code outside the table
}

// c e^0 -> c and 0 e -> 0 at *a alone.
bool FoldZeroExponentOrCoefficient(Expression* a) {
  BasicExpression& n = **a;
  // A constant's value is GetValue (its outside value when it has one).
  // c e^0 -> c, e.g. 3 x^0 -> 3, sin(x)^0 -> 1
  if (n.GetExponent() == 0) {
    *a = Expression(n.IsConstant() ? n.GetValue() : n.GetCoeff());
    return true;
  }
  // 0 e -> 0
  if (n.GetCoeff() == 0) {
    *a = Expression(n.IsConstant() && n.dependency != kNoDependency ? n.GetValue() : 0.0);
    return true;
  }
  return false;
}

}  // namespace

bool FoldNode(Expression* a) {
  bool changed = false;
  for (auto& child : (*a)->nodes)
    if (FoldZeroExponentOrCoefficient(&child)) changed = true;
  if (FoldOperator(a)) changed = true;
  return changed;
}

// Constant folding, children first:
//   e^0 -> c                 a node of exponent 0 is its coefficient c (c b^0)
//   0 * e -> 0               a node of coefficient 0
//   x + 0 -> x, x * 1 -> x   neutral constants dropped; a one-child result is
//                            replaced by its child, carrying the coefficient
//   x * 0 -> 0
//   x / 0 -> error           ErrDivideByZero 23, also for 0/0 and for a
//                            divisor that folded to 0
//   c1 / c2 -> c1/c2
//   0 / y -> 0
//   x / 1 -> x
//   0 ^ -k -> error          ErrDivideByZero 26, also for a folded node of
//                            negative exponent whose base is 0
//   c1 ^ c2 -> pow(c1, c2)
//   f(c) -> f(c)             every function of a constant; log of a constant
//                            <= 0, sqrt of one < 0 throw ErrDomain 24, 25,
//                            cot and coth of 0 ErrDomain 27, the others
//                            outside their domain as the builders do;
//                            sqrt(0) -> 0
// Folding multiplies the node's own coefficient (and exponent) in:
// 2 log(3) -> the constant 2 log 3.  Differences, unary signs and OTHER are
// never folded.
bool SimplifyConstant(Expression* a) {
  NestingGuard level("SimplifyConstant");
  if (FoldZeroExponentOrCoefficient(a)) return true;
  BasicExpression& n = **a;
  if (n.GetSize() == 0) return false;
  if (WalkedUnchanged(SimplifyPass::kConstant, *a)) return false;
  bool changed = false;
  for (int i = 0; i < n.GetSize(); ++i) {
    PrefetchAhead(n, i);
    if (SimplifyConstant(&n.nodes[static_cast<size_t>(i)])) changed = true;
  }
  if (FoldOperator(a)) changed = true;
  if (!changed) MarkUnchanged(SimplifyPass::kConstant, *a);
  return changed;
}

}  // namespace zel
