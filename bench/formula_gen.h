// One description of each benchmark formula, from which both the engine
// expression (built in bench_eval.cpp) and the plain C++ text (written by
// gen_formulas.cpp into formulas.h at build time) are made, so the three
// evaluators compute the same formula.
//
// Two families, each grown to an exact node count by a seeded generator:
// - mixed: arithmetic with the elementary functions, written the way R users
//   write them and built up by nesting, e.g. sin(x + cos(y*z + x^2)),
//   log(1 + (...)^2), exp(cos(...)), a / (2 + sin(b));
// - arithmetic: sums, differences, products and quotients a / (1 + x^2) of
//   variables (some squared, some scaled) and constants.
// Denominators and log/sqrt arguments are positive by construction, so the
// plain C++ and the engine agree without the engine's zero-divisor rules.
#ifndef ZEL_BENCH_FORMULA_GEN_H
#define ZEL_BENCH_FORMULA_GEN_H

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "engine/operand.h"

namespace zelbench {

enum class Family { kMixed, kArithmetic };

inline const char* FamilyName(Family f) { return f == Family::kMixed ? "mixed" : "arith"; }

// One node: an engine operator code with its coefficient and, for leaves, the
// variable (1-based) or constant and the exponent.
struct Desc {
  int op = zel::CONST;
  double coeff = 1;
  double exponent = 1;
  double value = 0;
  int var = 0;
  std::vector<Desc> kids;
};

inline int CountNodes(Desc const& d) {
  int n = 1;
  for (auto const& k : d.kids) n += CountNodes(k);
  return n;
}

class Generator {
 public:
  Generator(Family family, unsigned seed) : family_(family), rng_(seed) {}

  // A formula of exactly n nodes (n >= 1).
  Desc Make(int n) { return family_ == Family::kMixed ? Mixed(n) : Arith(n); }

 private:
  int Pick(int n) { return static_cast<int>(rng_() % static_cast<unsigned>(n)); }

  static Desc Const(double v) {
    Desc d;
    d.value = v;
    return d;
  }
  static Desc Var(int i, double c = 1, double e = 1) {
    Desc d;
    d.op = zel::VAR;
    d.var = i;
    d.coeff = c;
    d.exponent = e;
    return d;
  }
  static Desc Node(int op, std::vector<Desc> kids, double c = 1) {
    Desc d;
    d.op = op;
    d.coeff = c;
    d.kids = std::move(kids);
    return d;
  }

  // x, y, z (some squared, some scaled) or a small constant.
  Desc Leaf() {
    if (Pick(4) == 0) {
      static const double cs[] = {0.5, 1.5, 2, 3};
      return Const(cs[Pick(4)]);
    }
    static const double coeffs[] = {1, 1, 1, 1, 2, 0.5, -1, 3};
    return Var(1 + Pick(3), coeffs[Pick(8)], Pick(4) == 0 ? 2 : 1);
  }

  // Two subformulas sharing n - extra nodes, each at least one node.
  std::pair<Desc, Desc> Split(int n, int extra, Desc (Generator::*gen)(int)) {
    int left = 1 + Pick(n - extra - 1);
    Desc a = (this->*gen)(left);
    Desc b = (this->*gen)(n - extra - left);
    return {std::move(a), std::move(b)};
  }

  Desc Mixed(int n) {
    if (n <= 1) return Leaf();
    int r = Pick(20);
    if (n >= 3 && r < 8) {  // a + b, a * b, a - b
      static const int ops[] = {zel::SUM, zel::SUM, zel::PRODUCT, zel::DIFFERENCE};
      auto [a, b] = Split(n, 1, &Generator::Mixed);
      return Node(ops[Pick(4)], {std::move(a), std::move(b)});
    }
    if (n >= 6 && r < 10) {  // log(1 + a^2), sqrt(1 + a^2)
      Desc sq = Node(zel::POWER, {Mixed(n - 5), Const(2)});
      return Node(Pick(2) ? zel::LOG : zel::SQRT, {Node(zel::SUM, {Const(1), std::move(sq)})});
    }
    if (n >= 3 && r < 12) return Node(zel::EXP, {Node(zel::COS, {Mixed(n - 2)})});  // exp(cos(a))
    if (n >= 6 && r < 14) {  // a / (2 + sin(b))
      auto [a, b] = Split(n, 4, &Generator::Mixed);
      Desc den = Node(zel::SUM, {Const(2), Node(zel::SIN, {std::move(b)})});
      return Node(zel::FRACTION, {std::move(a), std::move(den)});
    }
    static const int fs[] = {zel::SIN, zel::COS, zel::TANH, zel::SIN, zel::COS};
    return Node(fs[Pick(5)], {Mixed(n - 1)});
  }

  Desc Arith(int n) {
    if (n <= 1) return Leaf();
    if (n == 2) return Node(zel::MINUS, {Leaf()});
    if (n >= 6 && Pick(5) == 0) {  // a / (1 + x^2)
      Desc den = Node(zel::SUM, {Const(1), Var(1 + Pick(3), 1, 2)});
      return Node(zel::FRACTION, {Arith(n - 4), std::move(den)});
    }
    static const int ops[] = {zel::SUM, zel::SUM, zel::PRODUCT, zel::DIFFERENCE};
    static const double coeffs[] = {1, 1, 1, 0.5, 2, -1};
    auto [a, b] = Split(n, 1, &Generator::Arith);
    return Node(ops[Pick(4)], {std::move(a), std::move(b)}, coeffs[Pick(6)]);
  }

