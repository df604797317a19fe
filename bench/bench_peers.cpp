// The engine beside GiNaC on the same expressions (peer_cases.h), in one run:
//   Build    ours: build through a Chain and Simplify; GiNaC: build the sum,
//            which it normalises while it builds
//   Diff     by x1, of the built (simplified) expression; ours includes the
//            Simplify that Diff runs on its result
//   Eval     at one point; GiNaC: subs of every symbol, then evalf
// Arguments are numbers of terms; the counter "nodes" is the size of the
// engine's simplified tree.  bench/peer_report.py turns the JSON output into
// the table of bench/README.md.
#include <benchmark/benchmark.h>
#include <ginac/ginac.h>

#include <map>
#include <vector>

#include "engine/expression.h"
#include "peer_build.h"

namespace {

constexpr int kVars = 200;

zel::Expression ZelBuild(std::vector<zelbench::Term> const& terms) {
  return zelbench::BuildSimplified(terms);
}

std::size_t Nodes(zel::BasicExpression const& n) {
  std::size_t c = 1;
  for (auto const& ch : n.nodes) c += Nodes(*ch);
  return c;
}

std::vector<GiNaC::symbol> const& Symbols() {
  static std::vector<GiNaC::symbol> s = [] {
    std::vector<GiNaC::symbol> v;
    for (int i = 0; i <= kVars; ++i) v.emplace_back("x" + std::to_string(i));
    return v;
  }();
  return s;
}

GiNaC::ex GinacBuild(std::vector<zelbench::Term> const& terms) {
  auto const& x = Symbols();
  GiNaC::exvector v;
  v.reserve(terms.size());
  for (auto const& t : terms) {
    if (t.sine)
      v.push_back(GiNaC::sin(x[static_cast<size_t>(t.a)] + x[static_cast<size_t>(t.b)]));
    else
      v.push_back(t.k * GiNaC::pow(x[static_cast<size_t>(t.a)], 2) * x[static_cast<size_t>(t.b)]);
  }
  return GiNaC::add(v);
}

std::vector<double> Point() {
  std::vector<double> p(kVars + 1);
  for (int i = 0; i <= kVars; ++i) p[static_cast<size_t>(i)] = 0.5 + 0.01 * i;
  return p;
}

void SetNodes(benchmark::State& state, std::vector<zelbench::Term> const& terms) {
  state.counters["nodes"] = static_cast<double>(Nodes(*ZelBuild(terms)));
}

void ZelBuildSimplify(benchmark::State& state) {
  auto terms = zelbench::PeerTerms(static_cast<int>(state.range(0)), kVars);
  for (auto _ : state) benchmark::DoNotOptimize(ZelBuild(terms).Get());
  SetNodes(state, terms);
}

void GinacBuildNormalise(benchmark::State& state) {
  auto terms = zelbench::PeerTerms(static_cast<int>(state.range(0)), kVars);
  for (auto _ : state) {
    GiNaC::ex e = GinacBuild(terms);
    benchmark::DoNotOptimize(e.nops());
  }
  SetNodes(state, terms);
}

void ZelDiff(benchmark::State& state) {
  auto terms = zelbench::PeerTerms(static_cast<int>(state.range(0)), kVars);
  zel::Expression e = ZelBuild(terms);
  for (auto _ : state) benchmark::DoNotOptimize(zel::Diff(e, 1).Get());
  SetNodes(state, terms);
}

void GinacDiff(benchmark::State& state) {
  auto terms = zelbench::PeerTerms(static_cast<int>(state.range(0)), kVars);
  GiNaC::ex e = GinacBuild(terms);
  for (auto _ : state) {
    GiNaC::ex d = e.diff(Symbols()[1]);
    benchmark::DoNotOptimize(d.nops());
  }
  SetNodes(state, terms);
}

void ZelEval(benchmark::State& state) {
  auto terms = zelbench::PeerTerms(static_cast<int>(state.range(0)), kVars);
  zel::Expression e = ZelBuild(terms);
  std::vector<double> p = Point();
  for (auto _ : state) benchmark::DoNotOptimize(e->Eval(p.data(), kVars + 1));
  SetNodes(state, terms);
}

void GinacEval(benchmark::State& state) {
  auto terms = zelbench::PeerTerms(static_cast<int>(state.range(0)), kVars);
  GiNaC::ex e = GinacBuild(terms);
  std::vector<double> p = Point();
  GiNaC::exmap m;
  for (int i = 1; i <= kVars; ++i) m[Symbols()[static_cast<size_t>(i)]] = p[static_cast<size_t>(i)];
  for (auto _ : state) {
    GiNaC::ex v = e.subs(m).evalf();
    benchmark::DoNotOptimize(GiNaC::ex_to<GiNaC::numeric>(v).to_double());
  }
  SetNodes(state, terms);
}

void Sizes(benchmark::internal::Benchmark* b) {
  for (int m : {30, 300, 3000, 30000}) b->Arg(m);
  b->Unit(benchmark::kMicrosecond);
}

BENCHMARK(ZelBuildSimplify)->Apply(Sizes);
BENCHMARK(GinacBuildNormalise)->Apply(Sizes);
BENCHMARK(ZelDiff)->Apply(Sizes);
BENCHMARK(GinacDiff)->Apply(Sizes);
BENCHMARK(ZelEval)->Apply(Sizes);
BENCHMARK(GinacEval)->Apply(Sizes);

}  // namespace

BENCHMARK_MAIN();
