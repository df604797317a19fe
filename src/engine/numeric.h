// The engine's numeric constants and the tests built on them.
//
// Two kinds of numeric test live here:
//   - tolerant tests (NearZero, NearValue, AtMost, AtLeast, is_integer ...):
//     a number within the zero tolerance of a target counts as the target.
//     The tolerance is read through ZelNearZero() everywhere, so that it is
//     set in one place;
//   - exact tests (IsExactInteger, IsEvenInteger, PowerFoldKeepsValue): where
//     a tolerance would change a value, e.g. pow of a negative base meeting an
//     exponent that is only nearly an integer.
// Evaluation's stand-ins for a zero divisor and for infinity are fixed
// numbers, not tolerances: evaluation and interval bounds must agree on them.
//
// Knows nothing of expressions or of R.
#ifndef ZEL_ENGINE_NUMERIC_H
#define ZEL_ENGINE_NUMERIC_H

#include <cmath>

namespace zel {

// The default zero tolerance: |v| < kNearZero counts as 0.
inline constexpr double kNearZero = 1e-10;

// What evaluation puts in place of a zero divisor and of the argument 0 of
// log; interval evaluation bounds the same values.
inline constexpr double kZeroStandIn = 1e-10;

// The finite stand-in for infinity of interval bounds.
inline constexpr double kInfinityStandIn = 1e10;

// The tolerance of the integer tests on the fractional part of |x|.
inline constexpr double kIntegerTolerance = 1e-8;

// The tolerance setting of the engine's tolerant tests.
//
// Every tolerant test below reads the setting in force, and nothing else
// does: the exact tests, evaluation's stand-ins and the interval bounds do
// not depend on it.
//   - Tolerance::Default(): zero 1e-10 (kNearZero), integer 1e-8
//     (kIntegerTolerance).  What C++ callers get unless they ask otherwise:
//     1e-11 * x builds as 0, x^(1 + 1e-11) as x, 3 + 1e-9 is an integer.
//   - Tolerance::Exact(): both 0.  No nonzero number counts as zero and no
//     two different numbers count as equal: 1e-11 * x, x + 1e-12 and
//     x^(1 + 1e-11) stay as built, and is_integer is true for integers only.
// The setting is changed only for a scope, by a ScopedTolerance, which
// restores the previous one when it is destroyed (also when an error leaves
// the scope):
//     {
//       zel::ScopedTolerance exact(zel::Tolerance::Exact());
//       zel::Simplify(&e);  // every builder and pass inside runs exact
//     }  // the previous setting is back
// Scopes nest.  The engine has no threads; like the trees themselves, the
// setting must not be changed from two threads at once.
struct Tolerance {
  double zero;     // |v| < zero counts as 0, and x - zero < v < x + zero as x
  double integer;  // |x| within integer above an integer counts as one

  static constexpr Tolerance Default() { return {kNearZero, kIntegerTolerance}; }
  static constexpr Tolerance Exact() { return {0, 0}; }
  bool IsExact() const { return zero == 0 && integer == 0; }
};

// The setting in force (Tolerance::Default() outside every ScopedTolerance).
Tolerance CurrentTolerance();

class ScopedTolerance {
 public:
  explicit ScopedTolerance(Tolerance t);
  ~ScopedTolerance();
  ScopedTolerance(ScopedTolerance const&) = delete;
  ScopedTolerance& operator=(ScopedTolerance const&) = delete;

