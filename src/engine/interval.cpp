// Interval evaluation and bound tightening.
//
// Interval propagates ranges bottom-up, one rule per operator, and records
// each node's range in its lb, ub.  The rules are sound for what Eval
// computes: the functions follow EvalFunction (log and sqrt act on the
// magnitude of their argument), a zero divisor is replaced by 1e-10 and the
// log of 0 is log(1e-10).  Values that
// are NaN (a non-integer power of a negative number) have no range to lie in.
//
// Unbounded ends are reported as -1e10 and 1e10 (ZelInfinity).  Inside the
// computation of a node they stand for real infinities, so that scaling or
// adding to an unbounded end keeps it unbounded: a child's lower end at or
// below -1e10 is read as -inf and an upper end at or above 1e10 as +inf (a
// lower end of 1e10 stays a finite "at least 1e10", so lower ends are never
// +inf and upper ends never -inf, and sums of ends never meet inf - inf).
// Every recorded or reported end is clamped into [-1e10, 1e10].
#include "engine/interval.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/nesting.h"

namespace zel {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kBig = kInfinityStandIn;
constexpr double kPi = 3.141592653589793;

struct Range {
  double lo;
  double hi;
};

// A reported range read as a range of the extended reals.
Range Widen(double lo, double hi) { return {lo <= -kBig ? -kInf : lo, hi >= kBig ? kInf : hi}; }

double Clamp(double v) {
  if (v < -kBig) return -kBig;
  if (v > kBig) return kBig;
  return v;  // NaN stays NaN
}

Range Whole() { return {-kInf, kInf}; }

Range Ordered(double a, double b) { return b < a ? Range{b, a} : Range{a, b}; }

// An end 0 times an unbounded end is 0: every value in a range is finite.
double Mul(double a, double b) { return (a == 0 || b == 0) ? 0.0 : a * b; }

// c * [lo, hi].
Range Scale(double c, Range r) {
  if (c == 0) return {0, 0};
  if (c > 0) return {c * r.lo, c * r.hi};
  if (c < 0) return {c * r.hi, c * r.lo};
  return {kNaN, kNaN};
}

// The range of |y| for y in r.
Range Magnitude(Range r) {
  if (r.lo >= 0) return r;
  if (r.hi <= 0) return {-r.hi, -r.lo};
  return {0, std::max(-r.lo, r.hi)};
}

// x^e for x in r and a constant e, on the extended reals.
//   e = 0:                      [1, 1]
//   e > 0 odd integer:          increasing
//   e > 0 even integer:         minimum 0 when r contains 0
//   e < 0 odd integer:          unbounded both ways when r contains 0, else
//                               decreasing on each side of 0
//   e < 0 even integer:         unbounded above when r contains 0
//   e not an integer:           negative bases give NaN, so only x >= 0 counts
Range PowConst(Range r, double e) {
  if (std::isnan(e) || std::isnan(r.lo) || std::isnan(r.hi)) return {kNaN, kNaN};
  double const a = r.lo;
  double const b = r.hi;
  if (!IsExactInteger(e)) {
    double pa = std::pow(std::max(a, 0.0), e);
    double pb = std::pow(std::max(b, 0.0), e);
    return e > 0 ? Range{pa, pb} : Range{pb, pa};
  }
  if (e == 0) return {1, 1};
  double const pa = std::pow(a, e);
  double const pb = std::pow(b, e);
  bool const even = IsEvenInteger(e);
  if (e > 0) {
    if (!even || a >= 0) return {pa, pb};
    if (b <= 0) return {pb, pa};
    return {0, std::max(pa, pb)};
  }
  if (!even) {
    if (a <= 0 && b >= 0) return Whole();  // x^-1 on [-1, 1]: both poles
    return {pb, pa};
  }
  if (a >= 0) return {pb, pa};
  if (b <= 0) return {pa, pb};
  return {std::min(pa, pb), kInf};
}

// x^y for x in r and y in s, on the extended reals.  For x >= 0 the power is
// monotone in each argument, so the extremes lie at the corners.  A negative
// base gives a real value only for an integer exponent, of magnitude |x|^y:
// the range is then bounded by the largest corner of |x|^y on both sides.
Range PowRange(Range r, Range s) {
  if (s.lo == s.hi) return PowConst(r, s.lo);  // a constant exponent
  if (std::isnan(r.lo) || std::isnan(r.hi) || std::isnan(s.lo) || std::isnan(s.hi))
    return {kNaN, kNaN};
  Range y = Ordered(s.lo, s.hi);
  auto corners = [&](double a, double b) {
    double p[4] = {std::pow(a, y.lo), std::pow(a, y.hi), std::pow(b, y.lo), std::pow(b, y.hi)};
    return Range{*std::min_element(p, p + 4), *std::max_element(p, p + 4)};
  };
  if (r.lo >= 0) return corners(r.lo, r.hi);
  bool const integerinside = std::floor(y.hi) >= y.lo;
  if (!integerinside && r.hi >= 0) return corners(0, r.hi);  // negative bases are NaN
  Range m = Magnitude(r);
  double big = corners(m.lo, m.hi).hi;
  return {-big, big};
}

Range Product(Range x, Range y) {
  double lo = kNaN;
  double hi = kNaN;
  bilinearprodmkrange(x.lo, x.hi, y.lo, y.hi, &lo, &hi);
  return Widen(lo, hi);
}

Range Quotient(Range x, Range y) {
  double lo = kNaN;
  double hi = kNaN;
  fractionmkrange(x.lo, x.hi, y.lo, y.hi, &lo, &hi);
  return Widen(lo, hi);
}

// sin, cos, tan, cot: monotone on one branch, the whole image (or line) across
// a turning point or a pole.  The branch of an end is found by floor(x/pi
// [+ 0.5]); near a pole rounding may put an end on the wrong side, so a
// branch whose end values are out of order or beyond 1e10 counts as
// crossing the pole.
bool OneBranch(Range r, double shift) {
  return r.hi - r.lo < kPi && std::floor(r.lo / kPi + shift) == std::floor(r.hi / kPi + shift);
}

Range SinRange(Range r) {
  if (!OneBranch(r, 0.5)) return {-1, 1};
  return Ordered(std::sin(r.lo), std::sin(r.hi));
}

Range CosRange(Range r) {
  if (!OneBranch(r, 0)) return {-1, 1};
  return Ordered(std::cos(r.lo), std::cos(r.hi));
}

bool NearPole(double v) { return !(std::fabs(v) < kBig); }

Range TanRange(Range r) {
  if (!OneBranch(r, 0.5)) return Whole();
  double a = std::tan(r.lo);
  double b = std::tan(r.hi);
  if (b < a || NearPole(a) || NearPole(b)) return Whole();  // increasing on its branch
  return {a, b};
}

Range CotRange(Range r) {
  if (!OneBranch(r, 0)) return Whole();
  double a = 1 / std::tan(r.lo);
  double b = 1 / std::tan(r.hi);
  if (a < b || NearPole(a) || NearPole(b)) return Whole();  // decreasing on its branch
  return {b, a};
}

// log|y|, with log(1e-10) at y = 0.
Range LogRange(Range r) {
  double const logzero = std::log(kZeroStandIn);
  Range m = Magnitude(r);
  bool const haszero = r.lo <= 0 && r.hi >= 0;
  if (haszero && r.lo == 0 && r.hi == 0) return {logzero, logzero};
  double lo = m.lo > 0 ? std::log(m.lo) : -kInf;
  double hi = m.hi > 0 ? std::log(m.hi) : logzero;
  if (haszero) hi = std::max(hi, logzero);
  return {lo, hi};
}

// sqrt|y|.
Range SqrtRange(Range r) {
  Range m = Magnitude(r);
  return {std::sqrt(m.lo), std::sqrt(m.hi)};
}

Range CoshRange(Range r) {
  if (r.lo >= 0) return {std::cosh(r.lo), std::cosh(r.hi)};
  if (r.hi <= 0) return {std::cosh(r.hi), std::cosh(r.lo)};
  return {1, std::max(std::cosh(r.lo), std::cosh(r.hi))};  // minimum at 0
}

// coth = 1/tanh: decreasing on each side of its pole at 0.
Range CothRange(Range r) {
  if (r.lo > 0 || r.hi < 0) return {1 / std::tanh(r.hi), 1 / std::tanh(r.lo)};
  return Whole();
}

// f over the part of r inside the closed domain [dlo, dhi] of an increasing
// (up) or decreasing f; outside it f is NaN, which lies in no range.  No part
// inside: any range is sound, the whole line is reported.
Range MonotoneOn(Range r, double dlo, double dhi, bool up, double (*f)(double)) {
  const double lo = std::max(r.lo, dlo);
  const double hi = std::min(r.hi, dhi);
  if (!(lo <= hi)) return Whole();
  return up ? Range{f(lo), f(hi)} : Range{f(hi), f(lo)};
}

double Asin(double v) { return std::asin(v); }
double Acos(double v) { return std::acos(v); }
double Acosh(double v) { return std::acosh(v); }
double Atanh(double v) { return std::atanh(v); }

Range SignRange(Range r) {
  auto sign = [](double v) { return EvalFunction(SIGN, 1, v); };
  return {sign(r.lo), sign(r.hi)};
}

// log1p is log|1 + y|, with log(1e-10) at y = -1: increasing on y > -1 (by
// log1p itself), decreasing on y < -1 (log(-1 - y)), as EvalFunction computes.
Range Log1pRange(Range r) {
  double const logzero = std::log(kZeroStandIn);
  if (r.lo > -1) return {std::log1p(r.lo), std::log1p(r.hi)};
  if (r.hi < -1) return {std::log(-1 - r.hi), std::log(-1 - r.lo)};
  // -1 inside: values down to -inf near -1, up to the larger end
  double hi = logzero;
  if (r.hi > -1) hi = std::max(hi, std::log1p(r.hi));
  if (r.lo < -1) hi = std::max(hi, std::log(-1 - r.lo));
  if (r.lo == -1 && r.hi == -1) return {logzero, logzero};
  return {-kInf, hi};
}

// log2|y| and log10|y| as LogRange, with the library's own function at the
// ends so that the ends are the values EvalFunction gives there.
Range LogBaseRange(Range r, double (*f)(double)) {
  double const logzero = f(kZeroStandIn);
  Range m = Magnitude(r);
  bool const haszero = r.lo <= 0 && r.hi >= 0;
  if (haszero && r.lo == 0 && r.hi == 0) return {logzero, logzero};
  double lo = m.lo > 0 ? f(m.lo) : -kInf;
  double hi = m.hi > 0 ? f(m.hi) : logzero;
  if (haszero) hi = std::max(hi, logzero);
  return {lo, hi};
}

double Log2(double v) { return std::log2(v); }
double Log10(double v) { return std::log10(v); }

// The range of an operator node before its coefficient, from its children's
// ranges.  Unary operators read their first child; products, quotients and
// powers fold their children left to right, as Eval does.
Range OperatorRange(int optype, std::vector<Range> const& k) {
  if (k.empty()) return optype == SUM ? Range{0, 0} : Whole();  // no value to bound
  Range r = k[0];
  switch (static_cast<OperatorCode>(optype)) {
    case SUM:
      for (size_t i = 1; i < k.size(); ++i) r = {r.lo + k[i].lo, r.hi + k[i].hi};
      return r;
    case DIFFERENCE:
      for (size_t i = 1; i < k.size(); ++i) r = {r.lo - k[i].hi, r.hi - k[i].lo};
      return r;
    case PRODUCT:
      for (size_t i = 1; i < k.size(); ++i) r = Product(r, k[i]);
      return r;
    case FRACTION:
      for (size_t i = 1; i < k.size(); ++i) r = Quotient(r, k[i]);
      return r;
    case POWER:
      for (size_t i = 1; i < k.size(); ++i) r = PowRange(r, k[i]);
      return r;
    case PLUS:
      return r;
    case MINUS:
      return {-r.hi, -r.lo};
    case LOG:
      return LogRange(r);
    case EXP:
      return {std::exp(r.lo), std::exp(r.hi)};
    case SIN:
      return SinRange(r);
    case COS:
      return CosRange(r);
    case TAN:
      return TanRange(r);
    case COT:
      return CotRange(r);
    case SINH:
      return {std::sinh(r.lo), std::sinh(r.hi)};
    case COSH:
      return CoshRange(r);
    case TANH:
      return {std::tanh(r.lo), std::tanh(r.hi)};
    case COTH:
      return CothRange(r);
    case SQRT:
      return SqrtRange(r);
    case ABS:
      return Magnitude(r);
    case SIGN:
      return SignRange(r);
    case ASIN:
      return MonotoneOn(r, -1, 1, true, Asin);
    case ACOS:
      return MonotoneOn(r, -1, 1, false, Acos);
    case ATAN:
      return {std::atan(r.lo), std::atan(r.hi)};
    case ASINH:
      return {std::asinh(r.lo), std::asinh(r.hi)};
    case ACOSH:
      return MonotoneOn(r, 1, kInf, true, Acosh);
    case ATANH:
      return MonotoneOn(r, -1, 1, true, Atanh);
    case LOG1P:
      return Log1pRange(r);
    case EXPM1:
      return {std::expm1(r.lo), std::expm1(r.hi)};
    case LOG2:
      return LogBaseRange(r, Log2);
    case LOG10:
      return LogBaseRange(r, Log10);
    case OTHER:
      return Whole();  // nothing is known of an operator named only by its label
    case VAR:
    case CONST:
      break;
  }
  return Whole();  // unknown operator code
}

}  // namespace

