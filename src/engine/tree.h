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

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <iterator>
#include <new>
#include <stdexcept>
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
  // The list is the thread's own: threads freeing their own expressions at
  // the same time do not share it.  Out of line: inlined into a caller that reads another handle's
  // counter afterwards, the delete makes GCC's -Wuse-after-free suspect that read (the counter
  // lives in the node), which it cannot tell is another node's.
  [[gnu::noinline]] static void FreeNode(T* o) {
    static thread_local std::vector<T*> waiting;
    static thread_local bool freeing = false;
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

// The child list of a node: a sequence of handles with the interface of a
// std::vector (the parts the engine uses), in 16 bytes.  A list of at most
// one child keeps it in place of the pointer to an array, so that the many
// nodes of one child (functions of one argument) and of none (leaves)
// allocate nothing for their children.  Iterators are plain pointers; as with
// a vector, growing, inserting and erasing invalidate them.
template <class T>
class NodeList {
 public:
  using value_type = Pointer<T>;
  using size_type = std::size_t;
  using difference_type = std::ptrdiff_t;
  using reference = Pointer<T>&;
  using const_reference = Pointer<T> const&;
  using iterator = Pointer<T>*;
  using const_iterator = Pointer<T> const*;
  using reverse_iterator = std::reverse_iterator<iterator>;
  using const_reverse_iterator = std::reverse_iterator<const_iterator>;

  NodeList() : size_(0), cap_(0) {}
  NodeList(NodeList const& o) : NodeList() { Append(o.begin(), o.end()); }
  NodeList(NodeList&& o) noexcept : NodeList() { Take(o); }
  NodeList(std::vector<Pointer<T>> const& v) : NodeList() {  // NOLINT: implicit on purpose
    Append(v.data(), v.data() + v.size());
  }
  NodeList(std::initializer_list<Pointer<T>> l) : NodeList() { Append(l.begin(), l.end()); }
  ~NodeList() {
    clear();
    DropArray();
  }

  NodeList& operator=(NodeList const& o) {
    if (this != &o) {
      NodeList copy(o);  // o may hold handles this list's release would free
      swap(copy);
    }
    return *this;
  }
  NodeList& operator=(NodeList&& o) noexcept {
    if (this != &o) {
      NodeList taken(std::move(o));
      swap(taken);
    }
    return *this;
  }
  NodeList& operator=(std::vector<Pointer<T>> const& v) { return *this = NodeList(v); }
  NodeList& operator=(std::vector<Pointer<T>>&& v) {
    NodeList l;
    l.reserve(v.size());
    for (auto& p : v) l.push_back(std::move(p));
    v.clear();
    return *this = std::move(l);
  }
  operator std::vector<Pointer<T>>() const {  // NOLINT: implicit on purpose
    return std::vector<Pointer<T>>(begin(), end());
  }

  size_type size() const { return size_; }
  bool empty() const { return size_ == 0; }
  size_type capacity() const { return cap_ == 0 ? 1 : cap_; }

  Pointer<T>* data() { return cap_ == 0 ? &store_.one : store_.heap; }
  Pointer<T> const* data() const { return cap_ == 0 ? &store_.one : store_.heap; }
  reference operator[](size_type i) { return data()[i]; }
  const_reference operator[](size_type i) const { return data()[i]; }
  reference at(size_type i) {
    if (i >= size_) throw std::out_of_range("NodeList::at");
    return data()[i];
  }
  const_reference at(size_type i) const {
    if (i >= size_) throw std::out_of_range("NodeList::at");
    return data()[i];
  }
  reference front() { return data()[0]; }
  const_reference front() const { return data()[0]; }
  reference back() { return data()[size_ - 1]; }
  const_reference back() const { return data()[size_ - 1]; }

  iterator begin() { return data(); }
  iterator end() { return data() + size_; }
  const_iterator begin() const { return data(); }
  const_iterator end() const { return data() + size_; }
  const_iterator cbegin() const { return begin(); }
  const_iterator cend() const { return end(); }
  reverse_iterator rbegin() { return reverse_iterator(end()); }
  reverse_iterator rend() { return reverse_iterator(begin()); }
  const_reverse_iterator rbegin() const { return const_reverse_iterator(end()); }
  const_reverse_iterator rend() const { return const_reverse_iterator(begin()); }

  void reserve(size_type n) {
    if (n > capacity()) Regrow(n);
  }

  void push_back(Pointer<T> const& p) {
    Pointer<T> copy(p);  // p may be one of this list's handles
    push_back(std::move(copy));
  }
  void push_back(Pointer<T>&& p) {
    if (size_ == capacity()) {
      Pointer<T> kept(std::move(p));  // p may live in the array about to move
      Regrow(Grown());
      new (data() + size_) Pointer<T>(std::move(kept));
    } else {
      new (data() + size_) Pointer<T>(std::move(p));
    }
    ++size_;
  }
  template <class... A>
  reference emplace_back(A&&... a) {
    push_back(Pointer<T>(std::forward<A>(a)...));
    return back();
  }
  void pop_back() {
    --size_;
    data()[size_].~Pointer<T>();
  }

  iterator insert(const_iterator pos, Pointer<T> const& p) {
    Pointer<T> copy(p);
    return insert(pos, std::move(copy));
  }
  iterator insert(const_iterator pos, Pointer<T>&& p) {
    size_type const at = static_cast<size_type>(pos - begin());
    Pointer<T> kept(std::move(p));
    push_back(std::move(kept));
    std::rotate(begin() + at, end() - 1, end());
    return begin() + at;
  }
  template <class It, class = typename std::iterator_traits<It>::iterator_category>
  iterator insert(const_iterator pos, It first, It last) {
    size_type const at = static_cast<size_type>(pos - begin());
    size_type const old = size_;
    NodeList added;  // copied first: the range may be part of this list
    for (; first != last; ++first) added.push_back(Pointer<T>(*first));
    reserve(old + added.size());
    for (auto& p : added) push_back(std::move(p));
    std::rotate(begin() + at, begin() + old, end());
    return begin() + at;
  }

  iterator erase(const_iterator pos) { return erase(pos, pos + 1); }
  iterator erase(const_iterator first, const_iterator last) {
    iterator f = begin() + (first - cbegin());
    iterator l = begin() + (last - cbegin());
    if (f == l) return f;
    iterator e = std::move(l, end(), f);
    while (end() != e) pop_back();
    return f;
  }

  // Releases the children first to last; the capacity stays.
  void clear() {
    Pointer<T>* d = data();
    for (size_type i = 0; i < size_; ++i) d[i].Destroy();
    for (size_type i = size_; i > 0; --i) d[i - 1].~Pointer<T>();
    size_ = 0;
  }

  void resize(size_type n) {
    while (size_ > n) pop_back();
    if (n > size_) {
      reserve(n);
      while (size_ < n) push_back(Pointer<T>::Empty());
    }
  }

  void swap(NodeList& o) noexcept {
    NodeList t;
    t.Take(o);
    o.Take(*this);
    Take(t);
  }

  friend bool operator==(NodeList const& a, NodeList const& b) {
    if (a.size_ != b.size_) return false;
    for (size_type i = 0; i < a.size_; ++i)
      if (a[i].object != b[i].object) return false;
    return true;
  }
  friend bool operator!=(NodeList const& a, NodeList const& b) { return !(a == b); }

 private:
  union Store {
    Pointer<T> one;    // cap_ == 0: the child, when size_ == 1
    Pointer<T>* heap;  // cap_ > 0: an array of cap_ handles, size_ of them live
    Store() : heap(nullptr) {}
    ~Store() {}
  };

  size_type Grown() const { return 2 * capacity(); }

  template <class P>
  void Append(P first, P last) {
    reserve(static_cast<size_type>(last - first));
    for (; first != last; ++first) push_back(*first);
  }

  // Moves the children into an array of n handles (n > size_).
  void Regrow(size_type n) {
    if (n > 0xFFFFFFFFu) throw std::length_error("NodeList: too many children");
    auto* fresh = static_cast<Pointer<T>*>(::operator new(n * sizeof(Pointer<T>)));
    Pointer<T>* d = data();
    for (size_type i = 0; i < size_; ++i) {
      new (fresh + i) Pointer<T>(std::move(d[i]));
      d[i].~Pointer<T>();
    }
    DropArray();
    store_.heap = fresh;
    cap_ = static_cast<std::uint32_t>(n);
  }

  // Frees the array (the children are already gone or moved).
  void DropArray() {
    if (cap_ != 0) ::operator delete(store_.heap);
    cap_ = 0;
    store_.heap = nullptr;
  }

  // Takes o's children (this list is empty and has no array); o is left so.
  void Take(NodeList& o) noexcept {
    if (o.cap_ == 0) {
      if (o.size_ == 1) {
        new (&store_.one) Pointer<T>(std::move(o.store_.one));
        o.store_.one.~Pointer<T>();
      }
    } else {
      store_.heap = o.store_.heap;
    }
    size_ = o.size_;
    cap_ = o.cap_;
    o.size_ = 0;
    o.cap_ = 0;
    o.store_.heap = nullptr;
  }

  Store store_;
  std::uint32_t size_;
  std::uint32_t cap_;
};

template <class T>
class Tree {
 public:
  NodeList<T> nodes;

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
