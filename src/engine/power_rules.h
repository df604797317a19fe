// Value-preserving rules for powers and scalings, for the builders and the
// simplifier's passes.
//
// A node's meaning is stated in operand.h.  Raising a node to a constant
// power, or putting a node in its parent's place with the parent's
// coefficient and exponent applied, can often be written into the node's own
// coefficient and exponent instead of keeping a POWER or the parent node.
// These rules carry an exponent field they meet on an operator node along as
// a power (c * (m v)^e), as the simplifier's passes read it; on the trees the
// builders make that exponent is 1 and the two readings agree.  The rules here say when that keeps
// the value at every real point where the original expression is finite, and do it without changing
// what other holders of a shared node see.
//
// Internal to the engine; knows nothing of the passes' rules or of R.
#ifndef ZEL_ENGINE_POWER_RULES_H
#define ZEL_ENGINE_POWER_RULES_H

#include <cmath>

#include "engine/basicexpression.h"
#include "engine/numeric.h"

namespace zel {

// Whether the rounded product c k of two finite numbers is still their product
// in scale: 1e300 * 1e300 -> inf and 1e-200 * 1e-200 -> 0 are not, and moving
// such a factor from one node into another would change the value.
inline bool ProductKeepsScale(double c, double k) {
  if (!std::isfinite(c) || !std::isfinite(k)) return true;  // the value is not finite anyway
  const double ck = c * k;
  return std::isfinite(ck) && (ck != 0 || c == 0 || k == 0);
}

// Numbers moved into the terms of a sum stay this far below overflow.
inline constexpr double kSumTermLimit = 1.7976931348623157e308 / 1048576;  // 2^-20 of the largest

// Whether c (... + k t + ...) may become (... + (c k) t + ...), k the term's
// coefficient (or a constant term's value).  c must be finite: inf (x - y) is
// NaN or inf, inf x - inf y only NaN.  c k must be in scale, and where c
// enlarges the term, at most kSumTermLimit: 1e308 (x + 1.48) is finite at
// x = -2.07, 1e308 x + 1.48e308 is -inf there.  Below that limit the two can
// part only where the sum's own value is within 2^-20 of overflow, or where
// its terms cancel (which no evaluation in double resolves).
inline bool ScaleIntoSumTermKeepsValue(double c, double k) {
  if (!std::isfinite(c)) return false;
  if (!std::isfinite(k)) return true;  // the term's value is not finite anyway
  const double ck = c * k;
  if (!std::isfinite(ck) || (ck == 0 && k != 0 && c != 0)) return false;
  return std::fabs(c) <= 1 || std::fabs(ck) <= kSumTermLimit;
}

// The same for the rounded quotient c / k of two finite numbers, k != 0:
// 1e308 / 1e-5 -> inf and 1e-300 / 1e300 -> 0 are not in scale.
inline bool QuotientKeepsScale(double c, double k) {
  if (!std::isfinite(c) || !std::isfinite(k)) return true;
  const double q = c / k;
  return std::isfinite(q) && (q != 0 || c == 0);
}

// How the coefficients of the product n gather into one, c = n's own
// coefficient times its factors':
//   kGather: c is their product in scale, the factors can take 1;
//   kZero:   c counts as 0 under the tolerance in force, or a coefficient is 0
//            (1e-6 (1e-5 x) y builds as 0 by default; in exact mode only a
//            zero coefficient does this);
//   kLeave:  c overflows, or underflows where the tolerance in force does not
//            count it as 0 (1e-200 x * 1e-200 y in exact mode): the
//            coefficients stay where they are, since c alone would turn the
//            product's value into inf, NaN or 0.
enum class Gathering { kGather, kZero, kLeave };
inline Gathering GatherCoeffs(BasicExpression const& n, double* c) {
  double g = n.GetCoeff();
  bool inscale = true, zero = g == 0;
  for (auto const& f : n.nodes) {
    const double k = f->GetCoeff();
    if (k == 0) zero = true;
    if (!ProductKeepsScale(g, k)) inscale = false;
    g *= k;
  }
  *c = g;
  if (zero) return Gathering::kZero;
  if (std::isfinite(g) && NearZero(g) && (inscale || !CurrentTolerance().IsExact()))
    return Gathering::kZero;
  return inscale ? Gathering::kGather : Gathering::kLeave;
}

// Whether the rounded sum a + b of two finite numbers is finite: merging
// 1e308 x + 1e308 x into inf x would change the value.
inline bool SumKeepsScale(double a, double b) {
  return !std::isfinite(a) || !std::isfinite(b) || std::isfinite(a + b);
}

// Whether x^a x^b may become x^s for the rounded sum s = a + b.  For x > 0
// rounding s changes the value only by rounding; for x < 0 (and x = 1 or -1)
// the left side is finite only for integer a and b, and then s must be the
// exact sum: 1 + 1e300 rounds to the even 1e300, so x * x^1e300 at x = -1
// would turn from -1 into 1.  A sum that overflows is never kept.
inline bool ExponentSumKeepsValue(double a, double b) {
  const double s = a + b;
  if (!std::isfinite(s)) return !std::isfinite(a) || !std::isfinite(b);
  if (!IsExactInteger(a) || !IsExactInteger(b)) return true;
  // Exact when the rounding error of the sum (Knuth's two-sum) is 0.
  const double bb = s - a;
  return (a - (s - bb)) + (b - bb) == 0;
}

// The coefficient k2 and exponent p2 with k2 b^p2 = c (k b^p)^e wherever the
// right side is finite; false when there are none (see PowerFoldKeepsValue)
// or when the product c k^e overflows or underflows.
inline bool ScaledPower(double k, double p, double c, double e, double* k2, double* p2) {
  double ke = k;
  *p2 = p;
  if (e != 1) {
    if (!PowerFoldKeepsValue(k, p, e)) return false;
    ke = std::pow(k, e);
    *p2 = p * e;
  }
  *k2 = c * ke;
  return ProductKeepsScale(c, ke);
}

// c d^e: the value of a node with coefficient c and exponent e whose base
// (a constant, or its operator applied to the children) is d.  0^-k is a
// division by zero, reported with the text of where, the node being folded:
// a zero the simplifier found never becomes inf.
inline double ScaledBase(double c, double d, double e, BasicExpression const& where,
                         const char* method) {
  if (e == 1) return c * d;
  if (d == 0 && e < 0)
    throw DivisionByZero(26, "Expression", method, "base==0 && exponent<0", where.ToString());
  return c * std::pow(d, e);
}

// Makes *slot the only handle of its node: a shared node is replaced in the
// slot by a shallow copy (same fields, shared children), so that changing the
// copy's own fields leaves every other holder's value as it was.
inline void Unshare(Expression* slot) {
  if (slot->UseCount() > 1) *slot = Expression::Adopt(new BasicExpression(**slot));
}

// Whether n's value v can become c * (m v)^e by rewriting n itself: a constant
// is folded into its value, other nodes take the new coefficient and exponent
// of ScaledPower.  A node bound to an outside number is never rewritten.
inline bool CanScaleAndRaise(BasicExpression const& n, double c, double e, double m = 1) {
  if (c == 1 && e == 1 && m == 1) return true;
  if (n.dependency != kNoDependency) return false;
  if (n.IsConstant()) return true;
  double k2 = 0, p2 = 0;
  return ScaledPower(m * n.GetCoeff(), n.GetExponent(), c, e, &k2, &p2);
}

// Does what CanScaleAndRaise allows (the caller has checked it).  A constant
// becomes a new constant node; any other node is first unshared.
inline void ScaleAndRaise(Expression* slot, double c, double e, double m = 1) {
  if (c == 1 && e == 1 && m == 1) return;
  BasicExpression const& n = **slot;
  if (n.IsConstant()) {
    *slot = Expression(ScaledBase(c, m * n.GetValue(), e, n, "ScaleAndRaise"));
    return;
  }
  double k2 = 0, p2 = 0;
  const bool ok = ScaledPower(m * n.GetCoeff(), n.GetExponent(), c, e, &k2, &p2);
  ZEL_ASSERT(ok, "ScaleAndRaise needs a scaling that CanScaleAndRaise allows");
  Unshare(slot);
  (*slot)->SetCoeff(k2);
  (*slot)->SetExponent(p2);
}

// *a becomes a new constant holding the node's value once its operator has
// been evaluated to d: the node's coefficient c and exponent e apply, c * d^e.
// A new node rather than an overwritten child, so that holders of a shared
// child keep its value.  Always true (a fold is a change).
inline bool FoldTo(Expression* a, double d) {
  BasicExpression const& n = **a;
  *a = Expression(ScaledBase(n.GetCoeff(), d, n.GetExponent(), n, "SimplifyConstant"));
  return true;
}

// Puts child k of *a in *a's place with *a's coefficient and exponent applied
// to it: e.g. 2 * (x * y)/y -> 2 * x, 3 * (+x) -> 3 x.  Returns false and
// changes nothing when that cannot keep the value.
inline bool ReplaceByChild(Expression* a, int k) {
  BasicExpression const& n = **a;
  const double c = n.GetCoeff();
  const double e = n.GetExponent();
  if (k < 0 || k >= n.GetSize() || !CanScaleAndRaise(*n.nodes[static_cast<size_t>(k)], c, e))
    return false;
  // ((0 + 0))^-2 -> 0^-2: a division by zero, reported with the node's text
  BasicExpression const& t = *n.nodes[static_cast<size_t>(k)];
  if (e < 0 && t.IsConstant() && t.GetValue() == 0)
    throw DivisionByZero(26, "Expression", "ReplaceByChild", "base==0 && exponent<0", n.ToString());
  Expression child = n.nodes[static_cast<size_t>(k)];
  *a = std::move(child);  // the old node is released here when nothing else holds it
  ScaleAndRaise(a, c, e);
  return true;
}

// c (k1 f1) (k2 f2) ... -> (c k1 k2 ...) f1 f2 ...: the factors' coefficients
// move into the product's own.  Unlike ConsolidateProductCoeffs it unshares a
// factor before setting its coefficient to 1, leaves factors bound to outside
// numbers alone, works only on a product of exponent 1 ((2x y)^e is not
// 2 (x y)^e), keeps a tiny gathered coefficient (1e-11 x y is not 0), and
// gives a constant factor its value as a plain number instead of moving its
// coefficient.
// Returns whether a coefficient moved or a constant was consolidated.
inline bool GatherProductCoeffs(Expression* a) {
  BasicExpression& n = **a;
  if (n.optype != PRODUCT || n.dependency != kNoDependency || n.GetExponent() != 1) return false;
  bool moved = false;
  for (auto& f : n.nodes) {
    const double k = f->GetCoeff();
    if (k == 1 || f->dependency != kNoDependency || !ProductKeepsScale(n.GetCoeff(), k)) continue;
    Unshare(&f);
    if (f->IsConstant()) {
      // a constant keeps its value as one number: its stored value alone can
      // be out of scale (1e308 under a coefficient of -1e-300)
      f->ConsolidateValue();
      moved = true;
      continue;
    }
    f->SetCoeff(1);
    n.SetCoeff(n.GetCoeff() * k);
    moved = true;
  }
  return moved;
}

}  // namespace zel

#endif  // ZEL_ENGINE_POWER_RULES_H
