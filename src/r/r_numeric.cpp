// The numeric and structural routines: vectorised evaluation, enclosures of
// the range over a box, bound tightening, convexity, the parts of a sum, and
// expansion.
//
// Two readings of an R expression serve them:
// - as R computes it (ReadAsComputed): node for node, without the builders'
//   folding, so that x - x stays a difference and (x + 1e10) - 1e10 keeps
//   R's order of operations.  Evaluation and enclosures use it: the values
//   are R's, and an enclosure of R's operations contains R's rounded values.
// - simplified (ReadSimplified): the conversion with the builders, then
//   Simplify.  The structural routines use it, and bounds on request.
//
// Enclosures use IEEE infinities (not the engine's 1e10 stand-in, which
// cuts off values beyond it) and round every end outwards, so that they
// contain both the exact range and the values R computes in floating point.
#include "r/r_numeric.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/expression.h"
#include "engine/fastexpression.h"
#include "engine/interrupt.h"
#include "engine/operators.h"
#include "r/r_bridge.h"
#include "r/r_interface.h"
#include "r/r_protect.h"
#include "r/r_routine.h"

namespace zel_r {
namespace {

using zel::BasicExpression;
using zel::Expression;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793;

// ---- reading expressions as R computes them ------------------------------------

// Variable names and their indices (index = position + 1).
class Names {
 public:
  explicit Names(bool fixed) : fixed_(fixed) {}
  int Index(std::string const& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return it->second;
    if (fixed_) throw BridgeError("variable '" + name + "' is not an argument of the evaluator");
    return Add(name);
  }
  int Add(std::string const& name) {
    auto it = index_.find(name);
    if (it != index_.end()) return it->second;
    names_.push_back(name);
    const int i = static_cast<int>(names_.size());
    index_.emplace(name, i);
    return i;
  }
  std::vector<std::string> const& All() const { return names_; }

 private:
  bool fixed_;
  std::vector<std::string> names_;
  std::map<std::string, int> index_;
};

Expression Constant(double v) { return Expression(v); }

Expression Variable(int index, std::string const& name) {
  Expression v;
  v->optype = zel::VAR;
  v->varindex = index;
  v->varname = name;
  v->coeff = 1;
  v->exponent = 1;
  return v;
}

Expression Operator(int op, Expression a) {
  Expression n;
  n->optype = op;
  n->AddNode(std::move(a));
  return n;
}

Expression Operator(int op, Expression a, Expression b) {
  Expression n = Operator(op, std::move(a));
  n->AddNode(std::move(b));
  return n;
}

bool IsPlainVariable(Expression const& e) {
  return e->optype == zel::VAR && e->coeff == 1 && e->exponent == 1;
}

// Reads an R expression node for node.  With fuse, the few rewrites that give
// the same numbers bit for bit are applied, so the evaluation has fewer
// records and passes: c * u and u * c, for a number c, become u with
// coefficient c (a node's value is its coefficient times its operation, and
// IEEE multiplication commutes), x^k the variable with exponent k, and -u u
// with its coefficient negated.  A call of
// any other function is refused, or with opaque read as an OTHER node (of
// unknown value) without reading its arguments.
class ComputedReader {
 public:
  ComputedReader(Names& names, bool fuse, bool opaque)
      : names_(names), fuse_(fuse), opaque_(opaque) {}

  Expression Read(SEXP e, int depth) {
    if (depth > kMaxDepth) throw BridgeError(kTooDeep);
    if (++nodes_ > kMaxNodes) throw BridgeError(kTooLarge);
    if ((nodes_ & kInterruptMask) == 0) CheckInterrupt();
    CheckStack();
    switch (TYPEOF(e)) {
      case SYMSXP: {
        if (e == R_MissingArg) throw BridgeError(kMissingArgument);
        std::string name = R_CHAR(PRINTNAME(e));
        return Variable(names_.Index(name), name);
      }
      case REALSXP:
      case INTSXP:
      case LGLSXP:
        return Constant(Number(e));
      case LANGSXP:
        return Call(e, depth);
      default:
        throw BridgeError("cannot evaluate an object of type " +
                          std::string(R_CHAR(Rf_type2str(TYPEOF(e)))) + " in an expression");
    }
  }

 private:
  static double Number(SEXP e) {
    if (Rf_xlength(e) != 1)
      throw BridgeError("a number in an expression must have length 1, not " +
                        std::to_string(static_cast<long long>(Rf_xlength(e))));
    if (TYPEOF(e) == REALSXP) return REAL(e)[0];
    if (TYPEOF(e) == INTSXP) return INTEGER(e)[0] == NA_INTEGER ? NA_REAL : INTEGER(e)[0];
    return LOGICAL(e)[0] == NA_LOGICAL ? NA_REAL : LOGICAL(e)[0];
  }

  Expression Call(SEXP e, int depth) {
    SEXP head = CAR(e);
    if (TYPEOF(head) != SYMSXP) throw BridgeError(kUnsupported);
    const char* name = R_CHAR(PRINTNAME(head));
    std::vector<SEXP> args;
    for (SEXP p = CDR(e); p != R_NilValue; p = CDR(p)) {
      if (TYPEOF(p) != LISTSXP && TYPEOF(p) != LANGSXP) throw BridgeError(kUnsupported);
      if (CAR(p) == R_MissingArg) throw BridgeError(kMissingArgument);
      if (TAG(p) != R_NilValue && !opaque_)
        throw BridgeError(std::string("cannot evaluate a call of '") + name +
                          "' with named arguments");
      args.push_back(CAR(p));
    }
    const size_t n = args.size();
    auto arg = [&](size_t i) { return Read(args[i], depth + 1); };
    const bool single = std::strlen(name) == 1;
    if (single && n == 2 && std::strchr("+-*/^", name[0]) != nullptr) {
      // R evaluates the first operand, then the second
      Expression a = arg(0);
      Expression b = arg(1);
      switch (name[0]) {
        case '+':
          return Operator(zel::SUM, std::move(a), std::move(b));
        case '-':
          return Operator(zel::DIFFERENCE, std::move(a), std::move(b));
        case '*':
          return Product(std::move(a), std::move(b));
        case '/':
          return Operator(zel::FRACTION, std::move(a), std::move(b));
        default:
          return Power(std::move(a), std::move(b));
      }
    }
    if (n == 1 && (std::strcmp(name, "(") == 0 || std::strcmp(name, "+") == 0)) return arg(0);
    if (n == 1 && std::strcmp(name, "-") == 0) {
      Expression a = arg(0);
      if (fuse_ && a->optype != zel::CONST) {
        a->coeff = -a->coeff;  // -(c * u) is (-c) * u exactly
        return a;
      }
      return Operator(zel::MINUS, std::move(a));
    }
    const int code = zel::FunctionFromRName(name);
    if (n == 1 && code >= 0) return Operator(code, arg(0));
    if (opaque_) {
      Expression other;
      other->optype = zel::OTHER;
      other->SetOpLabel(name);
      return other;
    }
    throw BridgeError(std::string("cannot evaluate a call of '") + name + "' with " +
                      std::to_string(n) + (n == 1 ? " argument" : " arguments"));
  }

  // u with coefficient 1 (a variable with exponent 1, or an operator node)
  // that a number can scale.
  static bool Scalable(Expression const& u) {
    return u->coeff == 1 &&
           (IsPlainVariable(u) ||
            (u->optype != zel::VAR && u->optype != zel::CONST && u->optype != zel::OTHER));
  }

  Expression Product(Expression a, Expression b) {
    if (fuse_ && a->optype == zel::CONST && Scalable(b)) {
      b->coeff = a->value;
      return b;
    }
    if (fuse_ && b->optype == zel::CONST && Scalable(a)) {
      a->coeff = b->value;
      return a;
    }
    return Operator(zel::PRODUCT, std::move(a), std::move(b));
  }

  Expression Power(Expression a, Expression b) {
    // x^k: the variable's exponent, evaluated by the same power rule
    if (fuse_ && b->optype == zel::CONST && IsPlainVariable(a)) {
      a->exponent = b->value;
      return a;
    }
    return Operator(zel::POWER, std::move(a), std::move(b));
  }

