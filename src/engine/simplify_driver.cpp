// The simplification driver and its structural rules: like terms of sums,
// like variable factors of products, common factors of fractions, constant
// powers of variables.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "engine/address_table.h"
#include "engine/basicexpression.h"
#include "engine/builder_support.h"
#include "engine/interrupt.h"
#include "engine/nesting.h"
#include "engine/power_rules.h"
#include "engine/prefetch.h"
#include "engine/simplify.h"
#include "engine/term_index.h"

namespace zel {

namespace {

// A term's own number: a constant's value, any other node's coefficient.
double TermNumber(BasicExpression const& t) { return t.IsConstant() ? t.GetValue() : t.GetCoeff(); }

// Whether the sum n's coefficient c can be carried into every term (see
// DistributeSumCoeff).
bool SumCoeffDistributes(BasicExpression const& n, double c) {
  for (auto const& t : n.nodes)
    if (!CanScaleAndRaise(*t, c, 1) || !ScaleIntoSumTermKeepsValue(c, TermNumber(*t))) return false;
  return true;
}

// c (t1 + t2 + ...) -> c t1 + c t2 + ..., recursively through sums nested
// directly in sums, as DistributeCoeffOverSum does; but a shared term is
// copied before it is scaled, and a sum whose coefficient cannot be carried
// into every term (a term bound to an outside number, a sum of exponent other
// than 1, a number that would leave scale: ScaleIntoSumTermKeepsValue) keeps
// it.
void DistributeSumCoeff(Expression* a) {
  BasicExpression& n = **a;
  if (n.optype != SUM || n.dependency != kNoDependency || n.GetExponent() != 1) return;
  const double c = n.GetCoeff();
  if (c == 1 || !SumCoeffDistributes(n, c)) return;
  n.SetCoeff(1);
  for (auto& t : n.nodes) {
    ScaleAndRaise(&t, c, 1);
    DistributeSumCoeff(&t);
  }
}

// Replaces a node of one child by that child where the coefficient can be
// carried; e.g. sum(2x) -> 2x, 3 prod(x) -> 3x.
bool ReplaceSingleChild(Expression* a) { return (*a)->GetSize() == 1 && ReplaceByChild(a, 0); }

// A child of a sum or product that is bound to an outside number: its
// coefficient cannot be rewritten, so the merging rules pass over it.
bool Bound(BasicExpression const& t) { return t.dependency != kNoDependency; }

// Removes the emptied slots of n's child list, keeping the order of the rest.
void DropEmptied(BasicExpression& n) {
  n.nodes.erase(std::remove_if(n.nodes.begin(), n.nodes.end(),
                               [](Expression const& t) { return t.IsEmpty(); }),
                n.nodes.end());
}

// A sum that keeps a coefficient c it cannot carry into its terms, every
// term's number of one size k != 1: k joins c, c (k t1 - k t2) -> (c k) (t1 -
// t2).  The terms' numbers become exactly +-1, and (c k) is the number the
// same sum reaches when c and k meet first: 1e306 (0.3 (x - y)) and
// (1e306 * 0.3) (x - y) end alike.  Where c k leaves scale the sum stays.
bool SumContentRule(Expression* a) {
  BasicExpression const& n = **a;
  const double c = n.GetCoeff();
  if (c == 1 || Bound(n) || n.GetExponent() != 1 || n.nodes.empty()) return false;
  const double k = std::fabs(TermNumber(*n.nodes[0]));
  if (k == 1 || k == 0 || !std::isfinite(k) || !std::isfinite(c) || !ProductKeepsScale(c, k))
    return false;
  for (auto const& t : n.nodes)
    if (Bound(*t) || std::fabs(TermNumber(*t)) != k) return false;
  if (SumCoeffDistributes(n, c)) return false;  // the iteration carries it in
  Unshare(a);
  BasicExpression& m = **a;
  m.SetCoeff(c * k);
  for (auto& t : m.nodes) {
    const double one = TermNumber(*t) < 0 ? -1.0 : 1.0;
    if (t->IsConstant()) {
      t = Expression(one);
    } else {
      Unshare(&t);
      t->SetCoeff(one);
    }
  }
  return true;
}

// Sums of at most this many terms are searched for like terms pairwise.
constexpr int kScannedSum = 8;

// Like terms of a sum (see SimplifyRecursive), in one pass: the operator
// terms equal to a term are found among the later ones of its TermHash, and a
// merged term's slot is emptied (releasing the node at that point), the list
// being closed up at the end.
bool SumRule(Expression* a) {
  BasicExpression& n = **a;
  const int size = n.GetSize();
  // No term changes before the scan reaches it, so the hashes taken here hold
  // for every comparison below.
  // The operator terms sorted by hash and position: the terms of one hash are
  // neighbours, in the order of their positions; rank[i] is term i's place.
  // A short sum is scanned pairwise instead (any sum, with
  // UseScanningPaths): the same terms, in the same order, found without
  // hashing every term of every sum.
  const bool scan = size <= kScannedSum || UseScanningPaths();
  std::vector<std::pair<std::uint64_t, int>> sorted;
  std::vector<int> rank(scan ? 0 : static_cast<size_t>(size), -1);
  if (!scan) sorted.reserve(static_cast<size_t>(size));  // no doubling slack on a long sum
  for (int i = 0; i < size && !scan; ++i) {
    BasicExpression const& t = *n.nodes[static_cast<size_t>(i)];
    if (t.IsLeaf()) continue;
    bool stable = true;
    sorted.emplace_back(TermHash(t, &stable), i);
  }
  std::sort(sorted.begin(), sorted.end());
  for (size_t r = 0; r < sorted.size(); ++r)
    rank[static_cast<size_t>(sorted[r].second)] = static_cast<int>(r);
  bool changed = false;
  int accumulator = -1;  // position of the first constant
  double total = 0;      // sum of the constants seen
  int group = -1;        // position of the last variable term
  std::vector<int> equal;
  for (int i = 0; i < size; ++i) {
    Expression* slot = &n.nodes[static_cast<size_t>(i)];
    if (slot->IsEmpty()) continue;  // merged into an earlier term
    BasicExpression const& t = **slot;
    if (Bound(t)) continue;
    if (t.IsConstant()) {
      // constants whose sum overflows stay apart: x + 1e308 + 1e308 is
      // finite at x = -1e308, x + inf is not
      if (accumulator < 0 || !SumKeepsScale(total, t.GetValue())) {
        accumulator = i;
        total = t.GetValue();
        continue;
      }
      total += t.GetValue();
      // 3 + x + 2 -> 5 + x
      slot->Destroy();
      n.nodes[static_cast<size_t>(accumulator)] = Expression(total);
      changed = true;
      continue;
    }
    if (t.IsVariable()) {
      Expression* g = group < 0 ? nullptr : &n.nodes[static_cast<size_t>(group)];
      if (g == nullptr || (*g)->varindex != t.varindex || (*g)->GetExponent() != t.GetExponent() ||
          !SumKeepsScale((*g)->GetCoeff(), t.GetCoeff())) {
        group = i;
        continue;
      }
      // 2x + 3x -> 5x
      const double k = (*g)->GetCoeff() + t.GetCoeff();
      slot->Destroy();
      Unshare(g);
      (*g)->SetCoeff(k);
      changed = true;
      continue;
    }
    // sin x + sin x -> 2 sin x (equal including the coefficient)
    equal.clear();
    if (scan) {
      for (int j = i + 1; j < size; ++j) {
        Expression const& u = n.nodes[static_cast<size_t>(j)];
        if (!u.IsEmpty() && !u->IsLeaf() && t.IsEqualTo(u)) equal.push_back(j);
      }
    } else {
      const size_t r = static_cast<size_t>(rank[static_cast<size_t>(i)]);
      for (size_t q = r + 1; q < sorted.size() && sorted[q].first == sorted[r].first; ++q) {
        Expression const& u = n.nodes[static_cast<size_t>(sorted[q].second)];
        if (!u.IsEmpty() && t.IsEqualTo(u)) equal.push_back(sorted[q].second);
      }
    }
    const double c = t.GetCoeff();
    const double m = 1.0 + static_cast<double>(equal.size());
    if (!equal.empty() && ProductKeepsScale(c, m)) {
      for (auto k = equal.rbegin(); k != equal.rend(); ++k)
        n.nodes[static_cast<size_t>(*k)].Destroy();
      Unshare(slot);
      (*slot)->SetCoeff(c * m);
      changed = true;
    }
  }
  DropEmptied(n);
  return changed;
}

// Whether the variable factor t of the product n merges into the factor at
// position last (the last variable factor before it; none when negative):
// the same variable, and coefficients and exponents whose product and sum
// keep the value.
bool MergesWith(BasicExpression const& n, int last, BasicExpression const& t) {
  if (last < 0) return false;
  BasicExpression const& l = *n.nodes[static_cast<size_t>(last)];
  return l.varindex == t.varindex && ProductKeepsScale(l.GetCoeff(), t.GetCoeff()) &&
         ExponentSumKeepsValue(l.GetExponent(), t.GetExponent());
}

// 2x^a * 3x^b -> 6x^(a+b): the factor at *f takes over coefficient k and
// exponent p of a merged one.
void MergeFactor(Expression* f, double k, double p) {
  Unshare(f);
  (*f)->SetCoeff((*f)->GetCoeff() * k);
  (*f)->SetExponent((*f)->GetExponent() + p);
}

// Like variable factors of a product (see SimplifyRecursive), emptying a
// merged factor's slot and closing the list up at the end.
bool ProductRule(Expression* a) {
  BasicExpression& n = **a;
  bool changed = false;
  int last = -1;  // position of the last variable factor
  for (int i = 0; i < n.GetSize(); ++i) {
    Expression* slot = &n.nodes[static_cast<size_t>(i)];
    BasicExpression const& t = **slot;
    if (!t.IsVariable() || Bound(t)) continue;
    if (!MergesWith(n, last, t)) {
      last = i;
      continue;
    }
    const double k = t.GetCoeff();
    const double p = t.GetExponent();
    slot->Destroy();
    MergeFactor(&n.nodes[static_cast<size_t>(last)], k, p);
    changed = true;
  }
  DropEmptied(n);
  return changed;
}

// A product whose own factors may be cancelled: exponent 1, no outside number.
bool PlainProduct(BasicExpression const& t) {
  return t.optype == PRODUCT && t.GetExponent() == 1 && t.dependency == kNoDependency;
}

// Whether r a and s a are the same but for the coefficients r, s != 0 of two
// non-constant nodes (operator nodes of equal exponents).
bool EqualUpToCoefficient(BasicExpression const& n, Expression const& d) {
  if (n.IsConstant() || d->IsConstant() || Bound(n) || Bound(*d)) return false;
  if (n.GetExponent() != d->GetExponent() || d->GetCoeff() == 0) return false;
  return n.IsEqualToNoCoeff(d);
}

// The first factor of the product p that IsEqualTo t, or -1.
int FindFactor(BasicExpression const& p, Expression const& t) {
  for (int j = 0; j < p.GetSize(); ++j)
    if (p.nodes[static_cast<size_t>(j)]->IsEqualTo(t)) return j;
  return -1;
}

// (r x y)/(s x z) -> (r/s) y/z: cancels the equal factors of two plain
// products, their coefficients gathered first; see SimplifyRecursive.  Each
// factor of the numerator, first to last, takes the first remaining factor of
// the denominator that IsEqualTo it, until either product has none left.
bool CancelProducts(Expression* a) {
  // The fraction may be replaced below after its products have lost factors:
  // other holders keep the fraction as it was.
  Unshare(a);
  BasicExpression& n = **a;
  Expression* num = &n.nodes[0];
  Expression* den = &n.nodes[1];
  Unshare(num);
  Unshare(den);
  bool changed = GatherProductCoeffs(num);
  changed = GatherProductCoeffs(den) || changed;
  BasicExpression& p = **num;
  BasicExpression& q = **den;
  std::vector<bool> cancelled(p.nodes.size(), false);
  size_t left_p = p.nodes.size(), left_q = q.nodes.size();
  FactorGroups groups(q);
  std::vector<std::uint64_t> keys(p.nodes.size());
  for (size_t i = 0; i < p.nodes.size(); ++i) {
    PrefetchAhead(p, static_cast<int>(i));
    keys[i] = FactorGroups::Key(p.nodes[i]);
  }
  constexpr size_t kAhead = 16;
  for (size_t i = 0; i < p.nodes.size() && left_p > 0 && left_q > 0; ++i) {
    if (i + kAhead < keys.size()) groups.Prefetch(keys[i + kAhead]);
    if (groups.Take(p.nodes[i], keys[i]) < 0) continue;
    cancelled[i] = true;
    --left_p;
    --left_q;
  }
  if (left_p == p.nodes.size()) return changed;  // nothing cancels
  DropMarked(p, cancelled);
  DropMarked(q, groups.Taken());
  if (q.GetSize() > 0 && p.GetSize() > 0) return true;
  const double r = p.GetCoeff();
  const double s = q.GetCoeff();
  const double ratio = r / s;
  const bool ratiokept = std::isfinite(ratio) && (ratio != 0 || r == 0);
  if (q.GetSize() == 0 && p.GetSize() == 0 && ratiokept) {
    // (r x y)/(s x y) -> r/s
    FoldTo(a, ratio);
  } else if (q.GetSize() == 0 && ratiokept) {
    // (r x y)/(s x) -> (r/s) y, or r y/s where the fraction's exponent
    // cannot be carried
    p.SetCoeff(ratio);
    if (!ReplaceByChild(a, 0)) {
      p.SetCoeff(r);
      *den = Expression(s);
    }
  } else {
    // (r x)/(s x y) -> r/(s y); an emptied product becomes its coefficient
    if (p.GetSize() == 0) *num = Expression(r);
    if (q.GetSize() == 0) *den = Expression(s);
  }
  return true;
}

// Like factors of a fraction; see SimplifyRecursive.
bool FractionRule(Expression* a) {
  BasicExpression& n = **a;
  if (n.GetSize() != 2) return false;
  Expression* num = &n.nodes[0];
  Expression* den = &n.nodes[1];
  // a/a -> 1, times the fraction's coefficient
  if ((*num)->IsEqualTo(*den)) {
    FoldTo(a, 1);
    return true;
  }
  // (r a)/(s a) -> r/s
  if (EqualUpToCoefficient(**num, *den)) {
    FoldTo(a, (*num)->GetCoeff() / (*den)->GetCoeff());
    return true;
  }
  // (x y)/y -> x
  if (PlainProduct(**num) && CanScaleAndRaise(**num, n.GetCoeff(), n.GetExponent())) {
    const int j = FindFactor(**num, *den);
    if (j >= 0) {
      // The fraction is replaced by its numerator less a factor: other
      // holders keep the fraction, and its numerator, as they were.
      Unshare(a);
      num = &(*a)->nodes[0];
      Unshare(num);
      (*num)->DeleteNode(j);
      if ((*num)->GetSize() == 0) {
        FoldTo(a, (*num)->GetCoeff());  // (r y)/y -> r
        return true;
      }
      ReplaceByChild(a, 0);
      ReplaceSingleChild(a);
      return true;
    }
  }
  // y/(x y) -> 1/x
  if (PlainProduct(**den)) {
    const int j = FindFactor(**den, *num);
    if (j >= 0) {
      Unshare(den);
      (*den)->DeleteNode(j);
      if ((*den)->GetSize() == 0) *den = Expression((*den)->GetCoeff());  // y/(s y) -> 1/s
      ReplaceSingleChild(den);
      *num = Expression(1.0);
      return true;
    }
  }
  // (x y)/(x z) -> y/z
  if (PlainProduct(**num) && PlainProduct(**den)) {
    if (!CancelProducts(a)) return false;
    if ((*a)->optype == FRACTION && (*a)->GetSize() == 2) {
      ReplaceSingleChild(&(*a)->nodes[0]);
      ReplaceSingleChild(&(*a)->nodes[1]);
    } else {
      ReplaceSingleChild(a);
    }
    return true;
  }
  return false;
}

// (inf u)^k -> 0 u^k for a negative integer k, as (inf x)^k folds for a
// variable x (PowerFoldKeepsValue): both are 0 where u is finite and not 0,
// and NaN at u = 0.  A zero divisor the power hid is then found as one.
bool InfinitePowerRule(Expression* a) {
  BasicExpression const& n = **a;
  BasicExpression const& u = *n.nodes[0];
  const double k = n.nodes[1]->GetValue();
  if (Bound(n) || Bound(u) || u.IsConstant() || !std::isinf(u.GetCoeff()) || !(k < 0) ||
      !IsExactInteger(k) || !std::isfinite(n.GetCoeff()))
    return false;
  Unshare(a);
  Unshare(&(*a)->nodes[0]);
  (*a)->nodes[0]->SetCoeff(1);
  (*a)->SetCoeff(0);
  return true;
}

// (k x^p)^q -> k^q x^(p q) where that keeps the value (see ScaledPower),
// with the power node's own coefficient and exponent carried in too; other
// bases go to InfinitePowerRule.
bool PowerRule(Expression* a) {
  BasicExpression const& n = **a;
  if (n.GetSize() != 2 || !n.nodes[1]->IsConstant()) return false;
  if (!n.nodes[0]->IsVariable()) return InfinitePowerRule(a);
  BasicExpression const& v = *n.nodes[0];
  if (Bound(v)) return false;
  double k1 = 0, p1 = 0, k2 = 0, p2 = 0;
  if (!ScaledPower(v.GetCoeff(), v.GetExponent(), 1, n.nodes[1]->GetValue(), &k1, &p1))
    return false;
  if (!ScaledPower(k1, p1, n.GetCoeff(), n.GetExponent(), &k2, &p2)) return false;
  Expression var = n.nodes[0];
  *a = std::move(var);
  Unshare(a);
  (*a)->SetCoeff(k2);
  (*a)->SetExponent(p2);
  return true;
}

bool SimplifyNode(Expression* a);

// A set of nodes, each held, so that its address names no other node while
// the set lasts: their addresses beside the list of handles that hold them.
class HeldNodes {
 public:
  bool Contains(BasicExpression const* n) const { return addresses_.Find(n) != nullptr; }
  // Adds a's node, which the set does not hold yet.
  void Add(Expression const& a) {
    addresses_.Add(a.Get(), true);
    held_.push_back(a);
  }
  // Empties the set, keeping its room for the next pass.
  void Clear() {
    addresses_.Clear();
    held_.clear();
  }

