// Hashes that agree with structural equality, and the index of a sum's terms
// or a product's factors that lets the builders and the simplifier find "the
// first child that matches" without scanning every child.
//
// TermHash(n) is equal for any two nodes that IsEqualTo each other (same
// structure, same coefficient and exponent at every level, constants of the
// same value), so the children equal to a node are among those of its hash.
// A node that is bound to an outside number anywhere below it has no stable
// hash (the number may change); the hashes report that, and whoever indexes
// such a node falls back to scanning.
//
// Internal to the engine.
#ifndef ZEL_ENGINE_TERM_INDEX_H
#define ZEL_ENGINE_TERM_INDEX_H

#include <cmath>
#include <cstdint>
#include <cstring>
#include <unordered_map>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/builder_support.h"

namespace zel {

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
// index and exponent, an OTHER node's label, and every child whole.  *stable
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
  if (n.dependency != 0) *stable = false;
  return TermHashWith(n, TermHashNoCoeff(n, stable));
}

// Positions of a node's children grouped by a key, each group in increasing
// order, so that the first position of a group is the first matching child.
class PositionGroups {
 public:
  void Clear() { groups_.clear(); }
  void Append(std::uint64_t key, int pos) { groups_[key].push_back(pos); }
  std::vector<int> const* Find(std::uint64_t key) const {
    auto it = groups_.find(key);
    return it == groups_.end() ? nullptr : &it->second;
  }
  // Moves pos from the group of key `from` to that of key `to`, in order.
  void Move(std::uint64_t from, std::uint64_t to, int pos);

 private:
  std::unordered_map<std::uint64_t, std::vector<int>> groups_;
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
    vars_.Clear();
    terms_.Clear();
    nocoeff_.clear();
    hashes_.clear();
    firstconst_ = -1;
  }
  // Indexes n's children.  The index is for n afterwards, and unusable when a
  // term of a sum cannot be hashed stably or n is neither a sum nor a product.
  void Build(BasicExpression const* n);
  // Records child pos (the last one, just appended) of the indexed node;
  // false when it cannot be indexed (the caller then resets the index).
  bool Append(int pos);

  int FirstConstant() const { return firstconst_; }
  // Positions of the variable terms of a sum with this index and exponent
  // (none for a NaN exponent, which equals nothing).
  std::vector<int> const* SumVariables(int varindex, double exponent) const {
    if (std::isnan(exponent)) return nullptr;
    return vars_.Find(VariableKey(varindex, exponent));
  }
  // Positions of the variable factors of a product with this index.
  std::vector<int> const* ProductVariables(int varindex) const {
    return vars_.Find(VariableKey(varindex, 0));
  }
  // Positions of the operator terms of a sum with this TermHash.
  std::vector<int> const* Terms(std::uint64_t hash) const { return terms_.Find(hash); }
  // The operator term at pos has a new coefficient: its hash moves.
  void Rehash(int pos);

 private:
  static std::uint64_t VariableKey(int varindex, double exponent) {
    return termhash::Mix(static_cast<std::uint64_t>(static_cast<std::uint32_t>(varindex)),
                         termhash::Bits(exponent));
  }

  BasicExpression const* node_ = nullptr;
  bool usable_ = false;
  bool sum_ = true;
  int firstconst_ = -1;
  PositionGroups vars_;
  PositionGroups terms_;
  // For operator terms of a sum: the hash without the top coefficient, and the
  // full hash the position is grouped under.
  std::vector<std::uint64_t> nocoeff_;
  std::vector<std::uint64_t> hashes_;
};

}  // namespace zel

#endif  // ZEL_ENGINE_TERM_INDEX_H