  Names& names_;
  bool fuse_;
  bool opaque_;
  std::size_t nodes_ = 0;
};

Expression ReadAsComputed(SEXP e, Names& names, bool fuse, bool opaque = false) {
  return ComputedReader(names, fuse, opaque).Read(e, 0);
}

// The conversion with the builders, then the engine's Simplify (sums keep
// their terms, so the parts can be read off); names receives the variables
// by index.
Expression ReadSimplified(SEXP e, Conversion& c, Names& names) {
  Expression x = c.Read(e);
  c.SimplifyPlain(&x);
  SexpToZelExpressionContext const& ctx = c.context();
  std::vector<std::string> byindex(static_cast<std::size_t>(ctx.nextindex));
  for (auto const& v : ctx.varindices) byindex[static_cast<std::size_t>(v.second)] = v.first;
  for (std::size_t i = 1; i < byindex.size(); ++i) names.Add(byindex[i]);
  return x;
}

// ---- R values out ----------------------------------------------------------------

// A result made of plain data, turned into an R object under unwind
// protection (MakeR), so that an allocation failure unwinds the C++ side.
struct RValue {
  enum Kind { kDoubles, kStrings, kLogical, kList } kind = kDoubles;
  std::vector<double> doubles;
  std::vector<std::string> strings;
  std::vector<std::string> names;  // empty: no names
  bool logical = false;
  std::vector<RValue> items;

  static RValue Doubles(std::vector<double> v, std::vector<std::string> names = {}) {
    RValue r;
    r.doubles = std::move(v);
    r.names = std::move(names);
    return r;
  }
  static RValue Strings(std::vector<std::string> v) {
    RValue r;
    r.kind = kStrings;
    r.strings = std::move(v);
    return r;
  }
  static RValue Logical(bool b) {
    RValue r;
    r.kind = kLogical;
    r.logical = b;
    return r;
  }
  static RValue List(std::vector<RValue> items, std::vector<std::string> names) {
    RValue r;
    r.kind = kList;
    r.items = std::move(items);
    r.names = std::move(names);
    return r;
  }
};

SEXP Strings(std::vector<std::string> const& v) {
  SEXP s = PROTECT(Rf_allocVector(STRSXP, static_cast<R_xlen_t>(v.size())));
  for (std::size_t i = 0; i < v.size(); ++i)
    SET_STRING_ELT(s, static_cast<R_xlen_t>(i), Rf_mkCharCE(v[i].c_str(), CE_UTF8));
  UNPROTECT(1);
  return s;
}

SEXP Build(RValue const& v) {
  SEXP r = R_NilValue;
  int nprotect = 0;
  switch (v.kind) {
    case RValue::kDoubles:
      r = PROTECT(Rf_allocVector(REALSXP, static_cast<R_xlen_t>(v.doubles.size())));
      ++nprotect;
      std::copy(v.doubles.begin(), v.doubles.end(), REAL(r));
      break;
    case RValue::kStrings:
      r = PROTECT(Strings(v.strings));
      ++nprotect;
      break;
    case RValue::kLogical:
      r = PROTECT(Rf_ScalarLogical(v.logical ? TRUE : FALSE));
      ++nprotect;
      break;
    case RValue::kList:
      r = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(v.items.size())));
      ++nprotect;
      for (std::size_t i = 0; i < v.items.size(); ++i)
        SET_VECTOR_ELT(r, static_cast<R_xlen_t>(i), Build(v.items[i]));
      break;
  }
  if (!v.names.empty()) Rf_setAttrib(r, R_NamesSymbol, Strings(v.names));
  UNPROTECT(nprotect);
  return r;
}

SEXP BuildTrampoline(void* data) { return Build(*static_cast<RValue const*>(data)); }

SEXP MakeR(RValue const& v) { return RunProtected(BuildTrampoline, const_cast<RValue*>(&v)); }

// ---- R values in -----------------------------------------------------------------

std::vector<std::string> ReadNames(SEXP v) {
  std::vector<std::string> out;
  SEXP names = Rf_getAttrib(v, R_NamesSymbol);
  if (TYPEOF(names) != STRSXP) return out;
  for (R_xlen_t i = 0; i < Rf_xlength(names); ++i) out.emplace_back(R_CHAR(STRING_ELT(names, i)));
  return out;
}

void RequireDoubles(SEXP v, const char* what) {
  if (TYPEOF(v) != REALSXP) throw BridgeError(std::string(what) + " must be a double vector");
}

// ---- enclosures ----------------------------------------------------------------

// A closed range of doubles, infinities included; empty when lo > hi.  The
// range of an expression holds every value it takes at the points of a box
// where it is not NaN.
struct Range {
  double lo;
  double hi;
  bool Empty() const { return !(lo <= hi); }
  bool Contains(double v) const { return lo <= v && v <= hi; }
};

constexpr Range kAll{-kInf, kInf};
constexpr Range kNone{kInf, -kInf};

double Down(double v, int ulps = 1) {
  for (int i = 0; i < ulps; ++i) v = std::nextafter(v, -kInf);
  return v;
}
double Up(double v, int ulps = 1) {
  for (int i = 0; i < ulps; ++i) v = std::nextafter(v, kInf);
  return v;
}

// The ulps a library function's end values are widened by: the C library
// computes pow, exp, log, the trigonometric and hyperbolic functions within
// 2 ulps, so R's value at a point inside and the value at an end may differ
// by twice that from the exact ones.
constexpr int kLibraryUlps = 4;

Range Widen(Range r, int ulps) {
  if (r.Empty()) return kNone;
  return {Down(r.lo, ulps), Up(r.hi, ulps)};
}

// At least floor: the outward rounding must not take a range below a bound
// that the function's values never cross (exp >= 0, sqrt >= 0).
Range AtLeast(Range r, double floor) {
  if (!r.Empty()) r.lo = std::max(r.lo, floor);
  return r;
}

Range Meet(Range a, Range b) { return {std::max(a.lo, b.lo), std::min(a.hi, b.hi)}; }

Range Join(Range a, Range b) {
  if (a.Empty()) return b;
  if (b.Empty()) return a;
  return {std::min(a.lo, b.lo), std::max(a.hi, b.hi)};
}

// The hull of the values that are not NaN, rounded outwards; with strict, a
// NaN among them gives kAll (used where a value must not be passed over).
Range Hull(std::initializer_list<double> values, int ulps, bool strict = false) {
  Range r = kNone;
  for (double v : values) {
    if (std::isnan(v)) {
      if (strict) return kAll;
      continue;
    }
    r.lo = std::min(r.lo, v);
    r.hi = std::max(r.hi, v);
  }
  return Widen(r, ulps);
}

// An operation whose operand is 0 or infinite is exact (0 * y, x + 0,
// y / inf): its result needs no outward rounding, which keeps a range that
// starts at 0 from reaching below it.
bool Exact(double a, double b) { return a == 0 || b == 0 || std::isinf(a) || std::isinf(b); }

// The hull of corner values, each rounded outwards unless exact; a NaN
// corner is passed over, or with strict gives kAll.
class Corners {
 public:
  explicit Corners(bool strict) : strict_(strict) {}
  void Add(double v, bool exact) {
    if (std::isnan(v)) {
      nan_ = true;
      return;
    }
    r_.lo = std::min(r_.lo, exact ? v : Down(v));
    r_.hi = std::max(r_.hi, exact ? v : Up(v));
  }
  Range Get() const { return nan_ && strict_ ? kAll : r_; }

 private:
  bool strict_;
  bool nan_ = false;
  Range r_ = kNone;
};

Range Add(Range a, Range b) {
  if (a.Empty() || b.Empty()) return kNone;
  double lo = a.lo + b.lo;
  double hi = a.hi + b.hi;
  lo = std::isnan(lo) ? -kInf : (Exact(a.lo, b.lo) ? lo : Down(lo));  // -inf + inf: any sum
  hi = std::isnan(hi) ? kInf : (Exact(a.hi, b.hi) ? hi : Up(hi));
  return {lo, hi};
}

Range Negate(Range a) { return a.Empty() ? kNone : Range{-a.hi, -a.lo}; }

Range Subtract(Range a, Range b) { return Add(a, Negate(b)); }