 private:
  AddressTable<bool> addresses_;
  std::vector<Expression> held_;
};

// The shared nodes each pass of the iteration in progress walked and left
// unchanged (see WalkedUnchanged).
struct UnchangedShared {
  HeldNodes passes[3];
  void Clear() {
    for (auto& p : passes) p.Clear();
  }
};
thread_local UnchangedShared* unchanged_shared = nullptr;

// Puts a record in force for one Simplify call (none with UseScanningPaths,
// which walks every place) and restores the caller's.
class UnchangedSharedInForce {
 public:
  UnchangedSharedInForce() : saved_(unchanged_shared) {
    unchanged_shared = UseScanningPaths() ? nullptr : &record_;
  }
  ~UnchangedSharedInForce() { unchanged_shared = saved_; }
  UnchangedSharedInForce(UnchangedSharedInForce const&) = delete;
  UnchangedSharedInForce& operator=(UnchangedSharedInForce const&) = delete;
  // Before each pass: what an earlier pass left, this one may change.
  void Clear() { record_.Clear(); }

 private:
  UnchangedShared record_;
  UnchangedShared* saved_;
};

// Whether SimplifyRecursive folds the constants its rules form (see
// SimplifyNode): within Simplify, whose next iteration would fold them, but
// not when a caller runs the pass alone.
thread_local bool fold_formed_constants = false;

class FoldFormedConstantsInForce {
 public:
  FoldFormedConstantsInForce() : saved_(fold_formed_constants) { fold_formed_constants = true; }
  ~FoldFormedConstantsInForce() { fold_formed_constants = saved_; }
  FoldFormedConstantsInForce(FoldFormedConstantsInForce const&) = delete;
  FoldFormedConstantsInForce& operator=(FoldFormedConstantsInForce const&) = delete;