  Family family_;
  std::mt19937 rng_;
};

inline std::string Number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  std::string s = buf;
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return v < 0 ? "(" + s + ")" : s;
}

// The formula as a plain C++ expression in x[0], x[1], x[2], computing what
// the engine computes: a coefficient multiplies the node's value, c * (...).
inline std::string ToCxx(Desc const& d) {
  auto scaled = [&](std::string s) {
    return d.coeff == 1 ? s : "(" + Number(d.coeff) + " * " + s + ")";
  };
  auto call = [&](const char* f) {
    return scaled(std::string("std::") + f + "(" + ToCxx(d.kids[0]) + ")");
  };
  auto infix = [&](const char* op) {
    std::string s = "(" + ToCxx(d.kids[0]);
    for (size_t i = 1; i < d.kids.size(); ++i) s += std::string(" ") + op + " " + ToCxx(d.kids[i]);
    return scaled(s + ")");
  };
  switch (d.op) {
    case zel::CONST:
      return Number(d.value);
    case zel::VAR: {
      std::string x = "x[" + std::to_string(d.var - 1) + "]";
      return scaled(d.exponent == 1 ? x : "std::pow(" + x + ", " + Number(d.exponent) + ")");
    }
    case zel::SUM:
      return infix("+");
    case zel::DIFFERENCE:
      return infix("-");
    case zel::PRODUCT:
      return infix("*");
    case zel::FRACTION:
      return infix("/");
    case zel::POWER:
      return scaled("std::pow(" + ToCxx(d.kids[0]) + ", " + ToCxx(d.kids[1]) + ")");
    case zel::MINUS:
      return "(-" + scaled(ToCxx(d.kids[0])) + ")";
    case zel::LOG:
      return call("log");
    case zel::EXP:
      return call("exp");
    case zel::SIN:
      return call("sin");
    case zel::COS:
      return call("cos");
    case zel::TANH:
      return call("tanh");
    case zel::SQRT:
      return call("sqrt");
    default:
      return "NAN /* not generated */";
  }
}

// The formula in postfix form for R, whose parser refuses the deepest of them
// as text: space-separated tokens, n:VALUE a number, v:NAME a variable (x, y,
// z), c:NAME:K a call of NAME on the top K values.  The operations are the
// engine's in the same order: a coefficient c becomes c * (...), a power of a
// variable x^e.
inline std::string ToPostfix(Desc const& d) {
  static const char* const names[] = {"x", "y", "z"};
  auto number = [](double v) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "n:%.17g", v);
    return std::string(buf);
  };
  auto scaled = [&](std::string s) {
    return d.coeff == 1 ? s : number(d.coeff) + " " + s + " c:*:2";
  };
  auto kids = [&](const char* op) {
    std::string s = ToPostfix(d.kids[0]);
    for (size_t i = 1; i < d.kids.size(); ++i) s += " " + ToPostfix(d.kids[i]) + " c:" + op + ":2";
    return s;
  };
  switch (d.op) {
    case zel::CONST:
      return number(d.value);
    case zel::VAR: {
      std::string x = std::string("v:") + names[d.var - 1];
      return scaled(d.exponent == 1 ? x : x + " " + number(d.exponent) + " c:^:2");
    }
    case zel::SUM:
      return scaled(kids("+"));
    case zel::DIFFERENCE:
      return scaled(kids("-"));
    case zel::PRODUCT:
      return scaled(kids("*"));
    case zel::FRACTION:
      return scaled(kids("/"));
    case zel::POWER:
      return scaled(kids("^"));
    case zel::MINUS:
      return scaled(ToPostfix(d.kids[0])) + " c:-:1";
    case zel::LOG:
      return scaled(ToPostfix(d.kids[0]) + " c:log:1");
    case zel::EXP:
      return scaled(ToPostfix(d.kids[0]) + " c:exp:1");
    case zel::SIN:
      return scaled(ToPostfix(d.kids[0]) + " c:sin:1");
    case zel::COS:
      return scaled(ToPostfix(d.kids[0]) + " c:cos:1");
    case zel::TANH:
      return scaled(ToPostfix(d.kids[0]) + " c:tanh:1");
    case zel::SQRT:
      return scaled(ToPostfix(d.kids[0]) + " c:sqrt:1");
    default:
      return "n:NaN";
  }
}

// The benchmark formulas: both families at about 10, 100 and 1000 nodes.
struct Case {
  Family family;
  int nodes;
};
inline std::vector<Case> Cases() {
  return {{Family::kMixed, 10},      {Family::kMixed, 100},      {Family::kMixed, 1000},
          {Family::kArithmetic, 10}, {Family::kArithmetic, 100}, {Family::kArithmetic, 1000}};
}
inline Desc Formula(Case s) {
  Generator g(s.family,
              1000u * static_cast<unsigned>(s.nodes) + (s.family == Family::kMixed ? 1 : 2));
  return g.Make(s.nodes);
}
inline std::string FunctionName(Case s) {
  return std::string(FamilyName(s.family)) + "_" + std::to_string(s.nodes);
}

}  // namespace zelbench

#endif  // ZEL_BENCH_FORMULA_GEN_H
