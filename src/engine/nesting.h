// The nesting limit of the engine's recursive passes.
//
// Simplify, Diff, the evaluators and the other passes walk a tree by
// recursion, one stack frame (a few hundred bytes) per level.  A tree nested
// deeper than kMaxNesting levels is refused at their entry with
// ErrNotPermitted instead of overflowing the stack: 10000 levels fit in a
// default 8 MB stack with room to spare.  The queries (classification,
// intervals and the like) count their levels with NestingGuard and stop with
// the same error at that depth.  Copies, the release of a tree and
// structural equality do not recurse past a few thousand levels and work at
// any depth.
//
// Internal to the engine.
#ifndef ZEL_ENGINE_NESTING_H
#define ZEL_ENGINE_NESTING_H

#include "engine/basicexpression.h"

namespace zel {

constexpr int kMaxNesting = 10000;

// The number of levels of the tree below n (a leaf has 1), counted without
// recursion; the count stops once it exceeds limit.
int NestingOf(BasicExpression const& n, int limit);

// Throws ErrNotPermitted (code 50, method `method`) when the tree below n is
// nested deeper than kMaxNesting.
void RequireNesting(BasicExpression const& n, const char* method);

// The same error, for a walk that has gone kMaxNesting levels down (or, with
// stack set, one that has used kMaxWalkStack bytes of stack).
[[noreturn]] void ThrowTooDeep(const char* method, bool stack = false);

// The stack the guarded walks in progress on a thread may use between them,
// counted from the outermost guard: 6 MB, which leaves 2 MB of a default
// 8 MB stack to the callers, and stops a walk that takes several frames per
// level (expansion: about 1 kB per level), or larger frames under a
// sanitizer, before it reaches the end of the stack.
constexpr long kMaxWalkStack = 6L << 20;

// One level of a recursive walk: a guard on each frame counts the levels of
// guarded walks in progress on this thread and throws ThrowTooDeep's error
// when one more would exceed kMaxNesting, or when the stack below the
// outermost guard has grown past kMaxWalkStack.  It costs a counter per call,
// where RequireNesting costs a walk of the tree, so it suits walks that call
// themselves through the public interface (a query on a node asks the same
// of its children) and walks that stop early.
class NestingGuard {
 public:
  explicit NestingGuard(const char* method) : walk_(&walk) {
    char const* here = static_cast<char const*>(__builtin_frame_address(0));
    Walk& w = *walk_;
    if (w.level == 0) w.base = here;
    ++w.level;
    if (w.level > kMaxNesting) Refuse(method, false);
    if (w.base - here > kMaxWalkStack || here - w.base > kMaxWalkStack) Refuse(method, true);
  }
  ~NestingGuard() { --walk_->level; }
  NestingGuard(NestingGuard const&) = delete;
  NestingGuard& operator=(NestingGuard const&) = delete;

 private:
  // The guarded walks in progress on a thread: their levels, and the frame of
  // the outermost.  One record, constant-initialised and reached once per
  // guard, so that a guard in a shared library costs a single look-up of the
  // thread's storage.
  struct Walk {
    int level;
    char const* base;
  };
  [[noreturn]] void Refuse(const char* method, bool stack) {
    --walk_->level;  // this frame's destructor will not run
    ThrowTooDeep(method, stack);
  }
  static inline thread_local Walk walk{0, nullptr};
  Walk* walk_;
};

}  // namespace zel

#endif  // ZEL_ENGINE_NESTING_H
