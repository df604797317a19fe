// Hashes that agree with structural equality, and the index of a sum's terms
// or a product's factors that lets the builders and the simplifier find "the
// first child that matches" without scanning every child.
//
// TermHash(n) is equal for any two nodes that IsEqualTo each other (same
// structure, same coefficient and exponent at every level, constants of the
// same value), so the children equal to a node are among those of its hash.
// A hash reads at most kTermHashNodes nodes of the tree, the first in
// preorder: equal trees read the same nodes, and a hash costs no more than
// that however large the term (trees that differ only further down hash
// alike, and are told apart by the comparison that follows every lookup).
// A node that is bound to an outside number among those read has no stable
// hash (the number may change); the hashes report that, and whoever indexes
// such a node falls back to scanning.
//
// Internal to the engine.
#ifndef ZEL_ENGINE_TERM_INDEX_H
#define ZEL_ENGINE_TERM_INDEX_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/builder_support.h"

namespace zel {

// The nodes a term hash reads at most.
constexpr int kTermHashNodes = 64;

namespace termhash {

inline std::uint64_t Mix(std::uint64_t h, std::uint64_t v) {
  // 64-bit finaliser of a multiply-xorshift hash, applied to h combined with v.
  std::uint64_t x = h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdULL;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ULL;
  x ^= x >> 33;
  return x;
}

// Doubles equal under == hash alike: -0 is 0; a NaN equals nothing, any hash
// will do.
inline std::uint64_t Bits(double d) {
  if (d == 0) d = 0;
  std::uint64_t u = 0;
  std::memcpy(&u, &d, sizeof u);
  return u;
}

}  // namespace termhash

// The hash of what IsEqualToNoCoeff compares: the operator, a variable's
// index and exponent, an OTHER node's label, and the children (as far as the
// nodes read go).  *stable
// becomes false when a node below is bound to an outside number.
std::uint64_t TermHashNoCoeff(BasicExpression const& n, bool* stable);

// The hash of what IsEqualTo compares: the above and the node's own
// coefficient, exponent and, for a constant, its value.
inline std::uint64_t TermHashWith(BasicExpression const& n, std::uint64_t nocoeff) {
  std::uint64_t h = termhash::Mix(nocoeff, termhash::Bits(n.GetCoeff()));
  h = termhash::Mix(h, termhash::Bits(n.GetExponent()));
  if (n.IsConstant()) h = termhash::Mix(h, termhash::Bits(n.GetValue()));
  return h;
}

inline std::uint64_t TermHash(BasicExpression const& n, bool* stable) {
  if (n.dependency != kNoDependency) *stable = false;
  return TermHashWith(n, TermHashNoCoeff(n, stable));
}

// The first and last position of each group of PositionGroups, by key: an
// open-addressing table with linear probing, its slots in one array (a
// chained map would allocate a node per group, and a sum of n distinct terms
// has n groups).  A slot is empty where first < 0.
class GroupEnds {
 public:
  struct Slot {
    std::uint64_t key;
    int first, last;
  };
  void Clear() {
    decltype(slots_)().swap(slots_);
    count_ = 0;
  }
  Slot* Find(std::uint64_t key) {
    if (count_ == 0) return nullptr;
    for (size_t i = Home(key);; i = (i + 1) & Mask()) {
      Slot& s = slots_[i];
      if (s.first < 0) return nullptr;
      if (s.key == key) return &s;
    }
  }
  Slot const* Find(std::uint64_t key) const { return const_cast<GroupEnds*>(this)->Find(key); }
  // Room for n groups without growing, so that the home of a key stays where
  // Prefetch found it.
  void Reserve(size_t n) {
    size_t size = slots_.empty() ? 16 : slots_.size();
    while (4 * n > 3 * size) size *= 2;
    if (size != slots_.size()) Grow(size);
  }
  // Asks for the cache line of key's home ahead of a Find of it: a pass that
  // looks up many keys spread over a large table waits for memory at each
  // lookup otherwise.
  void Prefetch(std::uint64_t key) const {
#if defined(__GNUC__)
    if (!slots_.empty()) __builtin_prefetch(&slots_[Home(key)]);
#else
    (void)key;
#endif
  }
  // A new group of key, which has none yet, holding pos alone.
  void Emplace(std::uint64_t key, int pos);
  // Removes the group of slot s (found by Find), shifting back the slots
  // probed past it so that every lookup still reaches its key.
  void Erase(Slot* s);

