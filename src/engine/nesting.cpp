#include "engine/nesting.h"

#include <algorithm>
#include <string>
#include <vector>

#include "engine/address_table.h"
#include "engine/errors.h"
#include "engine/prefetch.h"

namespace zel {

int NestingOf(BasicExpression const& n, int limit) {
  // Heights bottom-up, depth-first without recursion.  A node held by
  // several handles (Diff's results share the derivative of a subtree among
  // its parents) is measured once and its height remembered, so that a DAG
  // costs its number of distinct nodes, not the size of the tree it stands
  // for.  The stack's height is the depth reached: past limit the walk stops.
  struct Frame {
    BasicExpression const* node;
    size_t next;  // the child to visit next
    int tallest;  // the tallest child measured so far
  };
  std::vector<Frame> stack;
  stack.reserve(64);
  AddressTable<int> shared;  // the heights of the shared nodes measured
  stack.push_back({&n, 0, 0});
  if (n.nodes.empty()) return 1;
  while (true) {
    Frame& top = stack.back();
    if (top.next == top.node->nodes.size()) {
      const int height = top.tallest + 1;
      BasicExpression const* done = top.node;
      stack.pop_back();
      if (stack.empty()) return height;
      Frame& parent = stack.back();
      // a shared node is measured once: it was not in the table when it was reached
      if (parent.node->nodes[parent.next - 1].UseCount() > 1) shared.Add(done, height);
      parent.tallest = std::max(parent.tallest, height);
      continue;
    }
    PrefetchAhead(*top.node, static_cast<int>(top.next));
    Expression const& child = top.node->nodes[top.next++];
    BasicExpression const* c = child.Get();
    if (c->nodes.empty()) {
      top.tallest = std::max(top.tallest, 1);
      continue;
    }
    if (child.UseCount() > 1) {
      if (int const* known = shared.Find(c)) {
        top.tallest = std::max(top.tallest, *known);
        continue;
      }
    }
    if (static_cast<int>(stack.size()) + 1 > limit) return static_cast<int>(stack.size()) + 1;
    stack.push_back({c, 0, 0});
  }
}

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
