// Helpers shared by the engine's tests: terse constructors for raw trees (no
// folding, exactly the shape written) and a seeded generator of random
// well-formed trees for property tests.
#ifndef ZEL_TESTS_TESTING_H
#define ZEL_TESTS_TESTING_H

#include <cmath>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/expression.h"

namespace zeltest {

using zel::Expression;

// A deep copy of e: fresh nodes, the same tree.
inline Expression Copy(Expression const& e) { return e.DeepCopy(); }

// The same number: equal, or both NaN.
inline bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The variable x<i> (name "x<i>" unless given) with coefficient c, exponent e.
inline Expression V(int i, double c = 1, double e = 1, std::string name = "") {
  Expression r;
  r->SetOpType(zel::VAR);
  r->SetVarIndex(i);
  r->SetVarName(name.empty() ? "x" + std::to_string(i) : name);
  r->SetCoeff(c);
  r->SetExponent(e);
  return r;
}

// The constant v with coefficient c and exponent e (value as stored).
inline Expression C(double v, double c = 1, double e = 1) {
  Expression r(v);
  r->SetCoeff(c);
  r->SetExponent(e);
  return r;
}

// An operator node with the given children shared (not copied) and coefficient.
inline Expression N(int op, std::initializer_list<Expression> children, double c = 1) {
  Expression r;
  r->SetOpType(op);
  r->SetCoeff(c);
  for (auto const& ch : children) r->AddNode(ch);
  return r;
}

inline Expression L(std::string label, std::initializer_list<Expression> children) {
  Expression r = N(zel::OTHER, children);
  r->SetOpLabel(std::move(label));
  return r;
}

// Which operators a random tree may use.
struct RandomTreeOptions {
  int nvars = 3;          // variables x1 .. x<nvars>
  int maxdepth = 4;
  bool functions = true;  // LOG ... SQRT besides arithmetic
  bool morefunctions = false;  // with functions: ABS ... LOG10 too
  bool differences = true;  // DIFFERENCE, PLUS, MINUS nodes
  bool coefficients = true;  // random coefficients and leaf exponents
};

// A random well-formed raw tree: sums and products of 2 or 3 children,
// fractions and powers of 2 (powers with a small constant exponent), unary
// nodes of 1.  Deterministic for a given generator state.
inline Expression RandomTree(std::mt19937& rng, RandomTreeOptions const& o, int depth = 0) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto coeff = [&]() -> double {
    if (!o.coefficients || pick(3) != 0) return 1;
    static const double cs[] = {2, -1, 0.5, 3, -2};
    return cs[pick(5)];
  };
  if (depth >= o.maxdepth || pick(4) == 0) {
    if (pick(3) == 0) {
      static const double vs[] = {0, 1, 2, 3, 0.5, -1, 10};
      return C(vs[pick(7)]);
    }
    double e = 1;
    if (o.coefficients && pick(4) == 0) {
      static const double es[] = {2, 3, -1, 0.5};
      e = es[pick(4)];
    }
    return V(1 + pick(o.nvars), coeff(), e);
  }
  std::vector<int> ops = {zel::SUM, zel::PRODUCT, zel::FRACTION, zel::POWER};
  if (o.differences) ops.insert(ops.end(), {zel::DIFFERENCE, zel::MINUS, zel::PLUS});
  if (o.functions)
    ops.insert(ops.end(), {zel::LOG, zel::EXP, zel::SIN, zel::COS, zel::TAN, zel::COT,
                           zel::SINH, zel::COSH, zel::TANH, zel::COTH, zel::SQRT});
  if (o.functions && o.morefunctions)
    ops.insert(ops.end(), {zel::ABS, zel::SIGN, zel::ASIN, zel::ACOS, zel::ATAN, zel::ASINH,
                           zel::ACOSH, zel::ATANH, zel::LOG1P, zel::EXPM1, zel::LOG2, zel::LOG10});
  int op = ops[static_cast<size_t>(pick(static_cast<int>(ops.size())))];
  Expression r;
  r->SetOpType(op);
  r->SetCoeff(coeff());
  auto sub = [&]() { return RandomTree(rng, o, depth + 1); };
  switch (op) {
    case zel::SUM:
    case zel::PRODUCT:
    case zel::DIFFERENCE: {
      int n = 2 + pick(2);
      for (int i = 0; i < n; ++i) r->AddNode(sub());
      break;
    }
    case zel::FRACTION:
      r->AddNode(sub());
      r->AddNode(sub());
      break;
    case zel::POWER: {
      static const double ks[] = {2, 3, 0.5, -1, 1.5};
      r->AddNode(sub());
      r->AddNode(C(ks[pick(5)]));
      break;
    }
    default:
      r->AddNode(sub());
  }
  return r;
}

