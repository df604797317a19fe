// The operator table: every operator's code, names, kind and, for the
// functions of one argument, the numeric rule.
//
// Each operator is one row of ZEL_OPERATORS:
//   X(name, code, R name, infix separator, prefix, kind, builder stem, R reads,
//     shape)
// - the R name is what the R bridge writes for the operator (empty for leaves
//   and OTHER, which writes its label);
// - the separator is written between the children of a node with two or more
//   children, the prefix before the single child of a node with at most one;
// - kind says how the walkers treat the node (OperatorKind below);
// - the builder stem names the builders of a function (Log -> Log, LogLink);
//   other kinds have none (`_`);
// - R reads: whether the R bridge reads a call of the R name with one
//   argument as this function (cot and coth are no R functions: a call of
//   them is the user's own function);
// - shape: a function that is convex or concave on its whole domain
//   (Shape below); the convexity test reads it for a function of an affine
//   argument.
// ZEL_FUNCTIONS lists the function rows alone; every switch that treats all
// functions alike is generated from it.  Codes are fixed: new operators take
// new codes after the last one.
//
// Knows nothing of expressions or of R.
#ifndef ZEL_ENGINE_OPERATORS_H
#define ZEL_ENGINE_OPERATORS_H

#include <cmath>

#include "engine/errors.h"
#include "engine/numeric.h"

