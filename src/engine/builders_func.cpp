// Elementary-function builders: Log ... Sqrt and Other, copying and linking.
//
// f(c) for a constant c folds to the constant f(c) after the domain tests of
// f; f(a) for anything else is a new f node over a.  One rule serves both
// families: it acts on the argument's own node, which the linking builders
// take from the caller and the copying builders take as TakeOperand says.
#include <cmath>
#include <string>
#include <utility>

#include "engine/builder_support.h"
#include "engine/expression.h"

namespace zel {

namespace {

// The text of f(v) for the errors: the function applied to the number.
std::string Call(int op, double v) {
  return std::string(OperatorPrefix(op)) + "(" + Expression(v)->ToString() + ")";
}

// f(v) for a constant argument v, after the domain tests of f (method names
// the builder in the errors).  Log and Sqrt of a NaN give NaN; Sqrt of a
// negative constant within the zero tolerance of 0 gives 0 (never in exact
// mode).
double Fold(int op, double v, const char* method) {
  const char* kClass = "Expression Building";
  switch (static_cast<OperatorCode>(op)) {
    case LOG:
      if (AtMost(v, 0)) throw LogOfNonPositive(0, kClass, method, "value <= 0", Call(op, v));
      if (std::isnan(v)) return v;
      ZEL_ASSERT(v >= 0, "t >= 0: log of a constant that passed the domain tests");
      return std::log(v);
    case EXP:
      return std::exp(v);
    case SIN:
      return std::sin(v);
    case COS:
      return std::cos(v);
    case TAN:
      return std::tan(v);
    case COT: {
      if (NearZero(v)) throw PoleAtZero(0, kClass, method, "IsZero()", Call(op, v));
      const double t = std::tan(v);
      ZEL_ASSERT(t != 0, "t != 0: tan vanishes only within the zero tolerance");
      return 1 / t;
    }
    case SINH:
      return std::sinh(v);
    case COSH:
      return std::cosh(v);
    case TANH:
      return std::tanh(v);
    case COTH: {
      if (NearZero(v)) throw PoleAtZero(0, kClass, method, "IsZero()", Call(op, v));
      const double t = std::tanh(v);
      ZEL_ASSERT(t != 0, "t != 0: tanh vanishes only within the zero tolerance");
      return 1 / t;
    }
    case SQRT:
      if (AtMost(v, 0) && !NearZero(v))
        throw SqrtOfNegative(0, kClass, method, "value < 0", Call(op, v));
      if (std::isnan(v)) return v;
      if (v < 0) return 0;  // a negative v near 0 counts as zero
      return std::sqrt(v);
    case SUM:
    case DIFFERENCE:
    case PRODUCT:
    case FRACTION:
    case POWER:
    case PLUS:
    case MINUS:
    case VAR:
    case CONST:
    case OTHER:
      break;
  }
  ThrowInternalError("op", "not an elementary function", __FILE__, __LINE__);
}

// f(a) on a's own node:  f(c) -> the constant f(c);  f(a) -> f node over a.
Expression Apply(int op, Expression a, const char* method) {
  if (a->IsConstant()) {
    const double v = Fold(op, a->GetValue(), method);
    a->SetValue(v);
    a->SetCoeff(1);
    a->SetExponent(1);
    return a;
  }
  Expression r;
  r->SetOpType(op);
  r->AddNode(std::move(a));
  return r;
}

Expression Own(Expression a) {
  ZEL_ASSERT(!a.IsEmpty(), "a builder needs a non-empty argument");
  return a;
}

}  // namespace

Expression Log(Expression a) { return Apply(LOG, TakeOperand(std::move(a)), "Log"); }
Expression Exp(Expression a) { return Apply(EXP, TakeOperand(std::move(a)), "Exp"); }
Expression Sin(Expression a) { return Apply(SIN, TakeOperand(std::move(a)), "Sin"); }
Expression Cos(Expression a) { return Apply(COS, TakeOperand(std::move(a)), "Cos"); }
Expression Tan(Expression a) { return Apply(TAN, TakeOperand(std::move(a)), "Tan"); }
Expression Cot(Expression a) { return Apply(COT, TakeOperand(std::move(a)), "Cot"); }
Expression Sinh(Expression a) { return Apply(SINH, TakeOperand(std::move(a)), "Sinh"); }
Expression Cosh(Expression a) { return Apply(COSH, TakeOperand(std::move(a)), "Cosh"); }
Expression Tanh(Expression a) { return Apply(TANH, TakeOperand(std::move(a)), "Tanh"); }
Expression Coth(Expression a) { return Apply(COTH, TakeOperand(std::move(a)), "Coth"); }
Expression Sqrt(Expression a) { return Apply(SQRT, TakeOperand(std::move(a)), "Sqrt"); }

// OTHER node labelled label over args, in order, each taken as the copying
// builders take their operands; nothing is folded.
Expression Other(std::string label, std::list<Expression> args) {
  Expression r;
  r->SetOpType(OTHER);
  r->SetOpLabel(std::move(label));
  for (auto& a : args) r->AddNode(TakeOperand(std::move(a)));
  return r;
}

Expression LogLink(Expression a) { return Apply(LOG, Own(std::move(a)), "LogLink"); }
Expression ExpLink(Expression a) { return Apply(EXP, Own(std::move(a)), "ExpLink"); }
Expression SinLink(Expression a) { return Apply(SIN, Own(std::move(a)), "SinLink"); }
Expression CosLink(Expression a) { return Apply(COS, Own(std::move(a)), "CosLink"); }
Expression TanLink(Expression a) { return Apply(TAN, Own(std::move(a)), "TanLink"); }
Expression CotLink(Expression a) { return Apply(COT, Own(std::move(a)), "CotLink"); }
Expression SinhLink(Expression a) { return Apply(SINH, Own(std::move(a)), "SinhLink"); }
Expression CoshLink(Expression a) { return Apply(COSH, Own(std::move(a)), "CoshLink"); }
Expression TanhLink(Expression a) { return Apply(TANH, Own(std::move(a)), "TanhLink"); }
Expression CothLink(Expression a) { return Apply(COTH, Own(std::move(a)), "CothLink"); }
Expression SqrtLink(Expression a) { return Apply(SQRT, Own(std::move(a)), "SqrtLink"); }

}  // namespace zel
