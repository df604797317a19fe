#include "engine/nesting.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "engine/errors.h"

namespace zel {

namespace {

// The heights of the shared nodes met so far, by address: an open-addressing
// table at most half full, allocated at the first shared node.
class SharedHeights {
 public:
  // The height of n, or 0 when n has not been measured.
  int Find(BasicExpression const* n) const {
    if (count_ == 0) return 0;
    for (size_t i = Home(n);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].node == n) return slots_[i].height;
      if (slots_[i].node == nullptr) return 0;
    }
  }
  void Add(BasicExpression const* n, int height) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    Place({n, height});
    ++count_;
  }

 private:
  struct Slot {
    BasicExpression const* node;
    int height;
  };
  size_t Home(BasicExpression const* n) const {
    const auto u = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(n));
    return static_cast<size_t>((u * 0x9e3779b97f4a7c15ULL) >> shift_);
  }
  void Place(Slot s) {
    size_t i = Home(s.node);
    while (slots_[i].node != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = s;
  }
  void Grow() {
    std::vector<Slot> old;
    old.swap(slots_);
    const size_t size = old.empty() ? 64 : 2 * old.size();
    slots_.assign(size, Slot{nullptr, 0});
    shift_ = 64;
    for (size_t k = size; k > 1; k >>= 1) --shift_;
    for (Slot const& s : old)
      if (s.node != nullptr) Place(s);
  }
  std::vector<Slot> slots_;
  size_t count_ = 0;
  int shift_ = 64;
};

}  // namespace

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
  SharedHeights shared;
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
    Expression const& child = top.node->nodes[top.next++];
    BasicExpression const* c = child.Get();
    if (c->nodes.empty()) {
      top.tallest = std::max(top.tallest, 1);
      continue;
    }
    if (child.UseCount() > 1) {
      const int known = shared.Find(c);
      if (known > 0) {
        top.tallest = std::max(top.tallest, known);
        continue;
      }
    }
    if (static_cast<int>(stack.size()) + 1 > limit) return static_cast<int>(stack.size()) + 1;
    stack.push_back({c, 0, 0});
  }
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
