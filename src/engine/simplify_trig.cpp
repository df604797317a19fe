// Trigonometric simplification: k sin^2(u) + k cos^2(u) = k in every sum.
#include <cmath>
#include <cstdint>
#include <iterator>
#include <utility>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/interrupt.h"
#include "engine/nesting.h"
#include "engine/prefetch.h"
#include "engine/simplify.h"
#include "engine/term_index.h"

namespace zel {

namespace {

// A squared sine or cosine among the terms of a sum: the term at `pos` has
// the value k * f(*arg)^2, f the sine (`sine` true) or the cosine.  key is
// the hash of (argument, k), stable unless a node of the argument is bound
// to an outside number.
struct Square {
  int pos;
  bool sine;
  bool stable;
  double k;
  Expression const* arg;  // the stored handle of the argument
  std::uint64_t key;
};

bool IsSinOrCos(BasicExpression const& t) {
  return (t.optype == SIN || t.optype == COS) && t.GetSize() >= 1;
}

// Power form: P (s f(u))^2, a POWER of exponent 1 over a sine or cosine of
// exponent 1 and a constant within 1e-10 of 2; k = P s^2.
bool PowerFormSquare(BasicExpression const& t, int pos, Square* sq) {
  if (t.optype != POWER || t.GetSize() != 2 || t.GetExponent() != 1) return false;
  BasicExpression const& base = *t.nodes[0];
  BasicExpression const& two = *t.nodes[1];
  if (!IsSinOrCos(base) || base.GetExponent() != 1 || !two.IsConstant()) return false;
  const double v = two.GetValue();
  if (!NearTwo(v)) return false;
  const double s = base.GetCoeff();
  *sq = Square{pos, base.optype == SIN, true, t.GetCoeff() * s * s, &base.nodes[0], 0};
  return true;
}

// Exponent form: s f(u)^2, a sine or cosine node of exponent exactly 2; k = s.
bool ExponentFormSquare(BasicExpression const& t, int pos, Square* sq) {
  if (!IsSinOrCos(t) || t.GetExponent() != 2.0) return false;
  *sq = Square{pos, t.optype == SIN, true, t.GetCoeff(), &t.nodes[0], 0};
  return true;
}

using SquareForm = bool (*)(BasicExpression const&, int, Square*);

// The squares of one form among a sum's terms, in increasing position.
struct Squares {
  std::vector<Square> sines, cosines;
};

// Adds the term at pos to squares if it is a square of the form, with its
// key: the term's nodes are read while they are at hand.
void Collect(BasicExpression const& t, int pos, SquareForm form, Squares* squares) {
  Square sq{};
  if (!form(t, pos, &sq) || !std::isfinite(sq.k)) return;
  sq.key = termhash::Mix(TermHash(**sq.arg, &sq.stable), termhash::Bits(sq.k));
  (sq.sine ? squares->sines : squares->cosines).push_back(sq);
}

// The squares of the form among all of n's terms.
Squares CollectAll(BasicExpression const& n, SquareForm form) {
  Squares squares;
  for (int i = 0; i < n.GetSize(); ++i)
    Collect(*n.nodes[static_cast<size_t>(i)], i, form, &squares);
  return squares;
}

// The pairs of one form that the identity takes, in the order it takes
// them: the last cosine that has a partner first, with the last sine of the
// same argument and k (the others then likewise, from the back).  An index
// of the sines by argument and k, so finding every pair costs about the
// number of terms; the arguments compared are only those whose keys agree
// (an argument bound to an outside number, whose key is not stable, is
// compared with every such one).
struct Pair {
  int sine, cosine;
  double k;
};

// The indexed sines: groups by the hash of (argument, k) in an
// open-addressing table, each group a list of sines in increasing position
// threaded both ways through two arrays, so that a group is read from its
// latest sine and any sine is taken out in constant time.  The sines
// outlive the groups; room is made for `joining` of them.
class SineGroups {
 public:
  SineGroups(std::vector<Square> const& sines, size_t joining)
      : next_(sines.size(), -1), prev_(sines.size(), -1), sines_(sines) {
    groups_.Reserve(joining);
  }
  void Prefetch(std::uint64_t key) const { groups_.Prefetch(key); }
  // Sine i joins the group of its key.
  void Append(int i) {
    const size_t at = static_cast<size_t>(i);
    const std::uint64_t key = sines_[at].key;
    GroupEnds::Slot* g = groups_.Find(key);
    if (g == nullptr) {
      groups_.Emplace(key, i);
      return;
    }
    prev_[at] = g->last;
    next_[static_cast<size_t>(g->last)] = i;
    g->last = i;
  }
  // The latest sine of the group of key, or -1; then the one before i.
  int Last(std::uint64_t key) const {
    GroupEnds::Slot const* g = groups_.Find(key);
    return g == nullptr ? -1 : g->last;
  }
  int Before(int i) const { return prev_[static_cast<size_t>(i)]; }
  void Remove(int i) {
    const size_t at = static_cast<size_t>(i);
    GroupEnds::Slot* g = groups_.Find(sines_[at].key);
    const int p = prev_[at], q = next_[at];
    if (p < 0 && q < 0) {
      groups_.Erase(g);
      return;
    }
    if (p >= 0)
      next_[static_cast<size_t>(p)] = q;
    else
      g->first = q;
    if (q >= 0)
      prev_[static_cast<size_t>(q)] = p;
    else
      g->last = p;
  }