Range Multiply(Range a, Range b, bool strict = false) {
  if (a.Empty() || b.Empty()) return kNone;
  Corners c(strict);
  for (double x : {a.lo, a.hi})
    for (double y : {b.lo, b.hi}) c.Add(x * y, Exact(x, y));
  return c.Get();
}

Range Scale(double c, Range a) {
  if (c == 1) return a;
  return Multiply({c, c}, a);
}

bool HasZero(Range r) { return r.lo <= 0 && 0 <= r.hi; }

// a / b as IEEE arithmetic computes it: a divisor that may be 0 (of either
// sign) gives an infinity of either sign unless the numerator is 0.
Range Divide(Range a, Range b, bool strict = false) {
  if (a.Empty() || b.Empty()) return kNone;
  if (HasZero(b)) {
    if (a.lo == 0 && a.hi == 0 && !strict) return {0, 0};
    return kAll;
  }
  Corners c(strict);
  for (double x : {a.lo, a.hi})
    for (double y : {b.lo, b.hi}) c.Add(x / y, x == 0 || std::isinf(x) || std::isinf(y));
  return c.Get();
}

bool IsInteger(double k) { return std::isfinite(k) && k == std::floor(k) && std::fabs(k) < 9e15; }

// x^k for a constant k, with R's rules (x^0 = 1, 0^-k = inf, NaN for a
// negative base and a fractional exponent).
Range PowerConstant(Range a, double k) {
  if (k == 0) return {1, 1};
  if (std::isnan(k)) return kAll;
  if (k == 1) return a;
  if (a.Empty()) return kNone;
  if (std::isinf(k)) return {0, kInf};
  if (IsInteger(k)) {
    const double m = std::fabs(k);
    const bool even = std::fmod(m, 2) == 0;
    const double pl = std::pow(a.lo, m);
    const double ph = std::pow(a.hi, m);
    Range p;
    if (!even || a.lo >= 0) {
      p = {pl, ph};
    } else if (a.hi <= 0) {
      p = {ph, pl};
    } else {
      p = {0, std::max(pl, ph)};
    }
    p = Widen(p, kLibraryUlps);
    if (even || a.lo >= 0) p = AtLeast(p, 0);
    if (k > 0) return p;
    // x^-m = 1 / x^m, and 0^-m is +inf whatever the sign of the zero
    if (!HasZero(p)) return Divide({1, 1}, p);
    if (even || a.lo >= 0) return {p.hi > 0 ? Down(1 / p.hi) : kInf, kInf};
    return kAll;
  }
  // fractional: defined for x >= 0 only
  if (a.hi < 0) return kNone;
  const double lo = std::max(a.lo, 0.0);
  const double x = std::pow(lo, k);
  const double y = std::pow(a.hi, k);
  return AtLeast(Widen({std::min(x, y), std::max(x, y)}, kLibraryUlps), 0);
}

Range Log(Range a);
Range Exp(Range a);

// x^y for a range of exponents: exp(y log x) for x >= 0, with 0^0 and 1^y
// (both 1 in R) added where the product of the limits is NaN.
Range Power(Range a, Range b) {
  if (b.lo == b.hi) return PowerConstant(a, b.lo);
  if (a.Empty() || b.Empty()) return kNone;
  if (a.lo < 0) return kAll;
  Range r = Widen(Exp(Multiply(b, Log(a))), kLibraryUlps);
  if (a.Contains(1) || HasZero(b)) r = Join(r, {1, 1});
  return r;
}

// f increasing on [from, to]: the range of f over a within it.
template <class F>
Range Increasing(Range a, double from, double to, F f) {
  Range d = Meet(a, {from, to});
  if (d.Empty()) return kNone;
  return Hull({f(d.lo), f(d.hi)}, kLibraryUlps);
}

Range Log(Range a) {
  return Increasing(a, 0, kInf, [](double v) { return std::log(v); });
}
Range Exp(Range a) {
  return AtLeast(Increasing(a, -kInf, kInf, [](double v) { return std::exp(v); }), 0);
}

// sin (shift = pi/2) or cos (shift = 0): extrema at shift + k pi, a maximum
// for even k.  The test for an extremum inside has a margin far above the
// rounding of the arithmetic; beyond 1e8 the range is [-1, 1].
Range Trig(Range a, double shift, double (*f)(double)) {
  if (a.Empty()) return kNone;
  const double m = std::max(std::fabs(a.lo), std::fabs(a.hi));
  if (!std::isfinite(m) || m > 1e8 || a.hi - a.lo >= 2 * kPi) return {-1, 1};
  Range r = Hull({f(a.lo), f(a.hi)}, kLibraryUlps);
  const double slack = 1e-9 * std::max(1.0, m);
  const double k0 = std::ceil((a.lo - slack - shift) / kPi);
  const double k1 = std::floor((a.hi + slack - shift) / kPi);
  for (double k = k0; k <= k1; ++k) {
    if (std::fmod(std::fabs(k), 2) == 0) {
      r.hi = 1;
    } else {
      r.lo = -1;
    }
  }
  return Meet(r, {-1, 1});
}

Range Tan(Range a) {
  if (a.Empty()) return kNone;
  const double m = std::max(std::fabs(a.lo), std::fabs(a.hi));
  if (!std::isfinite(m) || m > 1e8 || a.hi - a.lo >= kPi) return kAll;
  const double slack = 1e-9 * std::max(1.0, m);
  // a pole pi/2 + k pi inside?
  if (std::ceil((a.lo - slack - kPi / 2) / kPi) <= std::floor((a.hi + slack - kPi / 2) / kPi))
    return kAll;
  return Hull({std::tan(a.lo), std::tan(a.hi)}, kLibraryUlps);
}

Range Function(int code, Range a) {
  switch (code) {
    case zel::LOG:
      return Log(a);
    case zel::LOG2:
      return Increasing(a, 0, kInf, [](double v) { return std::log2(v); });
    case zel::LOG10:
      return Increasing(a, 0, kInf, [](double v) { return std::log10(v); });
    case zel::LOG1P:
      return Increasing(a, -1, kInf, [](double v) { return std::log1p(v); });
    case zel::EXP:
      return Exp(a);
    case zel::EXPM1:
      return Increasing(a, -kInf, kInf, [](double v) { return std::expm1(v); });
    case zel::SQRT:
      return AtLeast(Increasing(a, 0, kInf, [](double v) { return std::sqrt(v); }), 0);
    case zel::SIN:
      return Trig(a, kPi / 2, [](double v) { return std::sin(v); });
    case zel::COS:
      return Trig(a, 0, [](double v) { return std::cos(v); });
    case zel::TAN:
      return Tan(a);
    case zel::COT:
      return Divide({1, 1}, Tan(a));
    case zel::SINH:
      return Increasing(a, -kInf, kInf, [](double v) { return std::sinh(v); });
    case zel::TANH:
      return Increasing(a, -kInf, kInf, [](double v) { return std::tanh(v); });
    case zel::COTH:
      return Divide({1, 1}, Increasing(a, -kInf, kInf, [](double v) { return std::tanh(v); }));
    case zel::ATAN:
      return Increasing(a, -kInf, kInf, [](double v) { return std::atan(v); });
    case zel::ASINH:
      return Increasing(a, -kInf, kInf, [](double v) { return std::asinh(v); });
    case zel::ASIN:
      return Increasing(a, -1, 1, [](double v) { return std::asin(v); });
    case zel::ACOS:
      return Negate(Increasing(a, -1, 1, [](double v) { return -std::acos(v); }));
    case zel::ACOSH:
      return Increasing(a, 1, kInf, [](double v) { return std::acosh(v); });
    case zel::ATANH:
      return Increasing(a, -1, 1, [](double v) { return std::atanh(v); });
    case zel::COSH: {
      if (a.Empty()) return kNone;
      if (a.lo >= 0) return Increasing(a, 0, kInf, [](double v) { return std::cosh(v); });
      if (a.hi <= 0) return Increasing(Negate(a), 0, kInf, [](double v) { return std::cosh(v); });
      return {1, Up(std::max(std::cosh(a.lo), std::cosh(a.hi)), kLibraryUlps)};
    }
    case zel::ABS: {
      if (a.Empty()) return kNone;
      if (a.lo >= 0) return a;
      if (a.hi <= 0) return Negate(a);
      return {0, std::max(-a.lo, a.hi)};
    }
    case zel::SIGN: {
      if (a.Empty()) return kNone;
      auto sign = [](double v) { return v > 0 ? 1.0 : (v < 0 ? -1.0 : 0.0); };
      return {sign(a.lo), sign(a.hi)};
    }
    default:
      return kAll;
  }
}

