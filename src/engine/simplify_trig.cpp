// Trigonometric simplification: k sin^2(u) + k cos^2(u) = k in every sum.
#include <cmath>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/simplify.h"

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

// A squared sine and a squared cosine of one form, of the same argument and
// the same k.  Among several, the last cosine and the last sine that pairs
// with it are taken.
bool FindPair(BasicExpression const& n, SquareForm form, int* p, int* q, double* k) {
  std::vector<Square> found;
  for (int i = 0; i < n.GetSize(); ++i) {
    Square sq{};
    if (form(*n.nodes[static_cast<size_t>(i)], i, &sq) && std::isfinite(sq.k)) found.push_back(sq);
  }
  for (auto c = found.rbegin(); c != found.rend(); ++c) {
    if (c->sine) continue;
    for (auto s = found.rbegin(); s != found.rend(); ++s) {
      if (!s->sine || s->k != c->k || !(*s->arg)->IsEqualTo(*c->arg)) continue;
      *p = s->pos;
      *q = c->pos;
      *k = s->k;
      return true;
    }
  }
  return false;
}

// Removes the terms at p and q of the sum n and adds k to its constant: the
// first constant term becomes a new constant (so that holders of a shared
// constant keep theirs), or a constant k is appended.  A sum left without
// terms becomes its value, the constant c k^e, in place.
void ApplyIdentity(BasicExpression& n, int p, int q, double k) {
  n.DeleteNode(p > q ? p : q);
  n.DeleteNode(p > q ? q : p);
  if (n.GetSize() == 0) {
    const double c = n.GetCoeff();
    const double e = n.GetExponent();
    n.One();
    n.SetValue(c * (e == 1 ? k : std::pow(k, e)));
    return;
  }
  for (auto& t : n.nodes) {
    if (t->IsConstant()) {
      t = Expression(t->GetValue() + k);
      return;
    }
  }
  n.AddNode(Expression(k));
}

}  // namespace

namespace {

// TrigSimp on the node itself: the recursion reaches the children through
// their slots, without a handle of its own for each.
bool TrigSimpNode(BasicExpression& n) {
  bool changed = false;
  for (int i = 0; i < n.GetSize(); ++i)
    if (TrigSimpNode(*n.nodes[static_cast<size_t>(i)])) changed = true;
  if (n.optype != SUM || n.GetSize() < 2) return changed;
  int p = 0, q = 0;
  double k = 0;
  for (SquareForm form : {SquareForm(PowerFormSquare), SquareForm(ExponentFormSquare)}) {
    while (n.optype == SUM && FindPair(n, form, &p, &q, &k)) {
      // A sum bound to an outside value cannot become a constant.
      if (n.GetSize() == 2 && n.dependency == kValueDependency) break;
      ApplyIdentity(n, p, q, k);
      changed = true;
    }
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
