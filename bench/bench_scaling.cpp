// Scaling of building and simplifying the four cases of scaling_cases.h at
// n = 1000, 10000, 20000, 40000: the median of a few runs of
//   calls     the copying builders, one call per step (the R conversion's way)
//   chain     the same steps through a Chain
//   simplify  Simplify on the built tree
// and time(2n)/time(n) for calls + simplify and chain + simplify.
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

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

Times Measure(std::string const& name, int n, int runs) {
  std::vector<double> calls, chain, simplify;
  for (int r = 0; r < runs; ++r) {
    std::vector<zelbench::Step> steps;
    zel::Expression first = zelbench::CaseSteps(name, n, &steps);
    zel::Expression e = zel::Expression::Empty();
    calls.push_back(Seconds([&] { e = zelbench::BuildByCalls(std::move(first), steps); }));
    first = zelbench::CaseSteps(name, n, &steps);
    chain.push_back(Seconds([&] { e = zelbench::BuildByChain(std::move(first), steps); }));
    simplify.push_back(Seconds([&] { zel::Simplify(&e); }));
  }
  return {Median(calls), Median(chain), Median(simplify)};
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  const int sizes[] = {1000, 10000, 20000, 40000};
  std::printf("| case | n | calls (ms) | chain (ms) | Simplify (ms) | calls+Simplify, t(n)/t(n/2) | chain+Simplify, t(n)/t(n/2) |\n");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (const char* name : zelbench::kCases) {
    Times prev{0, 0, 0};
    for (int n : sizes) {
      Times t = Measure(name, n, runs);
      char r1[32] = "", r2[32] = "";
      if (n == 20000 || n == 40000) {
        std::snprintf(r1, sizeof r1, "%.2f", (t.calls + t.simplify) / (prev.calls + prev.simplify));
        std::snprintf(r2, sizeof r2, "%.2f", (t.chain + t.simplify) / (prev.chain + prev.simplify));
      }
      std::printf("| %s | %d | %.2f | %.2f | %.2f | %s | %s |\n", name, n, 1e3 * t.calls, 1e3 * t.chain,
                  1e3 * t.simplify, r1, r2);
      prev = t;
    }
  }
  return 0;
}
