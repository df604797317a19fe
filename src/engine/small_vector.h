// A small vector with inline storage, and a small map built on it, for the
// engine's and the bridge's short-lived accumulators.
//
// Internal to the engine and the R bridge.
#ifndef ZEL_ENGINE_SMALL_VECTOR_H
#define ZEL_ENGINE_SMALL_VECTOR_H

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <new>
#include <type_traits>
#include <unordered_map>
#include <utility>

namespace zel {

// A vector of trivially copyable values that keeps its first N in place:
// the accumulators of the canonical stage and of the R writer are formed and
// dropped by the thousand per call, mostly with a few entries, and so need no
// allocation.
template <class T, std::size_t N>
class SmallVec {
  static_assert(std::is_trivially_copyable_v<T>);

 public:
  SmallVec() = default;
  SmallVec(std::initializer_list<T> v) {
    for (T const& x : v) push_back(x);
  }
  SmallVec(SmallVec const& o) { Assign(o); }
  SmallVec& operator=(SmallVec const& o) {
    if (this != &o) {
      n_ = 0;
      Assign(o);
    }
    return *this;
  }
  SmallVec(SmallVec&& o) noexcept { Take(o); }
  SmallVec& operator=(SmallVec&& o) noexcept {
    if (this != &o) {
      Release();
      Take(o);
    }
    return *this;
  }
  ~SmallVec() { Release(); }

  void push_back(T const& v) {
    if (n_ == cap_) Reserve(2 * cap_);
    p_[n_++] = v;
  }
  template <class... A>
  void emplace_back(A&&... a) {
    push_back(T{std::forward<A>(a)...});
  }
  void clear() { n_ = 0; }
  void pop_back() { --n_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t i) { return p_[i]; }
  T const& operator[](std::size_t i) const { return p_[i]; }
  T* begin() { return p_; }
  T* end() { return p_ + n_; }
  T const* begin() const { return p_; }
  T const* end() const { return p_ + n_; }
  T& back() { return p_[n_ - 1]; }
  // v put before position pos (begin() to end()).
  void insert(T* pos, T const& value) {
    const T v = value;  // value may be an element, which push_back may move
    const std::size_t at = static_cast<std::size_t>(pos - p_);
    push_back(v);
    std::memmove(static_cast<void*>(p_ + at + 1), p_ + at, (n_ - 1 - at) * sizeof(T));
    p_[at] = v;
  }
  T const* data() const { return p_; }

 private:
  void Reserve(std::size_t cap) {
    T* p = static_cast<T*>(::operator new(cap * sizeof(T)));
    if (n_ > 0) std::memcpy(static_cast<void*>(p), p_, n_ * sizeof(T));
    if (p_ != inline_) ::operator delete(p_);
    p_ = p;
    cap_ = cap;
  }
  void Assign(SmallVec const& o) {
    if (o.n_ > cap_) Reserve(o.n_);
    if (o.n_ > 0) std::memcpy(static_cast<void*>(p_), o.p_, o.n_ * sizeof(T));
    n_ = o.n_;
  }
  void Take(SmallVec& o) {
    if (o.p_ == o.inline_) {
      p_ = inline_;
      cap_ = N;
      n_ = 0;
      Assign(o);
    } else {
      p_ = o.p_;
      cap_ = o.cap_;
      n_ = o.n_;
      o.p_ = o.inline_;
      o.cap_ = N;
    }
    o.n_ = 0;
  }
  void Release() {
    if (p_ != inline_) ::operator delete(p_);
    p_ = inline_;
    cap_ = N;
    n_ = 0;
  }

  T inline_[N];
  T* p_ = inline_;
  std::size_t n_ = 0;
  std::size_t cap_ = N;
};

// A map from pointers (or other keys of a cheap ==) to values: a short list
// kept in place and searched in order while it holds fewer than N entries,
// a hash map from N on.  Most of the maps of one call hold a handful.
template <class K, class V, std::size_t N>
class SmallMap {
 public:
  // The value of k, or nullptr.
  V const* Find(K k) const {
    if (!map_.empty()) {
      auto it = map_.find(k);
      return it == map_.end() ? nullptr : &it->second;
    }
    for (Entry const& e : small_)
      if (e.key == k) return &e.value;
    return nullptr;
  }
  // Enters k, which has no value yet.
  void Add(K k, V v) {
    if (map_.empty() && small_.size() < N) {
      small_.push_back(Entry{k, v});
      return;
    }
    if (map_.empty())
      for (Entry const& e : small_) map_.emplace(e.key, e.value);
    map_.emplace(k, v);
  }
  void Clear() {
    small_.clear();
    if (!map_.empty()) map_.clear();
  }

 private:
  struct Entry {
    K key;
    V value;
  };
  SmallVec<Entry, N> small_;
  std::unordered_map<K, V> map_;
};

}  // namespace zel

#endif  // ZEL_ENGINE_SMALL_VECTOR_H
