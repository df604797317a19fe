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
// the value k * f(*arg)^2, f the sine (`sine` true) or the cosine.
struct Square {
  int pos;
  bool sine;
  double k;
  Expression const* arg;  // the stored handle of the argument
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
  *sq = Square{pos, base.optype == SIN, t.GetCoeff() * s * s, &base.nodes[0]};
  return true;
}

// Exponent form: s f(u)^2, a sine or cosine node of exponent exactly 2; k = s.
bool ExponentFormSquare(BasicExpression const& t, int pos, Square* sq) {
  if (!IsSinOrCos(t) || t.GetExponent() != 2.0) return false;
  *sq = Square{pos, t.optype == SIN, t.GetCoeff(), &t.nodes[0]};
  return true;
}

using SquareForm = bool (*)(BasicExpression const&, int, Square*);

// The pairs of one form that the identity takes, in the order it takes
// them: the last cosine that has a partner first, with the last sine of the
// same argument and k (the others then likewise, from the back).  One scan
// and an index of the sines by argument and k, so finding every pair costs
// about the number of terms; the arguments compared are only those whose
// hashes agree (an argument bound to an outside number, whose hash is not
// stable, is compared with every such one).
struct Pair {
  int sine, cosine;
  double k;
};

// The indexed sines: groups by the hash of (argument, k) in an
// open-addressing table, each group a list of sines in increasing position
// threaded both ways through two arrays, so that a group is read from its
// latest sine and any sine is taken out in constant time.  keys holds the
// key of every sine, and outlives the groups.
class SineGroups {
 public:
  explicit SineGroups(std::vector<std::uint64_t> const& keys)
      : next_(keys.size(), -1), prev_(keys.size(), -1), keys_(keys) {
    groups_.Reserve(keys.size());
  }
  void Prefetch(std::uint64_t key) const { groups_.Prefetch(key); }
  // Sine i joins the group of its key.
  void Append(int i) {
    const size_t at = static_cast<size_t>(i);
    const std::uint64_t key = keys_[at];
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
    GroupEnds::Slot* g = groups_.Find(keys_[at]);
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
  std::vector<std::uint64_t> const& keys_;
};

std::vector<Pair> FindPairs(BasicExpression const& n, SquareForm form) {
  std::vector<Square> cosines, found;
  for (int i = 0; i < n.GetSize(); ++i) {
    Square sq{};
    if (!form(*n.nodes[static_cast<size_t>(i)], i, &sq) || !std::isfinite(sq.k)) continue;
    (sq.sine ? found : cosines).push_back(sq);
  }
  if (cosines.empty() || found.empty()) return {};
  // sines by the hash of (argument, k), each group in increasing position;
  // a few sines, and those without a stable hash, are scanned instead
  std::vector<Square> unstable;
  auto key = [](Square const& sq, bool* stable) {
    return termhash::Mix(TermHash(**sq.arg, stable), termhash::Bits(sq.k));
  };
  constexpr size_t kIndexFrom = 8;
  if (found.size() < kIndexFrom) {
    unstable = std::move(found);
    found.clear();
  }
  // The keys first, in one pass over the arguments; then the table, whose
  // slots are spread at random: each lookup asks for the slot of the key
  // kAhead places on, so that a large sum does not wait for memory at every
  // term.
  constexpr size_t kAhead = 16;
  auto keys = [&](std::vector<Square> const& squares, std::vector<std::uint64_t>* hashes,
                  std::vector<char>* stables) {
    hashes->resize(squares.size());
    stables->resize(squares.size());
    for (size_t i = 0; i < squares.size(); ++i) {
      bool stable = true;
      (*hashes)[i] = key(squares[i], &stable);
      (*stables)[i] = stable;
    }
  };
  std::vector<std::uint64_t> sinekeys, cosinekeys;
  std::vector<char> stables;
  keys(found, &sinekeys, &stables);
  SineGroups sines(sinekeys);
  std::vector<char> grouped(found.size(), 0);  // in a group, not yet taken
  for (size_t i = 0; i < found.size(); ++i) {
    if (i + kAhead < found.size()) sines.Prefetch(sinekeys[i + kAhead]);
    if (stables[i]) {
      sines.Append(static_cast<int>(i));
      grouped[i] = 1;
    } else {
      unstable.push_back(found[i]);
    }
  }
  keys(cosines, &cosinekeys, &stables);
  auto matches = [](Square const& s, Square const& c) {
    return s.k == c.k && (*s.arg)->IsEqualTo(*c.arg);
  };
  std::vector<Pair> pairs;
  for (size_t j = cosines.size(); j-- > 0;) {
    if (j >= kAhead) sines.Prefetch(cosinekeys[j - kAhead]);
    Square const* c = &cosines[j];
    const bool stable = stables[j];
    const std::uint64_t h = cosinekeys[j];
    int best = -1;
    int chosen = -1;  // the grouped sine taken, or -1 for an unstable one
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
      // candidate; the latest grouped one that matches, if later still
      for (size_t i = found.size(); i-- > 0;) {
        if (found[i].pos <= best) break;
        if (!grouped[i]) continue;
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
      sines.Remove(chosen);
      grouped[static_cast<size_t>(chosen)] = 0;
    } else {
      unstable.erase(std::next(u).base());
    }
    pairs.push_back({best, c->pos, c->k});
  }
  return pairs;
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
// their slots, without a handle of its own for each.
bool TrigSimpNode(BasicExpression& n) {
  NestingGuard level("TrigSimp");
  PollInterrupt();
  bool changed = false;
  for (int i = 0; i < n.GetSize(); ++i) {
    PrefetchAhead(n, i);
    Expression const& c = n.nodes[static_cast<size_t>(i)];
    if (c->IsLeaf() || WalkedUnchanged(SimplifyPass::kTrig, c)) continue;
    if (TrigSimpNode(*c))
      changed = true;
    else
      MarkUnchanged(SimplifyPass::kTrig, c);
  }
  if (n.optype != SUM || n.GetSize() < 2) return changed;
  for (SquareForm form : {SquareForm(PowerFormSquare), SquareForm(ExponentFormSquare)}) {
    if (n.optype != SUM) break;
    if (ApplyPairs(n, FindPairs(n, form))) changed = true;
  }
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