// Ranges of the nodes of one expression over a box of its variables
// (box[i - 1] for variable i; a variable outside the box is unbounded).
class Encloser {
 public:
  explicit Encloser(std::vector<Range> const& box) : box_(box) {}

  Range Of(BasicExpression const* n) {
    auto it = memo_.find(n);
    if (it != memo_.end()) return it->second;
    Range r = Compute(n);
    memo_[n] = r;
    return r;
  }
  // The range recorded for n, which FBBT narrows.
  Range& Recorded(BasicExpression const* n) { return memo_[n]; }

 private:
  Range Variable(BasicExpression const* n) const {
    const int i = n->varindex;
    if (i >= 1 && static_cast<std::size_t>(i) <= box_.size())
      return box_[static_cast<std::size_t>(i - 1)];
    return kAll;
  }

  Range Compute(BasicExpression const* n) {
    const int op = n->optype;
    if (op == zel::CONST) {
      const double v = n->GetValue();
      return std::isnan(v) ? kNone : Range{v, v};
    }
    if (op == zel::VAR) return Scale(n->GetCoeff(), PowerConstant(Variable(n), n->GetExponent()));
    if (n->GetSize() == 0 || op == zel::OTHER) return kAll;
    auto child = [&](int i) { return Of(n->nodes[static_cast<std::size_t>(i)].Get()); };
    const int size = n->GetSize();
    Range r = child(0);
    switch (zel::KindOf(op)) {
      case zel::kNary:
        for (int i = 1; i < size; ++i) {
          const Range y = child(i);
          switch (op) {
            case zel::SUM:
              r = Add(r, y);
              break;
            case zel::DIFFERENCE:
              r = Subtract(r, y);
              break;
            case zel::PRODUCT:
              r = Multiply(r, y);
              break;
            case zel::FRACTION:
              r = Divide(r, y);
              break;
            default:
              r = Power(r, y);
              break;
          }
        }
        break;
      case zel::kSign:
        if (op == zel::MINUS) r = Negate(r);
        break;
      case zel::kFunction:
        r = Function(op, r);
        break;
      default:
        return kAll;
    }
    return Scale(n->GetCoeff(), r);
  }

  std::vector<Range> const& box_;
  std::unordered_map<BasicExpression const*, Range> memo_;
};

// The ranges that lower and upper give, by variable name (a name in one of
// them only is unbounded on the other side).
std::map<std::string, Range> ReadBox(SEXP lower, SEXP upper) {
  RequireDoubles(lower, "'lower'");
  RequireDoubles(upper, "'upper'");
  std::map<std::string, Range> given;
  std::vector<std::string> ln = ReadNames(lower);
  for (std::size_t i = 0; i < ln.size(); ++i) given[ln[i]] = {REAL(lower)[i], kInf};
  std::vector<std::string> un = ReadNames(upper);
  for (std::size_t i = 0; i < un.size(); ++i) {
    auto it = given.find(un[i]);
    if (it == given.end()) {
      given[un[i]] = {-kInf, REAL(upper)[i]};
    } else {
      it->second.hi = REAL(upper)[i];
    }
  }
  return given;
}

// box[i - 1] for variable i of names; unbounded where given has no range.
std::vector<Range> BoxFor(Names const& names, std::map<std::string, Range> const& given) {
  std::vector<Range> box;
  for (auto const& name : names.All()) {
    auto it = given.find(name);
    box.push_back(it == given.end() ? kAll : it->second);
  }
  return box;
}

// c(lower =, upper =); NA for both when the expression is defined nowhere
// in the box.
RValue RangeValue(Range r) {
  if (r.Empty()) r = {NA_REAL, NA_REAL};
  return RValue::Doubles({r.lo, r.hi}, {"lower", "upper"});
}

SEXP Bounds(Conversion& c, SEXP e, SEXP lower, SEXP upper, SEXP simplified) {
  const bool simplify =
      TYPEOF(simplified) == LGLSXP && Rf_xlength(simplified) == 1 && LOGICAL(simplified)[0] == TRUE;
  Names names(false);
  Expression x = Expression::Empty();
  if (simplify) {
    x = ReadSimplified(e, c, names);
  } else {
    x = ReadAsComputed(e, names, false, true);
  }
  std::vector<Range> box = BoxFor(names, ReadBox(lower, upper));
  Encloser enclose(box);
  return MakeR(RangeValue(enclose.Of(x.Get())));
}

// ---- bound tightening --------------------------------------------------------------

// The slack a backward step adds to each end: R's rounded value may sit a
// few ulps beyond the exact one, or be 0 where the exact one underflowed.
Range Loosen(Range r) {
  if (r.Empty()) return r;
  auto slack = [](double v) { return 1e-12 * std::fabs(v) + 1e-300; };
  return {r.lo - slack(r.lo), r.hi + slack(r.hi)};
}

bool Finite(Range r) { return std::isfinite(r.lo) && std::isfinite(r.hi); }

// One constraint's downward pass: every node's recorded range is narrowed to
// what the range imposed on its parent allows, down to the variables, whose
// ranges in box are narrowed with them.  Only deductions that hold for every
// point where the expression is not NaN are made.
class Tightener {
 public:
  Tightener(Encloser& enclose, std::vector<Range>& box) : enclose_(enclose), box_(box) {}
  bool infeasible = false;

  void Down(BasicExpression const* n, Range want) {
    Range& rec = enclose_.Recorded(n);
    rec = Meet(rec, want);
    if (rec.Empty()) {
      infeasible = true;
      return;
    }
    const Range t = rec;
    const int op = n->optype;
    if (op == zel::CONST) return;
    if (op == zel::VAR) {
      Leaf(n, t);
      return;
    }
    const int size = n->GetSize();
    if (size == 0 || op == zel::OTHER) return;
    // the value without the node's coefficient
    const double c = n->GetCoeff();
    if (c == 0) return;
    const Range u = c == 1 ? t : Loosen(Divide(t, {c, c}, true));
    auto kid = [&](int i) { return n->nodes[static_cast<std::size_t>(i)].Get(); };
    auto rng = [&](int i) { return enclose_.Recorded(kid(i)); };
    switch (op) {
      case zel::SUM:
      case zel::DIFFERENCE: {
        // child i is u minus (or plus) the others
        for (int i = 0; i < size && !infeasible; ++i) {
          Range rest{0, 0};
          for (int j = 0; j < size; ++j) {
            if (j == i) continue;
            const bool minus = op == zel::DIFFERENCE && j > 0;
            rest = minus ? Subtract(rest, rng(j)) : Add(rest, rng(j));
          }
          Range y = Subtract(u, rest);
          if (op == zel::DIFFERENCE && i > 0) y = Negate(y);
          Down(kid(i), Loosen(y));
        }
        return;
      }
      case zel::PRODUCT: {
        for (int i = 0; i < size && !infeasible; ++i) {
          Range rest{1, 1};
          for (int j = 0; j < size; ++j)
            if (j != i) rest = Multiply(rest, rng(j), true);
          if (!Finite(rest)) continue;
          Down(kid(i), Loosen(Quotient(u, rest)));
        }
        return;
      }
      case zel::FRACTION: {
        if (size != 2) return;
        // y0 = u * y1 where y1 is not 0 and the quotient finite
        const Range y1 = rng(1);
        if (Finite(u) && Finite(y1) && !HasZero(y1)) Down(kid(0), Loosen(Multiply(u, y1, true)));
        // y1 = y0 / u where u keeps away from 0
        const Range y0 = rng(0);
        if (!infeasible && Finite(u) && Finite(y0) && !HasZero(u))
          Down(kid(1), Loosen(Divide(y0, u, true)));
        return;
      }
      case zel::POWER: {
        if (size != 2 || kid(1)->optype != zel::CONST) return;
        Root(kid(0), u, kid(1)->GetValue());
        return;
      }
      case zel::MINUS:
        Down(kid(0), Negate(u));
        return;
      case zel::PLUS:
        Down(kid(0), u);
        return;
      case zel::EXP: {
        // exp(y) in u: y <= log(u.hi); exp underflows to 0 below -745
        const double hi = u.hi <= 0 ? (u.hi < 0 ? -kInf : -745.0) : std::log(u.hi);
        const double lo = u.lo > 0 ? std::log(u.lo) : -kInf;
        if (u.hi < 0) {
          infeasible = true;
          return;
        }
        Down(kid(0), LoosenAbsolute({lo, hi}));
        return;
      }
      case zel::LOG: {
        const double lo = std::exp(u.lo);
        const double hi = std::exp(u.hi);
        Down(kid(0), LoosenAbsolute({lo, hi}));
        return;
      }
      case zel::SQRT: {
        if (u.hi < 0) {
          infeasible = true;
          return;
        }
        const double lo = u.lo > 0 ? u.lo * u.lo : 0;
        Down(kid(0), Loosen({lo, u.hi * u.hi}));
        return;
      }
      default:
        return;
    }
  }