// The real value of the function op (zel::IsFunction) at y: NaN outside the
// real domain (log of y <= 0, sqrt of y < 0, a pole of cot or coth, asin of
// |y| > 1 ...), where Eval substitutes finite values instead.  The one rule
// for functions of the reference evaluators here, in test_simplify.cpp and
// in the fuzz target.
template <typename T>
T RealFunction(int op, T y) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  switch (static_cast<zel::OperatorCode>(op)) {
    case zel::LOG: return y > 0 ? std::log(y) : nan;
    case zel::EXP: return std::exp(y);
    case zel::SIN: return std::sin(y);
    case zel::COS: return std::cos(y);
    case zel::TAN: return std::tan(y);
    case zel::COT: return std::tan(y) != 0 ? 1 / std::tan(y) : nan;
    case zel::SINH: return std::sinh(y);
    case zel::COSH: return std::cosh(y);
    case zel::TANH: return std::tanh(y);
    case zel::COTH: return std::tanh(y) != 0 ? 1 / std::tanh(y) : nan;
    case zel::SQRT: return y >= 0 ? std::sqrt(y) : nan;
    case zel::ABS: return std::fabs(y);
    case zel::SIGN: return y > 0 ? T(1) : (y < 0 ? T(-1) : (y == 0 ? T(0) : nan));
    case zel::ASIN: return std::asin(y);
    case zel::ACOS: return std::acos(y);
    case zel::ATAN: return std::atan(y);
    case zel::ASINH: return std::asinh(y);
    case zel::ACOSH: return std::acosh(y);
    case zel::ATANH: return std::fabs(y) < 1 ? std::atanh(y) : nan;
    case zel::LOG1P: return y > -1 ? std::log1p(y) : nan;
    case zel::EXPM1: return std::expm1(y);
    case zel::LOG2: return y > 0 ? std::log2(y) : nan;
    case zel::LOG10: return y > 0 ? std::log10(y) : nan;
    case zel::SUM: case zel::DIFFERENCE: case zel::PRODUCT: case zel::FRACTION:
    case zel::POWER: case zel::PLUS: case zel::MINUS: case zel::VAR: case zel::CONST:
    case zel::OTHER:
      break;
  }
  return nan;
}

// The mathematical value of a tree at x (x[i-1] for variable i): NaN wherever
// the expression is undefined over the reals (a zero divisor, the logarithm
// of a non-positive number, the square root of a negative one, a pole of cot
// or coth, an OTHER node), unlike Eval, which substitutes finite values there.
// *magnitude, when given, receives the largest absolute value met at any node,
// a scale for the rounding error a rewrite may legitimately introduce.
// Computed in T: MathEval in double, MathEvalAs<long double> with the wider
// range, where an intermediate that overflows a double stays finite.
template <typename T>
T MathEvalAs(zel::BasicExpression const& n, const double* x, double* magnitude = nullptr) {
  T r = std::numeric_limits<T>::quiet_NaN();
  const T c = n.GetCoeff();
  std::vector<T> y;
  if (!n.IsLeaf()) {
    for (auto const& ch : n.nodes) y.push_back(MathEvalAs<T>(*ch, x, magnitude));
    if (y.empty()) return r;
  }
  switch (n.optype) {
    case zel::CONST: r = n.GetValue(); break;
    case zel::VAR: r = c * std::pow(static_cast<T>(x[n.varindex - 1]), static_cast<T>(n.GetExponent())); break;
    case zel::SUM: r = 0; for (T v : y) r += v; r *= c; break;
    case zel::DIFFERENCE: r = y[0]; for (size_t i = 1; i < y.size(); ++i) r -= y[i]; r *= c; break;
    case zel::PRODUCT: r = 1; for (T v : y) r *= v; r *= c; break;
    case zel::FRACTION:
      r = y[0];
      for (size_t i = 1; i < y.size(); ++i) r = y[i] == 0 ? std::numeric_limits<T>::quiet_NaN() : r / y[i];
      r *= c;
      break;
    case zel::POWER: r = y[0]; for (size_t i = 1; i < y.size(); ++i) r = std::pow(r, y[i]); r *= c; break;
    case zel::PLUS: r = c * y[0]; break;
    case zel::MINUS: r = -c * y[0]; break;
    default:
      // functions: c * f(y); OTHER: no known value
      if (zel::IsFunction(n.optype)) r = c * RealFunction<T>(n.optype, y[0]);
      break;
  }
  if (magnitude != nullptr && std::isfinite(r)) *magnitude = std::fmax(*magnitude, static_cast<double>(std::fabs(r)));
  return r;
}

inline double MathEval(zel::BasicExpression const& n, const double* x, double* magnitude = nullptr) {
  return MathEvalAs<double>(n, x, magnitude);
}

// |a - b| within rel * max(1, |a|, |b|).
inline bool Near(double a, double b, double rel = 1e-9) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  if (std::isinf(a) || std::isinf(b)) return a == b;
  double scale = std::fmax(1.0, std::fmax(std::fabs(a), std::fabs(b)));
  return std::fabs(a - b) <= rel * scale;
}

}  // namespace zeltest

#endif  // ZEL_TESTS_TESTING_H
