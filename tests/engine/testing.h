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
    case zel::LOG: r = y[0] > 0 ? c * std::log(y[0]) : r; break;
    case zel::EXP: r = c * std::exp(y[0]); break;
    case zel::SIN: r = c * std::sin(y[0]); break;
    case zel::COS: r = c * std::cos(y[0]); break;
    case zel::TAN: r = c * std::tan(y[0]); break;
    case zel::COT: r = std::tan(y[0]) != 0 ? c / std::tan(y[0]) : r; break;
    case zel::SINH: r = c * std::sinh(y[0]); break;
    case zel::COSH: r = c * std::cosh(y[0]); break;
    case zel::TANH: r = c * std::tanh(y[0]); break;
    case zel::COTH: r = std::tanh(y[0]) != 0 ? c / std::tanh(y[0]) : r; break;
    case zel::SQRT: r = y[0] >= 0 ? c * std::sqrt(y[0]) : r; break;
    default: break;  // OTHER: no known value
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
