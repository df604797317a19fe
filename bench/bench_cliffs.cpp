// The cases that used to grow faster than their inputs, beside GiNaC doing
// the same work, each at doubling sizes:
//   diff_compose   Diff of sin(cos(sin(...x))), n functions deep, by x
//   diff_mixed     Diff of a nested mixed formula of n nodes (formula_gen.h)
//                  by x1
//   diff_sinprod   Diff of sin(x+1)*sin(x+2)*...*sin(x+n) by x
//   expand_trinom  (x+y+z)^n multiplied out (GiNaC: expand); the counter is
//                  the number of terms (for Diff: the distinct nodes of the
//                  result)
//   expand_prod    (x1+...+x8)*(x3+...+x10)*... n sums of 8 terms each,
//                  neighbours sharing variables so that like terms meet
//   trig_pairs     TrigSimp of sin(x1)^2 + cos(x1)^2 + ... + sin(xn)^2 +
//                  cos(xn)^2 (every term pairs); no GiNaC counterpart
//   trig_nopairs   the same with cos(yi)^2 (nothing pairs)
//   frac_cancel    Simplify of (s1*...*sn*y)/(sn*...*s1*z), si = sin(x + i),
//                  each product a raw node (GiNaC: the quotient formed,
//                  which cancels as it is built)
// For each size: the fastest of a few runs (the least disturbed by other work
// on a shared machine) for both systems, their ratio, and t(2n)/t(n) of ours;
// where it runs in reasonable time, the plain path as well (Diff: every
// sub-derivative simplified as formed; expansion: the sum multiplied in and
// distributed one sum factor per call).
// Prints a Markdown table.
#include <ginac/ginac.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "engine/expression.h"
#include "formula_gen.h"