 private:
  bool saved_;
};

}  // namespace

// The simplifier: iterations of
//   gather a top product's coefficients, push a top sum's into its terms (not
//   counted as changes), DifferenceToSum, SimplifyConstant, CompactProducts,
//   the compaction block (SimplifyConstant, DifferenceToSum,
//   CompactLinearPartRecursive, ReorderNodes), SimplifyRecursive (folding
//   the constants its rules form), TrigSimp,
// until an iteration changes nothing.  There is no iteration bound: every pass
// reports a change only when it rewrote the tree, and no pass undoes another.
bool Simplify(Expression* a) { return Simplify(a, nullptr, nullptr); }

bool Simplify(Expression* a, SimplifyCheck check, void* data) {
  // the passes recurse once per level
  RequireNesting(**a, "Simplify");
  InterruptCheckInForce polled(check, data);  // polled inside the passes too
  UnchangedSharedInForce unchanged;
  FoldFormedConstantsInForce folding;
  bool result = false;
  for (;;) {
    if (check != nullptr) check(data);
    GatherProductCoeffs(a);
    DistributeSumCoeff(a);
    bool changed = DifferenceToSum(a);
    unchanged.Clear();
    changed = SimplifyConstant(a) || changed;
    unchanged.Clear();
    changed = CompactProducts(a) || changed;
    unchanged.Clear();
    changed = CompactLinearPart(a) || changed;
    unchanged.Clear();
    changed = SimplifyRecursive(a) || changed;
    unchanged.Clear();
    const bool trig = TrigSimp(*a);
    unchanged.Clear();
    if (!changed && !trig) return result;
    result = true;
  }
}

Expression SimplifyCopy(Expression* a, bool& changed) {
  Expression r = a->DeepCopy();
  changed = Simplify(&r);
  return r;
}

// Structural rules, children first (exact comparisons of coefficients and
// exponents throughout):
//   sum:      c1 + x + c2 -> (c1 + c2) + x       constants into the first one
//             2x + 3x -> 5x                      adjacent like variable terms
//             t + t -> 2t                        operator terms IsEqualTo,
//                                                coefficient included
//   product:  2x^a * 3x^b -> 6x^(a+b)            a variable factor of the same
//                                                index as the last one
//   sum(t), product(t) -> t                      carrying the coefficient
//   fraction: a/a -> 1                           times the fraction's own
//                                                coefficient, as below
//             (r a)/(s a) -> r/s
//             (x y)/y -> x
//             y/(x y) -> 1/x
//             (r x y)/(s x z) -> (r/s) y/z       single factors left alone
//                                                replace their product
//   power:    (k x^p)^q -> k^q x^(p q)           where that keeps the value:
//                                                (x^2)^0.5 = |x| and
//                                                (-2x)^0.5 stay powers
// A node replaced by its child carries its coefficient and exponent into the
// child (2 (x y)/y -> 2x); where that cannot keep the value, the node stays.
bool SimplifyRecursive(Expression* a) {
  NestingGuard level("SimplifyRecursive");
  if ((*a)->IsLeaf()) return false;
  PollInterrupt();
  if (WalkedUnchanged(SimplifyPass::kRecursive, *a)) return false;
  const bool changed = SimplifyNode(a);
  // a node the rules left as it was is left so at every other place; one
  // they rewrote is walked again there, as the walk of every place would
  if (!changed) MarkUnchanged(SimplifyPass::kRecursive, *a);
  return changed;
}

bool WalkedUnchanged(SimplifyPass pass, Expression const& a) {
  if (unchanged_shared == nullptr || a.UseCount() < 2) return false;
  return unchanged_shared->passes[static_cast<int>(pass)].Contains(a.Get());
}

void MarkUnchanged(SimplifyPass pass, Expression const& a) {
  if (unchanged_shared == nullptr || a.UseCount() < 2 || a->IsLeaf()) return;
  HeldNodes& walked = unchanged_shared->passes[static_cast<int>(pass)];
  if (!walked.Contains(a.Get())) walked.Add(a);
}

namespace {

// SimplifyRecursive's rules at *a, its children first.
bool SimplifyNode(Expression* a) {
  bool changed = false;
  for (int i = 0; i < (*a)->GetSize(); ++i) {
    PrefetchAhead(**a, i);
    if (SimplifyRecursive(&(*a)->nodes[static_cast<size_t>(i)])) changed = true;
  }
  switch (static_cast<OperatorCode>((*a)->optype)) {
    case SUM:
      if (SumRule(a)) changed = true;
      if (SumContentRule(a)) changed = true;
      if (ReplaceSingleChild(a)) changed = true;
      break;
    case PRODUCT:
      if (ProductRule(a)) changed = true;
      if (ReplaceSingleChild(a)) changed = true;
      break;
    case FRACTION:
      if (FractionRule(a)) changed = true;
      break;
    case POWER:
      if (PowerRule(a)) changed = true;
      break;
    case DIFFERENCE:
    case PLUS:
    case MINUS:
      ZEL_FUNCTIONS(ZEL_CASE_OF)
    case VAR:
    case CONST:
    case OTHER:
      break;
  }
  // Within Simplify, where the rules made constants (2 + 0.5 -> 2.5 under
  // 3/(2 + 0.5) or cos(...), 2x - 2x -> 0x), the node is folded now, as
  // constant folding would in the next iteration: a constant formed deep in
  // the tree costs no iteration more.
  if (changed && fold_formed_constants) FoldNode(a);
  return changed;
}

}  // namespace

}  // namespace zel