 private:
  // What y * r in u says of y.  Where r may be 0 but u excludes 0, the
  // points with r = 0 are infeasible: y = u / r for r of one sign, whose
  // magnitude is at least |u| / max |r|; where r takes both signs, nothing.
  static Range Quotient(Range u, Range r) {
    if (!HasZero(r)) return Divide(u, r, true);
    if (HasZero(u) || u.Empty() || (r.lo < 0 && r.hi > 0)) return kAll;
    if (r.lo == 0 && r.hi == 0) return kNone;
    const double m = r.hi > 0 ? r.hi : r.lo;  // the end away from 0
    // |y| >= |u| / |m|, with the sign of u / m
    const double least = std::min(std::fabs(u.lo), std::fabs(u.hi)) / std::fabs(m);
    const bool positive = (u.lo > 0) == (m > 0);
    return positive ? Range{std::nextafter(least, -kInf), kInf}
                    : Range{-kInf, std::nextafter(-least, kInf)};
  }

  static Range LoosenAbsolute(Range r) {
    auto slack = [](double v) { return 1e-12 * std::fabs(v) + 1e-12; };
    return {r.lo - slack(r.lo), r.hi + slack(r.hi)};
  }

  // What y^k in u says of y, whose range is have; kAll where it says
  // nothing, kNone where no y fits.
  static Range RootRange(Range have, Range u, double k) {
    if (k == 1) return u;
    auto root = [k](double v) { return std::pow(v, 1 / k); };
    // pow with 1/k rounded: a relative margin far above its error
    auto out = [](Range r) {
      return Range{r.lo - 1e-12 * std::fabs(r.lo) - 1e-300,
                   r.hi + 1e-12 * std::fabs(r.hi) + 1e-300};
    };
    if (IsInteger(k) && k > 0 && std::fmod(k, 2) == 0) {
      if (u.hi < 0) return kNone;
      // |y| in [root(u.lo), root(u.hi)]
      const double r = out({0, root(u.hi)}).hi;
      const double l = u.lo > 0 ? std::max(0.0, out({root(u.lo), 0}).lo) : 0;
      if (have.lo >= 0) return {l, r};
      if (have.hi <= 0) return {-r, -l};
      return {-r, r};
    }
    if (IsInteger(k) && k > 0) {
      // odd: increasing over the reals
      auto signed_root = [&](double v) { return std::copysign(root(std::fabs(v)), v); };
      return out({signed_root(u.lo), signed_root(u.hi)});
    }
    if (k > 0 && std::isfinite(k)) {
      // fractional: defined for y >= 0 only, increasing there
      if (u.hi < 0) return kNone;
      return out({u.lo > 0 ? root(u.lo) : 0, root(u.hi)});
    }
    return kAll;
  }

  void Root(BasicExpression const* y, Range u, double k) {
    Down(y, RootRange(enclose_.Recorded(y), u, k));
  }

  // c * x^e in t, for a variable leaf: the variable's range in the box.
  void Leaf(BasicExpression const* n, Range t) {
    const int i = n->varindex;
    if (i < 1 || static_cast<std::size_t>(i) > box_.size()) return;
    const double c = n->GetCoeff();
    const double e = n->GetExponent();
    if (c == 0 || e == 0) return;
    const Range u = c == 1 ? t : Loosen(Divide(t, {c, c}, true));
    Range& x = box_[static_cast<std::size_t>(i - 1)];
    x = Meet(x, RootRange(x, u, e));
    if (x.Empty()) infeasible = true;
  }

  Encloser& enclose_;
  std::vector<Range>& box_;
};

SEXP Tighten(SEXP bodies, SEXP lo, SEXP hi, SEXP lower, SEXP upper) {
  if (TYPEOF(bodies) != VECSXP) throw BridgeError("constraints must be a list");
  RequireDoubles(lo, "constraint bounds");
  RequireDoubles(hi, "constraint bounds");
  const R_xlen_t m = Rf_xlength(bodies);
  if (Rf_xlength(lo) != m || Rf_xlength(hi) != m)
    throw BridgeError("one pair of bounds per constraint");
  // the box's variables first, in the order lower and upper name them
  Names names(false);
  std::map<std::string, Range> given = ReadBox(lower, upper);
  for (auto const& name : ReadNames(lower)) names.Add(name);
  for (auto const& name : ReadNames(upper)) names.Add(name);
  std::vector<Expression> exprs;
  for (R_xlen_t i = 0; i < m; ++i)
    exprs.push_back(ReadAsComputed(VECTOR_ELT(bodies, i), names, false, true));
  std::vector<Range> box = BoxFor(names, given);
  bool infeasible = false;
  for (auto const& x : box)
    if (x.Empty()) infeasible = true;
  // Rounds until no end moves by more than a billionth of its size.
  for (int round = 0; round < 50 && !infeasible; ++round) {
    std::vector<Range> before = box;
    for (R_xlen_t i = 0; i < m && !infeasible; ++i) {
      Encloser enclose(box);
      const Range want{REAL(lo)[i], REAL(hi)[i]};
      enclose.Of(exprs[static_cast<std::size_t>(i)].Get());
      Tightener t(enclose, box);
      t.Down(exprs[static_cast<std::size_t>(i)].Get(), want);
      infeasible = t.infeasible;
    }
    bool moved = false;
    for (std::size_t j = 0; j < box.size() && !infeasible; ++j) {
      auto far = [](double a, double b) {
        if (a == b) return false;
        if (!std::isfinite(a) || !std::isfinite(b)) return true;
        return std::fabs(a - b) > 1e-9 * std::max({1.0, std::fabs(a), std::fabs(b)});
      };
      if (far(box[j].lo, before[j].lo) || far(box[j].hi, before[j].hi)) moved = true;
    }
    if (!moved) break;
    if ((round & 7) == 7) CheckInterrupt();
  }
  std::vector<double> l, u;
  for (auto const& x : box) {
    l.push_back(x.lo);
    u.push_back(x.hi);
  }
  std::vector<RValue> items;
  items.push_back(RValue::Doubles(l, names.All()));
  items.push_back(RValue::Doubles(u, names.All()));
  items.push_back(RValue::Logical(infeasible));
  return MakeR(RValue::List(std::move(items), {"lower", "upper", "infeasible"}));
}

// ---- convexity ---------------------------------------------------------------------

enum Curvature { kConstant, kAffine, kConvex, kConcave, kUnknown };

Curvature Flip(Curvature c) {
  if (c == kConvex) return kConcave;
  if (c == kConcave) return kConvex;
  return c;
}

Curvature ScaleCurvature(double c, Curvature k) {
  if (c == 0) return kConstant;
  if (std::isnan(c)) return kUnknown;
  return c > 0 ? k : Flip(k);
}

// The curvature of a + b.
Curvature AddCurvature(Curvature a, Curvature b) {
  if (a == kUnknown || b == kUnknown) return kUnknown;
  if (a == kConstant) return b;
  if (b == kConstant) return a;
  if (a == kAffine) return b;
  if (b == kAffine) return a;
  return a == b ? a : kUnknown;
}

