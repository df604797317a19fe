// Asking for the nodes a walk over a wide node reads next.
//
// Internal to the engine.
#ifndef ZEL_ENGINE_PREFETCH_H
#define ZEL_ENGINE_PREFETCH_H

#include "engine/basicexpression.h"

namespace zel {

// A walk over the children of a wide node (a sum or product of thousands of
// terms) waits for memory at each child, its children and theirs: the nodes
// of a large tree lie anywhere on the heap.  While child i is walked, this
// asks for child i + 16, the children of child i + 8 (which has arrived by
// then) and the grandchildren of child i + 4.  A node of a few children
// costs a comparison or two.
inline void PrefetchAhead(BasicExpression const& n, int i) {
#if defined(__GNUC__)
  const int size = n.GetSize();
  if (i + 4 >= size) return;
  auto below = [](BasicExpression const* t, auto&& each) {
    for (int k = 0; k < t->GetSize() && k < 2; ++k) each(t->nodes[static_cast<size_t>(k)].Get());
  };
  if (i + 16 < size) __builtin_prefetch(n.nodes[static_cast<size_t>(i + 16)].Get());
  if (i + 8 < size)
    below(n.nodes[static_cast<size_t>(i + 8)].Get(),
          [](BasicExpression const* u) { __builtin_prefetch(u); });
  below(n.nodes[static_cast<size_t>(i + 4)].Get(), [&](BasicExpression const* u) {
    below(u, [](BasicExpression const* v) { __builtin_prefetch(v); });
  });
#else
  (void)n;
  (void)i;
#endif
}

}  // namespace zel

#endif  // ZEL_ENGINE_PREFETCH_H