 private:
  size_t Mask() const { return slots_.size() - 1; }
  // Keys that differ only in their lowest three bits have their homes in one
  // block of eight slots (two cache lines), so that a run of consecutive keys,
  // such as the indices of variables met in order, reads the table in order;
  // the rest of the key spreads the blocks over the table.
  size_t Home(std::uint64_t key) const {
    const size_t block = static_cast<size_t>(((key >> 3) * 0x9e3779b97f4a7c15ULL) >> shift_);
    return (block & ~size_t{7}) | static_cast<size_t>(key & 7);
  }
  // Rehashes into a table of `size` slots, a power of two.
  void Grow(size_t size);
  std::vector<Slot> slots_;
  size_t count_ = 0;
  int shift_ = 64;
};

// Positions of a node's children grouped by a key, each group a list in
// increasing order, so that the first position of a group is the first
// matching child.  A group is a list threaded through one int per position,
// so that an index costs a few dozen bytes per child.
class PositionGroups {
 public:
  // Empties the groups and gives their memory back: an index that is reset
  // is rebuilt from scratch or not used again.
  void Clear() {
    ends_.Clear();
    decltype(next_)().swap(next_);
  }
  void Append(std::uint64_t key, int pos);
  // The first position of the group of key, or -1; then the next after pos.
  int First(std::uint64_t key) const {
    GroupEnds::Slot const* s = ends_.Find(key);
    return s == nullptr ? -1 : s->first;
  }
  int Next(int pos) const { return next_[static_cast<size_t>(pos)]; }
  // Moves pos from the group of key `from` to that of key `to`, in order.
  void Move(std::uint64_t from, std::uint64_t to, int pos);

 private:
  void Insert(std::uint64_t key, int pos);
  GroupEnds ends_;
  std::vector<int> next_;  // -1 ends a group
};

// Positions of a node's variable children grouped by index and exponent, as
// PositionGroups groups them by a key.  The groups of one exponent (1 for a
// sum's terms, 0 for a product's factors, whose exponents are not part of the
// group) are kept in a table addressed by the variable's index, while the
// indices stay below a bound that grows with the number of positions: the
// variables of one expression are numbered from 0, so a sum or product of
// many of them is indexed in a few bytes per child, read in the order the
// variables are met.  Other groups are hashed.  A group lives in one of the
// two all its life: a variable first met outside the table's bound stays
// hashed when the bound has grown past it.
class VariableGroups {
 public:
  // Empties the groups (giving their memory back); groups of exponent
  // `direct` go to the table from now on.
  void Clear(double direct) {
    hashed_.Clear();
    decltype(direct_)().swap(direct_);
    decltype(next_)().swap(next_);
    count_ = 0;
    directexponent_ = direct;
  }
  void Append(int varindex, double exponent, int pos);
  // The first position of the group, or -1; then the next after pos.
  int First(int varindex, double exponent) const {
    if (exponent == directexponent_ && varindex >= 0 &&
        static_cast<size_t>(varindex) < direct_.size()) {
      const int last = direct_[static_cast<size_t>(varindex)];
      if (last >= 0) return next_[static_cast<size_t>(last)];
    }
    GroupEnds::Slot const* s = hashed_.Find(Key(varindex, exponent));
    return s == nullptr ? -1 : s->first;
  }
  // A hashed group ends in -1, a group of the table links its last position
  // back to its first: both end where the link does not lead further on.
  int Next(int pos) const {
    const int n = next_[static_cast<size_t>(pos)];
    return n > pos ? n : -1;
  }