// How a scalar function behaves over the range of its argument.
struct Scalar {
  Curvature shape;  // kConvex, kConcave, kAffine or kUnknown
  int monotone;     // 1 nondecreasing, -1 nonincreasing, 0 neither or unknown
};

// f(g) from the shape of f over g's range and the curvature of g.
Curvature Compose(Scalar f, Curvature g) {
  if (g == kConstant) return kConstant;
  if (g == kUnknown || f.shape == kUnknown) return kUnknown;
  if (g == kAffine) return f.shape == kAffine ? kAffine : f.shape;
  // g convex or concave: f must be monotone, and agree
  if (f.monotone == 0) return kUnknown;
  const bool up = f.monotone > 0;
  if (f.shape == kAffine) return up ? g : Flip(g);
  if (f.shape == kConvex && ((up && g == kConvex) || (!up && g == kConcave))) return kConvex;
  if (f.shape == kConcave && ((up && g == kConcave) || (!up && g == kConvex))) return kConcave;
  return kUnknown;
}

// u^k over u in a.
Scalar PowerShape(Range a, double k) {
  if (a.Empty()) return {kUnknown, 0};
  if (k == 1) return {kAffine, 1};
  if (IsInteger(k) && k > 0) {
    if (std::fmod(k, 2) == 0) return {kConvex, a.lo >= 0 ? 1 : (a.hi <= 0 ? -1 : 0)};
    if (a.lo >= 0) return {kConvex, 1};
    if (a.hi <= 0) return {kConcave, 1};
    return {kUnknown, 1};
  }
  if (IsInteger(k) && k < 0) {
    if (a.lo > 0) return {kConvex, -1};
    if (a.hi < 0) return std::fmod(k, 2) == 0 ? Scalar{kConvex, 1} : Scalar{kConcave, -1};
    return {kUnknown, 0};
  }
  if (!std::isfinite(k)) return {kUnknown, 0};
  // fractional powers: defined for u >= 0 (u > 0 for k < 0)
  if (k > 0 && a.lo >= 0) return {k > 1 ? kConvex : kConcave, 1};
  if (k < 0 && a.lo > 0) return {kConvex, -1};
  return {kUnknown, 0};
}

// The sign-split shape of an odd function that is convex for u >= 0 (or
// concave, with convex_above false) and increasing.
Scalar OddShape(Range a, bool convex_above) {
  if (a.lo >= 0) return {convex_above ? kConvex : kConcave, 1};
  if (a.hi <= 0) return {convex_above ? kConcave : kConvex, 1};
  return {kUnknown, 1};
}

// sin u (shift 0) or cos u (shift pi/2, cos u = sin(u + pi/2)) over a range
// inside one half period: concave where sin is >= 0, convex where <= 0.
Scalar SineShape(Range a, double shift) {
  const double m = std::max(std::fabs(a.lo), std::fabs(a.hi));
  if (!std::isfinite(m) || m > 1e8) return {kUnknown, 0};
  const double slack = 1e-9 * std::max(1.0, m);
  const double k = std::floor((a.lo + shift - slack) / kPi);
  if (k != std::floor((a.hi + shift + slack) / kPi)) return {kUnknown, 0};
  return {std::fmod(std::fabs(k), 2) == 0 ? kConcave : kConvex, 0};
}

Scalar FunctionShape(int code, Range a) {
  if (a.Empty()) return {kUnknown, 0};
  switch (code) {
    case zel::EXP:
    case zel::EXPM1:
      return {kConvex, 1};
    case zel::LOG:
    case zel::LOG2:
    case zel::LOG10:
      return a.lo > 0 ? Scalar{kConcave, 1} : Scalar{kUnknown, 0};
    case zel::LOG1P:
      return a.lo > -1 ? Scalar{kConcave, 1} : Scalar{kUnknown, 0};
    case zel::SQRT:
      return a.lo >= 0 ? Scalar{kConcave, 1} : Scalar{kUnknown, 0};
    case zel::ABS:
    case zel::COSH:
      return {kConvex, a.lo >= 0 ? 1 : (a.hi <= 0 ? -1 : 0)};
    case zel::SINH:
      return OddShape(a, true);
    case zel::TANH:
    case zel::ATAN:
    case zel::ASINH:
      return OddShape(a, false);
    case zel::ATANH:
      return a.lo > -1 && a.hi < 1 ? OddShape(a, true) : Scalar{kUnknown, 0};
    case zel::ASIN:
      return a.lo >= -1 && a.hi <= 1 ? OddShape(a, true) : Scalar{kUnknown, 0};
    case zel::ACOS: {
      if (a.lo < -1 || a.hi > 1) return {kUnknown, 0};
      Scalar s = OddShape(a, true);  // acos u = pi/2 - asin u
      return {Flip(s.shape), -1};
    }
    case zel::ACOSH:
      return a.lo >= 1 ? Scalar{kConcave, 1} : Scalar{kUnknown, 0};
    case zel::SIN:
      return SineShape(a, 0);
    case zel::COS:
      return SineShape(a, kPi / 2);
    default:
      return {kUnknown, 0};
  }
}

class CurvatureOf {
 public:
  CurvatureOf(Encloser& enclose, std::vector<Range> const& box) : enclose_(enclose), box_(box) {}

  Curvature Of(BasicExpression const* n) {
    const int op = n->optype;
    const double c = n->GetCoeff();
    if (op == zel::CONST) return kConstant;
    if (op == zel::VAR) {
      const double e = n->GetExponent();
      if (e == 0) return kConstant;
      return ScaleCurvature(c, Compose(PowerShape(VariableRange(n), e), kAffine));
    }
    const int size = n->GetSize();
    if (size == 0) return kUnknown;
    auto kid = [&](int i) { return n->nodes[static_cast<std::size_t>(i)].Get(); };
    Curvature r = kUnknown;
    switch (zel::KindOf(op)) {
      case zel::kNary:
        r = Nary(n, op, size);
        break;
      case zel::kSign:
        r = op == zel::MINUS ? Flip(Of(kid(0))) : Of(kid(0));
        break;
      case zel::kFunction:
        r = Compose(FunctionShape(op, enclose_.Of(kid(0))), Of(kid(0)));
        break;
      default:
        return kUnknown;
    }
    return ScaleCurvature(c, r);
  }

 private:
  // The variable's own range, without the leaf's coefficient and exponent.
  Range VariableRange(BasicExpression const* n) const {
    const int i = n->varindex;
    if (i >= 1 && static_cast<std::size_t>(i) <= box_.size())
      return box_[static_cast<std::size_t>(i - 1)];
    return kAll;
  }

  Curvature Nary(BasicExpression const* n, int op, int size) {
    auto kid = [&](int i) { return n->nodes[static_cast<std::size_t>(i)].Get(); };
    switch (op) {
      case zel::SUM:
      case zel::DIFFERENCE: {
        Curvature r = Of(kid(0));
        for (int i = 1; i < size; ++i) {
          Curvature k = Of(kid(i));
          r = AddCurvature(r, op == zel::DIFFERENCE ? Flip(k) : k);
        }
        return r;
      }
      case zel::PRODUCT: {
        // constant factors scale the one factor that is not constant
        double scale = 1;
        Curvature r = kConstant;
        for (int i = 0; i < size; ++i) {
          BasicExpression const* k = kid(i);
          if (k->optype == zel::CONST) {
            scale *= k->GetValue();
            continue;
          }
          if (r != kConstant) return kUnknown;
          r = Of(k);
        }
        return ScaleCurvature(scale, r);
      }
      case zel::FRACTION: {
        if (size != 2) return kUnknown;
        if (kid(1)->optype == zel::CONST) return ScaleCurvature(1 / kid(1)->GetValue(), Of(kid(0)));
        if (kid(0)->optype != zel::CONST) return kUnknown;
        // k / g = k * g^-1
        Curvature g = Compose(PowerShape(enclose_.Of(kid(1)), -1), Of(kid(1)));
        return ScaleCurvature(kid(0)->GetValue(), g);
      }
      case zel::POWER: {
        if (size != 2) return kUnknown;
        if (kid(1)->optype == zel::CONST)
          return Compose(PowerShape(enclose_.Of(kid(0)), kid(1)->GetValue()), Of(kid(0)));
        if (kid(0)->optype == zel::CONST) {
          // a^g = exp(g log a)
          const double a = kid(0)->GetValue();
          if (!(a > 0) || !std::isfinite(a)) return kUnknown;
          if (a == 1) return kConstant;
          return Compose({kConvex, a > 1 ? 1 : -1}, Of(kid(1)));
        }
        return kUnknown;
      }
      default:
        return kUnknown;
    }
  }