// ---- range rules -----------------------------------------------------------------

double argmin(double a, double b, double c, double d) {
  double m = a;
  if (b < m) m = b;
  if (c < m) m = c;
  if (d < m) m = d;
  return m;
}

double argmax(double a, double b, double c, double d) {
  double m = a;
  if (b > m) m = b;
  if (c > m) m = c;
  if (d > m) m = d;
  return m;
}

// x*y for x in [a, b], y in [c, d], by the signs of the ends (an end 0 counts
// as nonnegative); reversed or NaN ends that fit no row leave the outputs.
void bilinearprodmkrange(double a, double b, double c, double d, double* lo, double* hi) {
  bool const apos = a >= 0, bpos = b >= 0, cpos = c >= 0, dpos = d >= 0;
  bool const aneg = a < 0, bneg = b < 0, cneg = c < 0, dneg = d < 0;
  auto set = [&](double l, double h) {
    *lo = l;
    *hi = h;
  };
  if (apos && bpos && cpos && dpos) return set(Mul(a, c), Mul(b, d));  // x >= 0, y >= 0
  if (aneg && bneg && cneg && dneg) return set(Mul(b, d), Mul(a, c));  // x < 0, y < 0
  if (aneg && bneg && cpos && dpos) return set(Mul(a, d), Mul(b, c));  // x < 0, y >= 0
  if (apos && bpos && cneg && dneg) return set(Mul(b, c), Mul(a, d));  // x >= 0, y < 0
  if (aneg && bpos && cpos && dpos) return set(Mul(a, d), Mul(b, d));  // x mixed, y >= 0
  if (aneg && bneg && cneg && dpos) return set(Mul(a, d), Mul(a, c));  // x < 0, y mixed
  if (apos && bpos && cneg && dpos) return set(Mul(b, c), Mul(b, d));  // x >= 0, y mixed
  if (aneg && bpos && cneg && dneg) return set(Mul(b, c), Mul(a, c));  // x mixed, y < 0
  if (aneg && bpos && cneg && dpos)                                    // both mixed
    return set(std::min(Mul(a, d), Mul(b, c)), std::max(Mul(b, d), Mul(a, c)));
}

