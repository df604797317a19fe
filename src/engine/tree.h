// The shared handle (Pointer) and the ordered child list (Tree).
//
// Expressions are trees whose subtrees may be shared between several parents
// and several owners.  A Pointer<T> is a reference-counted handle to a node; a
// Tree<T> is the list of child handles that every node has.  Both are only
// instantiated for the node class BasicExpression: Pointer<BasicExpression> is
// called Expression throughout the engine.
//
// Counters are plain ints: an expression must not be used from two threads at
// once.  This header knows nothing of what a node contains beyond its two
// constructors T() and T(Pointer<T> const&, bool deep) and its int field
// handlecount, where the node's counter lives (so that a node and its counter
// are one allocation, freed together).
#ifndef ZEL_ENGINE_TREE_H
#define ZEL_ENGINE_TREE_H

#include <utility>
#include <vector>

#include "engine/errors.h"

namespace zel {

// Handle contract:
// - A handle is empty (object null) or refers to a node whose counter (the
//   node's handlecount) equals the number of handles referring to it.  A
//   handle is one pointer: the counter is part of the node.
// - Pointer() and Pointer(double) always allocate a new node: a
//   default-constructed handle is never empty.  Handles become empty only by
//   Destroy(), by being moved from, or by copying an empty handle.
// - Copying and SetTo share the node (one counter update).  SetToCopyOf makes
//   a deep copy first and only then releases the old node, so it is safe to
//   copy from a handle stored inside the very node this handle holds.
// - Assignment from a child of the node this handle holds is safe: the new
//   reference is taken before the old one is released.
template <class T>
class Pointer {
 public:
  T* object;

  Pointer() : object(new T()) { object->handlecount = 1; }
  Pointer(double x) : object(new T(x)) {  // NOLINT: implicit on purpose
    object->handlecount = 1;
  }
  Pointer(Pointer const& t) : object(t.object) {
    if (object != nullptr) ++object->handlecount;
  }
  // Moving transfers the reference; the source is left empty.
  Pointer(Pointer&& t) noexcept : object(t.object) { t.object = nullptr; }
  ~Pointer() { Destroy(); }

  // An empty handle (refers to nothing).
  static Pointer Empty() { return Pointer(EmptyTag()); }
  // Takes ownership of a node just allocated with new; its counter starts at 1.
  static Pointer Adopt(T* node) {
    Pointer p{EmptyTag()};
    p.object = node;
    node->handlecount = 1;
    return p;
  }

  Pointer& operator=(Pointer const& t) {
    SetTo(t);
    return *this;
  }
  Pointer& operator=(Pointer&& t) noexcept {
    if (this != &t) {
      if (object == t.object) {
        // Same node: drop the source's reference, keep ours.
        t.Destroy();
      } else {
        T* o = t.object;
        t.object = nullptr;
        Destroy();
        object = o;
      }
    }
    return *this;
  }

  // Shares t's node.  Taking the new reference before releasing the old one
  // keeps t's node alive when t lives inside the node this handle releases.
  void SetTo(Pointer const& t) {
    if (object == t.object) return;
    T* o = t.object;
    if (o != nullptr) ++o->handlecount;
    Destroy();
    object = o;
  }

  // A new handle to a new deep copy of this handle's node (empty when this
  // handle is).
  Pointer DeepCopy() const {
    Pointer r = Empty();
    r.SetToCopyOf(*this);
    return r;
  }

  // Refers to a new deep copy of t's node.
  void SetToCopyOf(Pointer const& t) {
    if (t.object == nullptr) {
      Destroy();
      return;
    }
    T* copy = new T(t, true);
    Destroy();
    object = copy;
    copy->handlecount = 1;
  }

  // Releases this handle's reference; the node is freed with its last handle.
  void Destroy() {
    if (object == nullptr) return;
    T* o = object;
    object = nullptr;
    if (--o->handlecount == 0) FreeNode(o);  // the counter goes with the node
  }

  bool IsEmpty() const { return object == nullptr; }
  int UseCount() const { return object == nullptr ? 0 : object->handlecount; }
  T* Get() const { return object; }
  T* operator->() const { return object; }
  T& operator*() const { return *object; }

 private:
  struct EmptyTag {};
  // Frees a node whose last handle went.  Freeing a node releases its
  // children, which may free them in turn: rather than recursing once per
  // level (a deep tree would exhaust the stack), the nodes freed while
  // another is being freed wait in a list that the outermost call works off.
  // Out of line: inlined into a caller that reads another handle's counter
  // afterwards, the delete makes GCC's -Wuse-after-free suspect that read
  // (the counter lives in the node), which it cannot tell is another node's.
  [[gnu::noinline]] static void FreeNode(T* o) {
    static std::vector<T*> waiting;
    static bool freeing = false;
    if (freeing) {
      try {
        waiting.push_back(o);
      } catch (...) {
        delete o;  // no room to wait: freed at once, by recursion
      }
      return;
    }
    freeing = true;
    delete o;
    while (!waiting.empty()) {
      T* next = waiting.back();
      waiting.pop_back();
      delete next;
    }
    freeing = false;
  }
  explicit Pointer(EmptyTag) : object(nullptr) {}
};

template <class T>
class Tree {
 public:
  std::vector<Pointer<T>> nodes;

  Tree() = default;
  Tree(Tree const&) = default;
  Tree& operator=(Tree const&) = default;
  ~Tree() {
    // Release first to last, as the child order says.
    for (auto& n : nodes) n.Destroy();
  }

  int GetSize() const { return static_cast<int>(nodes.size()); }

  Pointer<T> GetNode(int i) const {
    Check(i, 30, 32, "GetNode");
    return nodes[static_cast<size_t>(i)];
  }
  Pointer<T>* GetNodePtr(int i) {
    Check(i, 33, 34, "GetNodePtr");
    return &nodes[static_cast<size_t>(i)];
  }
  Pointer<T> GetCopyOfNode(int i) const {
    Check(i, 31, 35, "GetCopyOfNode");
    return nodes[static_cast<size_t>(i)].DeepCopy();
  }

  // Removes child i; false (and no change) when i is not a valid position.
  bool DeleteNode(int i) {
    if (i < 0 || i >= GetSize()) return false;
    Pointer<T> removed(std::move(nodes[static_cast<size_t>(i)]));
    nodes.erase(nodes.begin() + i);
    return true;  // removed is released here
  }

  void AddNode(Pointer<T> const& t) { nodes.push_back(t); }
  void AddNode(Pointer<T>&& t) { nodes.push_back(std::move(t)); }
  void AddCopyOfNode(Pointer<T> const& t) { nodes.push_back(t.DeepCopy()); }

 private:
  void Check(int i, unsigned long emptycode, unsigned long rangecode, const char* method) const {
    if (nodes.empty())
      throw ErrNotPermitted(emptycode, "Tree", method, "nodes.size()==0",
                            "vector of nodes is empty", ZelContact);
    if (i < 0 || i >= GetSize())
      throw ErrNotPermitted(rangecode, "Tree", method, "i>=nodes.size()",
                            "not enough nodes in vector", ZelContact);
  }
};

}  // namespace zel

#endif  // ZEL_ENGINE_TREE_H