 private:
  Tolerance previous_;
};

// The zero tolerance in force (kNearZero by default, 0 in exact mode) and
// the finite infinity.
double ZelNearZero();
double ZelInfinity();

// v counts as 0: v is 0, or |v| is below the zero tolerance (NaN never does).
inline bool NearZero(double v) { return v == 0 || std::fabs(v) < ZelNearZero(); }

// v counts as x: v is x, or x - tol < v < x + tol.
inline bool NearValue(double v, double x) {
  const double tol = ZelNearZero();
  return v == x || (x - tol < v && v < x + tol);
}
inline bool NearOne(double v) { return NearValue(v, 1); }
inline bool NearTwo(double v) { return NearValue(v, 2); }

// v is at most x (v <= x, or v < x + tol), at least x (v >= x, or
// v > x - tol), within the tolerance.
inline bool AtMost(double v, double x) { return v <= x || v < x + ZelNearZero(); }
inline bool AtLeast(double v, double x) { return v >= x || v > x - ZelNearZero(); }

// Integer tests with the integer tolerance in force (kIntegerTolerance by
// default, 0 in exact mode) on the fractional part of |x|, taken from below
// only.  Magnitudes of 2^31 or more, and NaN, are never integers.
bool is_integer(double x);
bool is_even(double x);
bool is_odd(double x);  // negative odd numbers answer false

// Exact tests: a tolerance would let pow of a negative base meet a
// non-integer exponent.
// Every double of magnitude 2^52 or more is an integer; below, the
// truncation is exact (no call of floor, which is a library call unless the
// target has a rounding instruction).
inline bool IsExactInteger(double v) {
  if (!std::isfinite(v)) return false;
  if (std::fabs(v) >= 4503599627370496.0) return true;
  return static_cast<double>(static_cast<long long>(v)) == v;
}
inline bool IsEvenInteger(double v) { return IsExactInteger(v) && std::fmod(v, 2.0) == 0.0; }

// Whether x^(e k) may stand for (x^e)^k where x^e under- or overflows: the
// left side is then 0 or inf to the power k, which for an integer k, or for
// |k| >= 1, is what x^(e k) gives too.  For a smaller |k| the two part by
// less than 2^(-102) when |k| >= 0.1 ((x^2)^0.5 -> |x| differs only where
// x^2 underflows, below 1e-162), but (x^1e10)^1e-11 is 0 at x = 0.7 and
// |x|^0.1 is 0.96.  An |e| up to 1 under- or overflows nowhere but at the
// ends of the doubles.
inline bool PowerFoldInScale(double e, double k) {
  return IsExactInteger(k) || std::fabs(e) <= 1 || std::fabs(k) >= 0.1;
}

// Whether (c x^e)^k may become c^k x^(e k): the two agree at every real x at
// which the left side is finite exactly when
//   - k is an integer: (c u)^k = c^k u^k, and (x^e)^k = x^(e k) (for x < 0
//     the left side is finite only for an integer e); or
//   - k is not an integer, c > 0, and e is not an even integer or e k is an
//     even integer: (x^4)^0.5 -> x^2, but (x^2)^0.5 = |x| and (x^2)^1.5 =
//     |x|^3 stay powers.  A negative c has no real non-integer power:
//     (-2x)^0.5 stays a power.
// The folded numbers must be finite, c^k must not underflow to 0, and x^e
// must not leave scale where x^(e k) does not (PowerFoldInScale).  An
// infinite c under a negative integer k folds to the exact 0 that the
// quotient 1 / (inf x) folds to: (inf x)^-1 and 0 x^-1 are both 0 where x is
// finite and not 0, and NaN at x = 0.  Under a negative k that is not an
// integer it stays: (-inf)^-0.5 is 0, (-1)^-0.5 is NaN.
inline bool PowerFoldKeepsValue(double c, double e, double k) {
  const double ck = std::pow(c, k);
  if (!std::isfinite(k) || !std::isfinite(ck) || !std::isfinite(e * k)) return false;
  if (ck == 0.0 && !(std::isinf(c) && IsExactInteger(k))) return false;
  if (IsExactInteger(k)) return true;
  if (!PowerFoldInScale(e, k)) return false;
  return c > 0 && (!IsEvenInteger(e) || IsEvenInteger(e * k));
}

}  // namespace zel

#endif  // ZEL_ENGINE_NUMERIC_H