  Encloser& enclose_;
  std::vector<Range> const& box_;
};

const char* CurvatureName(Curvature c) {
  switch (c) {
    case kConstant:
    case kAffine:
      return "linear";
    case kConvex:
      return "convex";
    case kConcave:
      return "concave";
    case kUnknown:
      break;
  }
  return "unknown";
}

SEXP Convexity(Conversion& c, SEXP e, SEXP lower, SEXP upper) {
  Names names(false);
  Expression x = ReadSimplified(e, c, names);
  std::vector<Range> box = BoxFor(names, ReadBox(lower, upper));
  Encloser enclose(box);
  CurvatureOf curvature(enclose, box);
  return MakeR(RValue::Strings({CurvatureName(curvature.Of(x.Get()))}));
}

// ---- parts of a sum ----------------------------------------------------------------

// The terms of a simplified expression read as a sum: nested sums,
// differences and signs are walked through, each term with the factor the
// levels above it give.
struct Term {
  Expression handle;
  double factor;
};

void Terms(Expression const& h, double factor, std::vector<Term>& out, int depth = 0) {
  BasicExpression const* n = h.Get();
  const int op = n->optype;
  const double c = n->GetCoeff();
  const bool walk =
      depth < kMaxDepth && n->GetSize() > 0 &&
      (op == zel::SUM || op == zel::DIFFERENCE || op == zel::MINUS || op == zel::PLUS);
  if (!walk) {
    out.push_back({h, factor});
    return;
  }
  for (int i = 0; i < n->GetSize(); ++i) {
    double f = factor * c;
    if ((op == zel::DIFFERENCE && i > 0) || op == zel::MINUS) f = -f;
    Terms(n->nodes[static_cast<std::size_t>(i)], f, out, depth + 1);
    if (op == zel::MINUS || op == zel::PLUS) break;
  }
}

struct Parts {
  double constant = 0;
  std::vector<std::string> linearnames;
  std::vector<double> linear;
  std::vector<int> linearindex;
  std::vector<Term> nonlinear;
};

Parts Split(Expression const& x) {
  std::vector<Term> terms;
  Terms(x, 1, terms);
  Parts p;
  std::map<std::string, std::size_t> at;
  for (auto const& t : terms) {
    BasicExpression const* n = t.handle.Get();
    if (n->optype == zel::CONST) {
      p.constant += t.factor * n->GetValue();
    } else if (n->optype == zel::VAR && n->GetExponent() == 0) {
      p.constant += t.factor * n->GetCoeff();
    } else if (n->optype == zel::VAR && n->GetExponent() == 1) {
      auto it = at.find(n->varname);
      if (it == at.end()) {
        at.emplace(n->varname, p.linear.size());
        p.linearnames.push_back(n->varname);
        p.linear.push_back(t.factor * n->GetCoeff());
        p.linearindex.push_back(n->varindex);
      } else {
        p.linear[it->second] += t.factor * n->GetCoeff();
      }
    } else {
      p.nonlinear.push_back(t);
    }
  }
  return p;
}

bool IsVarLeaf(BasicExpression const* n, double exponent) {
  return n->optype == zel::VAR && n->GetExponent() == exponent;
}

// A nonlinear term that is c * x * y or c * x^2.
bool Quadratic(Term const& t, std::string* a, std::string* b, double* coef) {
  BasicExpression const* n = t.handle.Get();
  const double c = t.factor * n->GetCoeff();
  if (IsVarLeaf(n, 2)) {
    *a = *b = n->varname;
    *coef = c;
    return true;
  }
  if (n->GetSize() != 2) return false;
  BasicExpression const* u = n->nodes[0].Get();
  BasicExpression const* v = n->nodes[1].Get();
  if (n->optype == zel::PRODUCT && IsVarLeaf(u, 1) && IsVarLeaf(v, 1)) {
    *a = u->varname;
    *b = v->varname;
    *coef = c * u->GetCoeff() * v->GetCoeff();
    return true;
  }
  if (n->optype == zel::POWER && IsVarLeaf(u, 1) && v->optype == zel::CONST && v->GetValue() == 2) {
    *a = *b = u->varname;
    *coef = c * u->GetCoeff() * u->GetCoeff();
    return true;
  }
  return false;
}

SEXP PartsNumbers(Conversion& c, SEXP e) {
  Names names(false);
  Expression x = ReadSimplified(e, c, names);
  Parts p = Split(x);
  // the linear coefficients in the order the input names their variables
  std::vector<int> ranks = ReadingRanks(e, c.context());
  std::vector<std::size_t> order(p.linear.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  auto rank = [&](std::size_t i) {
    const auto v = static_cast<std::size_t>(p.linearindex[i]);
    return v < ranks.size() ? ranks[v] : INT_MAX;
  };
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return rank(a) < rank(b); });
  std::vector<std::string> linearnames;
  std::vector<double> linear;
  for (std::size_t i : order) {
    linearnames.push_back(p.linearnames[i]);
    linear.push_back(p.linear[i]);
  }
  std::vector<std::string> qa, qb;
  std::vector<double> qc;
  for (auto const& t : p.nonlinear) {
    std::string a, b;
    double c = 0;
    if (Quadratic(t, &a, &b, &c)) {
      qa.push_back(a);
      qb.push_back(b);
      qc.push_back(c);
    }
  }
  std::vector<RValue> items;
  items.push_back(RValue::Doubles({p.constant}));
  items.push_back(RValue::Doubles(linear, linearnames));
  items.push_back(RValue::Logical(p.nonlinear.empty()));
  items.push_back(RValue::Strings(qa));
  items.push_back(RValue::Strings(qb));
  items.push_back(RValue::Doubles(qc));
  return MakeR(
      RValue::List(std::move(items), {"constant", "linear", "is_linear", "var1", "var2", "coef"}));
}

SEXP Nonlinear(Conversion& c, SEXP e) {
  Names names(false);
  Expression x = ReadSimplified(e, c, names);
  Parts p = Split(x);
  Expression acc(0.0);
  for (auto const& t : p.nonlinear) {
    Expression copy = Expression::Empty();
    copy.SetToCopyOf(t.handle);
    copy->coeff = t.factor * copy->GetCoeff();
    acc = acc + copy;
  }
  c.SimplifyPlain(&acc);
  return c.Write(acc, Form::kTidy);
}

// ---- expansion -----------------------------------------------------------------

SEXP Expand(Conversion& c, SEXP e) {
  Names names(false);
  Expression x = ReadSimplified(e, c, names);
  {
    // one pass: every product of sums and whole power of a sum multiplied
    // out, like terms merged through an index of monomials
    const int height = TreeHeight(x.Get(), kMaxDepth);
    if (height > kMaxDepth) throw BridgeError(kTooDeep);
    ReserveStack(static_cast<std::size_t>(height) * kEngineStackPerLevel);
    const zel::InterruptCheckInForce interrupts([](void*) { CheckInterrupt(); }, nullptr);
    try {
      x->Expand(kMaxNodes);
    } catch (zel::ErrNotPermitted const& err) {
      if (err.code != 51) throw;  // 51: more terms than maxterms
      throw BridgeError("expansion too large");
    }
  }
  c.SimplifyPlain(&x);
  return c.Write(x, Form::kTidy);
}

// ---- the evaluator ----------------------------------------------------------------

// A compiled expression: the tree as R computes it, holding its own
// fast-evaluation tree, and the number of variables it reads.
struct Compiled {
  Expression expr;
  int nvars;
};

