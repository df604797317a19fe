// Scaling of building and simplifying the four cases of scaling_cases.h at
// n = 1000, 10000, 20000, 40000: the fastest of a few runs (the least
// disturbed by other work on a shared machine) of
//   calls     the copying builders, one call per step
//   chain     the same steps through a Chain (the R conversion's way)
//   simplify  Simplify on the built tree
// and time(2n)/time(n) of calls + simplify and of chain + simplify, in the
// row of n (n = 10000 and 20000).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "scaling_cases.h"

namespace {

double Seconds(std::function<void()> const& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Times {
  double calls, chain, simplify;
};

double Fastest(std::vector<double> const& v) { return *std::min_element(v.begin(), v.end()); }

// One run of building case `name` at size n through a Chain and simplifying it.
void RunChain(std::string const& name, int n, std::vector<double>* chain,
              std::vector<double>* simplify) {
  std::vector<zelbench::Step> steps;
  zel::Expression first = zelbench::CaseSteps(name, n, &steps);
  zel::Expression e = zel::Expression::Empty();
  chain->push_back(Seconds([&] { e = zelbench::BuildByChain(std::move(first), steps); }));
  simplify->push_back(Seconds([&] { zel::Simplify(&e); }));
}

// The fastest times of case `name` at every size.  The quadratic path is
// measured first, in runs of its own (3 at the larger sizes).  The chain's runs
// then go round the sizes, one run of each size per round, so that a stretch
// in which other work slows the machine falls on every size alike rather than
// on the few runs of one size.
std::vector<Times> Measure(std::string const& name, std::vector<int> const& sizes, int runs) {
  std::vector<Times> t;
  std::vector<std::vector<double>> chain(sizes.size()), simplify(sizes.size());
  for (int n : sizes) {
    std::vector<double> calls;
    for (int r = 0; r < runs && (r < 3 || n < 20000); ++r) {
      std::vector<zelbench::Step> steps;
      zel::Expression first = zelbench::CaseSteps(name, n, &steps);
      zel::Expression e = zel::Expression::Empty();
      calls.push_back(Seconds([&] { e = zelbench::BuildByCalls(std::move(first), steps); }));
    }
    t.push_back({Fastest(calls), 0, 0});
  }
  for (int r = 0; r < runs; ++r)
    for (size_t i = 0; i < sizes.size(); ++i) RunChain(name, sizes[i], &chain[i], &simplify[i]);
  for (size_t i = 0; i < sizes.size(); ++i) {
    t[i].chain = Fastest(chain[i]);
    t[i].simplify = Fastest(simplify[i]);
  }
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 9;
  const std::vector<int> sizes = {1000, 10000, 20000, 40000};
  std::printf(
      "| case | n | calls (ms) | chain (ms) | Simplify (ms) | calls+Simplify t(2n)/t(n) | "
      "chain+Simplify t(2n)/t(n) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const char* name : zelbench::kCases) {
    const std::vector<Times> t = Measure(name, sizes, runs);
    for (size_t i = 0; i < t.size(); ++i) {
      char r1[32] = "", r2[32] = "";
      if (i == 1 || i == 2) {
        std::snprintf(r1, sizeof r1, "%.2f",
                      (t[i + 1].calls + t[i + 1].simplify) / (t[i].calls + t[i].simplify));
        std::snprintf(r2, sizeof r2, "%.2f",
                      (t[i + 1].chain + t[i + 1].simplify) / (t[i].chain + t[i].simplify));
      }
      std::printf("| %s | %d | %.2f | %.2f | %.2f | %s | %s |\n", name, sizes[i], 1e3 * t[i].calls,
                  1e3 * t[i].chain, 1e3 * t[i].simplify, r1, r2);
    }
  }
  return 0;
}
