// libFuzzer target for the engine.
//
// The input is read as a program for a small stack machine whose instructions
// push variables and constants (0, +-1e-11, NaN, huge values among them) and
// apply the builders, so every operator can appear.  The resulting expression
// then goes through simplification, differentiation, both evaluators,
// interval evaluation, bound tightening and the rewriting operations.
//
// Invariants checked (a violation aborts, which the fuzzer reports):
// - engine errors are only of the engine's own types (ErrBase);
// - FastEval equals Eval at every point, bit for bit;
// - wherever the input has a finite real value, the simplified expression has
//   the same value up to rounding (scaled by the largest intermediate value);
// - SimplifyCopy leaves its input unchanged.
// Crashes, sanitizer reports and leaks are caught by the sanitizers.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <list>
#include <map>
#include <vector>

#include "engine/expression.h"
#include "engine/fastexpression.h"
#include "testing.h"

using namespace zel;

namespace {

constexpr int kVars = 3;
constexpr size_t kMaxStack = 16;
constexpr int kMaxNodes = 400;

[[noreturn]] void Fail(const char* what, Expression const& e) {
  std::fprintf(stderr, "invariant broken: %s\n  expression: %s\n", what, e->ToString().c_str());
  std::abort();
}

int CountNodes(BasicExpression const& n) {
  int c = 1;
  for (auto const& ch : n.nodes) c += CountNodes(*ch);
  return c;
}

double ConstantFor(uint8_t b) {
  static const double table[] = {0,     1,      -1,   2,     0.5,   -0.5, 3,      1e-11,
                                 -1e-11, 1e300, -1e300, 1e10, M_PI / 2, M_PI, 4,  -2};
  if (b % 17 == 16) return std::numeric_limits<double>::quiet_NaN();
  return table[b % 16];
}

Expression Variable(int i) {
  Expression v;
  v->SetOpType(VAR);
  v->SetVarIndex(i);
  v->SetVarName("x" + std::to_string(i));
  return v;
}

// Runs the program; builder errors simply drop that instruction.
Expression Decode(const uint8_t* data, size_t size) {
  std::vector<Expression> st;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t op = data[i] % 32;
    const uint8_t arg = i + 1 < size ? data[i + 1] : 0;
    try {
      if (op < 4) {
        if (st.size() < kMaxStack) st.push_back(Variable(1 + op % kVars));
      } else if (op < 8) {
        if (st.size() < kMaxStack) st.push_back(Expression(ConstantFor(arg)));
        ++i;
      } else if (op < 14) {
        if (st.size() < 2) continue;
        Expression b = st.back();
        st.pop_back();
        Expression a = st.back();
        st.pop_back();
        if (CountNodes(*a) + CountNodes(*b) > kMaxNodes) {
          st.push_back(a);
          continue;
        }
        switch (op) {
          case 8: st.push_back(a + b); break;
          case 9: st.push_back(a - b); break;
          case 10: st.push_back(a * b); break;
          case 11: st.push_back(a / b); break;
          case 12: st.push_back(a ^ b); break;
          default: st.push_back(Other(arg % 2 ? "f" : "g", std::list<Expression>{a, b})); break;
        }
      } else if (op < 26) {
        if (st.empty()) continue;
        Expression a = st.back();
        st.pop_back();
        switch (op) {
          case 14: st.push_back(-a); break;
          case 15: st.push_back(Log(a)); break;
          case 16: st.push_back(Exp(a)); break;
          case 17: st.push_back(Sin(a)); break;
          case 18: st.push_back(Cos(a)); break;
          case 19: st.push_back(Tan(a)); break;
          case 20: st.push_back(Cot(a)); break;
          case 21: st.push_back(Sinh(a)); break;
          case 22: st.push_back(Cosh(a)); break;
          case 23: st.push_back(Tanh(a)); break;
          case 24: st.push_back(Coth(a)); break;
          default: st.push_back(Sqrt(a)); break;
        }
      } else if (op < 28) {
        // A constant power, the shape R users write most: a ^ k.
        if (st.empty()) continue;
        Expression a = st.back();
        st.pop_back();
        st.push_back(a ^ Expression(ConstantFor(arg)));
        ++i;
      }
      // Other op codes are no-ops, so that mutations can shift the program.
    } catch (ErrBase const&) {
      // An engine error while building, e.g. log(0): the instruction is dropped.
    }
  }
  if (st.empty()) return Expression(0.0);
  Expression r = st[0];
  for (size_t k = 1; k < st.size(); ++k) {
    try {
      if (CountNodes(*r) + CountNodes(*st[k]) <= kMaxNodes) r = r + st[k];
    } catch (ErrBase const&) {
    }
  }
  return r;
}

