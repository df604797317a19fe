// Elementary-function builders, copying and linking, one of each per row of
// ZEL_FUNCTIONS (operators.h), and Other.
//
// f(c) for a constant c folds to the constant f(c) after the domain tests of
// f; f(a) for anything else is a new f node over a.  One rule serves both
// families: it acts on the argument's own node, which the linking builders
// take from the caller and the copying builders take as TakeOperand says.
#include <cmath>
#include <string>
#include <utility>

#include "engine/basicexpression.h"
#include "engine/builder_support.h"
#include "engine/builders.h"

namespace zel {

namespace {

constexpr const char* kClass = "Expression Building";

// The text of f(v) for the errors: the function applied to the number.
std::string Call(int op, double v) {
  return std::string(OperatorRName(op)) + "(" + Expression(v)->ToString() + ")";
}

// v beyond the end e of a closed domain (above it for up, below it
// otherwise) but within the tolerance of e counts as e: asin(1 + 1e-12) is
// asin(1).  A v inside the domain keeps its value.
double OntoEnd(double v, double e, bool up) {
  const bool beyond = up ? v > e : v < e;
  return beyond && NearValue(v, e) ? e : v;
}

}  // namespace

// The domains: a constant at a pole or outside the domain is refused; one
// within the zero tolerance of a pole counts as the pole (log(1e-11) is
// log(0)), one within it of the end of a closed domain as that end.
double FoldConstantFunction(int op, double v, const char* method) {
  ZEL_ASSERT(IsFunction(op), "FoldConstantFunction needs a function code");
  switch (static_cast<OperatorCode>(op)) {
    case LOG:
    case LOG2:
    case LOG10:
      if (AtMost(v, 0)) throw LogOfNonPositive(0, kClass, method, "value <= 0", Call(op, v));
      break;
    case LOG1P:  // log(1 + v)
      if (AtMost(v, -1)) throw LogOfNonPositive(0, kClass, method, "value <= -1", Call(op, v));
      break;
    case COT:
    case COTH:
      if (NearZero(v)) throw AtPole(0, kClass, method, "IsZero()", Call(op, v));
      break;
    case SQRT:
      if (AtMost(v, 0) && !NearZero(v))
        throw SqrtOfNegative(0, kClass, method, "value < 0", Call(op, v));
      if (v < 0) return 0;  // a negative v near 0 counts as zero (never in exact mode)
      break;
    case ASIN:
    case ACOS:
      v = OntoEnd(OntoEnd(v, 1, true), -1, false);
      if (std::fabs(v) > 1) throw OutsideDomain(0, kClass, method, "|value| > 1", Call(op, v));
      break;
    case ACOSH:
      v = OntoEnd(v, 1, false);
      if (v < 1) throw OutsideDomain(0, kClass, method, "value < 1", Call(op, v));
      break;
    case ATANH:
      if (NearValue(std::fabs(v), 1)) throw AtPole(0, kClass, method, "|value| == 1", Call(op, v));
      if (std::fabs(v) > 1) throw OutsideDomain(0, kClass, method, "|value| > 1", Call(op, v));
      break;
    case EXP:
    case SIN:
    case COS:
    case TAN:
    case SINH:
    case COSH:
    case TANH:
    case ABS:
    case SIGN:
    case ATAN:
    case ASINH:
    case EXPM1:
      break;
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
      ThrowInternalError("op", "not an elementary function", __FILE__, __LINE__);
  }
  if (std::isnan(v)) return v;
  // cot and coth of a number so near 0 that its reciprocal overflows (met
  // only under a zero tolerance below 1e-308, as in exact mode) give the
  // infinity that evaluating them gives
  return EvalFunction(op, 1, v);
}

namespace {

// f(a) on a's own node:  f(c) -> the constant f(c);  f(a) -> f node over a.
Expression Apply(int op, Expression a, const char* method) {
  if (a->IsConstant()) {
    const double v = FoldConstantFunction(op, a->GetValue(), method);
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

#define ZEL_COPYING_BUILDER(name, code, rname, sep, prefix, kind, stem, ...) \
  Expression stem(Expression a) { return Apply(name, TakeOperand(std::move(a)), #stem); }
ZEL_FUNCTIONS(ZEL_COPYING_BUILDER)
#undef ZEL_COPYING_BUILDER

// OTHER node labelled label over args, in order, each taken as the copying
// builders take their operands; nothing is folded.
Expression Other(std::string label, std::list<Expression> args) {
  Expression r;
  r->SetOpType(OTHER);
  r->SetOpLabel(std::move(label));
  for (auto& a : args) r->AddNode(TakeOperand(std::move(a)));
  return r;
}

#define ZEL_LINKING_BUILDER(name, code, rname, sep, prefix, kind, stem, ...) \
  Expression stem##Link(Expression a) { return Apply(name, Own(std::move(a)), #stem "Link"); }
ZEL_FUNCTIONS(ZEL_LINKING_BUILDER)
#undef ZEL_LINKING_BUILDER

#define ZEL_COPYING_CASE(name, code, rname, sep, prefix, kind, stem, ...) \
  case code:                                                              \
    return stem;
FunctionBuilder CopyingBuilderOf(int op) {
  switch (op) { ZEL_FUNCTIONS(ZEL_COPYING_CASE) }
  ThrowInternalError("IsFunction(op)", "a builder exists for the functions only", __FILE__,
                     __LINE__);
}
#undef ZEL_COPYING_CASE

#define ZEL_LINKING_CASE(name, code, rname, sep, prefix, kind, stem, ...) \
  case code:                                                              \
    return stem##Link;
FunctionBuilder LinkingBuilderOf(int op) {
  switch (op) { ZEL_FUNCTIONS(ZEL_LINKING_CASE) }
  ThrowInternalError("IsFunction(op)", "a builder exists for the functions only", __FILE__,
                     __LINE__);
}
#undef ZEL_LINKING_CASE

}  // namespace zel