namespace zel {

#define ZEL_NONFUNCTIONS(X)                                             \
  X(SUM, 0, "+", "+", "UNKNOWNOP", kNary, _, false, kNoShape)           \
  X(DIFFERENCE, 1, "-", "-", "UNKNOWNOP", kNary, _, false, kNoShape)    \
  X(PRODUCT, 2, "*", "*", "UNKNOWNOP", kNary, _, false, kNoShape)       \
  X(FRACTION, 3, "/", "/", "UNKNOWNOP", kNary, _, false, kNoShape)      \
  X(POWER, 4, "^", "^", "UNKNOWNOP", kNary, _, false, kNoShape)         \
  X(PLUS, 5, "+", "UNKNOWNOP", "", kSign, _, false, kNoShape)           \
  X(MINUS, 6, "-", "UNKNOWNOP", "-", kSign, _, false, kNoShape)         \
  X(VAR, 18, "", "UNKNOWNOP", "UNKNOWNOP", kLeaf, _, false, kNoShape)   \
  X(CONST, 19, "", "UNKNOWNOP", "UNKNOWNOP", kLeaf, _, false, kNoShape) \
  X(OTHER, 20, "", "UNKNOWNOP", "UNKNOWNOP", kOpaque, _, false, kNoShape)

#define ZEL_FUNCTIONS(X)                                                        \
  X(LOG, 7, "log", "UNKNOWNOP", "log", kFunction, Log, true, kConcave)          \
  X(EXP, 8, "exp", "UNKNOWNOP", "exp", kFunction, Exp, true, kConvex)           \
  X(SIN, 9, "sin", "UNKNOWNOP", "sin", kFunction, Sin, true, kNoShape)          \
  X(COS, 10, "cos", "UNKNOWNOP", "cos", kFunction, Cos, true, kNoShape)         \
  X(TAN, 11, "tan", "UNKNOWNOP", "tan", kFunction, Tan, true, kNoShape)         \
  X(COT, 12, "cot", "UNKNOWNOP", "cot", kFunction, Cot, false, kNoShape)        \
  X(SINH, 13, "sinh", "UNKNOWNOP", "sinh", kFunction, Sinh, true, kNoShape)     \
  X(COSH, 14, "cosh", "UNKNOWNOP", "cosh", kFunction, Cosh, true, kNoShape)     \
  X(TANH, 15, "tanh", "UNKNOWNOP", "tanh", kFunction, Tanh, true, kNoShape)     \
  X(COTH, 16, "coth", "UNKNOWNOP", "coth", kFunction, Coth, false, kNoShape)    \
  X(SQRT, 17, "sqrt", "UNKNOWNOP", "sqrt", kFunction, Sqrt, true, kConcave)     \
  X(ABS, 21, "abs", "UNKNOWNOP", "abs", kFunction, Abs, true, kConvex)          \
  X(SIGN, 22, "sign", "UNKNOWNOP", "sign", kFunction, Sign, true, kNoShape)     \
  X(ASIN, 23, "asin", "UNKNOWNOP", "asin", kFunction, Asin, true, kNoShape)     \
  X(ACOS, 24, "acos", "UNKNOWNOP", "acos", kFunction, Acos, true, kNoShape)     \
  X(ATAN, 25, "atan", "UNKNOWNOP", "atan", kFunction, Atan, true, kNoShape)     \
  X(ASINH, 26, "asinh", "UNKNOWNOP", "asinh", kFunction, Asinh, true, kNoShape) \
  X(ACOSH, 27, "acosh", "UNKNOWNOP", "acosh", kFunction, Acosh, true, kConcave) \
  X(ATANH, 28, "atanh", "UNKNOWNOP", "atanh", kFunction, Atanh, true, kNoShape) \
  X(LOG1P, 29, "log1p", "UNKNOWNOP", "log1p", kFunction, Log1p, true, kConcave) \
  X(EXPM1, 30, "expm1", "UNKNOWNOP", "expm1", kFunction, Expm1, true, kConvex)  \
  X(LOG2, 31, "log2", "UNKNOWNOP", "log2", kFunction, Log2, true, kConcave)     \
  X(LOG10, 32, "log10", "UNKNOWNOP", "log10", kFunction, Log10, true, kConcave)

#define ZEL_OPERATORS(X) ZEL_NONFUNCTIONS(X) ZEL_FUNCTIONS(X)

// `ZEL_FUNCTIONS(ZEL_CASE_OF)` is `case LOG: case EXP: ...`, one label per
// function: the switches that treat all functions alike use it.
#define ZEL_CASE_OF(name, ...) case name:
// The same outside the namespace: `case zel::LOG: ...`.
#define ZEL_QUALIFIED_CASE_OF(name, ...) case ::zel::name:

#define ZEL_DECLARE_OPCODE(name, code, ...) name = code,
enum OperatorCode : int { ZEL_OPERATORS(ZEL_DECLARE_OPCODE) };
#undef ZEL_DECLARE_OPCODE

// The evident shape of a function of one argument over its domain.
enum Shape : int { kNoShape, kConvex, kConcave };

// How the walkers treat a node of each kind.
enum OperatorKind : int {
  kLeaf,      // VAR, CONST: no children
  kNary,      // + - * / ^ over their children, first to last
  kSign,      // unary + and -: one child
  kFunction,  // a function of one argument (ZEL_FUNCTIONS)
  kOpaque,    // OTHER: known only by its label
  kUnknown,   // a code outside the table
};

#define ZEL_KIND_CASE(name, code, rname, sep, prefix, kind, ...) \
  case code:                                                     \
    return kind;
inline OperatorKind KindOf(int code) {
  switch (code) { ZEL_OPERATORS(ZEL_KIND_CASE) }
  return kUnknown;
}
#undef ZEL_KIND_CASE
#define ZEL_SHAPE_CASE(name, code, rname, sep, prefix, kind, stem, rreads, shape) \
  case code:                                                                      \
    return shape;
inline Shape ShapeOf(int code) {
  switch (code) { ZEL_OPERATORS(ZEL_SHAPE_CASE) }
  return kNoShape;
}
#undef ZEL_SHAPE_CASE

inline bool IsFunction(int code) { return KindOf(code) == kFunction; }
// Unary: reads its first child only (signs and functions).
inline bool IsUnary(int code) {
  const OperatorKind k = KindOf(code);
  return k == kSign || k == kFunction;
}

// Names of an operator code; "UNKNOWNOP" (or "" for the R name) for codes
// outside the table.  OTHER nodes print their label instead.
const char* OperatorRName(int code);
const char* OperatorSeparator(int code);
const char* OperatorPrefix(int code);

// The function R's one-argument call `name(u)` stands for, or -1 when the name
// is no function of the table that R reads.
int FunctionFromRName(const char* name);

// The engine's value of a function node with coefficient c at the argument
// value a, for every evaluator (Eval, FastEval, FastEvalBatch) and for
// constant folding (c = 1), so that they agree bit for bit.  The rules are
// total on the reals where the function family has a convention:
//   log, log2, log10: of |a|, with kZeroStandIn in place of a = 0;
//   log1p: log|1 + a|, with kZeroStandIn in place of 1 + a = 0;
//   sqrt: of |a|;
//   sign: -1, 0 or 1 (NaN stays NaN).
// Elsewhere the library's value comes as it is: asin(2) is NaN, atanh(1) inf.
// code must be a function (IsFunction).
inline double EvalFunction(int code, double c, double a) {
  switch (static_cast<OperatorCode>(code)) {
    case LOG:
      return c * std::log(a == 0 ? kZeroStandIn : std::fabs(a));
    case EXP:
      return c * std::exp(a);
    case SIN:
      return c * std::sin(a);
    case COS:
      return c * std::cos(a);
    case TAN:
      return c * std::tan(a);
    case COT:
      return c / std::tan(a);
    case SINH:
      return c * std::sinh(a);
    case COSH:
      return c * std::cosh(a);
    case TANH:
      return c * std::tanh(a);
    case COTH:
      return c / std::tanh(a);
    case SQRT:
      return c * std::sqrt(std::fabs(a));
    case ABS:
      return c * std::fabs(a);
    case SIGN:
      return c * (a > 0 ? 1.0 : (a < 0 ? -1.0 : (a == 0 ? 0.0 : a)));
    case ASIN:
      return c * std::asin(a);
    case ACOS:
      return c * std::acos(a);
    case ATAN:
      return c * std::atan(a);
    case ASINH:
      return c * std::asinh(a);
    case ACOSH:
      return c * std::acosh(a);
    case ATANH:
      return c * std::atanh(a);
    case LOG1P:
      if (a > -1) return c * std::log1p(a);
      return c * std::log(a == -1 ? kZeroStandIn : std::fabs(1 + a));
    case EXPM1:
      return c * std::expm1(a);
    case LOG2:
      return c * std::log2(a == 0 ? kZeroStandIn : std::fabs(a));
    case LOG10:
      return c * std::log10(a == 0 ? kZeroStandIn : std::fabs(a));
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
  ThrowInternalError("IsFunction(code)", "EvalFunction needs a function code", __FILE__, __LINE__);
}

}  // namespace zel

#endif  // ZEL_ENGINE_OPERATORS_H