// x/y for x in [a, b], y in [c, d].  A divisor range that touches 0 includes
// y = 0 itself, which evaluation replaces by 1e-10: its values x * 1e10 are
// part of the range.  Reversed or NaN ends that fit no row leave the outputs.
void fractionmkrange(double a, double b, double c, double d, double* lo, double* hi) {
  bool const xpos = a >= 0 && b >= 0;
  bool const xneg = a < 0 && b < 0;
  bool const xmix = a < 0 && b >= 0;
  auto set = [&](double l, double h) {
    *lo = l;
    *hi = h;
  };
  double const atzero_a = a / kZeroStandIn;  // x / (y = 0) at the ends of x
  double const atzero_b = b / kZeroStandIn;
  if (c > 0 && d > 0) {  // y > 0
    if (xpos) return set(a / d, b / c);
    if (xneg) return set(a / c, b / d);
    if (xmix) return set(a / c, b / c);
    return;
  }
  if (c < 0 && d < 0) {  // y < 0
    if (xpos) return set(b / d, a / c);
    if (xneg) return set(b / c, a / d);
    if (xmix) return set(b / d, a / d);
    return;
  }
  if (c < 0 && d > 0) return set(-kBig, kBig);    // y crosses 0
  if (c == 0 && d == 0) return set(-kBig, kBig);  // y = 0
  if (c == 0 && d > 0) {                          // y in [0, d]
    if (xpos) return set(std::min(a / d, atzero_a), kBig);
    if (xneg) return set(-kBig, std::max(b / d, atzero_b));
    if (xmix) return set(-kBig, kBig);
    return;
  }
  if (c < 0 && d == 0) {  // y in [c, 0]
    if (xpos) return set(-kBig, std::max(a / c, atzero_b));
    if (xneg) return set(std::min(b / c, atzero_a), kBig);
    if (xmix) return set(-kBig, kBig);
  }
}

