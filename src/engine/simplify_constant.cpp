// Constant folding: the simplifier's pass that evaluates what can be evaluated.
#include <cmath>

#include "engine/basicexpression.h"
#include "engine/builder_support.h"
#include "engine/power_rules.h"
#include "engine/simplify.h"

namespace zel {

namespace {

// A constant whose value (coefficient and exponent applied) is exactly v.
bool IsConstantWith(BasicExpression const& n, double v) { return n.IsConstant() && n.GetValue() == v; }

[[noreturn]] void ThrowNotPermitted(unsigned long code, const char* description) {
  throw ErrNotPermitted(code, "Expression", "SimplifyConstant", "d<=0", description, ZelContact);
}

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

// f(v) for the functions of one argument; log and sqrt of v <= 0 throw (the
// square root of 0 is refused as well), cot(0) and coth(0) give inf, and the
// other functions test their domain as the builders do.
double FunctionValue(int op, double v) {
  if (op == LOG && v <= 0) ThrowNotPermitted(24, "log of nonpositive not allowed");
  if (op == SQRT && v <= 0) ThrowNotPermitted(25, "sqrt of nonpositive not allowed");
  if (op == LOG || op == SQRT || op == COT || op == COTH) return EvalFunction(op, 1, v);
  return FoldConstantFunction(op, v, "SimplifyConstant");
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
      // x * 0 * y -> 0
      for (int j = 0; j < size; ++j)
        if (IsConstantWith(*n.nodes[static_cast<size_t>(j)], 0)) {
          *a = Expression(0.0);
          return true;
        }
      return DropNeutral(a, 1);
    case FRACTION:
      if (size != 2) return false;
      // 6 / 3 -> 2
      if (constant(0) && constant(1)) {
        const double d = value(1);
        if (d == 0)
          throw ErrDivideByZero(23, "Expression", "SimplifyConstant", "d==0",
                                "cannot divide by zero", ZelContact, n.ToString());
        return FoldTo(a, value(0) / d);
      }
      // x / 1 -> x
      if (IsConstantWith(*n.nodes[1], 1)) return ReplaceByChild(a, 0);
      return false;
    case POWER:
      // 2 ^ 3 -> 8
      if (size == 2 && constant(0) && constant(1)) return FoldTo(a, std::pow(value(0), value(1)));
      return false;
    ZEL_FUNCTIONS(ZEL_CASE_OF)
      // log(1) -> 0, sqrt(4) -> 2, ...
      if (!constant(0)) return false;
      return FoldTo(a, FunctionValue(n.optype, value(0)));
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

}  // namespace

// Constant folding, children first:
//   e^0 -> c                 a node of exponent 0 is its coefficient c (c b^0)
//   0 * e -> 0               a node of coefficient 0
//   x + 0 -> x, x * 1 -> x   neutral constants dropped; a one-child result is
//                            replaced by its child, carrying the coefficient
//   x * 0 -> 0
//   c1 / c2 -> c1/c2         c2 = 0 throws ErrDivideByZero 23
//   x / 1 -> x
//   c1 ^ c2 -> pow(c1, c2)
//   f(c) -> f(c)             every function of a constant; log and sqrt of a
//                            constant <= 0 throw ErrNotPermitted 24, 25, the
//                            others outside their domain as the builders do
// Folding multiplies the node's own coefficient (and exponent) in:
// 2 log(3) -> the constant 2 log 3.  Differences, unary signs and OTHER are
// never folded.
bool SimplifyConstant(Expression* a) {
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
  if (n.GetSize() == 0) return false;
  bool changed = false;
  for (int i = 0; i < n.GetSize(); ++i)
    if (SimplifyConstant(&n.nodes[static_cast<size_t>(i)])) changed = true;
  if (FoldOperator(a)) changed = true;
  return changed;
}

}  // namespace zel
