// The idiomatic R form of an expression: the shape a person would type.
//
// Rules, each changing the shape only (values agree up to rounding):
//   sums and products nest to the left, as R's parser nests a + b + c
//   c1 t1 + c2 t2 with c2 < 0      -> t1 - |c2| t2      e.g. x + -2*y -> x - 2 * y
//   a negative first term          -> the first positive term first: -y + x -> x - y
//   constant terms                 -> last: 1 + x -> x + 1
//   terms and factors              -> by the first appearance of their variables
//   c * f1 * ... (c numeric)       -> the number first, one number for all
//   f^-p (p > 0) in a product      -> a quotient: x * y^-1 -> x/y, x^-1 -> 1/x
//   -c * f (c > 0)                 -> the sign on the first factor: -2 * x
//   (-x - y) * f, f/(-x - y)^p     -> the sum negated, its sign on the product
//                                     where p is odd: -f/(x + y)^3
//   -c * (sum) * f                 -> into the sum where a term then leads it
//                                     unsigned: -(x - 1) * y -> (1 - x) * y;
//                                     (-x - y) * z -> -(x + y) * z
//   a^-e, e written with a sign    -> below the line next to other factors:
//                                     y * L^-a -> y/L^a
//   a^p/b^p, p a whole number      -> (a/b)^p: sigma^6/r^6 -> (sigma/r)^6
//   c * (sum), c the sum's content -> the decimals back where that is shorter:
//                                     (20*T - 5463) * k/20 -> (T - 273.15) * k
//   c * f, 1/c a short decimal     -> a quotient: 0.120279047398605 * x -> x/8.314,
//     (or its square)                 0.0144670492410326 * x -> x/69.122596 (8.314^2),
//                                     and a constant term: x - 0.00267988744472732
//                                     -> x - 1/373.15
//   c * f, c a decimal times or over log(10), log(2), sqrt(2), sqrt(3), exp(1)
//                                  -> that call: 0.434294481903252/x -> 1/(log(10) * x),
//                                     and a constant term: x + 1.4142135623731 -> x + sqrt(2)
//   parentheses                    -> ( calls exactly where R's grammar needs them
// The result is the object R's parser builds from its own deparsed text.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <utility>
#include <vector>

#include "engine/small_vector.h"
#include "r/r_bridge.h"

namespace zel_r {

namespace {

using zel::BasicExpression;

// How tightly an R form binds, as R's grammar sees it; a child needs
// parentheses where its precedence is at most what its position allows.
enum Prec { kSum = 1, kProduct = 2, kUnary = 3, kPower = 4, kAtom = 5 };

// A stable sort that forms no buffer for the short lists of a tree's
// factors and terms (std::stable_sort allocates one on every call).
template <class It, class Less>
void StableSort(It begin, It end, Less less) {
  if (end - begin > 16) {
    std::stable_sort(begin, end, less);
    return;
  }
  for (It i = begin; i != end; ++i) {
    if (i == begin || !less(*i, *(i - 1))) continue;
    auto v = std::move(*i);
    It j = i;
    for (; j != begin && less(v, *(j - 1)); --j) *j = std::move(*(j - 1));
    *j = std::move(v);
  }
}

// The rank of the nodes met, by address: open addressing, at most half
// full (a hash map would allocate a node per entry).
class RankMemo {
 public:
  // The rank of n, or nullptr.
  int const* Find(void const* n) const {
    if (count_ == 0) return nullptr;
    for (std::size_t i = Home(n);; i = (i + 1) & (slots_.size() - 1)) {
      if (slots_[i].key == nullptr) return nullptr;
      if (slots_[i].key == n) return &slots_[i].rank;
    }
  }
  void Insert(void const* n, int rank) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    std::size_t i = Home(n);
    while (slots_[i].key != nullptr) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = Slot{n, rank};
    ++count_;
  }

