// Helpers shared by the engine's tests: terse constructors for raw trees (no
// folding, exactly the shape written) and a seeded generator of random
// well-formed trees for property tests.
#ifndef ZEL_TESTS_TESTING_H
#define ZEL_TESTS_TESTING_H

#include <cmath>
#include <cstring>
#include <functional>
#include <initializer_list>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "engine/expression.h"
#include "engine/small_vector.h"

namespace zeltest {

using zel::Expression;

// A deep copy of e: fresh nodes, the same tree.
inline Expression Copy(Expression const& e) { return e.DeepCopy(); }

// The same number: equal, or both NaN.
inline bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

// The same bits: also tells 0 from -0 and one NaN from another.
inline bool SameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The same tree, field by field: every field a rewrite may touch (operator,
// label, dependency, value, variable index and name, coefficient, exponent,
// bit for bit) and the children in order.  On a difference, *why (when
// given) names the first one and where it is.
inline bool SameTree(zel::BasicExpression const& n, zel::BasicExpression const& m,
                     std::string* why = nullptr, std::string const& path = "top") {
  auto fail = [&](const char* what) {
    if (why != nullptr)
      *why = path + ": " + what + " differs (" + n.ToString() + " vs " + m.ToString() + ")";
    return false;
  };
  if (n.optype != m.optype) return fail("operator");
  if (n.OpLabel() != m.OpLabel()) return fail("label");
  if (n.dependency != m.dependency) return fail("dependency");
  if (!SameBits(n.value, m.value)) return fail("value");
  if (n.varindex != m.varindex || n.varname != m.varname) return fail("variable");
  if (!SameBits(n.coeff, m.coeff)) return fail("coefficient");
  if (!SameBits(n.exponent, m.exponent)) return fail("exponent");
  if (n.nodes.size() != m.nodes.size()) return fail("number of children");
  for (size_t i = 0; i < n.nodes.size(); ++i)
    if (!SameTree(*n.nodes[i], *m.nodes[i], why, path + "/" + std::to_string(i))) return false;
  return true;
}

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

// The functions with codes after OTHER (abs, sign, asin ... log10, and any
// added later), in code order.
inline std::vector<int> AddedFunctions() {
  std::vector<int> r;
#define ZELTEST_ADDED(name, code, ...) \
  if (code > zel::OTHER) r.push_back(code);
  ZEL_FUNCTIONS(ZELTEST_ADDED)
#undef ZELTEST_ADDED
  return r;
}

// Which operators a random tree may use.
struct RandomTreeOptions {
  int nvars = 3;  // variables x1 .. x<nvars>
  int maxdepth = 4;
  bool functions = true;       // LOG ... SQRT besides arithmetic
  bool morefunctions = false;  // with functions: AddedFunctions() too
  bool differences = true;     // DIFFERENCE, PLUS, MINUS nodes
  bool coefficients = true;    // random coefficients and leaf exponents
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
    ops.insert(ops.end(), {zel::LOG, zel::EXP, zel::SIN, zel::COS, zel::TAN, zel::COT, zel::SINH,
                           zel::COSH, zel::TANH, zel::COTH, zel::SQRT});
  if (o.functions && o.morefunctions) {
    static const std::vector<int> added = AddedFunctions();
    ops.insert(ops.end(), added.begin(), added.end());
  }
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
    case zel::LOG:
      return y > 0 ? std::log(y) : nan;
    case zel::EXP:
      return std::exp(y);
    case zel::SIN:
      return std::sin(y);
    case zel::COS:
      return std::cos(y);
    case zel::TAN:
      return std::tan(y);
    case zel::COT:
      return std::tan(y) != 0 ? 1 / std::tan(y) : nan;
    case zel::SINH:
      return std::sinh(y);
    case zel::COSH:
      return std::cosh(y);
    case zel::TANH:
      return std::tanh(y);
    case zel::COTH:
      return std::tanh(y) != 0 ? 1 / std::tanh(y) : nan;
    case zel::SQRT:
      return y >= 0 ? std::sqrt(y) : nan;
    case zel::ABS:
      return std::fabs(y);
    case zel::SIGN:
      return y > 0 ? T(1) : (y < 0 ? T(-1) : (y == 0 ? T(0) : nan));
    case zel::ASIN:
      return std::asin(y);
    case zel::ACOS:
      return std::acos(y);
    case zel::ATAN:
      return std::atan(y);
    case zel::ASINH:
      return std::asinh(y);
    case zel::ACOSH:
      return std::acosh(y);
    case zel::ATANH:
      return std::fabs(y) < 1 ? std::atanh(y) : nan;
    case zel::LOG1P:
      return y > -1 ? std::log1p(y) : nan;
    case zel::EXPM1:
      return std::expm1(y);
    case zel::LOG2:
      return y > 0 ? std::log2(y) : nan;
    case zel::LOG10:
      return y > 0 ? std::log10(y) : nan;
    case zel::SUM:
    case zel::DIFFERENCE:
    case zel::PRODUCT:
    case zel::FRACTION:
    case zel::POWER:
    case zel::PLUS:
    case zel::MINUS:
    case zel::VAR:
    case zel::CONST:
    case zel::OTHER:
      break;
  }
  return nan;
}

// How the reference evaluator reads a tree (RefEvalAs).
template <typename T>
struct RefOptions {
  // Whether the exponent field of an operator node is a power of its value,
  // as the simplifier's passes read it, or is ignored, as the evaluators do
  // (the meaning stated in operand.h).  Builders make it 1.
  bool operatorexponents = false;
  // Strict: NaN as soon as any subexpression has no finite real value (a
  // child is not evaluated past the first such sibling), and a signed zero
  // has no non-integer power: -0 is, as often as not, a negative number that
  // underflowed ((-0.25)^10000000001).
  bool strict = false;
  // Variables x1 .. x<nvars>; another index has no value.  0: no test.
  int nvars = 0;
  // Receives the largest finite magnitude met at any node.
  double* magnitude = nullptr;
  // Applied to each number read from the tree, children before their node: a
  // constant's value, and the coefficient of every other node.
  std::function<T(T)> number;
  // Applied to each node's value once computed, children before their node.
  std::function<T(T, zel::BasicExpression const&)> perturb;
};

// The mathematical value of a tree at x (x[i-1] for variable i): NaN wherever
// the expression is undefined over the reals (a zero divisor, the logarithm
// of a non-positive number, the square root of a negative one, a pole of cot
// or coth, an OTHER node), unlike Eval, which substitutes finite values there.
// The one reference evaluator of the engine's tests and of the fuzz target;
// the options say how a tree is read (RefOptions).  Computed in T: double, or
// long double for the wider range, where an intermediate that overflows a
// double stays finite.
template <typename T>
T RefEvalAs(zel::BasicExpression const& n, const double* x, RefOptions<T> const& o) {
  const T nan = std::numeric_limits<T>::quiet_NaN();
  zel::SmallVec<T, 4> y;  // children's values: no allocation for most nodes
  for (auto const& ch : n.nodes) {
    y.push_back(RefEvalAs<T>(*ch, x, o));
    if (o.strict && !std::isfinite(y.back())) return nan;
  }
  auto number = [&o](T v) { return o.number ? o.number(v) : v; };
  T r = nan;
  if (n.IsConstant()) {
    r = number(T(n.GetValue()));
  } else {
    const T c = number(T(n.GetCoeff()));
    if (n.IsVariable()) {
      const int i = n.varindex;
      if (o.nvars <= 0 || (i >= 1 && i <= o.nvars)) {
        const T p = std::pow(static_cast<T>(x[i - 1]), static_cast<T>(n.GetExponent()));
        // 0 x^e is 0 where x^e is finite (0 x^-1e300 at x = 0.5 is 0 inf)
        r = c == 0 ? (std::isfinite(p) ? T(0) : nan) : c * p;
      }
    } else if (!y.empty()) {
      T v = nan;  // the operator applied to the children
      switch (n.optype) {
        case zel::SUM:
          v = 0;
          for (T t : y) v += t;
          break;
        case zel::DIFFERENCE:
          v = y[0];
          for (size_t i = 1; i < y.size(); ++i) v -= y[i];
          break;
        case zel::PRODUCT:
          v = 1;
          for (T t : y) v *= t;
          break;
        case zel::FRACTION:
          v = y[0];
          for (size_t i = 1; i < y.size(); ++i) v = y[i] == 0 ? nan : v / y[i];
          break;
        case zel::POWER:
          v = y[0];
          for (size_t i = 1; i < y.size(); ++i) {
            if (o.strict && v == 0 && std::signbit(v) && std::floor(y[i]) != y[i]) return nan;
            v = std::pow(v, y[i]);
          }
          break;
        case zel::PLUS:
          v = y[0];
          break;
        case zel::MINUS:
          v = -y[0];
          break;
        default:
          // the functions; OTHER has no known value
          // sqrt(-0), like a non-integer power of -0, is of a number that
          // may have been negative before it underflowed
          if (o.strict && n.optype == zel::SQRT && y[0] == 0 && std::signbit(y[0])) return nan;
          if (zel::IsFunction(n.optype)) v = RealFunction<T>(n.optype, y[0]);
          break;
      }
      if (o.strict && !std::isfinite(v)) return nan;
      const T e = n.GetExponent();
      r = c * (!o.operatorexponents || e == 1 ? v : std::pow(v, e));
    }
  }
  if (o.strict && !std::isfinite(r)) return nan;
  if (o.perturb) r = o.perturb(r, n);
  if (o.strict && !std::isfinite(r)) return nan;
  if (o.magnitude != nullptr && std::isfinite(r))
    *o.magnitude = std::fmax(*o.magnitude, static_cast<double>(std::fabs(r)));
  return r;
}

// The plain reading: what the engine's evaluators mean, over the reals.
// *magnitude, when given, receives the largest absolute value met at any
// node, a scale for the rounding error a rewrite may legitimately introduce.
template <typename T>
T MathEvalAs(zel::BasicExpression const& n, const double* x, double* magnitude = nullptr) {
  RefOptions<T> o;
  o.magnitude = magnitude;
  return RefEvalAs<T>(n, x, o);
}

inline double MathEval(zel::BasicExpression const& n, const double* x,
                       double* magnitude = nullptr) {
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
