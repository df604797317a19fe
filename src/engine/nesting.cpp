#include "engine/nesting.h"

#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"

namespace zel {

int NestingOf(BasicExpression const& n, int limit) {
  // depth-first, one frame per operator level (leaves are counted, not
  // entered): the stack's height plus one is the depth reached
  std::vector<std::pair<BasicExpression const*, size_t>> stack;
  stack.reserve(64);
  stack.emplace_back(&n, 0);
  int deepest = 1;
  while (!stack.empty()) {
    auto& top = stack.back();
    if (top.second == top.first->nodes.size()) {
      stack.pop_back();
      continue;
    }
    BasicExpression const* c = top.first->nodes[top.second++].Get();
    const int depth = static_cast<int>(stack.size()) + 1;
    if (depth > deepest) {
      deepest = depth;
      if (deepest > limit) break;
    }
    if (!c->nodes.empty()) stack.emplace_back(c, 0);
  }
  return deepest;
}

thread_local int NestingGuard::level_ = 0;
thread_local char const* NestingGuard::base_ = nullptr;

void RequireNesting(BasicExpression const& n, const char* method) {
  if (NestingOf(n, kMaxNesting) <= kMaxNesting) return;
  ThrowTooDeep(method);
}

void ThrowTooDeep(const char* method, bool stack) {
  if (stack)
    throw ErrNotPermitted(50, "Expression", method, "stack > kMaxWalkStack",
                          "expression nested too deeply for the stack", ZelContact);
  throw ErrNotPermitted(
      50, "Expression", method, "nesting > " + std::to_string(kMaxNesting),
      "expression nested more than " + std::to_string(kMaxNesting) + " levels deep", ZelContact);
}

}  // namespace zel