std::vector<std::string> ReadStrings(SEXP v, const char* what) {
  if (TYPEOF(v) != STRSXP) throw BridgeError(std::string(what) + " must be a character vector");
  std::vector<std::string> out;
  for (R_xlen_t i = 0; i < Rf_xlength(v); ++i) {
    if (STRING_ELT(v, i) == NA_STRING) throw BridgeError(std::string(what) + " must not be NA");
    out.emplace_back(R_CHAR(STRING_ELT(v, i)));
  }
  return out;
}

std::unique_ptr<Compiled> Compile(SEXP e, SEXP vars) {
  Names names(true);
  std::vector<std::string> v = ReadStrings(vars, "'vars'");
  for (auto const& name : v) names.Add(name);
  if (names.All().size() != v.size()) throw BridgeError("'vars' must not repeat a name");
  std::unique_ptr<Compiled> c(
      new Compiled{ReadAsComputed(e, names, true), static_cast<int>(v.size())});
  c->expr->GetFastEvalTree();
  return c;
}

void FreeCompiled(SEXP p) {
  delete static_cast<Compiled*>(R_ExternalPtrAddr(p));
  R_ClearExternalPtr(p);
}

SEXP MakePointer(void* data) {
  SEXP p = PROTECT(R_MakeExternalPtr(data, R_NilValue, R_NilValue));
  R_RegisterCFinalizerEx(p, FreeCompiled, TRUE);
  UNPROTECT(1);
  return p;
}

SEXP Evaluator(SEXP e, SEXP vars) {
  std::unique_ptr<Compiled> c = Compile(e, vars);
  SEXP p = RunProtected(MakePointer, c.get());
  c.release();  // the finalizer owns it now
  return p;
}

// A result vector kept from R's garbage collector while the C++ side fills
// it (the interrupt check may run R code).
class Preserved {
 public:
  explicit Preserved(R_xlen_t n) : sexp_(RunProtected(Alloc, &n)) {}
  ~Preserved() { R_ReleaseObject(sexp_); }
  Preserved(Preserved const&) = delete;
  Preserved& operator=(Preserved const&) = delete;
  SEXP get() const { return sexp_; }

 private:
  static SEXP Alloc(void* n) {
    SEXP r = PROTECT(Rf_allocVector(REALSXP, *static_cast<R_xlen_t*>(n)));
    R_PreserveObject(r);
    UNPROTECT(1);
    return r;
  }
  SEXP sexp_;
};

SEXP WarnRecycling(void*) {
  Rf_warningcall(R_NilValue, "%s",
                 "longer object length is not a multiple of shorter object length");
  return R_NilValue;
}

// The values at the points args give.
SEXP Evaluate(SEXP pointer, SEXP e, SEXP vars, SEXP args, SEXP threads) {
  if (TYPEOF(args) != VECSXP) throw BridgeError("arguments must come as a list");
  // after a reload of a saved evaluator the pointer is gone: compile again
  std::unique_ptr<Compiled> fresh;
  Compiled* c =
      TYPEOF(pointer) == EXTPTRSXP ? static_cast<Compiled*>(R_ExternalPtrAddr(pointer)) : nullptr;
  if (c == nullptr) {
    fresh = Compile(e, vars);
    c = fresh.get();
  }
  const R_xlen_t nargs = Rf_xlength(args);
  if (nargs != c->nvars) throw BridgeError("wrong number of arguments");
  // R's recycling: the longest length, or 0 if any argument is empty
  R_xlen_t n = nargs == 0 ? 1 : 0;
  bool empty = false;
  for (R_xlen_t i = 0; i < nargs; ++i) {
    SEXP a = VECTOR_ELT(args, i);
    const int type = TYPEOF(a);
    if ((type != REALSXP && type != INTSXP && type != LGLSXP) || OBJECT(a)) {
      throw BridgeError("argument '" + std::string(R_CHAR(STRING_ELT(vars, i))) +
                        "' must be numeric");
    }
    n = std::max(n, Rf_xlength(a));
    if (Rf_xlength(a) == 0) empty = true;
  }
  if (empty) n = 0;
  bool ragged = false;
  std::vector<std::vector<double>> copies;  // integers and logicals as doubles, recycled columns
  copies.reserve(2 * static_cast<std::size_t>(nargs));
  std::vector<zel::FastEvalColumn> cols;
  for (R_xlen_t i = 0; i < nargs; ++i) {
    SEXP a = VECTOR_ELT(args, i);
    const R_xlen_t len = Rf_xlength(a);
    if (len > 0 && n % len != 0) ragged = true;
    const double* data = nullptr;
    if (TYPEOF(a) == REALSXP) {
      data = REAL(a);
    } else {
      copies.emplace_back(static_cast<std::size_t>(len));
      const int* v = TYPEOF(a) == INTSXP ? INTEGER(a) : LOGICAL(a);
      const int na = TYPEOF(a) == INTSXP ? NA_INTEGER : NA_LOGICAL;
      for (R_xlen_t j = 0; j < len; ++j)
        copies.back()[static_cast<std::size_t>(j)] = v[j] == na ? NA_REAL : v[j];
      data = copies.back().data();
    }
    if (len == n || n == 0) {
      cols.push_back({data, 1});
    } else if (len == 1) {
      cols.push_back({data, 0});
    } else {
      std::vector<double> r(static_cast<std::size_t>(n));
      for (R_xlen_t j = 0; j < n; ++j) r[static_cast<std::size_t>(j)] = data[j % len];
      copies.push_back(std::move(r));
      cols.push_back({copies.back().data(), 1});
    }
  }
  Preserved out(n);
  zel::FastEvalOptions options;
  options.semantics = zel::FastEvalSemantics::kIEEE;
  options.threads = TYPEOF(threads) == INTSXP && Rf_xlength(threads) == 1 ? INTEGER(threads)[0] : 1;
  options.poll = [](void*) { CheckInterrupt(); };
  zel::FastEvalBatch(c->expr->GetFastEvalTree(), cols.data(), static_cast<int>(cols.size()),
                     static_cast<std::size_t>(n), REAL(out.get()), options);
  if (ragged) RunProtected(WarnRecycling, nullptr);
  return out.get();
}

}  // namespace
}  // namespace zel_r

extern "C" {

SEXPREC* tarn_evaluator(SEXPREC* e, SEXPREC* vars, SEXPREC* call) {
  return zel_r::Routine(call, [=](zel_r::Conversion&) { return zel_r::Evaluator(e, vars); });
}

SEXPREC* tarn_evaluate(SEXPREC* pointer, SEXPREC* e, SEXPREC* vars, SEXPREC* args, SEXPREC* threads,
                       SEXPREC* call) {
  return zel_r::Boundary(call, [=] { return zel_r::Evaluate(pointer, e, vars, args, threads); });
}

SEXPREC* tarn_bounds(SEXPREC* e, SEXPREC* lower, SEXPREC* upper, SEXPREC* simplified,
                     SEXPREC* call) {
  return zel_r::Routine(
      call, [=](zel_r::Conversion& c) { return zel_r::Bounds(c, e, lower, upper, simplified); });
}

SEXPREC* tarn_tighten(SEXPREC* bodies, SEXPREC* lo, SEXPREC* hi, SEXPREC* lower, SEXPREC* upper,
                      SEXPREC* call) {
  return zel_r::Routine(
      call, [=](zel_r::Conversion&) { return zel_r::Tighten(bodies, lo, hi, lower, upper); });
}

SEXPREC* tarn_convexity(SEXPREC* e, SEXPREC* lower, SEXPREC* upper, SEXPREC* call) {
  return zel_r::Routine(call,
                        [=](zel_r::Conversion& c) { return zel_r::Convexity(c, e, lower, upper); });
}

SEXPREC* tarn_parts(SEXPREC* e, SEXPREC* call) {
  return zel_r::Routine(call, [=](zel_r::Conversion& c) { return zel_r::PartsNumbers(c, e); });
}

SEXPREC* tarn_nonlinear(SEXPREC* e, SEXPREC* call) {
  return zel_r::Routine(call, [=](zel_r::Conversion& c) { return zel_r::Nonlinear(c, e); });
}

SEXPREC* tarn_expand(SEXPREC* e, SEXPREC* call) {
  return zel_r::Routine(call, [=](zel_r::Conversion& c) { return zel_r::Expand(c, e); });
}

}  // extern "C"
