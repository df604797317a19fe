// The four scaling cases, shared by the C++ scaling and peer benchmarks:
// each is a sequence of builder steps on the accumulated expression, so that
// it can be built step by step (the copying builders one call per step) or
// through a Chain (as the R conversion builds runs of + - *).
//   distinct  x1 + x2 + ... + xn                       n distinct symbols
//   like      x1 + ... + x(n/2) + x1 + ... + x(n/2)    every term meets a like one
//   product   x1 * x2 * ... * xn
//   chain     x1 + x2*x3 - x4/x5 + x6*x7 - ...          n mixed operations,
//             left-deep along + and - (the shape R's parser gives the text)
#ifndef ZEL_BENCH_SCALING_CASES_H
#define ZEL_BENCH_SCALING_CASES_H

#include <string>
#include <vector>

#include "engine/expression.h"

namespace zelbench {

inline zel::Expression Var(int i) {
  zel::Expression v;
  v->SetOpType(zel::VAR);
  v->SetVarIndex(i);
  v->SetVarName("x" + std::to_string(i));
  return v;
}

struct Step {
  char op;  // '+', '-', '*'
  zel::Expression operand;
};

inline const char* const kCases[] = {"distinct", "like", "product", "chain"};

// The first operand and the steps of case `name` at size n.
inline zel::Expression CaseSteps(std::string const& name, int n, std::vector<Step>* steps) {
  steps->clear();
  if (name == "distinct") {
    for (int i = 2; i <= n; ++i) steps->push_back({'+', Var(i)});
    return Var(1);
  }
  if (name == "like") {
    const int half = n / 2;
    for (int i = 2; i <= n; ++i) steps->push_back({'+', Var((i - 1) % half + 1)});
    return Var(1);
  }
  if (name == "product") {
    for (int i = 2; i <= n; ++i) steps->push_back({'*', Var(i)});
    return Var(1);
  }
  // chain: operations counted on the spine and inside the terms
  int ops = 0, v = 2;
  bool plus = true;
  while (ops + 2 <= n) {
    zel::Expression term = plus ? Var(v) * Var(v + 1) : Var(v) / Var(v + 1);
    steps->push_back({plus ? '+' : '-', std::move(term)});
    v += 2;
    ops += 2;
    plus = !plus;
  }
  return Var(1);
}

// The case built with one copying builder call per step.
inline zel::Expression BuildByCalls(zel::Expression first, std::vector<Step>& steps) {
  zel::Expression acc = std::move(first);
  for (auto& s : steps) {
    switch (s.op) {
      case '+':
        acc = std::move(acc) + std::move(s.operand);
        break;
      case '-':
        acc = std::move(acc) - std::move(s.operand);
        break;
      default:
        acc = std::move(acc) * std::move(s.operand);
        break;
    }
  }
  return acc;
}

// The same tree through a Chain.
inline zel::Expression BuildByChain(zel::Expression first, std::vector<Step>& steps) {
  zel::Chain c(std::move(first));
  for (auto& s : steps) {
    switch (s.op) {
      case '+':
        c.Add(std::move(s.operand));
        break;
      case '-':
        c.Subtract(std::move(s.operand));
        break;
      default:
        c.Multiply(std::move(s.operand));
        break;
    }
  }
  return c.Result();
}

}  // namespace zelbench

#endif  // ZEL_BENCH_SCALING_CASES_H
