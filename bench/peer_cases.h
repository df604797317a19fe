// The expressions of the peer and memory benchmarks: a sum of m terms over
// nvars variables, alternating k * xa^2 * xb and sin(xa + xb) with the
// indices drawn from a fixed linear congruential sequence, so that any system
// can build the same expression.  About 5.5 nodes per term in the engine's
// tree when few terms merge (nvars large against m).
#ifndef ZEL_BENCH_PEER_CASES_H
#define ZEL_BENCH_PEER_CASES_H

#include <cstdint>
#include <vector>

namespace zelbench {

struct Term {
  bool sine;    // sin(xa + xb), else k * xa^2 * xb
  int k, a, b;  // a, b in 1..nvars
};

inline std::vector<Term> PeerTerms(int m, int nvars) {
  std::vector<Term> t;
  std::uint32_t s = 12345;
  auto next = [&s]() {
    s = s * 1103515245u + 12345u;
    return static_cast<int>(s >> 8);
  };
  for (int i = 0; i < m; ++i) {
    Term x{i % 2 == 1, 1 + next() % 9, 1 + next() % nvars, 1 + next() % nvars};
    if (x.b == x.a) x.b = x.a % nvars + 1;
    t.push_back(x);
  }
  return t;
}

}  // namespace zelbench

#endif  // ZEL_BENCH_PEER_CASES_H