namespace {

double Seconds(std::function<void()> const& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// The fastest of `runs` runs, at most as many as fit in about `budget` s.
double Fastest(std::function<void()> const& f, int runs, double budget = 3) {
  double best = 1e300, spent = 0;
  for (int r = 0; r < runs && (r == 0 || spent < budget); ++r) {
    double t = Seconds(f);
    spent += t;
    best = std::min(best, t);
  }
  return best;
}

zel::Expression X(int i) {
  zel::Expression v;
  v->SetOpType(zel::VAR);
  v->SetVarIndex(i);
  v->SetVarName("x" + std::to_string(i));
  return v;
}

std::vector<GiNaC::symbol> const& Symbols() {
  static std::vector<GiNaC::symbol> s = [] {
    std::vector<GiNaC::symbol> v;
    for (int i = 0; i <= 64; ++i) v.emplace_back("x" + std::to_string(i));
    return v;
  }();
  return s;
}

// ---- the cases, in both systems ---------------------------------------------

zel::Expression ZelCompose(int n) {
  zel::Expression e = X(1);
  for (int i = 0; i < n; ++i) e = i % 2 == 0 ? zel::Sin(std::move(e)) : zel::Cos(std::move(e));
  return e;
}
GiNaC::ex GinacCompose(int n) {
  GiNaC::ex e = Symbols()[1];
  for (int i = 0; i < n; ++i) e = i % 2 == 0 ? GiNaC::sin(e) : GiNaC::cos(e);
  return e;
}

zel::Expression ZelFromDesc(zelbench::Desc const& d) {
  if (d.op == zel::CONST) return zel::Expression(d.value);
  if (d.op == zel::VAR) {
    zel::Expression v = X(d.var);
    v->SetCoeff(d.coeff);
    v->SetExponent(d.exponent);
    return v;
  }
  zel::Expression r;
  r->SetOpType(d.op);
  r->SetCoeff(d.coeff);
  for (auto const& k : d.kids) r->AddNode(ZelFromDesc(k));
  return r;
}
GiNaC::ex GinacFromDesc(zelbench::Desc const& d) {
  auto const& x = Symbols();
  if (d.op == zel::CONST) return GiNaC::numeric(d.value);
  if (d.op == zel::VAR)
    return d.coeff * GiNaC::pow(x[static_cast<size_t>(d.var)], GiNaC::numeric(d.exponent));
  std::vector<GiNaC::ex> k;
  for (auto const& c : d.kids) k.push_back(GinacFromDesc(c));
  GiNaC::ex r;
  switch (d.op) {
    case zel::SUM:
      r = 0;
      for (auto& e : k) r += e;
      break;
    case zel::DIFFERENCE:
      r = k[0];
      for (size_t i = 1; i < k.size(); ++i) r -= k[i];
      break;
    case zel::PRODUCT:
      r = 1;
      for (auto& e : k) r *= e;
      break;
    case zel::FRACTION:
      r = k[0] / k[1];
      break;
    case zel::POWER:
      r = GiNaC::pow(k[0], k[1]);
      break;
    case zel::MINUS:
      r = -k[0];
      break;
    case zel::LOG:
      r = GiNaC::log(k[0]);
      break;
    case zel::EXP:
      r = GiNaC::exp(k[0]);
      break;
    case zel::SIN:
      r = GiNaC::sin(k[0]);
      break;
    case zel::COS:
      r = GiNaC::cos(k[0]);
      break;
    case zel::TAN:
      r = GiNaC::tan(k[0]);
      break;
    case zel::TANH:
      r = GiNaC::tanh(k[0]);
      break;
    case zel::SQRT:
      r = GiNaC::sqrt(k[0]);
      break;
    default:
      std::fprintf(stderr, "no GiNaC form for operator %d\n", d.op);
      std::exit(1);
  }
  return d.coeff * r;
}

zel::Expression ZelSinProduct(int n) {
  zel::Chain c(zel::Sin(X(1) + zel::Expression(1.0)));
  for (int i = 2; i <= n; ++i) c.Multiply(zel::Sin(X(1) + zel::Expression(static_cast<double>(i))));
  return c.Result();
}
GiNaC::ex GinacSinProduct(int n) {
  GiNaC::ex e = 1;
  for (int i = 1; i <= n; ++i) e *= GiNaC::sin(Symbols()[1] + i);
  return e;
}

zel::Expression ZelTrinomial(int k) {
  return (X(1) + X(2) + X(3)) ^ zel::Expression(static_cast<double>(k));
}
GiNaC::ex GinacTrinomial(int k) {
  auto const& x = Symbols();
  return GiNaC::pow(x[1] + x[2] + x[3], k);
}

// n sums of 8 variables; the i-th is x(2i+1) + ... + x(2i+8), so neighbours
// share variables and like terms meet in the expansion.
zel::Expression ZelSumProduct(int n) {
  zel::Expression p = zel::Expression(1.0);
  for (int i = 0; i < n; ++i) {
    zel::Chain s(X(2 * i + 1));
    for (int j = 2; j <= 8; ++j) s.Add(X(2 * i + j));
    p = std::move(p) * s.Result();
  }
  return p;
}
GiNaC::ex GinacSumProduct(int n) {
  auto const& x = Symbols();
  GiNaC::ex p = 1;
  for (int i = 0; i < n; ++i) {
    GiNaC::ex s = 0;
    for (int j = 1; j <= 8; ++j) s += x[static_cast<size_t>(2 * i + j)];
    p *= s;
  }
  return p;
}

// sin(x_i)^2 + cos(x_j)^2, i = 1..n, j = i (pairs) or n + i (nothing pairs),
// as one raw sum.
zel::Expression ZelSquares(int n, bool pairs) {
  zel::Expression s;
  s->SetOpType(zel::SUM);
  auto square = [](int op, int i) {
    zel::Expression f;
    f->SetOpType(op);
    f->AddNode(X(i));
    zel::Expression p;
    p->SetOpType(zel::POWER);
    p->AddNode(f);
    p->AddNode(zel::Expression(2.0));
    return p;
  };
  for (int i = 1; i <= n; ++i) {
    s->AddNode(square(zel::SIN, i));
    s->AddNode(square(zel::COS, pairs ? i : n + i));
  }
  return s;
}

// The factors sin(x + i), i = 1..n, in order or reversed, then v, as one raw
// product node.
zel::Expression ZelSineProduct(int n, bool reversed, int v) {
  zel::Expression p;
  p->SetOpType(zel::PRODUCT);
  for (int k = 1; k <= n; ++k) {
    const int i = reversed ? n + 1 - k : k;
    p->AddNode(zel::Sin(X(1) + zel::Expression(static_cast<double>(i))));
  }
  p->AddNode(X(v));
  return p;
}
zel::Expression ZelCancel(int n) {
  zel::Expression f;
  f->SetOpType(zel::FRACTION);
  f->AddNode(ZelSineProduct(n, false, 2));
  f->AddNode(ZelSineProduct(n, true, 3));
  return f;
}
GiNaC::ex GinacCancel(int n) {
  auto const& x = Symbols();
  GiNaC::exvector p, q;
  for (int i = 1; i <= n; ++i) p.push_back(GiNaC::sin(x[1] + i));
  for (int i = n; i >= 1; --i) q.push_back(GiNaC::sin(x[1] + i));
  p.push_back(x[2]);
  q.push_back(x[3]);
  return GiNaC::mul(p) / GiNaC::mul(q);
}

// The terms of e: those of its sums, through sums nested in sums.
long Terms(zel::Expression const& e) {
  if (e->GetOpType() != zel::SUM) return 1;
  long n = 0;
  for (auto const& t : e->nodes) n += Terms(t);
  return n;
}

// The distinct nodes of a result (a Diff result holds shared subtrees once).
long DistinctNodes(zel::Expression const& e) {
  std::unordered_set<zel::BasicExpression const*> seen;
  std::vector<zel::BasicExpression const*> todo{e.Get()};
  while (!todo.empty()) {
    zel::BasicExpression const* n = todo.back();
    todo.pop_back();
    if (!seen.insert(n).second) continue;
    for (auto const& k : n->nodes) todo.push_back(k.Get());
  }
  return static_cast<long>(seen.size());
}

struct Row {
  std::string name;
  int n;
  double ours, ginac;
  long count;  // terms of an expansion, distinct nodes of a derivative; 0 where it means nothing
  double plain = -1;  // the plain path where it is measured, else -1
  long plaincount = 0;
};

// The plain path of Diff: every sub-derivative simplified as it is formed
// (DiffNoSimplify), then Simplify.
// The fastest of `runs` runs at each size, the runs going round the sizes,
// one run of each size per round, so that a stretch in which other work slows
// the machine falls on every size alike.  run(n, first) times one run at n.
std::vector<double> FastestRoundTheSizes(std::vector<int> const& sizes, int runs,
                                         std::function<double(int, bool)> const& run) {
  std::vector<double> t(sizes.size(), 1e300);
  for (int r = 0; r < runs; ++r)
    for (size_t i = 0; i < sizes.size(); ++i) t[i] = std::min(t[i], run(sizes[i], r == 0));
  return t;
}

double PlainDiff(zel::Expression const& e, int runs) {
  return Fastest(
      [&] {
        zel::Expression d = zel::DiffNoSimplify(e, 1);
        zel::Simplify(&d);
      },
      runs);
}

// The plain path of expansion: the sum multiplied in k - 1 times, each time
// distributed one sum factor per call until nothing changes.
double PlainTrinomial(int k, int runs, long* terms) {
  return Fastest(
      [&] {
        zel::Expression s = X(1) + X(2) + X(3);
        zel::Expression e = s.DeepCopy();
        for (int i = 1; i < k; ++i) {
          zel::Expression p;
          p->SetOpType(zel::PRODUCT);
          p->AddNode(e);
          p->AddNode(s.DeepCopy());
          e = p;
          while (e->DistributeProductsOverSums()) {
          }
        }
        *terms = Terms(e);
      },
      runs);
}

}  // namespace

int main(int argc, char** argv) {
  // bench_cliffs [runs [case-name-part]]
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const std::string only = argc > 2 ? argv[2] : "";
  auto want = [&](const char* name) { return std::string(name).find(only) != std::string::npos; };
  std::vector<Row> rows;

  for (int n :
       want("diff_compose") ? std::vector<int>{100, 200, 400, 800, 1600} : std::vector<int>{}) {
    zel::Expression e = ZelCompose(n);
    GiNaC::ex g = GinacCompose(n);
    double t = Fastest([&] { zel::Diff(e, 1); }, runs);
    double tg = Fastest([&] { GiNaC::ex d = g.diff(Symbols()[1]); }, runs);
    rows.push_back({"diff_compose", n, t, tg, DistinctNodes(zel::Diff(e, 1))});
    if (n <= 400) rows.back().plain = PlainDiff(e, 1);
  }
  for (int n :
       want("diff_mixed") ? std::vector<int>{250, 500, 1000, 2000, 4000} : std::vector<int>{}) {
    zelbench::Generator gen(zelbench::Family::kMixed, 7);
    zelbench::Desc d = gen.Make(n);
    zel::Expression e = ZelFromDesc(d);
    GiNaC::ex g = GinacFromDesc(d);
    double t = Fastest([&] { zel::Diff(e, 1); }, runs);
    double tg = Fastest([&] { GiNaC::ex r = g.diff(Symbols()[1]); }, runs);
    rows.push_back({"diff_mixed", n, t, tg, DistinctNodes(zel::Diff(e, 1))});
    rows.back().plain = PlainDiff(e, runs);
  }
  for (int n :
       want("diff_sinprod") ? std::vector<int>{25, 50, 100, 200, 400} : std::vector<int>{}) {
    zel::Expression e = ZelSinProduct(n);
    GiNaC::ex g = GinacSinProduct(n);
    double t = Fastest([&] { zel::Diff(e, 1); }, runs);
    double tg = Fastest([&] { GiNaC::ex r = g.diff(Symbols()[1]); }, runs);
    rows.push_back({"diff_sinprod", n, t, tg, DistinctNodes(zel::Diff(e, 1))});
    if (n <= 200) rows.back().plain = PlainDiff(e, 1);
  }
  for (int k : want("expand_trinom") ? std::vector<int>{5, 10, 20, 40} : std::vector<int>{}) {
    long terms = 0;
    double t = Fastest(
        [&] {
          zel::Expression e = ZelTrinomial(k);
          e->Expand();
          terms = Terms(e);
        },
        runs);
    double tg = Fastest([&] { GiNaC::ex r = GiNaC::expand(GinacTrinomial(k)); }, runs);
    rows.push_back({"expand_trinom", k, t, tg, terms});
    if (k <= 10) rows.back().plain = PlainTrinomial(k, 1, &rows.back().plaincount);
  }
  for (int n : want("expand_prod") ? std::vector<int>{2, 3, 4, 5} : std::vector<int>{}) {
    long terms = 0;
    double t = Fastest(
        [&] {
          zel::Expression e = ZelSumProduct(n);
          e->Expand();
          terms = Terms(e);
        },
        runs);
    double tg = Fastest([&] { GiNaC::ex r = GiNaC::expand(GinacSumProduct(n)); }, runs);
    rows.push_back({"expand_prod", n, t, tg, terms});
  }

  for (bool pairs : {true, false}) {
    const char* name = pairs ? "trig_pairs" : "trig_nopairs";
    const std::vector<int> sizes =
        want(name) ? std::vector<int>{8000, 16000, 32000, 64000, 128000, 256000, 512000}
                   : std::vector<int>{};
    const std::vector<double> t = FastestRoundTheSizes(sizes, runs, [&](int n, bool) {
      zel::Expression e = ZelSquares(n, pairs);
      return Seconds([&] { zel::TrigSimp(e); });
    });
    for (size_t i = 0; i < sizes.size(); ++i) rows.push_back({name, sizes[i], t[i], -1, 0});
  }

  {
    const std::vector<int> sizes =
        want("frac_cancel") ? std::vector<int>{8000, 16000, 32000, 64000, 128000, 256000, 512000}
                            : std::vector<int>{};
    bool wrong = false;
    const std::vector<double> t = FastestRoundTheSizes(sizes, runs, [&](int n, bool first) {
      zel::Expression e = ZelCancel(n);
      const double seconds = Seconds([&] { zel::Simplify(&e); });
      if (first && e->ToString() != "(x2)/(x3)") {
        std::fprintf(stderr, "frac_cancel %d: %s\n", n, e->ToString().c_str());
        wrong = true;
      }
      return seconds;
    });
    if (wrong) return 1;
    for (size_t i = 0; i < sizes.size(); ++i) {
      const int n = sizes[i];
      double tg = Fastest([&] { GiNaC::ex r = GinacCancel(n); }, runs);
      rows.push_back({"frac_cancel", n, t[i], tg, 0});
    }
  }

  std::printf(
      "| case | n | ours (ms) | GiNaC (ms) | ours / GiNaC | ours t(2n)/t(n) | terms or nodes | "
      "plain path "
      "(ms) | plain terms |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n");
  for (size_t i = 0; i < rows.size(); ++i) {
    Row const& r = rows[i];
    char ratio[32] = "";
    if (i > 0 && rows[i - 1].name == r.name && r.n == 2 * rows[i - 1].n)
      std::snprintf(ratio, sizeof ratio, "%.2f", r.ours / rows[i - 1].ours);
    char count[32] = "";
    if (r.count > 0) std::snprintf(count, sizeof count, "%ld", r.count);
    char peer[32] = "", vs[32] = "";
    if (r.ginac >= 0) {
      std::snprintf(peer, sizeof peer, "%.2f", r.ginac * 1e3);
      std::snprintf(vs, sizeof vs, "%.2f", r.ours / r.ginac);
    }
    char plain[32] = "", plaincount[32] = "";
    if (r.plain >= 0) std::snprintf(plain, sizeof plain, "%.2f", r.plain * 1e3);
    if (r.plaincount > 0) std::snprintf(plaincount, sizeof plaincount, "%ld", r.plaincount);
    std::printf("| %s | %d | %.2f | %s | %s | %s | %s | %s | %s |\n", r.name.c_str(), r.n,
                r.ours * 1e3, peer, vs, ratio, count, plain, plaincount);
  }
  return 0;
}