void constpowermkrange(double a, double b, double e, double* lo, double* hi) {
  Range r = PowConst(Ordered(a, b), e);
  *lo = Clamp(r.lo);
  *hi = Clamp(r.hi);
}

void powermkrange(double a, double b, double c, double d, double* lo, double* hi) {
  Range r = PowRange(Ordered(a, b), Ordered(c, d));
  *lo = Clamp(r.lo);
  *hi = Clamp(r.hi);
}

// ---- interval evaluation -----------------------------------------------------------

void BasicExpression::Interval(std::map<int, double>& vlb, std::map<int, double>& vub,
                               double& expmin, double& expmax) {
  NestingGuard level("Interval");
  Range r;
  if (optype == CONST) {
    double v = GetValue();
    r = {v, v};
  } else if (optype == VAR) {
    // A variable missing from the maps is read as 0 and added with that value.
    Range b = Widen(vlb[varindex], vub[varindex]);
    b = Ordered(b.lo, b.hi);
    double e = GetExponent();
    r = Scale(GetCoeff(), e == 1 ? b : PowConst(b, e));
  } else {
    std::vector<Range> k;
    k.reserve(nodes.size());
    for (auto& child : nodes) {
      double l = -kBig;
      double u = kBig;
      child->Interval(vlb, vub, l, u);
      k.push_back(Widen(l, u));
    }
    r = Scale(GetCoeff(), OperatorRange(optype, k));
  }
  if (r.hi < r.lo) std::swap(r.lo, r.hi);
  expmin = Clamp(r.lo);
  expmax = Clamp(r.hi);
  SetLB(expmin);
  SetUB(expmax);
}

