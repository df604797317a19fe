// The engine's build of the peer expressions (peer_cases.h): the terms added
// through a Chain, then Simplify.  Shared by the peer and memory benchmarks.
#ifndef ZEL_BENCH_PEER_BUILD_H
#define ZEL_BENCH_PEER_BUILD_H

#include <vector>

#include "engine/expression.h"
#include "peer_cases.h"
#include "scaling_cases.h"

namespace zelbench {

inline zel::Expression BuildSimplified(std::vector<Term> const& terms) {
  zel::Chain c(zel::Expression(0.0));
  for (auto const& x : terms) {
    if (x.sine)
      c.Add(zel::Sin(Var(x.a) + Var(x.b)));
    else
      c.Add(zel::Expression(static_cast<double>(x.k)) * (Var(x.a) ^ zel::Expression(2.0)) *
            Var(x.b));
  }
  zel::Expression e = c.Result();
  zel::Simplify(&e);
  return e;
}

}  // namespace zelbench

#endif  // ZEL_BENCH_PEER_BUILD_H