const double kPoints[][kVars] = {
    {0.7, -1.3, 2.1}, {-2.0, 0.5, -0.25}, {3.0, 1.0, -4.0}, {0.0, -1.0, 1.0}, {1e-3, 7.5, -0.9}};

bool SameBits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void CheckEvaluators(Expression e) {
  std::map<int, int> varmap;
  for (int i = 1; i <= kVars; ++i) varmap[i] = kVars + 1 - i;
  for (auto const& p : kPoints) {
    double x[kVars] = {p[0], p[1], p[2]};
    double xr[kVars] = {p[2], p[1], p[0]};  // reversed, read through varmap
    try {
      double direct = e->Eval(x, kVars);
      double fast = e->FastEval(x, kVars);
      if (!SameBits(direct, fast)) Fail("FastEval differs from Eval", e);
      double mapped = e->Eval(xr, varmap, kVars);
      double fastmapped = e->FastEval(xr, varmap, kVars);
      if (!SameBits(mapped, fastmapped)) Fail("FastEval with a map differs from Eval", e);
    } catch (ErrBase const&) {
    }
  }
}

void CheckSimplifyKeepsValue(Expression e) {
  const std::string before = e->ToString();
  bool changed = false;
  Expression s = SimplifyCopy(&e, changed);
  if (e->ToString() != before) Fail("SimplifyCopy changed its input", e);
  for (auto const& p : kPoints) {
    double scale = 1;
    double in = zeltest::MathEval(*e, p, &scale);
    if (!std::isfinite(in) || scale > 1e12) continue;
    double out = zeltest::MathEval(*s, p);
    double tol = 1e-7 * scale * std::fmax(1.0, std::fabs(in));
    if (!(std::fabs(in - out) <= tol)) {
      std::fprintf(stderr, "at (%g, %g, %g): input %.17g, simplified %.17g (%s)\n", p[0], p[1],
                   p[2], in, out, s->ToString().c_str());
      Fail("Simplify changed the value", e);
    }
  }
}

void RunAnalyses(Expression e) {
  for (int v = 1; v <= kVars; ++v) {
    try {
      Expression d = Diff(e, v);
      CheckEvaluators(d);
    } catch (ErrBase const&) {
    }
  }
  std::map<int, double> lb, ub;
  for (int i = 1; i <= kVars; ++i) {
    lb[i] = -2.0 * i;
    ub[i] = 1.5 * i;
  }
  double lo = 0, hi = 0;
  e->Interval(lb, ub, lo, hi);
  e->FBBTDown(lo, hi);
  e->IsLinear();
  e->IsEvidentlyConvex();
  e->IsEvidentlyConcave();
  e->IsSmithStandard();
  e->DependsLinearlyOnVariable(1);
}

void RunRewrites(Expression e) {
  try {
    Expression c;
    c.SetToCopyOf(e);
    c->GetLinearPart();
    c->GetPureLinearPart();
    c->GetNonlinearPart();
    c->GetPureNonlinearPart();
    c->DistributeProductsOverSums();
    Expression needle = Variable(1);
    c->ReplaceSubexpression(needle, Variable(2));
    std::vector<int> ops = {PRODUCT, LOG, EXP, SIN};
    std::vector<Expression> schemata, defs;
    c->SmithStandardForm(10, "w", ops, schemata, defs);
    std::map<int, bool> bin = {{1, true}};
    std::map<int, double> vlb = {{1, 0}, {2, -3}, {3, 0}}, vub = {{1, 1}, {2, 4}, {3, 1}};
    std::map<int, std::pair<double, double>> ranges;
    std::vector<Expression> rel;
    Expression d;
    d.SetToCopyOf(e);
    d->ProdBinCont(20, "w", bin, vlb, vub, ranges, rel);
  } catch (ErrBase const&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    Expression e = Decode(data, size);
    CheckEvaluators(e);
    try {
      CheckSimplifyKeepsValue(e);
    } catch (ErrBase const&) {
    }
    RunAnalyses(e);
    RunRewrites(e);
  } catch (ErrBase const&) {
  }
  // Anything else (InternalError, std::exception) escapes and is reported.
  return 0;
}