 private:
  // The index plus a hash of the exponent: variables of one exponent with
  // consecutive indices get consecutive keys.
  static std::uint64_t Key(int varindex, double exponent) {
    return static_cast<std::uint64_t>(static_cast<std::uint32_t>(varindex)) +
           termhash::Mix(0, termhash::Bits(exponent));
  }
  void LinkDirect(size_t varindex, int pos);
  GroupEnds hashed_;
  // The last position of the group of each index in the table, or -1: its
  // positions form a ring through next_ (the last one's link is the first), so
  // that both ends are at hand from one int per index.
  std::vector<int> direct_;
  std::vector<int> next_;  // -1 ends a hashed group
  size_t count_ = 0;       // positions appended
  double directexponent_ = 1;
};

// The index of the children of one SUM or PRODUCT node, for the builders'
// "first term that matches" searches (see builders_arith.cpp):
//   a sum:     the first constant term; variable terms by index and exponent;
//              operator terms by TermHash
//   a product: variable factors by index
// It describes the node it was built for as long as every change to that
// node's children goes through the index's own updates; whoever changes the
// node otherwise resets it.
class TermIndex {
 public:
  bool IsFor(BasicExpression const* n) const { return node_ == n; }
  // Whether the index describes its node (Build may have found children it
  // cannot index; the node is then searched by scanning).
  bool Usable() const { return usable_; }
  void Reset() {
    node_ = nullptr;
    usable_ = false;
    vars_.Clear(1);
    terms_.Clear();
    firstconst_ = -1;
  }
  // Indexes n's children.  The index is for n afterwards, and unusable when a
  // term of a sum cannot be hashed stably or n is neither a sum nor a product.
  void Build(BasicExpression const* n);
  // Records child pos (the last one, just appended) of the indexed node;
  // false when it cannot be indexed (the caller then resets the index).
  bool Append(int pos);

  int FirstConstant() const { return firstconst_; }
  // The first position of the variable terms of a sum with this index and
  // exponent (none for a NaN exponent, which equals nothing), or -1.
  int FirstSumVariable(int varindex, double exponent) const {
    if (std::isnan(exponent)) return -1;
    return vars_.First(varindex, exponent);
  }
  // The first position of the variable factors of a product with this index.
  int FirstProductVariable(int varindex) const { return vars_.First(varindex, 0); }
  // The first position of the operator terms of a sum with this TermHash.
  int FirstTerm(std::uint64_t hash) const { return terms_.First(hash); }
  // The next position after pos in the group that gave pos, or -1.
  int NextVariable(int pos) const { return vars_.Next(pos); }
  int NextTerm(int pos) const { return terms_.Next(pos); }
  // The operator term at pos has a new coefficient: it moves from the group
  // of hash `from`, the TermHash it had, to that of its TermHash now.
  void Rehash(int pos, std::uint64_t from);

 private:
  BasicExpression const* node_ = nullptr;
  bool usable_ = false;
  bool sum_ = true;
  int firstconst_ = -1;
  VariableGroups vars_;
  PositionGroups terms_;
};

// The factors of a product grouped by TermHash, each group in increasing
// position, for "the first remaining factor equal to t" without a rescan of
// the product: every factor equal to t is in t's group (TermHash agrees with
// IsEqualTo), and the taken positions at a group's front are passed once.
// With UseScanningPaths the product is scanned instead.  The product must not
// change while the groups are in use.
class FactorGroups {
 public:
  explicit FactorGroups(BasicExpression const& q);
  // Takes the first factor not yet taken that IsEqualTo t: its position, or -1.
  int Take(Expression const& t) { return Take(t, Key(t)); }
  // The same with t's key given (Key), so that a caller taking many factors
  // can ask for the slots of the keys to come ahead (Prefetch).
  int Take(Expression const& t, std::uint64_t key);
  static std::uint64_t Key(Expression const& t) {
    bool stable = true;  // nothing changes while the groups are in use
    return TermHash(*t, &stable);
  }
  void Prefetch(std::uint64_t key) const { groups_.Prefetch(key); }
  std::vector<bool> const& Taken() const { return taken_; }

 private:
  int Mark(size_t j) {
    taken_[j] = true;
    return static_cast<int>(j);
  }
  BasicExpression const& q_;
  bool scan_;
  std::vector<bool> taken_;
  // each group a list threaded through next_, from its first position not
  // known to be taken; a group whose positions are all taken is removed
  GroupEnds groups_;
  std::vector<int> next_;  // -1 ends a group
};

// Removes the children of n at the marked positions, keeping the order of
// the rest.
void DropMarked(BasicExpression& n, std::vector<bool> const& marked);

}  // namespace zel

#endif  // ZEL_ENGINE_TERM_INDEX_H