void BasicExpression::FBBTUpDown(std::map<int, double>& vlb, std::map<int, double>& vub,
                                 double /*L*/, double /*U*/) {
  double lo = -kBig;
  double hi = kBig;
  Interval(vlb, vub, lo, hi);
}

// Downward step of bound tightening: from n in [L, U], the ranges of n's
// direct children.
//   x - y in [L, U]:  x in [L + l_y, U + u_y],  y in [l_x - U, u_x - L]
//   sum t_k in [L, U]: t_k in [L - (sum of the other upper ends),
//                              U - (sum of the other lower ends)]
// Each new range is intersected with the recorded one; unbounded ends (+-1e10)
// count as infinite, so an unbounded term leaves the others untouched.
void BasicExpression::FBBTDown(double L, double U) {
  Range const imposed = Widen(L, U);
  if (optype == DIFFERENCE && GetSize() == 2) {
    BasicExpression& x = *nodes[0];
    BasicExpression& y = *nodes[1];
    Range const rx = Widen(x.GetLB(), x.GetUB());
    Range const ry = Widen(y.GetLB(), y.GetUB());
    x.SetLB(Clamp(std::max(rx.lo, imposed.lo + ry.lo)));
    x.SetUB(Clamp(std::min(rx.hi, imposed.hi + ry.hi)));
    y.SetLB(Clamp(std::max(ry.lo, rx.lo - imposed.hi)));
    y.SetUB(Clamp(std::min(ry.hi, rx.hi - imposed.lo)));
    return;
  }
  if (optype != SUM || GetSize() < 2) return;
  // Sums of the finite ends and counts of the infinite ones, so that "the sum
  // of the others" never computes inf - inf.
  double finitelo = 0;
  double finitehi = 0;
  int infinitelo = 0;
  int infinitehi = 0;
  std::vector<Range> terms;
  terms.reserve(nodes.size());
  for (auto& t : nodes) {
    Range r = Widen(t->GetLB(), t->GetUB());
    terms.push_back(r);
    if (std::isinf(r.lo))
      ++infinitelo;
    else
      finitelo += r.lo;
    if (std::isinf(r.hi))
      ++infinitehi;
    else
      finitehi += r.hi;
  }
  for (size_t i = 0; i < nodes.size(); ++i) {
    Range const r = terms[i];
    bool const loinf = std::isinf(r.lo);
    bool const hiinf = std::isinf(r.hi);
    double otherslo = infinitelo - (loinf ? 1 : 0) > 0 ? -kInf : finitelo - (loinf ? 0 : r.lo);
    double othershi = infinitehi - (hiinf ? 1 : 0) > 0 ? kInf : finitehi - (hiinf ? 0 : r.hi);
    BasicExpression& t = *nodes[i];
    t.SetLB(Clamp(std::max(r.lo, imposed.lo - othershi)));
    t.SetUB(Clamp(std::min(r.hi, imposed.hi - otherslo)));
  }
}

}  // namespace zel