 private:
  GroupEnds groups_;
  std::vector<int> next_, prev_;
  std::vector<Square> const& sines_;
};

// A set of keys that may answer "present" for a key not added (at most one in
// twenty) but never "absent" for one added: two bits of a bit set of at least
// eight bits per key.  It takes a byte per key where the table of groups
// takes tens, and stays in cache where the table would not.  A filter for
// no keys holds nothing and is not asked.
class KeyFilter {
 public:
  explicit KeyFilter(size_t keys) {
    if (keys == 0) return;
    size_t bits = 64;
    while (bits < 8 * keys) bits *= 2;
    words_.assign(bits / 64, 0);
    mask_ = bits - 1;
  }
  void Add(std::uint64_t key) {
    Set(key & mask_);
    Set((key >> 32) & mask_);
  }
  bool MayHave(std::uint64_t key) const { return Has(key & mask_) && Has((key >> 32) & mask_); }

 private:
  void Set(std::uint64_t bit) { words_[bit / 64] |= std::uint64_t{1} << (bit % 64); }
  bool Has(std::uint64_t bit) const { return (words_[bit / 64] >> (bit % 64)) & 1; }
  std::vector<std::uint64_t> words_;
  std::uint64_t mask_ = 0;
};

// The pairs of a large sum whose keys are all stable, found bucket by
// bucket: the squares are split by the top bits of their keys into buckets
// of about kPerBucket sines, so that each bucket's table stays in cache
// where one table for the whole sum would be read at random from memory.
// All the squares of one key fall into one bucket, and the sine a cosine
// takes depends only on the sines of its key, so each bucket pairs on its
// own, its cosines in decreasing position as in FindPairsIndexed.  Within a
// bucket a cosine takes the latest sine of its key and k not yet taken; the
// arguments of the pairs so chosen are compared afterwards, in the order of
// the cosines.  Should one pair's arguments differ (two arguments of one
// hash), or a key not be stable, this gives up and returns false, and the
// pairs are found the general way.
constexpr size_t kBucketsFrom = 16384;
constexpr size_t kPerBucket = 2048;

struct Keyed {
  std::uint64_t key;
  double k;
  int at;  // the index of the square among the sines or the cosines
};

bool FindPairsByBuckets(Squares const& squares, std::vector<Pair>* pairs) {
  std::vector<Square> const& sines = squares.sines;
  std::vector<Square> const& cosines = squares.cosines;
  for (Square const& s : sines)
    if (!s.stable) return false;
  for (Square const& c : cosines)
    if (!c.stable) return false;
  // sines whose key no cosine has cannot pair and stay out of the buckets,
  // and so do the cosines whose key none of the sines left has
  KeyFilter wanted(cosines.size());
  for (Square const& c : cosines) wanted.Add(c.key);
  std::vector<int> joining;
  for (size_t i = 0; i < sines.size(); ++i)
    if (wanted.MayHave(sines[i].key)) joining.push_back(static_cast<int>(i));
  pairs->clear();
  if (joining.empty()) return true;
  KeyFilter offered(joining.size());
  for (int i : joining) offered.Add(sines[static_cast<size_t>(i)].key);
  int bits = 1;
  while ((joining.size() >> bits) > kPerBucket && bits < 16) ++bits;
  const int shift = 64 - bits;
  const size_t buckets = size_t{1} << bits;
  std::vector<size_t> sinefrom(buckets + 1, 0), cosinefrom(buckets + 1, 0);
  for (int i : joining) ++sinefrom[(sines[static_cast<size_t>(i)].key >> shift) + 1];
  std::vector<int> wanting;  // in decreasing position
  for (size_t j = cosines.size(); j-- > 0;)
    if (offered.MayHave(cosines[j].key)) {
      wanting.push_back(static_cast<int>(j));
      ++cosinefrom[(cosines[j].key >> shift) + 1];
    }
  for (size_t b = 0; b < buckets; ++b) {
    sinefrom[b + 1] += sinefrom[b];
    cosinefrom[b + 1] += cosinefrom[b];
  }
  // each bucket's sines in increasing position, its cosines in decreasing
  std::vector<Keyed> bsines(joining.size()), bcosines(wanting.size());
  {
    std::vector<size_t> at(sinefrom.begin(), sinefrom.end() - 1);
    for (int i : joining) {
      Square const& sq = sines[static_cast<size_t>(i)];
      bsines[at[sq.key >> shift]++] = {sq.key, sq.k, i};
    }
    at.assign(cosinefrom.begin(), cosinefrom.end() - 1);
    for (int j : wanting) {
      Square const& sq = cosines[static_cast<size_t>(j)];
      bcosines[at[sq.key >> shift]++] = {sq.key, sq.k, j};
    }
  }
  // the sine each cosine takes, or -1
  std::vector<int> taken(cosines.size(), -1);
  size_t takes = 0;
  // a bucket's groups: a table from key to the latest sine of the group
  // (an index within the bucket, -1 once the group is empty), each group a
  // list threaded both ways so that the sine taken leaves it at once
  constexpr int kFree = -2;
  std::vector<std::uint64_t> keys;
  std::vector<int> last, prev, next;
  for (size_t b = 0; b < buckets; ++b) {
    const size_t s0 = sinefrom[b], ns = sinefrom[b + 1] - s0;
    const size_t c0 = cosinefrom[b], nc = cosinefrom[b + 1] - c0;
    if (ns == 0 || nc == 0) continue;
    size_t size = 16;
    while (size < 2 * ns) size *= 2;
    const size_t mask = size - 1;
    keys.resize(size);
    last.assign(size, kFree);
    prev.assign(ns, -1);
    next.assign(ns, -1);
    auto slot = [&](std::uint64_t key) {
      size_t h = static_cast<size_t>(key) & mask;
      while (last[h] != kFree && keys[h] != key) h = (h + 1) & mask;
      return h;
    };
    for (size_t i = 0; i < ns; ++i) {
      const size_t h = slot(bsines[s0 + i].key);
      if (last[h] == kFree) {
        keys[h] = bsines[s0 + i].key;
      } else if (last[h] >= 0) {
        prev[i] = last[h];
        next[static_cast<size_t>(last[h])] = static_cast<int>(i);
      }
      last[h] = static_cast<int>(i);
    }
    for (size_t j = 0; j < nc; ++j) {
      Keyed const& c = bcosines[c0 + j];
      const size_t h = slot(c.key);
      if (last[h] == kFree) continue;
      int i = last[h];
      while (i >= 0 && bsines[s0 + static_cast<size_t>(i)].k != c.k)
        i = prev[static_cast<size_t>(i)];
      if (i < 0) continue;
      const size_t u = static_cast<size_t>(i);
      taken[static_cast<size_t>(c.at)] = bsines[s0 + u].at;
      ++takes;
      if (next[u] >= 0)
        prev[static_cast<size_t>(next[u])] = prev[u];
      else
        last[h] = prev[u];
      if (prev[u] >= 0) next[static_cast<size_t>(prev[u])] = next[u];
    }
  }
  pairs->reserve(takes);
  for (size_t j = cosines.size(); j-- > 0;) {
    if (taken[j] < 0) continue;
    Square const& s = sines[static_cast<size_t>(taken[j])];
    Square const& c = cosines[j];
    if (!(*s.arg)->IsEqualTo(*c.arg)) {
      pairs->clear();
      return false;
    }
    pairs->push_back({s.pos, c.pos, c.k});
  }
  return true;
}

// The pairs of any sum, through one index of all the sines.
std::vector<Pair> FindPairsIndexed(Squares&& squares) {
  std::vector<Square>& found = squares.sines;
  std::vector<Square> const& cosines = squares.cosines;
  if (cosines.empty() || found.empty()) return {};
  // sines by key, each group in increasing position; a few sines, and those
  // without a stable key, are scanned instead
  std::vector<Square> unstable;
  constexpr size_t kIndexFrom = 8;
  if (found.size() < kIndexFrom) {
    unstable = std::move(found);
    found.clear();
  }
  // A sine can pair with a cosine of a stable key only in the group of that
  // key: in a large sum, the sines whose key no such cosine may have are
  // left out of the groups (where most terms pair with none, the table then
  // stays small).  Every stable sine stays a candidate for the cosines of
  // no stable key, which read them all.
  enum : char { kTaken = 0, kOpen = 1, kGrouped = 2 };  // kTaken: or unstable
  std::vector<char> state(found.size(), kTaken);
  constexpr size_t kFilterFrom = 1024;
  const bool filtered = found.size() >= kFilterFrom;
  KeyFilter wanted(filtered ? cosines.size() : 0);
  if (filtered)
    for (Square const& c : cosines)
      if (c.stable) wanted.Add(c.key);
  std::vector<int> joining;
  for (size_t i = 0; i < found.size(); ++i) {
    if (!found[i].stable) {
      unstable.push_back(found[i]);
      continue;
    }
    state[i] = !filtered || wanted.MayHave(found[i].key) ? kGrouped : kOpen;
    if (state[i] == kGrouped) joining.push_back(static_cast<int>(i));
  }
  // The table's slots are spread at random: each lookup asks for the slot of
  // the key kAhead places on, so that a large sum does not wait for memory
  // at every term.
  constexpr size_t kAhead = 16;
  SineGroups sines(found, joining.size());
  for (size_t j = 0; j < joining.size(); ++j) {
    if (j + kAhead < joining.size())
      sines.Prefetch(found[static_cast<size_t>(joining[j + kAhead])].key);
    sines.Append(joining[j]);
  }
  auto matches = [](Square const& s, Square const& c) {
    return s.k == c.k && (*s.arg)->IsEqualTo(*c.arg);
  };
  std::vector<Pair> pairs;
  for (size_t j = cosines.size(); j-- > 0;) {
    if (j >= kAhead) sines.Prefetch(cosines[j - kAhead].key);
    Square const* c = &cosines[j];
    const bool stable = c->stable;
    const std::uint64_t h = c->key;
    int best = -1;
    int chosen = -1;  // the stable sine taken, or -1 for an unstable one
    // the later of the candidates in the cosine's group and among the
    // unstable ones
    if (stable) {
      for (int i = sines.Last(h); i >= 0; i = sines.Before(i))
        if (matches(found[static_cast<size_t>(i)], *c)) {
          best = found[static_cast<size_t>(i)].pos;
          chosen = i;
          break;
        }
    }
    auto u = unstable.rend();
    for (auto s = unstable.rbegin(); s != unstable.rend(); ++s)
      if (s->pos > best && matches(*s, *c)) {
        best = s->pos;
        chosen = -1;
        u = s;
        break;
      }
    if (!stable) {
      // a cosine whose argument has no stable hash: every sine is a
      // candidate; the latest stable one not taken that matches, if later
      // still
      for (size_t i = found.size(); i-- > 0;) {
        if (found[i].pos <= best) break;
        if (state[i] == kTaken) continue;
        if (matches(found[i], *c)) {
          best = found[i].pos;
          chosen = static_cast<int>(i);
          break;
        }
      }
    }
    if (best < 0) continue;
    // take exactly the chosen one out of its group
    if (chosen >= 0) {
      if (state[static_cast<size_t>(chosen)] == kGrouped) sines.Remove(chosen);
      state[static_cast<size_t>(chosen)] = kTaken;
    } else {
      unstable.erase(std::next(u).base());
    }
    pairs.push_back({best, c->pos, c->k});
  }
  return pairs;
}

std::vector<Pair> FindPairs(Squares&& squares) {
  if (squares.sines.size() >= kBucketsFrom && !squares.cosines.empty()) {
    std::vector<Pair> pairs;
    if (FindPairsByBuckets(squares, &pairs)) return pairs;
  }
  return FindPairsIndexed(std::move(squares));
}

// Applies the identity to the pairs, in order, as one rewrite of the sum's
// children: the paired terms go, and each pair's k is added to the sum's
// first constant (which becomes a new constant, so that holders of a shared
// constant keep theirs), or, where there is none, to a constant appended at
// the end.  A sum bound to an outside value is not brought down to a
// constant: the pairs stop while it still has two children.  A sum left
// without terms becomes its value, the constant c k^e, in place.  Returns
// whether any pair was applied.
bool ApplyPairs(BasicExpression& n, std::vector<Pair> const& pairs) {
  if (pairs.empty()) return false;
  int size = n.GetSize();
  int firstconst = -1;
  for (int i = 0; i < size && firstconst < 0; ++i)
    if (n.nodes[static_cast<size_t>(i)]->IsConstant()) firstconst = i;
  std::vector<char> gone(static_cast<size_t>(size), 0);
  size_t applied = 0;
  bool appended = false;
  double constant = 0;
  for (Pair const& p : pairs) {
    if (size == 2 && n.dependency == kValueDependency) break;
    gone[static_cast<size_t>(p.sine)] = gone[static_cast<size_t>(p.cosine)] = 1;
    size -= 2;
    ++applied;
    if (size == 0) {
      const double c = n.GetCoeff();
      const double e = n.GetExponent();
      n.One();
      n.SetValue(c * (e == 1 ? p.k : std::pow(p.k, e)));
      return true;
    }
    if (firstconst >= 0) {
      if (applied == 1) constant = n.nodes[static_cast<size_t>(firstconst)]->GetValue();
      constant += p.k;
    } else if (!appended) {
      appended = true;
      constant = p.k;
      ++size;
    } else {
      constant += p.k;
    }
  }
  if (applied == 0) return false;
  std::vector<Expression> kept;
  kept.reserve(static_cast<size_t>(size));
  for (size_t i = 0; i < n.nodes.size(); ++i) {
    if (gone[i]) continue;
    if (static_cast<int>(i) == firstconst)
      kept.push_back(Expression(constant));
    else
      kept.push_back(std::move(n.nodes[i]));
  }
  if (appended) kept.push_back(Expression(constant));
  n.nodes = std::move(kept);  // the paired terms are released here
  return true;
}

}  // namespace

namespace {

// TrigSimp on the node itself: the recursion reaches the children through
// their slots, without a handle of its own for each.  A sum's squares are
// collected as the walk passes each term, so that a large sum is read once.
bool TrigSimpNode(BasicExpression& n) {
  NestingGuard level("TrigSimp");
  PollInterrupt();
  bool changed = false;
  const bool sum = n.optype == SUM && n.GetSize() >= 2;
  Squares power, exponent;
  for (int i = 0; i < n.GetSize(); ++i) {
    PrefetchAhead(n, i);
    Expression const& c = n.nodes[static_cast<size_t>(i)];
    if (c->IsLeaf()) continue;
    if (!WalkedUnchanged(SimplifyPass::kTrig, c)) {
      if (TrigSimpNode(*c))
        changed = true;
      else
        MarkUnchanged(SimplifyPass::kTrig, c);
    }
    if (sum) {
      Collect(*c, i, PowerFormSquare, &power);
      Collect(*c, i, ExponentFormSquare, &exponent);
    }
  }
  if (!sum) return changed;
  if (ApplyPairs(n, FindPairs(std::move(power)))) {
    changed = true;
    if (n.optype != SUM) return changed;
    // the terms have moved
    exponent = CollectAll(n, ExponentFormSquare);
  }
  if (ApplyPairs(n, FindPairs(std::move(exponent)))) changed = true;
  return changed;
}

}  // namespace

// In every sum of the tree, children first:
//   k sin(u)^2 + k cos(u)^2 -> k          power form: POWER(sin u, 2)
//   k sin^2(u) + k cos^2(u) -> k          exponent form: SIN node of exponent 2
// The two terms go, k is added to the sum's first constant (or appended as a
// new constant).  Terms pair only within one form, with equal arguments
// (IsEqualTo) and equal k, so 3 sin^2 x + cos^2 x stays.  A sum left with one
// term stays a sum; one left with none becomes a constant.
bool TrigSimp(Expression a) { return TrigSimpNode(*a); }

}  // namespace zel
