// Evaluation at one million points: Eval (tree walk), FastEval on a held
// tree (the member form, checked, the free form, and FastEvalBatch over all
// points at once) and the same formula written as plain C++ (formulas.h,
// generated from the same description).
//
// Counters per benchmark: per_eval and per_node (time of one evaluation, and
// that divided by the node count), nodes, and allocs_per_eval,
// counted by the replaced global operator new below.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "engine/expression.h"
#include "engine/fastexpression.h"
#include "formula_gen.h"
#include "formulas.h"

// ---- allocation counting ------------------------------------------------------

namespace {
long g_allocations = 0;
void* Allocate(std::size_t n) {
  ++g_allocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return Allocate(n); }
void* operator new[](std::size_t n) { return Allocate(n); }
void* operator new(std::size_t n, std::nothrow_t const&) noexcept {
  ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, std::nothrow_t const&) noexcept {
  ++g_allocations;
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }

namespace {

using zel::Expression;
using zelbench::Desc;

constexpr int kVars = 3;
constexpr size_t kPoints = 1000000;

// The points, x, y, z in [0.5, 1.5], one after another.
std::vector<double> const& Points() {
  static std::vector<double> p = [] {
    std::vector<double> v(kPoints * kVars);
    std::mt19937_64 rng(42);
    std::uniform_real_distribution<double> u(0.5, 1.5);
    for (double& d : v) d = u(rng);
    return v;
  }();
  return p;
}

// A raw tree of exactly the described shape (no folding).
Expression Build(Desc const& d) {
  Expression r;
  r->SetOpType(d.op);
  if (d.op == zel::VAR) r->SetVarIndex(d.var);
  if (d.op == zel::CONST) r->SetValue(d.value);
  r->SetCoeff(d.coeff);
  r->SetExponent(d.exponent);
  for (auto const& k : d.kids) r->AddNode(Build(k));
  return r;
}

struct Case {
  std::string name;
  Expression e;
  int nodes;
};

std::vector<Case>& Cases() {
  static std::vector<Case> cases = [] {
    std::vector<Case> v;
    for (auto s : zelbench::Cases()) {
      Desc d = zelbench::Formula(s);
      v.push_back({zelbench::FunctionName(s), Build(d), zelbench::CountNodes(d)});
    }
    return v;
  }();
  return cases;
}

void SetCounters(benchmark::State& state, int nodes, long allocations);

// Evaluates f at every point per iteration and sets the counters.
template <class F>
void Measure(benchmark::State& state, int nodes, F f) {
  double* x = const_cast<double*>(Points().data());
  long allocations = 0;
  for (auto _ : state) {
    long before = g_allocations;
    double sum = 0;
    for (size_t i = 0; i < kPoints; ++i) sum += f(x + kVars * i);
    benchmark::DoNotOptimize(sum);
    allocations += g_allocations - before;
  }
  SetCounters(state, nodes, allocations);
}

void SetCounters(benchmark::State& state, int nodes, long allocations) {
  double evals = static_cast<double>(kPoints);
  using benchmark::Counter;
  // Inverted rates: seconds per evaluation and per node, printed with an SI
  // prefix (e.g. 52.1ns).
  state.counters["per_eval"] =
      Counter(evals, Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["per_node"] =
      Counter(evals * nodes, Counter::kIsIterationInvariantRate | Counter::kInvert);
  state.counters["nodes"] = nodes;
  state.counters["allocs_per_eval"] =
      static_cast<double>(allocations) / (evals * static_cast<double>(state.iterations()));
}

void BM_Eval(benchmark::State& state, int c) {
  zel::BasicExpression const& e = *Cases()[static_cast<size_t>(c)].e;
  Measure(state, Cases()[static_cast<size_t>(c)].nodes,
          [&](double* x) { return e.Eval(x, kVars); });
}

void BM_FastEvalMember(benchmark::State& state, int c) {
  zel::BasicExpression& e = *Cases()[static_cast<size_t>(c)].e;
  e.CreateFastEvalTree();  // held by the node from here on
  Measure(state, Cases()[static_cast<size_t>(c)].nodes,
          [&](double* x) { return e.FastEval(x, kVars); });
}

void BM_FastEvalFree(benchmark::State& state, int c) {
  zel::fevaltree* fet = Cases()[static_cast<size_t>(c)].e->GetFastEvalTree();
  Measure(state, Cases()[static_cast<size_t>(c)].nodes,
          [&](double* x) { return zel::FastEval(fet, x, kVars); });
}

// The whole million points in one FastEvalBatch call, into a held output
// array with held scratch; the sum of the values is formed as in Measure.
void BM_FastEvalBatch(benchmark::State& state, int c) {
  zel::fevaltree* fet = Cases()[static_cast<size_t>(c)].e->GetFastEvalTree();
  const double* x = Points().data();
  std::vector<double> out(kPoints);
  std::vector<double> work;
  zel::FastEvalBatch(fet, x, static_cast<int>(kPoints), kVars, out.data(), &work);  // sizes work
  long allocations = 0;
  for (auto _ : state) {
    long before = g_allocations;
    zel::FastEvalBatch(fet, x, static_cast<int>(kPoints), kVars, out.data(), &work);
    double sum = 0;
    for (double v : out) sum += v;
    benchmark::DoNotOptimize(sum);
    allocations += g_allocations - before;
  }
  SetCounters(state, Cases()[static_cast<size_t>(c)].nodes, allocations);
}

// The column form with R's semantics, as tarn::evaluator calls it: one
// column per variable, on threads threads.
void BM_FastEvalColumns(benchmark::State& state, int c, int threads) {
  zel::fevaltree* fet = Cases()[static_cast<size_t>(c)].e->GetFastEvalTree();
  const double* x = Points().data();
  std::vector<std::vector<double>> columns(kVars, std::vector<double>(kPoints));
  for (size_t i = 0; i < kPoints; ++i)
    for (int j = 0; j < kVars; ++j)
      columns[static_cast<size_t>(j)][i] = x[kVars * i + static_cast<size_t>(j)];
  std::vector<zel::FastEvalColumn> cols;
  for (auto const& col : columns) cols.push_back({col.data(), 1});
  zel::FastEvalOptions options;
  options.semantics = zel::FastEvalSemantics::kIEEE;
  options.threads = threads;
  std::vector<double> out(kPoints);
  std::vector<double> work;
  long allocations = 0;
  for (auto _ : state) {
    long before = g_allocations;
    zel::FastEvalBatch(fet, cols.data(), kVars, kPoints, out.data(), options, &work);
    double sum = 0;
    for (double v : out) sum += v;
    benchmark::DoNotOptimize(sum);
    allocations += g_allocations - before;
  }
  SetCounters(state, Cases()[static_cast<size_t>(c)].nodes, allocations);
}

template <int I>
void BM_Compiled(benchmark::State& state) {
  Measure(state, Cases()[I].nodes, [](double* x) { return zelbench::Compiled<I>(x); });
}

// The same compiled formula called through a pointer the optimiser cannot see
// through, once per point as the engine's evaluators are: without it the
// compiler inlines the formula into the point loop and vectorises across
// points, which no one-point evaluator can do.
template <int I>
void BM_CompiledCall(benchmark::State& state) {
  double (*f)(const double*) = &zelbench::Compiled<I>;
  benchmark::DoNotOptimize(f);
  Measure(state, Cases()[I].nodes, [f](double* x) { return f(x); });
}

// The generated C++ must compute the engine's formula: checked at the first
// points before anything is timed (up to rounding: the compiler turns
// pow(x, 2.0) into x * x).  FastEval must equal Eval exactly.
template <int I>
bool Verify() {
  Case& c = Cases()[I];
  double* x = const_cast<double*>(Points().data());
  for (size_t i = 0; i < 10000; ++i) {
    double* p = x + kVars * i;
    double direct = c.e->Eval(p, kVars);
    double fast = c.e->FastEval(p, kVars);
    double batch = 0;
    zel::FastEvalBatch(c.e->GetFastEvalTree(), p, 1, kVars, &batch);
    if (batch != fast) {
      std::fprintf(stderr, "%s at point %zu: FastEval %.17g, FastEvalBatch %.17g\n", c.name.c_str(),
                   i, fast, batch);
      return false;
    }
    double compiled = zelbench::Compiled<I>(p);
    double scale = std::fmax(1.0, std::fabs(direct));
    if (!std::isfinite(direct) || fast != direct || std::fabs(compiled - direct) > 1e-9 * scale) {
      std::fprintf(stderr, "%s at point %zu: Eval %.17g, FastEval %.17g, compiled %.17g\n",
                   c.name.c_str(), i, direct, fast, compiled);
      return false;
    }
  }
  return true;
}

template <int I>
void Register() {
  std::string const& name = Cases()[I].name;
  benchmark::RegisterBenchmark(("Eval/" + name).c_str(), BM_Eval, I)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("FastEvalMember/" + name).c_str(), BM_FastEvalMember, I)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("FastEvalFree/" + name).c_str(), BM_FastEvalFree, I)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("FastEvalBatch/" + name).c_str(), BM_FastEvalBatch, I)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("FastEvalColumns/" + name).c_str(), BM_FastEvalColumns, I, 1)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("FastEvalColumns4/" + name).c_str(), BM_FastEvalColumns, I, 4)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark(("Compiled/" + name).c_str(), BM_Compiled<I>)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark(("CompiledCall/" + name).c_str(), BM_CompiledCall<I>)
      ->Unit(benchmark::kMillisecond);
}

template <int... I>
bool SetUp(std::integer_sequence<int, I...>) {
  if (Cases().size() != sizeof...(I)) {
    std::fprintf(stderr, "formula_gen.h lists %zu formulas, main expects %zu\n", Cases().size(),
                 sizeof...(I));
    return false;
  }
  bool ok = (Verify<I>() && ...);
  (Register<I>(), ...);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  if (!SetUp(std::make_integer_sequence<int, 6>())) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
