// Structural hashes and the index of a sum's terms or a product's factors.
#include "engine/term_index.h"

#include <algorithm>
#include <functional>
#include <string>

#include "engine/prefetch.h"

namespace zel {

namespace {

std::uint64_t NoCoeff(BasicExpression const& n, bool* stable, int* budget);

std::uint64_t Full(BasicExpression const& n, bool* stable, int* budget) {
  if (n.dependency != kNoDependency) *stable = false;
  return TermHashWith(n, NoCoeff(n, stable, budget));
}

// The hash of n, reading nodes in preorder while *budget lasts: equal trees
// are read alike and stop at the same node, so they hash alike.
std::uint64_t NoCoeff(BasicExpression const& n, bool* stable, int* budget) {
  using termhash::Bits;
  using termhash::Mix;
  --*budget;
  std::uint64_t h =
      Mix(0x51ed27a3u, static_cast<std::uint64_t>(static_cast<std::uint32_t>(n.optype)));
  if (n.IsConstant()) return h;  // constants are equal up to their coefficient
  if (n.IsVariable()) {
    h = Mix(h, static_cast<std::uint64_t>(static_cast<std::uint32_t>(n.varindex)));
    return Mix(h, Bits(n.GetExponent()));
  }
  if (n.optype == OTHER) h = Mix(h, std::hash<std::string>()(n.OpLabel()));
  h = Mix(h, n.nodes.size());
  for (auto const& c : n.nodes) {
    if (*budget <= 0) break;
    h = Mix(h, Full(*c, stable, budget));
  }
  return h;
}

}  // namespace

std::uint64_t TermHashNoCoeff(BasicExpression const& n, bool* stable) {
  int budget = kTermHashNodes;
  return NoCoeff(n, stable, &budget);
}

void GroupEnds::Grow(size_t size) {
  std::vector<Slot> old;
  old.swap(slots_);
  slots_.assign(size, Slot{0, -1, -1});
  shift_ = 64;
  for (size_t s = size; s > 1; s >>= 1) --shift_;
  for (Slot const& s : old) {
    if (s.first < 0) continue;
    size_t i = Home(s.key);
    while (slots_[i].first >= 0) i = (i + 1) & Mask();
    slots_[i] = s;
  }
}

void GroupEnds::Emplace(std::uint64_t key, int pos) {
  // at most three quarters full
  if (4 * (count_ + 1) > 3 * slots_.size()) Grow(slots_.empty() ? 16 : 2 * slots_.size());
  size_t i = Home(key);
  while (slots_[i].first >= 0) i = (i + 1) & Mask();
  slots_[i] = Slot{key, pos, pos};
  ++count_;
}

void GroupEnds::Erase(Slot* s) {
  size_t hole = static_cast<size_t>(s - slots_.data());
  slots_[hole].first = -1;
  --count_;
  // a slot after the hole moves into it where its home is not between the
  // hole (exclusive) and itself (inclusive), cyclically
  for (size_t j = (hole + 1) & Mask(); slots_[j].first >= 0; j = (j + 1) & Mask()) {
    const size_t home = Home(slots_[j].key);
    const bool reachable = hole < j ? (home > hole && home <= j) : (home > hole || home <= j);
    if (reachable) continue;
    slots_[hole] = slots_[j];
    slots_[j].first = -1;
    hole = j;
  }
}

void PositionGroups::Append(std::uint64_t key, int pos) {
  if (next_.size() <= static_cast<size_t>(pos)) next_.resize(static_cast<size_t>(pos) + 1, -1);
  Insert(key, pos);
}

namespace {

// Links pos into the group whose ends are first and last (first < 0 for a
// group still empty) at its place in increasing order.
void Link(std::vector<int>& next, int& first, int& last, int pos) {
  const size_t at = static_cast<size_t>(pos);
  if (first < 0) {
    first = last = pos;
    next[at] = -1;
    return;
  }
  if (pos > last) {
    next[static_cast<size_t>(last)] = pos;
    next[at] = -1;
    last = pos;
    return;
  }
  if (pos < first) {
    next[at] = first;
    first = pos;
    return;
  }
  int p = first;
  while (next[static_cast<size_t>(p)] < pos) p = next[static_cast<size_t>(p)];
  next[at] = next[static_cast<size_t>(p)];
  next[static_cast<size_t>(p)] = pos;
}

}  // namespace

// Links pos into the group of key at its place in increasing order.
void PositionGroups::Insert(std::uint64_t key, int pos) {
  GroupEnds::Slot* s = ends_.Find(key);
  if (s == nullptr) {
    ends_.Emplace(key, pos);
    next_[static_cast<size_t>(pos)] = -1;
    return;
  }
  Link(next_, s->first, s->last, pos);
}

void VariableGroups::Append(int varindex, double exponent, int pos) {
  if (next_.size() <= static_cast<size_t>(pos)) next_.resize(static_cast<size_t>(pos) + 1, -1);
  ++count_;
  const std::uint64_t key = Key(varindex, exponent);
  GroupEnds::Slot* s = hashed_.Find(key);
  if (s != nullptr) return Link(next_, s->first, s->last, pos);
  if (exponent == directexponent_ && varindex >= 0) {
    const size_t i = static_cast<size_t>(varindex);
    // the table reaches at most a few entries per position (and 64 more), so
    // that a small node whose variables have large indices costs little
    const size_t bound = 4 * count_ + 64;
    if (i >= direct_.size() && i < bound)
      direct_.resize(std::min(bound, std::max(i + 1, 2 * direct_.size())), -1);
    if (i < direct_.size()) return LinkDirect(i, pos);
  }
  hashed_.Emplace(key, pos);
  next_[static_cast<size_t>(pos)] = -1;
}

// Appends pos, a position after every one appended before, to the ring of
// the table's group varindex.
void VariableGroups::LinkDirect(size_t varindex, int pos) {
  int& last = direct_[varindex];
  const size_t at = static_cast<size_t>(pos);
  if (last < 0) {
    next_[at] = pos;
  } else {
    ZEL_ASSERT(pos > last, "positions are appended in increasing order");
    next_[at] = next_[static_cast<size_t>(last)];
    next_[static_cast<size_t>(last)] = pos;
  }
  last = pos;
}

void PositionGroups::Move(std::uint64_t from, std::uint64_t to, int pos) {
  if (from == to) return;
  GroupEnds::Slot* s = ends_.Find(from);
  if (s != nullptr) {
    int& first = s->first;
    int& last = s->last;
    if (first == pos && last == pos) {
      ends_.Erase(s);
    } else if (first == pos) {
      first = next_[static_cast<size_t>(pos)];
    } else {
      int p = first;
      while (p >= 0 && next_[static_cast<size_t>(p)] != pos) p = next_[static_cast<size_t>(p)];
      if (p >= 0) {
        next_[static_cast<size_t>(p)] = next_[static_cast<size_t>(pos)];
        if (last == pos) last = p;
      }
    }
  }
  Insert(to, pos);
}

void TermIndex::Build(BasicExpression const* n) {
  Reset();
  node_ = n;
  if (n->optype != SUM && n->optype != PRODUCT) return;
  sum_ = n->optype == SUM;
  vars_.Clear(sum_ ? 1 : 0);
  for (int i = 0; i < n->GetSize(); ++i) {
    if (!Append(i)) {
      Reset();
      node_ = n;  // known, and searched by scanning
      return;
    }
  }
  usable_ = true;
}

bool TermIndex::Append(int pos) {
  BasicExpression const& t = *node_->nodes[static_cast<size_t>(pos)];
  if (!sum_) {
    if (t.IsVariable()) vars_.Append(t.varindex, 0, pos);
    return true;
  }
  // A term bound to an outside number may change its key at any time.
  bool stable = t.dependency == kNoDependency;
  if (t.IsConstant()) {
    if (firstconst_ < 0) firstconst_ = pos;
  } else if (t.IsVariable()) {
    if (!std::isnan(t.GetExponent())) vars_.Append(t.varindex, t.GetExponent(), pos);
  } else {
    terms_.Append(TermHash(t, &stable), pos);
  }
  return stable;
}

void TermIndex::Rehash(int pos, std::uint64_t from) {
  bool stable = true;
  terms_.Move(from, TermHash(*node_->nodes[static_cast<size_t>(pos)], &stable), pos);
}

FactorGroups::FactorGroups(BasicExpression const& q)
    : q_(q), scan_(UseScanningPaths()), taken_(q.nodes.size(), false) {
  if (scan_) return;
  next_.assign(q.nodes.size(), -1);
  // the keys first, then the table, each slot asked for a few keys ahead
  // (a large product's keys are spread over a large table)
  std::vector<std::uint64_t> keys(q.nodes.size());
  for (size_t j = 0; j < q.nodes.size(); ++j) {
    PrefetchAhead(q, static_cast<int>(j));
    keys[j] = Key(q.nodes[j]);
  }
  groups_.Reserve(q.nodes.size());
  constexpr size_t kAhead = 16;
  for (size_t j = 0; j < q.nodes.size(); ++j) {
    if (j + kAhead < keys.size()) groups_.Prefetch(keys[j + kAhead]);
    const std::uint64_t h = keys[j];
    const int pos = static_cast<int>(j);
    GroupEnds::Slot* s = groups_.Find(h);
    if (s == nullptr) {
      groups_.Emplace(h, pos);
    } else {
      next_[static_cast<size_t>(s->last)] = pos;
      s->last = pos;
    }
  }
}

int FactorGroups::Take(Expression const& t, std::uint64_t key) {
  if (scan_) {
    for (size_t j = 0; j < q_.nodes.size(); ++j)
      if (!taken_[j] && q_.nodes[j]->IsEqualTo(t)) return Mark(j);
    return -1;
  }
  GroupEnds::Slot* s = groups_.Find(key);
  if (s == nullptr) return -1;
  // the taken positions at the front are passed once
  int k = s->first;
  while (k >= 0 && taken_[static_cast<size_t>(k)]) k = next_[static_cast<size_t>(k)];
  if (k < 0) {
    groups_.Erase(s);
    return -1;
  }
  s->first = k;
  for (; k >= 0; k = next_[static_cast<size_t>(k)]) {
    const size_t j = static_cast<size_t>(k);
    if (!taken_[j] && q_.nodes[j]->IsEqualTo(t)) return Mark(j);
  }
  return -1;
}

void DropMarked(BasicExpression& n, std::vector<bool> const& marked) {
  size_t out = 0;
  for (size_t i = 0; i < n.nodes.size(); ++i) {
    if (marked[i]) {
      n.nodes[i].Destroy();
      continue;
    }
    if (out != i) n.nodes[out] = std::move(n.nodes[i]);
    ++out;
  }
  n.nodes.resize(out);
}

}  // namespace zel