 private:
  struct Slot {
    void const* key;
    int rank;
  };
  std::size_t Home(void const* n) const {
    const auto u = reinterpret_cast<std::uintptr_t>(n);
    return static_cast<std::size_t>((u >> 4) * 0x9e3779b97f4a7c15ULL) & (slots_.size() - 1);
  }
  void Grow() {
    std::vector<Slot> old(slots_.empty() ? 32 : 2 * slots_.size(), Slot{nullptr, 0});
    old.swap(slots_);
    count_ = 0;
    for (Slot const& s : old)
      if (s.key != nullptr) Insert(s.key, s.rank);
  }
  std::vector<Slot> slots_;
  std::size_t count_ = 0;
};

// A node of the idiomatic form, before it is planned.
struct Form {
  enum Kind : unsigned char {
    kNumber,
    kSymbol,
    kObject,
    kCall,
    kTemplate,
    kNegate,
    kParen,
    kChain
  };
  Kind kind;
  bool sum;          // kChain: + and - (true), or * and / (false)
  double number;     // kNumber, never negative
  const char* name;  // kSymbol, kCall
  SEXP object;       // kObject, a kTemplate's call; the symbol of a kSymbol when known
  int first;         // children: kids[first .. first + count), for kChain with ops alongside
  int count;
};

// A factor of a product, with the rank that orders it.
struct Factor {
  int form;
  int rank;
  // for a factor below the line, the form it takes above it where nothing
  // else is there (L^-a for 1/L^a), or -1
  int alone = -1;
  // a power to a whole number: its base, or -1, and the number
  int base = -1;
  double power = 1;
  // a sum: the node, the a/b its terms are multiplied by, and the depth it
  // was formed at, so that it can be formed again negated
  BasicExpression const* sum = nullptr;
  double sa = 1;
  double sb = 1;
  int depth = 0;
  bool signed_terms = false;  // every term of the sum as written has a sign
};

// A multiplier a/b of every term of a sum, as the sum is written.
struct Spread {
  double a = 1;
  double b = 1;
};

// A product taken apart: its numbers, its factors above and below the line.
struct Factors {
  zel::SmallVec<double, 2> numbers;
  zel::SmallVec<Factor, 4> above;
  zel::SmallVec<Factor, 4> below;
};

// The lists a form is made of while it is formed.
using Kids = zel::SmallVec<int, 4>;
using Ops = zel::SmallVec<char, 4>;

bool Negative(double v) { return !std::isnan(v) && std::signbit(v); }

// Denominators and numerators a person writes as a fraction.
constexpr double kMaxDenominator = 1000;
constexpr double kMaxNumerator = 1e6;

// Whether p/q has a short decimal form that reads as well: 0.3, 0.75, 2.5,
// and a number on its own such as 0.5.  The fraction is kept for 1/q as a
// coefficient (a/2, x/10) and for denominators such as 3 or 7, whose
// decimals never end.
bool ShortDecimal(double p, double q, bool alone) {
  if (p == 1 && !alone) return false;
  while (std::fmod(q, 10) == 0) q /= 10;
  while (std::fmod(q, 2) == 0) q /= 2;
  while (std::fmod(q, 5) == 0) q /= 5;
  return q == 1;
}

// 10^k for 0 <= k <= 22, each exactly a double.
double PowerOf10(int k) {
  static const double kPowers[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                   1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                   1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  return kPowers[k];
}

// v times 10^k, by exact powers of ten: one rounding for |k| <= 22.
double Times10(double v, int k) {
  for (; k > 22; k -= 22) v *= PowerOf10(22);
  for (; k < -22; k += 22) v /= PowerOf10(22);
  return k >= 0 ? v * PowerOf10(k) : v / PowerOf10(-k);
}

// v > 0 to `digits` significant digits: the integer n with v ~ n 10^-k, no
// multiple of 10, and the k; false for v not finite.
bool Decimal(double v, int digits, double* n, int* k) {
  if (!(v > 0) || !std::isfinite(v)) return false;
  int e = static_cast<int>(std::floor(std::log10(v)));
  for (int tries = 0; tries < 3; ++tries) {
    const int scale = digits - 1 - e;
    const double x = Times10(v, scale);
    double r = std::round(x);
    // x is v 10^scale rounded; where that lands halfway between two whole
    // numbers, the exact product decides, as it does for R's printing:
    // 60466949974482.945 times 10 rounds to 604669499744829.5, and is printed
    // 60466949974482.9
    if (x - std::floor(x) == 0.5 && scale >= -22 && scale <= 22) {
      const double p = PowerOf10(scale >= 0 ? scale : -scale);
      const double below = scale >= 0 ? std::fma(v, p, -x) : std::fma(-x, p, v);
      if (below < 0) r = std::floor(x);
      if (below > 0) r = std::ceil(x);
    }
    // log10 may be one off near a power of ten
    if (r >= PowerOf10(digits)) {
      ++e;
      continue;
    }
    if (r < PowerOf10(digits - 1)) {
      --e;
      continue;
    }
    // without its trailing zeros, so that n 10^-k is one rounding for as
    // many numbers as can be: 9212 10^-22, not 9212000 10^-25
    // (r is a whole number below 10^15, so the integer is exact)
    auto m = static_cast<std::uint64_t>(r);
    int s = scale;
    while (m >= 10 && m % 10 == 0) {
      m /= 10;
      --s;
    }
    *n = static_cast<double>(m);
    *k = s;
    return true;
  }
  return false;
}

// Whether v is a whole number that R prints with all its digits (below
// 10^15): its own decimal, the common case (2, 5463).
bool PrintedWhole(double v) { return v == std::floor(v) && v > 0 && v < 1e15; }

// The significant digits of v >= 0 as R prints it with 15: 0.5 has 1,
// 273.15 has 5.
int Digits(double v) {
  if (v == 0) return 1;
  double n = v;
  int k = 0;
  if (!PrintedWhole(v) && !Decimal(v, 15, &n, &k)) return 15;
  auto i = static_cast<std::uint64_t>(n);  // below 10^15
  // the digits of i less its trailing zeros
  while (i % 10 == 0) i /= 10;
  int digits = 1;
  for (; i >= 10; i /= 10) ++digits;
  return digits;
}

// v > 0 rounded to the 15 significant digits R prints.
double Printed(double v) {
  if (PrintedWhole(v)) return v;
  double n = 0;
  int k = 0;
  return Decimal(v, 15, &n, &k) ? Times10(n, -k) : v;
}

// The decimal of at most 7 significant digits that is r > 0 up to rounding,
// or 0.
double NearDecimal(double r, int digits = 7) {
  double n = 0;
  int k = 0;
  if (!Decimal(r, digits, &n, &k)) return 0;
  // one rounding: the double R reads for the decimal
  const double d = Times10(n, -k);
  return std::fabs(d - r) <= 2 * std::numeric_limits<double>::epsilon() * r ? d : 0;
}

// Whether p/q is written as 1 over the decimal q/p: p a multiple of 10 and
// q/p short, 10/37 -> 1/3.7, 200/759 -> 1/3.795 (where a number one
// rounding away, which is no ratio, is written the same way).
bool OverDecimal(double p, double q) {
  return p >= 10 && std::fmod(p, 10) == 0 && NearDecimal(q / p) != 0;
}

// Whether m and the numbers a form of it is computed from are far from
// overflow and from the subnormals, where a rounding is no longer relative:
// 1.48219693752374e-323 is not 4.94065645841247e-324 * log(10).
bool Representable(double m) { return m >= 1e-290 && m <= 1e290; }

// Whether R prints m > 0 with more digits than a person writes.
bool LongNumber(double m) {
  if (!(m > 0) || !std::isfinite(m)) return false;
  // as printed (Digits rounds to 15), which is what the result read again holds
  return Digits(m) > 7;
}

// The decimal d of at most 7 significant digits whose reciprocal is m up to
// rounding, for a number m that R would print with more digits; 0 where
// there is none.  0.120279047398605 -> 8.314, written x/8.314.  The square
// of such a decimal counts too, with up to twice its digits (at most 8),
// as a squared quotient leaves it: 0.0144670492410326 -> 69.122596, which
// is 8.314^2, written x/69.122596.
double ReciprocalDecimal(double m) {
  if (!LongNumber(m) || !Representable(m)) return 0;
  double d = NearDecimal(1 / m);
  if (d == 0) {
    const double r = NearDecimal(std::sqrt(1 / m), 4);
    if (r != 0 && r != std::floor(r)) d = NearDecimal(1 / m, 8);
  }
  return d == 1 ? 0 : d;
}

// The constants that derivatives fold to numbers, by the call a person
// writes for them: 0.434294481903252/H is -1/(H * log(10)) as written.
struct NamedConstant {
  const char* name;
  double argument;
  double value;
};
const NamedConstant kNamedConstants[] = {{"log", 10, 2.302585092994045684},
                                         {"log", 2, 0.6931471805599453094},
                                         {"sqrt", 2, 1.414213562373095049},
                                         {"sqrt", 3, 1.732050807568877294},
                                         {"exp", 1, 2.718281828459045235}};

// Whether m > 0 is p/q, q > 1, for integers p <= kMaxNumerator and
// q <= kMaxDenominator, exactly as R computes p/q: the convergents of m's
// continued fraction are the only candidates.  e.g. 0.5 -> 1/2, 0.6666... -> 2/3
bool SmallRatio(double m, double* p, double* q) {
  if (!(m > 0) || !std::isfinite(m) || m == std::floor(m) || m > kMaxNumerator) return false;
  double h0 = 1, h1 = std::floor(m);  // numerators of the last two convergents
  double k0 = 0, k1 = 1;              // their denominators
  double x = m - std::floor(m);
  for (int i = 0; i < 40 && x > 0; ++i) {
    const double inv = 1 / x;
    const double a = std::floor(inv);
    const double h = a * h1 + h0;
    const double k = a * k1 + k0;
    if (k > kMaxDenominator || h > kMaxNumerator) return false;
    h0 = h1;
    h1 = h;
    k0 = k1;
    k1 = k;
    if (h1 / k1 == m) {
      *p = h1;
      *q = k1;
      return k1 > 1;
    }
    x = inv - a;
  }
  return false;
}

class Tidier {
 public:
  Tidier(SexpToZelExpressionContext const* ctx, std::vector<int> const& ranks)
      : ctx_(ctx), ranks_(ranks) {
    forms_.reserve(24);
    kids_.reserve(64);
    ops_.reserve(64);
  }

  // The whole value of n.
  // spread, when set, multiplies the terms of n, a sum.
  int Value(BasicExpression const& n, int depth, Spread const* spread = nullptr) {
    Guard(depth);
    Factors f;
    Collect(n, f, depth, spread);
    return Assemble(f, Sign(f), depth);
  }

  void Plan(int form, BuildPlan& plan, int depth) {
    Guard(depth / 2);
    Form const& t = forms_[static_cast<std::size_t>(form)];
    switch (t.kind) {
      case Form::kNumber:
        return plan.Number(t.number);
      case Form::kSymbol:
        return plan.Symbol(t.name, t.object);
      case Form::kObject:
        return plan.Object(t.object);
      case Form::kCall:
        for (int i = 0; i < t.count; ++i) Plan(Kid(t, i), plan, depth + 1);
        return plan.Call(t.name, t.count);
      case Form::kTemplate:
        for (int i = 0; i < t.count; ++i) Plan(Kid(t, i), plan, depth + 1);
        return plan.Template(t.object, t.count);
      case Form::kNegate:
        Plan(Kid(t, 0), plan, depth + 1);
        return plan.Call("-", 1);
      case Form::kParen:
        Plan(Kid(t, 0), plan, depth + 1);
        return plan.Call("(", 1);
      case Form::kChain:
        Plan(Kid(t, 0), plan, depth + 1);
        for (int i = 1; i < t.count; ++i) {
          Plan(Kid(t, i), plan, depth + 1);
          plan.Call(OpName(ops_[static_cast<std::size_t>(t.first + i)]), 2);
        }
        return;
    }
  }

 private:
  static const char* OpName(char op) {
    switch (op) {
      case '+':
        return "+";
      case '-':
        return "-";
      case '*':
        return "*";
      default:
        return "/";
    }
  }

  void Guard(int depth) const {
    if (depth > 2 * kMaxDepth) throw BridgeError(kTooDeep);
    CheckStack();
  }

  int Kid(Form const& t, int i) const { return kids_[static_cast<std::size_t>(t.first + i)]; }

  // ---- making forms ----------------------------------------------------------

  int Make(Form f, Kids const& kids, Ops const* ops = nullptr) {
    f.first = static_cast<int>(kids_.size());
    f.count = static_cast<int>(kids.size());
    kids_.insert(kids_.end(), kids.begin(), kids.end());
    if (ops != nullptr) {
      ops_.resize(kids_.size() - kids.size());
      ops_.insert(ops_.end(), ops->begin(), ops->end());
    }
    forms_.push_back(f);
    return static_cast<int>(forms_.size()) - 1;
  }

  int Number(double v) { return Make({Form::kNumber, false, v, nullptr, nullptr, 0, 0}, {}); }
  // v as a number, or as p/q where it is a ratio of small integers.
  int Exact(double v) {
    double p = 0;
    double q = 0;
    if (!SmallRatio(v, &p, &q) || ShortDecimal(p, q, true)) return Number(v);
    return Chain(false, {Number(p), Number(q)}, {'*', '/'});
  }
  int Call(const char* name, Kids const& args) {
    return Make({Form::kCall, false, 0, name, nullptr, 0, 0}, args);
  }
  int Negate(int a) {
    return Make({Form::kNegate, false, 0, nullptr, nullptr, 0, 0}, {Wrap(a, kProduct)});
  }
  int Chain(bool sum, Kids const& kids, Ops const& ops) {
    return Make({Form::kChain, sum, 0, nullptr, nullptr, 0, 0}, kids, &ops);
  }

  int Precedence(int form) const {
    Form const& t = forms_[static_cast<std::size_t>(form)];
    switch (t.kind) {
      case Form::kNegate:
        return kUnary;
      case Form::kChain:
        return t.sum ? kSum : kProduct;
      case Form::kCall:
        return std::strcmp(t.name, "^") == 0 ? kPower : kAtom;
      default:
        return kAtom;
    }
  }

  // form, in parentheses when its precedence is at most limit.
  int Wrap(int form, int limit) {
    if (Precedence(form) > limit) return form;
    return Make({Form::kParen, false, 0, nullptr, nullptr, 0, 0}, {form});
  }

  // base^exponent: a power binds its base tighter than anything but an atom,
  // and its exponent tighter than products (x^-1 and x^y^z need none).
  int Power(int base, int exponent) {
    return Call("^", {Wrap(base, kPower), Wrap(exponent, kProduct)});
  }

  // ---- ranks -----------------------------------------------------------------

  // The first appearance in the input of any variable under n.
  int Rank(BasicExpression const& n) {
    if (n.IsVariable()) {
      const auto i = static_cast<std::size_t>(n.varindex);
      return n.varindex >= 0 && i < ranks_.size() ? ranks_[i] : INT_MAX;
    }
    if (n.nodes.empty()) return INT_MAX;
    if (int const* known = rank_.Find(&n)) return *known;
    int r = INT_MAX;
    for (auto const& child : n.nodes) r = std::min(r, Rank(*child));
    rank_.Insert(&n, r);
    return r;
  }

  // ---- products --------------------------------------------------------------

  // Puts base^p among the factors: above the line, or below it for p < 0.
  void AddPower(Factors& f, int base, double p, int rank) {
    if (p == 1) return f.above.push_back({base, rank});
    const double whole = Integer(p) && std::fabs(p) >= 2 && std::fabs(p) <= 1e6 ? std::fabs(p) : 1;
    // x^-1 -> 1/x, x^-p -> 1/x^p
    if (p < 0)
      return f.below.push_back(
          {p == -1 ? base : Power(base, Exact(-p)), rank, -1, whole != 1 ? base : -1, whole});
    f.above.push_back({Power(base, Exact(p)), rank, -1, whole != 1 ? base : -1, whole});
  }

  // a^p/b^p -> (a/b)^p for a whole p >= 2, each p the factors above and below
  // the line share: 4 * (sigma/r)^12, not 4 * sigma^12/r^12.
  void SharedPowers(Factors& f) {
    // bases that are products or quotients themselves stay apart: the
    // numbers in them would be taken out again
    auto shares = [this](Factor const& x) {
      return x.base >= 0 && Precedence(x.base) != kProduct && Precedence(x.base) != kUnary;
    };
    // the bases of the factors of `from` to the power p, as a product, taken
    // out of it
    auto take = [&](zel::SmallVec<Factor, 4>& from, double p, Kids* kids, Ops* ops) {
      zel::SmallVec<Factor, 4> rest;
      for (Factor const& x : from) {
        if (shares(x) && x.power == p) {
          kids->push_back(Wrap(x.base, kids->empty() ? kSum : kProduct));
          ops->push_back('*');
        } else {
          rest.push_back(x);
        }
      }
      from = std::move(rest);
    };
    for (std::size_t i = 0; i < f.above.size(); ++i) {
      const double p = f.above[i].power;
      if (!shares(f.above[i])) continue;
      bool below = false;
      for (Factor const& b : f.below) below = below || (shares(b) && b.power == p);
      if (!below) continue;
      // above the line (none before i has this p: it would have been taken
      // with its own), and below it as one divisor: a/(b * c)
      const int rank = f.above[i].rank;
      Kids kids;
      Ops ops;
      take(f.above, p, &kids, &ops);
      Kids dk;
      Ops dops;
      take(f.below, p, &dk, &dops);
      const int divisor = dk.size() == 1 ? dk[0] : Chain(false, dk, dops);
      kids.push_back(Wrap(divisor, kProduct));
      ops.push_back('/');
      const int quotient = Power(Chain(false, kids, ops), Exact(p));
      // in the place of the first of them
      f.above.insert(f.above.begin() + i, {quotient, rank});
    }
  }

  // n into f; spread, when set, multiplies every term of n, a sum, and
  // scale n's own number (n a term of such a sum), which may go on into
  // n's own sums (SpreadInto): 0.5 (2 log(u) + T (2 r + s^2)) ->
  // log(u) + T (r + s^2/2).
  void Collect(BasicExpression const& n, Factors& f, int depth, Spread const* spread = nullptr,
               Spread const* scale = nullptr) {
    Guard(depth);
    // k a/b with one rounding, the double R reads for the decimal; a term
    // times a/b a rounding away from a short decimal no ratio is that decimal
    auto scaled = [scale](double k) { return scale == nullptr ? k : k * scale->a / scale->b; };
    double c = scaled(n.GetCoeff());
    if (scale != nullptr && !n.IsConstant() && c != 0 && c != std::floor(c)) {
      double p = 0;
      double q = 0;
      if (!SmallRatio(std::fabs(c), &p, &q)) {
        if (const double d = NearDecimal(std::fabs(c)); d != 0) c = std::copysign(d, c);
      }
    }
    if (n.IsConstant()) {
      double v = n.GetCoeff() == 0 ? 0 : scaled(RNumber(n.GetValue(), ctx_));
      // a term times a/b a rounding away from a short decimal is that decimal,
      // as it is whichever way the sum's number was rounded: 7.5, not
      // 7.4999999999999991
      if (scale != nullptr && v != 0) {
        if (const double d = NearDecimal(std::fabs(v)); d != 0) v = std::copysign(d, v);
      }
      return f.numbers.push_back(v);
    }
    if (n.IsVariable()) {
      f.numbers.push_back(c);
      if (c == 0) return;
      return AddPower(f, Symbol(n), n.GetExponent(), Rank(n));
    }
    Spreads own;
    const double left = spread == nullptr && nospread_ == 0 ? SpreadInto(n, c, &own) : 0;
    // the number gone into sums leaves its sign and what the sums did not take
    f.numbers.push_back(own.empty() ? c : Negative(c) ? -left : left);
    if (Spread const* self = Find(own, &n)) spread = self;
    if (n.GetExponent() != 1) {
      // an operator node raised to its own exponent
      NoSpread under(this, !Integer(n.GetExponent()));
      return AddPower(f, Body(n, depth, spread), n.GetExponent(), Rank(n));
    }
    CollectBody(n, f, depth, spread, &own);
  }

  // The sums a number goes into, each with what multiplies its terms.
  struct SpreadOf {
    BasicExpression const* sum;
    Spread spread;
  };
  // The written size of part of a product: nodes and significant digits.
  struct Written {
    int nodes;
    int digits;
  };
  // The sizes add up and may be negative (a sum a number goes into is the
  // shorter); this marks a form that cannot be written.
  static constexpr Written kNotWritten{INT_MIN, 0};
  using Spreads = zel::SmallVec<SpreadOf, 2>;
  static Spread const* Find(Spreads const& spreads, BasicExpression const* n) {
    for (auto const& s : spreads)
      if (s.sum == n) return &s.spread;
    return nullptr;
  }

  // Where n's number c reads better inside n's sums, which is how they come
  // with their content taken out: k * (T - 273.15), not
  // (20 * T - 5463) * k/20.  A sum is n itself or a factor of product n, to
  // an integer power e (its own exponent, or as the base of a power).  Two
  // ways, of which the shorter is taken:
  //   - c^(1/e), a ratio, multiplies each term of one sum, and no number is
  //     left: (x - 0.5)^2 for (2 * x - 1)^2/4;
  //   - sums are divided by a coefficient of their own, v, and c becomes
  //     c v^e: Ea/(8.314 * (T + 273.15)) for 0.4157 * Ea/(20 * T + 5463),
  //     (x - 0.5) * (y + 1.5)/(z - 0.25) for (2 * x - 1) * (2 * y + 3)/(4 * z - 1).
  // Every term must come out a short decimal, exactly as R reads the
  // decimal, and the result must have fewer nodes and no more digits; the
  // number left is no longer than c, 1 where c is an integer (9 * (2 * x - 1)
  // stays, not 18 * (x - 0.5)), and short where c is not a ratio.  Into
  // *out; the magnitude of the number left.
  // The sums a number of n may go into, with their exponents.
  struct Candidate {
    BasicExpression const* node;  // the factor: the sum or its power
    BasicExpression const* sum;
    double e;
  };
  using Candidates = zel::SmallVec<Candidate, 4>;
  static void SumsOf(BasicExpression const& n, Candidates* sums) {
    auto add = [sums](BasicExpression const& u) {
      BasicExpression const* sum = &u;
      double e = u.GetExponent();
      if (u.GetOpType() == zel::POWER && u.nodes.size() == 2 && u.nodes[1]->IsConstant() &&
          e == 1) {
        sum = u.nodes[0].Get();
        e = u.nodes[1]->GetValue();
        if (sum->GetCoeff() != 1 || sum->GetExponent() != 1) return;
      }
      const int op = sum->GetOpType();
      if ((op != zel::SUM && op != zel::DIFFERENCE) || sum->nodes.size() < 2) return;
      if (e != std::floor(e) || e == 0 || std::fabs(e) > 4) return;
      if (sums->size() < 4) sums->push_back(Candidate{&u, sum, e});
    };
    if (n.GetOpType() == zel::PRODUCT && n.GetExponent() == 1) {
      for (auto const& child : n.nodes)
        if (child->GetCoeff() == 1) add(*child);
    } else {
      add(n);
    }
  }

  // Whether every factor of n stands below the line, so that its number,
  // or 1, is all there is above it.
  static bool NothingAbove(BasicExpression const& n) {
    auto below = [](BasicExpression const& u) {
      double e = u.GetExponent();
      if (u.GetOpType() == zel::POWER && u.nodes.size() == 2 && u.nodes[1]->IsConstant() && e == 1)
        e = u.nodes[1]->GetValue();
      return e < 0;
    };
    if (n.GetOpType() != zel::PRODUCT || n.GetExponent() != 1) return below(n);
    for (auto const& child : n.nodes)
      if (!below(*child)) return false;
    return !n.nodes.empty();
  }

  // *cost, when set, is told what the number and the change to the sums
  // add to the written size.
  double SpreadInto(BasicExpression const& n, double c, Spreads* out,
                    Written* cost = nullptr) const {
    if (c == 0 || !std::isfinite(c)) {
      if (cost != nullptr) *cost = WrittenNumber(std::fabs(c));
      return std::fabs(c);
    }
    // an integer up to rounding is that integer, as the numbers left then
    // make it again in the result read again: 2.18 * 100 is 218
    const double printed = Printed(std::fabs(c));
    const double m = printed == std::floor(printed) ? printed : std::fabs(c);
    if (cost != nullptr) *cost = WrittenNumber(m);
    Candidates sums;
    SumsOf(n, &sums);
    if (sums.empty()) return m;
    double p = m;
    double q = 1;
    const bool ratio = m <= kMaxNumerator && (m == std::floor(m) || SmallRatio(m, &p, &q));
    // nothing to try (the common case, x * (y + 1)): no number to put in and
    // no coefficient to divide a sum by
    if (m == 1 || (!ratio && NearDecimal(m) == 0)) {
      bool divisor = false;
      for (auto const& k : sums)
        for (auto const& t : k.sum->nodes) {
          const double v = std::fabs(t->GetCoeff());
          divisor = divisor || (!t->IsConstant() && v != 1 && v == std::floor(v));
        }
      if (!divisor) return m;
    }
    // with nothing else above the line a number written there stands
    // alone, without a product: 3/(x - 8.1); one written below it needs a
    // 1 above: 1/(8.314 * T)
    const bool alone = NothingAbove(n);
    auto written = [alone](double l) {
      Written w = WrittenNumber(l);
      if (alone && l != 1)
        w = NumberAbove(l) ? Written{w.nodes - 1, w.digits} : Written{w.nodes + 1, w.digits + 1};
      return w;
    };
    const Written number = written(m);
    Written plain{number.nodes, number.digits};
    Written as_they_are[4] = {};  // each sum's terms as they are
    for (size_t i = 0; i < sums.size(); ++i) {
      as_they_are[i] = PlainTerms(*sums[i].sum);
      plain.nodes += as_they_are[i].nodes;
      plain.digits += as_they_are[i].digits;
    }
    Written best = plain;
    double left = m;
    // fewer nodes than the plain form with no more digits, or, for a long
    // number, as many with fewer digits (exp(-L * (1/T - 1/373.15)/8.314), not
    // exp(-1.61167154482038e-05 * L * (7463/T - 20))); among such, fewer
    // nodes, or as many with fewer digits
    bool any = false;
    const bool long_number = LongNumber(m);
    auto better = [&](Written const& w) {
      if (w.nodes > plain.nodes || w.digits > plain.digits) return false;
      if (w.nodes == plain.nodes && (!long_number || w.digits >= plain.digits)) return false;
      const bool wins =
          !any || w.nodes < best.nodes || (w.nodes == best.nodes && w.digits < best.digits);
      any = any || wins;
      return wins;
    };
    // whether the number left may stand: see above; besides, a whole number
    // over sums below the line only: 3/(x - 8.1), not 30/(10 * x - 81)
    // (where the sizes of a sum's terms are weighed, the term keeps the
    // whole number its sums have, as before)
    auto allowed = [&](double l, bool below) {
      if (!std::isfinite(l) || l == 0) return false;
      if (m == std::floor(m) && l != 1 && !(below && terms_ == 0 && l == std::floor(l)))
        return false;
      // a number a rounding away from a fraction p/q is written otherwise
      // than the fraction: none such is left, so that the result read again
      // is written the same
      double lp = 0;
      double lq = 0;
      for (double x = std::nextafter(std::nextafter(l, 0.0), 0.0), i = 0; i < 5;
           ++i, x = std::nextafter(x, HUGE_VAL)) {
        if (SmallRatio(x, &lp, &lq) && lp != 1 && !ShortDecimal(lp, lq, false) &&
            !OverDecimal(lp, lq))
          return false;
      }
      const int digits = WrittenNumber(l).digits;
      return digits <= number.digits && (ratio || digits <= 7 || ReciprocalDecimal(l) != 0);
    };
    // the second way: each sum divided by one of its coefficients, or left
    // as it is; every choice of the (at most 4) sums, each with (at most 3)
    // divisors
    struct Option {
      double v;
      Written w;
      bool decimal;
    };
    zel::SmallVec<Option, 4> options[4];
    for (size_t i = 0; i < sums.size(); ++i) {
      bool decimal = false;
      options[i].push_back(Option{1, as_they_are[i], false});
      auto offer = [&](double v) {
        if (options[i].size() >= 5 || !std::isfinite(v) || v == 0) return;
        for (auto const& o : options[i])
          if (o.v == v) return;
        const Written w = Terms(*sums[i].sum, 1, v, &decimal);
        if (w.nodes != kNotWritten.nodes) options[i].push_back(Option{v, w, decimal});
      };
      for (auto const& t : sums[i].sum->nodes) {
        const double v = std::fabs(t->GetCoeff());
        if (t->IsConstant() || v != std::floor(v)) continue;
        if (v != 1) offer(v);
        // a term's coefficient as its own sums leave it, each divided by one
        // of its coefficients: 5963/(20 * T + 5463) is 298.15/(T + 273.15)
        Candidates inner;
        SumsOf(*t, &inner);
        for (auto const& k : inner)
          for (auto const& u : k.sum->nodes) {
            const double w = std::fabs(u->GetCoeff());
            if (u->IsConstant() || w == 1 || w != std::floor(w)) continue;
            // one rounding: 5963/20 is 298.15 as R reads it, 5963 * 0.05 is not
            offer(k.e > 0 ? v * std::pow(w, k.e) : v / std::pow(w, -k.e));
          }
      }
    }
    size_t choice[4] = {0, 0, 0, 0};
    for (;;) {
      // the next choice, counting through the options like digits
      size_t i = 0;
      for (; i < sums.size(); ++i) {
        if (++choice[i] < options[i].size()) break;
        choice[i] = 0;
      }
      if (i == sums.size()) break;
      double l = m;
      bool decimal = false;
      bool below = true;
      Written total{0, 0};
      for (size_t j = 0; j < sums.size(); ++j) {
        Option const& o = options[j][choice[j]];
        l *= std::pow(o.v, sums[j].e);
        decimal = decimal || o.decimal;
        below = below && (o.v == 1 || sums[j].e < 0);
        total.nodes += o.w.nodes;
        total.digits += o.w.digits;
      }
      // m is rounded: 1/729000 times 90^3 is 1 up to rounding
      if (const double d = NearDecimal(l); d != 0) l = d;
      if (!decimal || !allowed(l, below)) continue;
      const Written n2 = written(l);
      total.nodes += n2.nodes;
      total.digits += n2.digits;
      if (!better(total)) continue;
      best = total;
      left = l;
      out->clear();
      for (size_t j = 0; j < sums.size(); ++j) {
        const double v = options[j][choice[j]].v;
        if (v != 1) out->push_back(SpreadOf{sums[j].node, Spread{1, v}});
      }
    }
    // the written size with the terms of sum i times a/b, or kNotWritten;
    // and that choice taken
    auto into = [&](size_t i, double a, double b) {
      bool decimal = false;
      const Written w = Terms(*sums[i].sum, a, b, &decimal);
      if (w.nodes == kNotWritten.nodes || !decimal) return kNotWritten;
      const Written before = as_they_are[i];
      return Written{plain.nodes - number.nodes - before.nodes + w.nodes,
                     plain.digits - number.digits - before.digits + w.digits};
    };
    auto take = [&](size_t i, Written const& total, double a, double b) {
      best = total;
      left = 1;
      out->clear();
      out->push_back(SpreadOf{sums[i].node, Spread{a, b}});
    };
    // the first way: c^(1/e) into one sum (after the second, which wins
    // ties: b * (temp - 20.5)/10, not b * (temp/10 - 2.05))
    for (size_t i = 0; i < sums.size() && ratio && m != 1; ++i) {
      const int k = static_cast<int>(std::fabs(sums[i].e));
      auto root = [k](double v, double* r) {
        const double x = std::round(std::pow(v, 1.0 / k));
        *r = x;
        return std::pow(x, k) == v;
      };
      double rp = 0;
      double rq = 0;
      if (!root(p, &rp) || !root(q, &rq)) continue;
      // a sum below the line is divided: c/S^k = 1/(S/c^(1/k))^k
      const double a = sums[i].e > 0 ? rp : rq;
      const double b = sums[i].e > 0 ? rq : rp;
      const Written total = into(i, a, b);
      if (total.nodes == kNotWritten.nodes || !better(total)) continue;
      take(i, total, a, b);
    }
    // the first way for a short decimal c no ratio, into a sum to the power
    // 1 or -1: (0.06344 * T - 1.8192) * y, not 8e-05 * (793 * T - 22740) * y;
    // as the decimals c takes apart, up to two digits more
    const double dm = ratio ? 0 : NearDecimal(m);
    for (size_t i = 0; i < sums.size() && dm != 0 && dm != 1; ++i) {
      if (std::fabs(sums[i].e) != 1) continue;
      const double a = sums[i].e > 0 ? dm : 1;
      const double b = sums[i].e > 0 ? 1 : dm;
      const Written total = into(i, a, b);
      if (total.nodes == kNotWritten.nodes || total.nodes >= plain.nodes ||
          total.digits > plain.digits + 2)
        continue;
      if (any &&
          (total.nodes > best.nodes || (total.nodes == best.nodes && total.digits >= best.digits)))
        continue;
      any = true;
      take(i, total, a, b);
    }
    if (cost != nullptr) {
      // the plain form less the sums as they were
      const Written sums_plain{plain.nodes - number.nodes, plain.digits - number.digits};
      *cost = Written{best.nodes - sums_plain.nodes, best.digits - sums_plain.digits};
    }
    return left;
  }

  // The written size of the terms of sum s, each times a/b: the nodes their
  // coefficients add and the digits of those and of the constant, with
  // *decimal set where one is no integer; kNotWritten where a constant is no
  // short decimal or a coefficient no ratio (written 0.3 * x, x/2 or
  // 2 * x/3).
  Written Terms(BasicExpression const& s, double a, double b, bool* decimal) const {
    Written w{0, 0};
    *decimal = false;
    for (auto const& t : s.nodes) {
      const double v = t->IsConstant() ? t->GetValue() : t->GetCoeff();
      const double k = v * a / b;
      if (!std::isfinite(k) || std::fabs(v * a) > 9007199254740992.0) return kNotWritten;
      const double m = std::fabs(k);
      // a whole number that is written as one over a short decimal
      // (b/6.487e-20 for 1.54154462771697e+19 * b) counts as a decimal
      *decimal = *decimal || k != std::floor(k) || ReciprocalDecimal(m) != 0;
      if (t->IsConstant()) {
        double kp = 0;
        double kq = 0;
        const bool ratio = SmallRatio(m, &kp, &kq);
        const double near = a != 1 || b != 1 ? NearDecimal(m) : 0;
        if (k == std::floor(k) || (ratio && ShortDecimal(kp, kq, true))) {
          w.digits += Digits(m);
        } else if (near != 0) {
          // as Collect writes it
          w.digits += Digits(near);
        } else if (const double d = ratio || m >= 1 ? 0 : ReciprocalDecimal(m); d != 0) {
          // written 1/d: 1/T - 1/298.15
          w.nodes += 2;
          w.digits += Digits(d);
        } else {
          return kNotWritten;
        }
        continue;
      }
      double kp = 0;
      double kq = 0;
      // a ratio, a short decimal (0.06344 * T), as Collect writes it, or
      // one over a short decimal (x/9.212e-19)
      double near = k != std::floor(k) && !SmallRatio(m, &kp, &kq) ? NearDecimal(m) : m;
      if (near == 0 && ReciprocalDecimal(m) != 0) near = m;
      if (near == 0) return kNotWritten;
      Written n{0, 0};
      Candidates inner;
      if (terms_ == 0) SumsOf(*t, &inner);
      if (!inner.empty()) {
        // the term's number may go on into its own sums (one level is
        // looked at)
        ++terms_;
        Spreads unused;
        SpreadInto(*t, m, &unused, &n);
        --terms_;
      } else {
        n = WrittenNumber(near);
      }
      w.nodes += n.nodes;
      w.digits += n.digits;
    }
    return w;
  }

  // The terms of s as they are; a form that cannot be written counts a
  // node less, as the comparisons have always had it.
  Written PlainTerms(BasicExpression const& s) const {
    bool unused = false;
    const Written w = Terms(s, 1, 1, &unused);
    return w.nodes == kNotWritten.nodes ? Written{-1, 0} : w;
  }

  // Whether WrittenNumber(m) writes a number above the line (m, or p of
  // p/q) rather than only below it (1/q, x/8.314).
  static bool NumberAbove(double m) {
    double p = 0;
    double q = 0;
    if (SmallRatio(m, &p, &q) && !ShortDecimal(p, q, false)) return !OverDecimal(p, q) && p != 1;
    return ReciprocalDecimal(m) == 0;
  }

  // How a number m > 0 that multiplies a product is written: the nodes it
  // adds and the characters of its digits (as Assemble writes it).
  static Written WrittenNumber(double m) {
    if (m == 1) return {0, 0};
    double p = 0;
    double q = 0;
    if (SmallRatio(m, &p, &q) && !ShortDecimal(p, q, false)) {
      if (OverDecimal(p, q)) return {2, Digits(q / p)};
      return {p != 1 ? 4 : 2, (p != 1 ? Digits(p) : 0) + Digits(q)};
    }
    const double d = ReciprocalDecimal(m);
    return {2, Digits(d != 0 ? d : m)};
  }

  // The operator node n without its coefficient and exponent, into f;
  // spread multiplies the terms of n, a sum, and own those of the factors of
  // n, a product, that it names.
  void CollectBody(BasicExpression const& n, Factors& f, int depth, Spread const* spread = nullptr,
                   Spreads const* own = nullptr) {
    const int size = n.GetSize();
    switch (n.GetOpType()) {
      case zel::PRODUCT:
        for (auto const& child : n.nodes)
          Collect(*child, f, depth + 1, own != nullptr ? Find(*own, child.Get()) : nullptr);
        return;
      case zel::FRACTION: {
        if (size != 2) throw BridgeError(kMalformed);
        Collect(*n.nodes[0], f, depth + 1);
        // a / (-b) -> -(a / b): the divisor's sign joins the numbers
        const int divisor = WholePowerBase(*n.nodes[1], -1, f, depth + 1, nullptr);
        f.below.push_back({divisor, Rank(*n.nodes[1])});
        return;
      }
      case zel::MINUS:
        if (size != 1) throw BridgeError(kMalformed);
        f.numbers.push_back(-1);
        return Collect(*n.nodes[0], f, depth + 1);
      case zel::PLUS:
        if (size != 1) throw BridgeError(kMalformed);
        return Collect(*n.nodes[0], f, depth + 1);
      case zel::SUM:
      case zel::DIFFERENCE:
        // an empty sum is 0; a sum of one term is that term
        if (size == 0 && n.GetOpType() == zel::SUM) return f.numbers.push_back(0);
        if (size == 0) throw BridgeError(kMalformed);
        if (size == 1) return Collect(*n.nodes[0], f, depth + 1);
        {
          Factor sum{Body(n, depth, spread), Rank(n)};
          sum.sum = &n;
          sum.sa = spread != nullptr ? spread->a : 1;
          sum.sb = spread != nullptr ? spread->b : 1;
          sum.depth = depth;
          sum.signed_terms = led_negative_;
          return f.above.push_back(sum);
        }
      case zel::POWER:
        if (size == 2 && n.nodes[1]->IsConstant() && n.nodes[1]->GetValue() < 0) {
          // b^-p -> 1/b^p
          const double p = n.nodes[1]->GetValue();
          NoSpread under(this, !Integer(p));
          const int base = Integer(p) && std::fabs(p) <= 1e6
                               ? WholePowerBase(*n.nodes[0], p, f, depth + 1, spread)
                               : Value(*n.nodes[0], depth + 1, spread);
          return AddPower(f, base, p, Rank(n));
        }
        if (size == 2 && n.nodes[1]->IsConstant() && Integer(n.nodes[1]->GetValue()) &&
            n.nodes[1]->GetValue() >= 2 && n.nodes[1]->GetValue() <= 1e6) {
          // a power to a whole number, which may share its number with one
          // below the line: (x - 1)^2/(y + 1)^2 -> ((x - 1)/(y + 1))^2
          const double p = n.nodes[1]->GetValue();
          return AddPower(f, WholePowerBase(*n.nodes[0], p, f, depth + 1, spread), p, Rank(n));
        }
        if (size == 2 && !n.nodes[1]->IsConstant()) {
          // b^-e -> 1/b^e for e written with a sign: A * K^a/L^a, not
          // A * K^a * L^-a
          const int down = NegatedValue(*n.nodes[1], depth + 1);
          if (down < 0) break;
          NoSpread under(this, true);
          const int b = Value(*n.nodes[0], depth + 1, spread);
          under.Release();
          const int up = Power(b, Value(*n.nodes[1], depth + 1));
          return f.below.push_back({Power(b, down), Rank(n), up});
        }
        break;
      default:
        break;
    }
    f.above.push_back({Body(n, depth, spread), Rank(n)});
  }

  // The base b of b^p, p a whole number (a divisor's, p = -1), written as
  // its magnitude: a sum whose terms all have a sign negated, and b's sign
  // given to the product f where p is odd and dropped where it is even:
  // x/(-y - z) -> -x/(y + z), (-y - z)^2 -> (y + z)^2.
  int WholePowerBase(BasicExpression const& b, double p, Factors& f, int depth,
                     Spread const* spread) {
    Factors inner;
    Collect(b, inner, depth, spread);
    const bool negative = Sign(inner);
    bool negated = false;
    const int form = Assemble(inner, false, depth, &negated);
    if (negative != negated && std::fmod(p, 2) != 0) f.numbers.push_back(-1);
    return form;
  }

  // The form of -e, where e is written with a sign of its own: a term with a
  // negative number (-a, -1/r) or a sum of such terms (-1/r - 1); else -1.
  int NegatedValue(BasicExpression const& e, int depth) {
    Guard(depth);
    const int op = e.GetOpType();
    if ((op == zel::SUM) && e.GetCoeff() == 1 && e.GetExponent() == 1 && e.nodes.size() >= 2) {
      for (auto const& t : e.nodes)
        if (!(t->IsConstant() ? Negative(t->GetValue()) && t->GetCoeff() != 0
                              : Negative(t->GetCoeff())))
          return -1;
      const Spread minus{-1, 1};
      return Value(e, depth, &minus);
    }
    if (!Negative(e.GetCoeff()) || e.IsConstant() || op == zel::SUM || op == zel::DIFFERENCE)
      return -1;
    Factors fe;
    Collect(e, fe, depth);
    if (!Sign(fe)) return -1;
    bool negated = false;
    const int form = Assemble(fe, false, depth, &negated);
    return negated ? -1 : form;
  }

  // Whether a term of sum s has NaN for its number, whose sign a sum negated
  // would show otherwise.
  static bool HasNaN(BasicExpression const& s) {
    auto nan = [](BasicExpression const& t) {
      return std::isnan(t.GetCoeff()) || (t.IsConstant() && std::isnan(t.GetValue()));
    };
    for (auto const& t : s.nodes) {
      if (nan(*t)) return true;
      // y * NaN, a term's factor
      for (auto const& u : t->nodes)
        if (nan(*u)) return true;
    }
    return false;
  }

  // The odd number of negative numbers: the sign of the product.
  static bool Sign(Factors const& f) {
    bool negative = false;
    for (double v : f.numbers) negative ^= Negative(v);
    return negative;
  }

  // The product f as one form, its sign applied to the first factor when
  // negative is set, else left out (the magnitude).
  // With negated set, the magnitude (negative false), and *negated toggled
  // where a sum of it was written negated; without, a positive product stays
  // positive unless may_negate is set.
  int Assemble(Factors& f, bool negative, int depth, bool* negated = nullptr,
               bool may_negate = true) {
    Guard(depth);
    // One number for all when the product of the magnitudes neither
    // overflows nor underflows where its parts do not; else each by itself.
    zel::SmallVec<double, 2> numbers;
    double m = 1;
    bool finite = true;
    bool nonzero = true;
    for (double v : f.numbers) {
      const double a = std::fabs(v);
      finite = finite && std::isfinite(a);
      nonzero = nonzero && a != 0;
      m *= a;
    }
    const bool lost = (finite && !std::isfinite(m)) || (nonzero && finite && m == 0);
    if (lost) {
      for (double v : f.numbers)
        if (std::fabs(v) != 1) numbers.push_back(std::fabs(v));
    } else if (m != 1 || (f.above.empty() && f.below.empty())) {
      numbers.push_back(m);
    }
    auto byrank = [](Factor const& a, Factor const& b) { return a.rank < b.rank; };
    StableSort(f.above.begin(), f.above.end(), byrank);
    StableSort(f.below.begin(), f.below.end(), byrank);
    double p = 0;
    double q = 0;
    const bool alone = f.above.empty() && f.below.empty();
    if (numbers.size() == 1 && SmallRatio(numbers[0], &p, &q) && !ShortDecimal(p, q, alone) &&
        OverDecimal(p, q) && !alone) {
      // 10/37 * x -> x/3.7, as x/3.7 reads back
      numbers.clear();
      f.below.insert(f.below.begin(), {Number(NearDecimal(q / p)), INT_MIN});
    } else if (numbers.size() == 1 && SmallRatio(numbers[0], &p, &q) &&
               !ShortDecimal(p, q, alone)) {
      // 0.5 * a -> a/2, (2/3) * x -> 2 * x/3, 0.5/y -> 1/(2 * y)
      numbers.clear();
      if (p != 1 || alone) numbers.push_back(p);
      f.below.insert(f.below.begin(), {Number(q), INT_MIN});
    } else if (numbers.size() == 1 && LongNumber(numbers[0])) {
      // 0.120279047398605 * x -> x/8.314, and 0.00335401643468053 alone
      // (a term of a sum) -> 1/298.15; alone, only below 1, where the
      // reciprocal is the larger number (1.48411991688928 is no 1/0.6738)
      const double d = alone && numbers[0] >= 1 ? 0 : ReciprocalDecimal(numbers[0]);
      if (d != 0) {
        numbers.clear();
        f.below.insert(f.below.begin(), {Number(d), INT_MIN});
      } else {
        Named(f, numbers);
      }
    }

    // b^-e for e no number stays a power where nothing is above the line:
    // L^-a, not 1/L^a
    if (numbers.empty() && f.above.empty()) {
      zel::SmallVec<Factor, 4> rest;
      for (Factor const& b : f.below) {
        if (b.alone >= 0)
          f.above.push_back({b.alone, b.rank});
        else
          rest.push_back(b);
      }
      if (!f.above.empty()) f.below = std::move(rest);
    }

    SharedPowers(f);

    // (-x - y) * z -> -(x + y) * z: a sum whose terms all have a sign is
    // written negated, the sign on the product
    const bool product = f.above.size() + f.below.size() > 1 || !numbers.empty();
    // a NaN, whose sign R does not show, may stand in the place of a sign:
    // such products keep their sums as they are
    bool nan = false;
    for (double v : f.numbers) nan = nan || std::isnan(v);
    for (Factor const& a : f.above) nan = nan || (a.sum != nullptr && HasNaN(*a.sum));
    for (Factor& a : f.above) {
      // a sum alone keeps its signs where the sign would stand before it,
      // exp(-x - y), and gives it to the one that takes it, 1/(x + y)
      if (a.sum == nullptr || !a.signed_terms || flips_ <= 0 || nan) continue;
      if (!product && negated == nullptr) continue;
      if (negated == nullptr && !negative && !may_negate) continue;
      const std::size_t before = forms_.size();
      const Spread minus{-a.sa, a.sb};
      const int flipped = Body(*a.sum, a.depth, &minus);
      flips_ -= static_cast<long>(forms_.size() - before);
      if (led_negative_) continue;
      a.form = flipped;
      a.signed_terms = false;
      a.sa = -a.sa;
      if (negated != nullptr)
        *negated = !*negated;
      else
        negative = !negative;
    }
    // -c * (x - 1) * y -> c * (1 - x) * y: a sum negated takes the sign, where
    // one of its terms leads it without a sign
    if (negative && flips_ > 0 && !nan) {
      for (Factor& a : f.above) {
        if (a.sum == nullptr) continue;
        const std::size_t before = forms_.size();
        const Spread minus{-a.sa, a.sb};
        const int flipped = Body(*a.sum, a.depth, &minus);
        flips_ -= static_cast<long>(forms_.size() - before);
        if (led_negative_) continue;  // -(x + y) stays
        a.form = flipped;
        negative = false;
        break;
      }
    }

    Kids items;
    for (double v : numbers) items.push_back(Number(v));
    for (auto const& a : f.above) items.push_back(a.form);
    if (items.empty()) items.push_back(Number(1));  // 1/x
    if (negative) items[0] = Negate(items[0]);
    if (items.size() == 1 && f.below.empty()) return items[0];

    Kids kids;
    Ops ops;
    for (std::size_t i = 0; i < items.size(); ++i) {
      kids.push_back(Wrap(items[i], i == 0 ? kSum : kProduct));
      ops.push_back('*');
    }
    if (!f.below.empty()) {
      int d = f.below[0].form;
      if (f.below.size() > 1) {
        // a/(b * c)
        Kids dk;
        Ops dops;
        for (std::size_t i = 0; i < f.below.size(); ++i) {
          dk.push_back(Wrap(f.below[i].form, i == 0 ? kSum : kProduct));
          dops.push_back('*');
        }
        d = Chain(false, dk, dops);
      }
      kids.push_back(Wrap(d, kProduct));
      ops.push_back('/');
    }
    return Chain(false, kids, ops);
  }

  // The one number of a product as a short decimal times or over a named
  // constant, where it is one up to rounding: 0.434294481903252 * x ->
  // x/log(10), 2.30258509299405 * x -> log(10) * x, 0.0257102333286725 * x
  // -> 0.0592 * x/log(10).
  void Named(Factors& f, zel::SmallVec<double, 2>& numbers) {
    // the shortest of the forms: no number at all first, then fewest digits
    // (x/sqrt(2), not 0.5 * sqrt(2) * x; sqrt(2) * x, not 2 * x/sqrt(2))
    const double m = numbers[0];
    if (!Representable(m)) return;
    NamedConstant const* best = nullptr;
    bool bestover = false;
    double bestd = 0;
    for (NamedConstant const& k : kNamedConstants) {
      for (bool over : {false, true}) {
        const double d = NearDecimal(over ? m * k.value : m / k.value);
        if (d == 0) continue;
        const int cost = d == 1 ? 0 : Digits(d);
        if (best != nullptr && cost >= (bestd == 1 ? 0 : Digits(bestd))) continue;
        best = &k;
        bestover = over;
        bestd = d;
      }
    }
    if (best == nullptr) return;
    numbers.clear();
    if (bestd != 1) numbers.push_back(bestd);
    const int form = Call(best->name, {Number(best->argument)});
    if (bestover) {
      f.below.insert(f.below.begin(), {form, INT_MIN});
    } else {
      f.above.insert(f.above.begin(), {form, INT_MIN});
    }
  }

  // ---- sums and the other operators ------------------------------------------

  struct Term {
    Factors factors;
    bool negative;
    bool constant;
    int rank;
  };

  // t1 + t2 - t3 ...: see the rules at the top.
  // spread, when set, multiplies every term.
  int Sum(BasicExpression const& n, int depth, Spread const* spread = nullptr) {
    std::vector<Term> terms;
    terms.reserve(n.nodes.size());
    for (std::size_t i = 0; i < n.nodes.size(); ++i) {
      BasicExpression const& child = *n.nodes[i];
      Term t{Factors(), false, child.IsConstant(), 0};
      Collect(child, t.factors, depth + 1, nullptr, spread);
      // a - b - c: the terms after the first count negated
      t.negative = Sign(t.factors) != (n.GetOpType() == zel::DIFFERENCE && i > 0);
      t.rank = t.constant ? INT_MAX : Rank(child);
      terms.push_back(std::move(t));
    }
    // The terms in order of (constant last, rank), equal keys as they came:
    // the positions are sorted, not the terms, whose factor lists are costly
    // to move.
    std::vector<std::pair<std::int64_t, std::size_t>> order(terms.size());
    for (std::size_t i = 0; i < terms.size(); ++i)
      order[i] = {terms[i].constant ? std::int64_t{INT_MAX} + 1 : std::int64_t{terms[i].rank}, i};
    if (!std::is_sorted(order.begin(), order.end())) std::sort(order.begin(), order.end());
    // -y + x -> x - y
    auto positive = std::find_if(order.begin(), order.end(),
                                 [&](auto const& o) { return !terms[o.second].negative; });
    if (positive != order.end()) std::rotate(order.begin(), positive, positive + 1);
    led_negative_ = positive == order.end();

    Kids kids;
    Ops ops;
    for (std::size_t i = 0; i < order.size(); ++i) {
      Term& t = terms[order[i].second];
      if (i == 0) {
        // the first term was chosen for its sign, which it keeps
        kids.push_back(Assemble(t.factors, t.negative, depth + 1, nullptr, t.negative));
        ops.push_back('+');
      } else {
        bool negated = false;
        kids.push_back(Wrap(Assemble(t.factors, false, depth + 1, &negated), kSum));
        ops.push_back(t.negative != negated ? '-' : '+');
      }
    }
    return Chain(true, kids, ops);
  }

  int Symbol(BasicExpression const& n) {
    SEXP symbol = nullptr;
    const auto i = static_cast<std::size_t>(n.varindex);
    if (ctx_ != nullptr && n.varindex > 0 && i < ctx_->symbols.size()) {
      SEXP s = ctx_->symbols[i];
      if (s != nullptr && n.varname == R_CHAR(PRINTNAME(s))) symbol = s;
    }
    if (symbol == nullptr && n.varname.empty())
      throw BridgeError("zel_expression_to_sexp: variable without a name");
    return Make({Form::kSymbol, false, 0, n.varname.c_str(), symbol, 0, 0}, {});
  }

  int Arguments(BasicExpression const& n, const char* name, int depth) {
    // the arguments of a call are read alone again: their numbers may spread
    const int outer = nospread_;
    nospread_ = 0;
    struct Restore {
      int& v;
      int old;
      ~Restore() { v = old; }
    } restore{nospread_, outer};
    Kids args;
    for (auto const& child : n.nodes) args.push_back(Value(*child, depth + 1));
    if (IsTemplateLabel(n.OpLabel()) && n.GetOpType() == zel::OTHER)
      return Make({Form::kTemplate, false, 0, nullptr, KeptObject(n.OpLabel(), ctx_), 0, 0}, args);
    return Call(name, args);
  }

  // The operator node n applied to its children, without its coefficient and
  // exponent.
  int Body(BasicExpression const& n, int depth, Spread const* spread = nullptr) {
    Guard(depth);
    const int size = n.GetSize();
    const char* name = zel::OperatorRName(n.GetOpType());
    switch (static_cast<zel::OperatorCode>(n.GetOpType())) {
      case zel::SUM:
      case zel::DIFFERENCE:
        if (size >= 2) return Sum(n, depth, spread);
        [[fallthrough]];
      case zel::PRODUCT:
      case zel::FRACTION:
      case zel::MINUS:
      case zel::PLUS: {
        Factors f;
        CollectBody(n, f, depth);
        return Assemble(f, Sign(f), depth);
      }
      case zel::POWER:
        if (size != 2) throw BridgeError(kMalformed);
        {
          NoSpread under(this, !n.nodes[1]->IsConstant() || !Integer(n.nodes[1]->GetValue()));
          const int b = Value(*n.nodes[0], depth + 1, spread);
          under.Release();
          return Power(b, Value(*n.nodes[1], depth + 1));
        }
        ZEL_FUNCTIONS(ZEL_QUALIFIED_CASE_OF)
        if (size != 1) throw BridgeError(kMalformed);
        return Arguments(n, name, depth);
      case zel::OTHER:
        if (IsOpaqueLabel(n.OpLabel()))
          return Make({Form::kObject, false, 0, nullptr, KeptObject(n.OpLabel(), ctx_), 0, 0}, {});
        if (n.OpLabel().empty()) throw BridgeError(kMalformed);
        return Arguments(n, n.OpLabel().c_str(), depth);
      case zel::VAR:
      case zel::CONST:
        break;  // leaves are collected by Collect
    }
    throw BridgeError(kUnknownOp);
  }

  SexpToZelExpressionContext const* ctx_;
  std::vector<int> const& ranks_;
  // No number goes into the sums under a power to a fraction, x^0.5 or x^y,
  // outside the arguments of calls: the result read again holds the power
  // with the number taken out of its base, (-390625/(25 * z - 18)^4)^1.5,
  // which would be written otherwise.
  int nospread_ = 0;
  // Terms() at work: its terms' own sums are looked at one level down only
  mutable int terms_ = 0;
  // whether the last sum formed has no term without a sign to lead it
  bool led_negative_ = false;
  // the forms that sums formed again negated may take, in all: a bound on
  // the work that may be spent on them
  long flips_ = 1L << 16;
  class NoSpread {
   public:
    NoSpread(Tidier* t, bool on) : t_(on ? t : nullptr) {
      if (t_ != nullptr) ++t_->nospread_;
    }
    ~NoSpread() { Release(); }
    NoSpread(NoSpread const&) = delete;
    NoSpread& operator=(NoSpread const&) = delete;
    void Release() {
      if (t_ != nullptr) --t_->nospread_;
      t_ = nullptr;
    }

   private:
    Tidier* t_;
  };
  static bool Integer(double v) { return v == std::floor(v); }
  RankMemo rank_;
  std::vector<Form> forms_;
  std::vector<int> kids_;
  std::vector<char> ops_;
};

}  // namespace

void PlanTidy(zel::Expression const& e, SexpToZelExpressionContext const* ctx,
              std::vector<int> const& rankbyindex, BuildPlan& plan) {
  // A number on its own comes back as a number, negative ones included
  // (R's parser would make -3 a call).
  if (e->IsLeaf() && e->GetCoeff() == 0) return plan.Number(0);
  if (e->IsConstant()) return plan.Number(RNumber(e->GetValue(), ctx));
  Tidier t(ctx, rankbyindex);
  int form = t.Value(*e, 0);
  t.Plan(form, plan, 0);
}

}  // namespace zel_r
