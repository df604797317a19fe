// Interval evaluation, the range rules and bound tightening.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/expression.h"
#include "testing.h"

namespace {

using zel::Expression;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

// Stands for infinity in ranges: the expected values below use it for an end without a bound.
// RangeOf starts from it, and an end at or beyond it is not compared with a value.
const double kBig = 1e10;
const double kPi = 3.141592653589793;

using Bounds = std::map<int, std::pair<double, double>>;

// Splits one map of pairs into the two separate maps that Interval and FBBTUpDown take. Those maps
// are not read-only input: Interval adds an entry for a variable it does not find, so RangeOf
// builds a new Box per call and the caller's Bounds stay as they were.
struct Box {
  std::map<int, double> lb;
  std::map<int, double> ub;
  explicit Box(Bounds const& b) {
    for (auto const& [i, r] : b) {
      lb[i] = r.first;
      ub[i] = r.second;
    }
  }
};

// Returns the range Interval writes into lo and hi, and checks on the way that the top node
// recorded exactly the same ends. CheckNodes depends on that record, so a test that walks the tree
// afterwards must call this first on the same expression.
std::pair<double, double> RangeOf(Expression const& e, Bounds const& b) {
  Box box(b);
  double lo = -kBig;
  double hi = kBig;
  e->Interval(box.lb, box.ub, lo, hi);
  EXPECT_EQ(e->GetLB(), lo) << "the node records its range";
  EXPECT_EQ(e->GetUB(), hi) << "the node records its range";
  return {lo, hi};
}

// One row of a table: the expression, the ranges of its variables by index, and the ends expected
// for the whole expression. A constant needs no entry, so its bounds may be empty.
struct RangeCase {
  const char* what;
  Expression e;
  Bounds bounds;
  double lo;
  double hi;
};

// Uses EXPECT, not ASSERT, so a failing row is reported and the rows after it still run.
void RunCases(std::vector<RangeCase> const& cases) {
  for (auto const& c : cases) {
    auto [lo, hi] = RangeOf(c.e, c.bounds);
    EXPECT_TRUE(zeltest::Near(lo, c.lo, 1e-12) && zeltest::Near(hi, c.hi, 1e-12))
        << c.what << ": " << c.e->ToString() << " gave [" << lo << ", " << hi << "], expected ["
        << c.lo << ", " << c.hi << "]";
  }
}

// In these rows V takes index, coefficient and exponent, and the last argument of N is the node's
// coefficient. Operators with several children fold from the left: [1, 2] / [1, 2] is [0.5, 2],
// and dividing that by [2, 4] gives [0.125, 1]. Likewise [-3, -2] * [-5, -4] is [8, 15], and times
// [1, 2] it is [8, 30].
TEST(Interval, LeavesAndArithmetic) {
  Bounds x12 = {{1, {1, 2}}};
  // An even power over a range across 0 has its minimum inside, not at an end: [-2, 1] squared is
  // [0, 4], while the end values alone would give [1, 4].
  RunCases({
      {"variable", V(1), x12, 1, 2},
      {"scaled variable", V(1, 3), x12, 3, 6},
      {"negative coefficient flips the ends", V(1, -2), x12, -4, -2},
      {"square", V(1, 1, 2), x12, 1, 4},
      {"square across 0", V(1, 1, 2), {{1, {-2, 1}}}, 0, 4},
      {"cube across 0", V(1, 1, 3), {{1, {-2, 1}}}, -8, 1},
      {"constant with coefficient", C(3, 2), {}, 6, 6},
      {"difference", N(zel::DIFFERENCE, {V(1), V(2)}), {{1, {1, 2}}, {2, {0, 1}}}, 0, 2},
      {"difference of three",
       N(zel::DIFFERENCE, {V(1), V(2), V(3)}),
       {{1, {1, 2}}, {2, {0, 1}}, {3, {0, 1}}},
       -1,
       2},
      {"sum with coefficient", N(zel::SUM, {V(1), V(2)}, -1), {{1, {1, 2}}, {2, {0, 1}}}, -3, -1},
      {"product of negatives",
       N(zel::PRODUCT, {V(1), V(2)}),
       {{1, {-3, -2}}, {2, {-5, -4}}},
       8,
       15},
      {"product of three",
       N(zel::PRODUCT, {V(1), V(2), V(3)}),
       {{1, {-3, -2}}, {2, {-5, -4}}, {3, {1, 2}}},
       8,
       30},
      {"quotient", N(zel::FRACTION, {V(1), V(2)}), {{1, {-6, -2}}, {2, {1, 3}}}, -6, -2.0 / 3},
      {"quotient by a range across 0",
       N(zel::FRACTION, {V(1), V(2)}),
       {{1, {-6, -2}}, {2, {-1, 1}}},
       -kBig,
       kBig},
      {"quotient by a range starting at 0",
       N(zel::FRACTION, {V(1), V(2)}),
       {{1, {2, 6}}, {2, {0, 3}}},
       2.0 / 3,
       kBig},
      {"quotient divides by each further child",
       N(zel::FRACTION, {V(1), V(2), V(3)}),
       {{1, {1, 2}}, {2, {1, 2}}, {3, {2, 4}}},
       0.125,
       1},
      {"power with a constant exponent", N(zel::POWER, {V(1), C(2)}), {{1, {-3, 2}}}, 0, 9},
      {"power with a range as exponent",
       N(zel::POWER, {V(1), V(2)}),
       {{1, {2, 3}}, {2, {1, 2}}},
       2,
       9},
      {"unary minus with coefficient", N(zel::MINUS, {V(1)}, 2), x12, -4, -2},
      {"sum without children", N(zel::SUM, {}), {}, 0, 0},
      {"product with one factor", N(zel::PRODUCT, {V(1)}, 2), x12, 2, 4},
  });
}

// Regression: an unbounded end scaled or shifted became a finite one
// (0.5 * [-1e10, 1e10] was [-5e9, 5e9]).
TEST(Interval, UnboundedEndsStayUnbounded) {
  // Variable 2 crosses 0, so the quotient of the two variables is unbounded on both sides. It is
  // the unbounded operand of the rows that use it.
  Bounds b = {{1, {1, 2}}, {2, {-1, 1}}};
  // Scaling or shifting must keep such an end at exactly 1e10 in magnitude, since a smaller value
  // would be read as a true bound. A coefficient of 0 is the exception: it gives [0, 0] even for
  // an unbounded operand.
  RunCases({
      {"scaled", N(zel::FRACTION, {V(1), V(2)}, 0.5), b, -kBig, kBig},
      {"shifted", N(zel::SUM, {N(zel::FRACTION, {V(1), V(2)}), C(-5)}), b, -kBig, kBig},
      {"product with a bounded factor", N(zel::PRODUCT, {N(zel::FRACTION, {V(1), V(2)}), C(0.5)}),
       b, -kBig, kBig},
      {"unbounded variable", V(1, 0.5), {{1, {-kBig, kBig}}}, -kBig, kBig},
      {"times zero is zero", N(zel::FRACTION, {V(1), V(2)}, 0), b, 0, 0},
  });
}

// Some expected ranges are wider than the tightest one. Once sin or cos has an extremum inside the
// range, the rows expect the full [-1, 1]: sin over [0, 2] really covers [0, 1] only. A rule made
// tighter would still be sound but would need these rows changed.
TEST(Interval, ElementaryFunctions) {
  Bounds x01 = {{1, {0, 1}}};
  // Decreasing functions swap the ends: cot on [0.5, 1] has its lower end at 1. Sqrt and log work
  // on magnitudes, so sqrt over [-9, 4] reaches 3 through |-9|, not 2 through 4.
  RunCases({
      {"sin on one branch", N(zel::SIN, {V(1)}), x01, 0, std::sin(1.0)},
      {"sin over a maximum", N(zel::SIN, {V(1)}), {{1, {0, 2}}}, -1, 1},
      {"cos over its maximum", N(zel::COS, {V(1)}), {{1, {-0.5, 0.5}}}, -1, 1},
      {"cos on one branch", N(zel::COS, {V(1)}), {{1, {0.5, 1}}}, std::cos(1.0), std::cos(0.5)},
      {"scaled sin", N(zel::SIN, {V(1)}, 3), {{1, {0, 2}}}, -3, 3},
      {"tan on one branch", N(zel::TAN, {V(1)}), {{1, {-1, 1}}}, std::tan(-1.0), std::tan(1.0)},
      {"tan across a pole", N(zel::TAN, {V(1)}), {{1, {1, 2}}}, -kBig, kBig},
      {"exp", N(zel::EXP, {V(1)}), x01, 1, std::exp(1.0)},
      {"log of a positive range", N(zel::LOG, {V(1)}), {{1, {1, 2}}}, 0, std::log(2.0)},
      {"log of a range reaching 0", N(zel::LOG, {V(1)}), {{1, {-1, 2}}}, -kBig, std::log(2.0)},
      // log takes the magnitude, as evaluation does: log|y| for y in [-2, -1].
      {"log of a negative range", N(zel::LOG, {V(1)}), {{1, {-2, -1}}}, 0, std::log(2.0)},
      {"log of exactly 0", N(zel::LOG, {V(1)}), {{1, {0, 0}}}, std::log(1e-10), std::log(1e-10)},
      // Regression: these operators all had the range [0, 0].
      {"unary plus", N(zel::PLUS, {V(1)}, 2), {{1, {1, 2}}}, 2, 4},
      {"cot on one branch",
       N(zel::COT, {V(1)}),
       {{1, {0.5, 1}}},
       1 / std::tan(1.0),
       1 / std::tan(0.5)},
      {"cot across its pole at 0", N(zel::COT, {V(1)}), {{1, {-0.5, 0.5}}}, -kBig, kBig},
      {"cot across its pole at pi", N(zel::COT, {V(1)}), {{1, {3, 3.5}}}, -kBig, kBig},
      {"sinh", N(zel::SINH, {V(1)}), {{1, {-1, 2}}}, std::sinh(-1.0), std::sinh(2.0)},
      {"cosh across its minimum", N(zel::COSH, {V(1)}), {{1, {-1, 2}}}, 1, std::cosh(2.0)},
      {"cosh right of 0", N(zel::COSH, {V(1)}), {{1, {1, 2}}}, std::cosh(1.0), std::cosh(2.0)},
      {"cosh left of 0", N(zel::COSH, {V(1)}), {{1, {-2, -1}}}, std::cosh(1.0), std::cosh(2.0)},
      {"tanh", N(zel::TANH, {V(1)}, -1), {{1, {0, 1}}}, -std::tanh(1.0), 0},
      {"coth right of 0",
       N(zel::COTH, {V(1)}),
       {{1, {1, 2}}},
       1 / std::tanh(2.0),
       1 / std::tanh(1.0)},
      {"coth left of 0",
       N(zel::COTH, {V(1)}),
       {{1, {-2, -1}}},
       1 / std::tanh(-1.0),
       1 / std::tanh(-2.0)},
      {"coth across its pole", N(zel::COTH, {V(1)}), {{1, {-1, 1}}}, -kBig, kBig},
      {"an operator known by label only", L("f", {V(1)}), x01, -kBig, kBig},
      // Regression: sqrt of a range reaching below 0 had a NaN lower end.
      {"sqrt reaching below 0", N(zel::SQRT, {V(1)}), {{1, {-1, 4}}}, 0, 2},
      {"sqrt takes the magnitude", N(zel::SQRT, {V(1)}), {{1, {-9, 4}}}, 0, 3},
  });
}

// Arguments outside a domain are cut to it where the function has no value there: acos over [-2,
// 0.5] is computed on [-1, 0.5]. The logarithms take magnitudes instead, so log1p over [-4, -2]
// sees 1 + y in [-3, -1] and gives [0, log 3].
TEST(Interval, AddedFunctions) {
  // Used as a negative coefficient in the last row: log10 over [1, 10] is [0, 1], and times
  // -log(10) it becomes [-log(10), 0], with the ends swapped.
  const double l10 = std::log(10.0);
  RunCases({
      {"abs across 0", N(zel::ABS, {V(1)}), {{1, {-3, 2}}}, 0, 3},
      {"abs left of 0", N(zel::ABS, {V(1)}), {{1, {-3, -2}}}, 2, 3},
      {"sign across 0", N(zel::SIGN, {V(1)}), {{1, {-3, 2}}}, -1, 1},
      {"sign from 0", N(zel::SIGN, {V(1)}), {{1, {0, 2}}}, 0, 1},
      {"asin inside", N(zel::ASIN, {V(1)}), {{1, {-0.5, 1}}}, std::asin(-0.5), std::asin(1.0)},
      {"asin beyond its domain",
       N(zel::ASIN, {V(1)}),
       {{1, {0.5, 3}}},
       std::asin(0.5),
       std::asin(1.0)},
      {"acos decreases", N(zel::ACOS, {V(1)}), {{1, {-2, 0.5}}}, std::acos(0.5), std::acos(-1.0)},
      {"atan", N(zel::ATAN, {V(1)}), {{1, {-1, 2}}}, std::atan(-1.0), std::atan(2.0)},
      {"asinh", N(zel::ASINH, {V(1)}), {{1, {-1, 2}}}, std::asinh(-1.0), std::asinh(2.0)},
      {"acosh from its domain", N(zel::ACOSH, {V(1)}), {{1, {0, 3}}}, 0, std::acosh(3.0)},
      {"atanh to its pole", N(zel::ATANH, {V(1)}), {{1, {0, 1}}}, 0, kBig},
      {"log1p right of -1", N(zel::LOG1P, {V(1)}), {{1, {0, 1}}}, 0, std::log1p(1.0)},
      {"log1p across -1", N(zel::LOG1P, {V(1)}), {{1, {-3, 1}}}, -kBig, std::log(2.0)},
      {"log1p left of -1", N(zel::LOG1P, {V(1)}), {{1, {-4, -2}}}, 0, std::log(3.0)},
      {"expm1", N(zel::EXPM1, {V(1)}), {{1, {-1, 1}}}, std::expm1(-1.0), std::expm1(1.0)},
      {"log2 of a negative range", N(zel::LOG2, {V(1)}), {{1, {-8, -2}}}, 1, 3},
      {"log10 reaching 0", N(zel::LOG10, {V(1)}), {{1, {0, 100}}}, -kBig, 2},
      {"log10 of exactly 0", N(zel::LOG10, {V(1)}), {{1, {0, 0}}}, -10, -10},
      {"scaled log10", N(zel::LOG10, {V(1)}, -l10), {{1, {1, 10}}}, -l10, 0},
  });
}

// Each added function's range contains its value at points of boxes on both
// sides of and across the ends of its domain and its poles.
TEST(Interval, AddedFunctionsContainTheirValues) {
  const std::vector<int> codes = zeltest::AddedFunctions();
  // The expression built below adds 0.25 to the variable, so these boxes are shifted before the
  // function sees them. [-1.5, -1] becomes [-1.25, -0.75], which straddles -1, and [0.5, 1]
  // becomes [0.75, 1.25], which straddles 1. Boxes with equal ends test a single point.
  const std::pair<double, double> boxes[] = {{-3, -2}, {-2, -0.5},  {-1.5, -1}, {-1, -1},
                                             {-1, 0},  {-0.7, 0.4}, {0, 0},     {0, 1},
                                             {0.5, 1}, {1, 1},      {0.9, 2.5}, {2, 5}};
  for (int op : codes) {
    for (auto [a, b] : boxes) {
      // The coefficient -2 reverses the order of the ends, so a range whose ends are scaled but
      // not swapped fails here.
      Expression e = N(op, {zeltest::N(zel::SUM, {V(1), C(0.25)})}, -2);
      auto [lo, hi] = RangeOf(e, {{1, {a, b}}});
      for (int k = 0; k <= 40; ++k) {
        // Rounding in a + (b - a) can land just above b. The minimum keeps the last sample inside
        // the box, where the range has to hold.
        double x[1] = {std::fmin(b, a + (b - a) * k / 40)};
        const double v = e->Eval(x, 1);
        // A NaN means the point is outside the function's domain, so there is no value the range
        // would have to contain.
        if (std::isnan(v)) continue;
        // There is no rounding tolerance here, unlike in Inside: a finite end has to enclose the
        // computed value exactly.
        EXPECT_TRUE((lo <= -kBig || v >= lo) && (hi >= kBig || v <= hi))
            << e->ToString() << " = " << v << " at " << x[0] << " outside [" << lo << ", " << hi
            << "] for [" << a << ", " << b << "]";
      }
    }
  }
}

TEST(Interval, NegativeAndFractionalPowers) {
  RunCases({
      // Regression: x^-1 on [-1, 1] gave the end values [-1, 1].
      {"x^-1 across 0", V(1, 1, -1), {{1, {-1, 1}}}, -kBig, kBig},
      {"x^-1 from 0", V(1, 1, -1), {{1, {0, 2}}}, -kBig, kBig},
      {"x^-1 right of 0", V(1, 1, -1), {{1, {1, 2}}}, 0.5, 1},
      {"x^-1 left of 0", V(1, 1, -1), {{1, {-2, -1}}}, -1, -0.5},
      {"x^-2 across 0", V(1, 1, -2), {{1, {-1, 2}}}, 0.25, kBig},
      {"x^-2 left of 0", V(1, 1, -2), {{1, {-2, -1}}}, 0.25, 1},
      {"power node with -1", N(zel::POWER, {V(1), C(-1)}), {{1, {-1, 1}}}, -kBig, kBig},
      {"x^0.5 reaching below 0", V(1, 1, 0.5), {{1, {-1, 4}}}, 0, 2},
      {"x^-0.5 from 0", V(1, 1, -0.5), {{1, {0, 4}}}, 0.5, kBig},
  });
}

TEST(Interval, MissingVariableIsZeroAndIsAdded) {
  std::map<int, double> lb;
  std::map<int, double> ub;
  // Start values other than 0, so the checks below show that Interval wrote both ends.
  double lo = 1;
  double hi = 2;
  // This is 3 * x^2 in variable 4, which neither map holds. It is taken as [0, 0], and both maps
  // get an entry for it.
  V(4, 3, 2)->Interval(lb, ub, lo, hi);
  EXPECT_EQ(lo, 0);
  EXPECT_EQ(hi, 0);
  EXPECT_EQ(lb.count(4), 1u);
  EXPECT_EQ(ub.at(4), 0);
}

TEST(Interval, EveryNodeRecordsItsRange) {
  Expression a = V(1);
  Expression b = V(2, 2);
  Expression s = N(zel::SUM, {a, b});
  Expression top = N(zel::SIN, {s, V(3)});  // the second child is visited too
  // Only the records left in the nodes matter here, so the returned pair is dropped. The sum is x1
  // + 2 * x2, that is [0, 1] + [2, 4] = [2, 5].
  RangeOf(top, {{1, {0, 1}}, {2, {1, 2}}, {3, {5, 6}}});
  EXPECT_EQ(a->GetLB(), 0);
  EXPECT_EQ(a->GetUB(), 1);
  EXPECT_EQ(b->GetLB(), 2);
  EXPECT_EQ(b->GetUB(), 4);
  EXPECT_EQ(s->GetLB(), 2);
  EXPECT_EQ(s->GetUB(), 5);
  EXPECT_EQ(top->nodes[1]->GetLB(), 5);

  Box box({{1, {0, 1}}, {2, {1, 2}}, {3, {5, 6}}});
  Expression again = N(zel::SUM, {V(1), V(2, 2)});
  // FBBTUpDown has to fill in the ranges itself, because nothing was evaluated on this tree
  // before. The last two arguments are 0 and 0, yet the ranges expected afterwards are the plain
  // [2, 5] and an upper end of 4 for the second child.
  again->FBBTUpDown(box.lb, box.ub, 0, 0);
  EXPECT_EQ(again->GetLB(), 2);
  EXPECT_EQ(again->GetUB(), 5);
  EXPECT_EQ(again->nodes[1]->GetUB(), 4);
}

// ---- the exported range rules ------------------------------------------------

struct RuleCase {
  // The operands are [a, b] and [c, d]; lo and hi are the ends expected from the rule.
  double a, b, c, d, lo, hi;
};

void RunRule(const char* name,
             std::function<void(double, double, double, double, double*, double*)> f,
             std::vector<RuleCase> const& cases) {
  // The outputs are set to 0 again for each row. A rule that writes nothing therefore shows up as
  // [0, 0], which the row with reversed ends in the bilinear table relies on.
  for (auto const& k : cases) {
    double lo = 0;
    double hi = 0;
    f(k.a, k.b, k.c, k.d, &lo, &hi);
    EXPECT_TRUE(zeltest::Near(lo, k.lo, 1e-12) && zeltest::Near(hi, k.hi, 1e-12))
        << name << "([" << k.a << ", " << k.b << "], [" << k.c << ", " << k.d << "]) gave [" << lo
        << ", " << hi << "], expected [" << k.lo << ", " << k.hi << "]";
  }
}

// The extremes of a product lie at corners of the box, and the signs tell which ones. When both
// operands cross 0, two corners compete for each end: [-3, 2] * [-1, 4] has the corners 3, -12, -2
// and 8, hence [-12, 8].
TEST(RangeRules, BilinearProductByTheSignsOfTheEnds) {
  RunRule("bilinearprodmkrange", zel::bilinearprodmkrange,
          {
              {1, 2, 3, 4, 3, 8},
              {-2, -1, -4, -3, 3, 8},
              {-2, -1, 3, 4, -8, -3},
              {1, 2, -4, -3, -8, -3},
              {-1, 2, 3, 4, -4, 8},
              {-2, -1, -3, 4, -8, 6},
              {1, 2, -3, 4, -6, 8},
              {-1, 2, -4, -3, -8, 4},
              {-1, 2, -3, 4, -6, 8},
              {-3, 2, -1, 4, -12, 8},
              {0, 0, -3, 4, 0, 0},  // an end 0 counts as nonnegative
              {1, -1, 2, 3, 0, 0},  // reversed ends fit no row: outputs untouched
          });
}

// These results are not cut off at 1e10: the lower end -6e10 comes from -6 / 1e-10. Code reading a
// range must therefore test for an unbounded end with <= or >=, not with equality, as Inside does.
TEST(RangeRules, FractionByTheSignsOfTheEnds) {
  RunRule("fractionmkrange", zel::fractionmkrange,
          {
              {2, 6, 1, 3, 2.0 / 3, 6},
              {-6, -2, -3, -1, 2.0 / 3, 6},
              {-6, -2, 1, 3, -6, -2.0 / 3},
              {2, 6, -3, -1, -6, -2.0 / 3},
              {-6, 2, 1, 3, -6, 2},
              {-6, 2, -3, -1, -2, 6},
              {-6, 2, -1, 1, -kBig, kBig},
              {2, 6, 0, 3, 2.0 / 3, kBig},
              {-6, -2, 0, 3, -kBig, -2.0 / 3},
              {-6, 2, 0, 3, -kBig, kBig},
              {1, 2, 0, 0, -kBig, kBig},
              {-6, -2, -3, 0, -6e10, kBig},  // y = 0 gives x / 1e-10 < 0
              {-6, 2, -3, 0, -kBig, kBig},
              // y = 0 divides by 1e-10, so [1, 2] / [-1, 0] reaches 2e10.
              {1, 2, -1, 0, -kBig, 2e10},
              {0, 0, -1, 0, -kBig, 0},
              // y in [0, 1e-12]: x / 1e-10 is below x / 1e-12.
              {1, 2, 0, 1e-12, 1e10, kBig},
          });
}

// Ends beyond 1e10 are cut to it in this rule: (1e6)^2 = 1e12 is expected as 1e10. Under a
// fractional exponent only the nonnegative part of the base counts, so [-1, 4]^0.5 is [0, 2], and
// a wholly negative base gives [0, 0].
TEST(RangeRules, ConstantPower) {
  struct Case {
    double a, b, e, lo, hi;
  } cases[] = {
      {1, 2, 2, 1, 4},
      {-2, 1, 2, 0, 4},
      {-3, -1, 2, 1, 9},
      {-2, 1, 3, -8, 1},
      {-2, 2, 0, 1, 1},
      {1, 2, -1, 0.5, 1},
      {-1, 1, -1, -kBig, kBig},
      {-1, 0, -1, -kBig, kBig},
      {0, 0, -2, kBig, kBig},
      {-1, 4, 0.5, 0, 2},
      {-4, -1, 0.5, 0, 0},
      {0, 4, -0.5, 0.5, kBig},
      {-1e6, 1e6, 2, 0, kBig},
      {-1e6, 1e6, 3, -kBig, kBig},
      // 2 + 1e-9 is no integer: negative bases have no real value.
      {-1, 1, 2 + 1e-9, 0, 1},
  };
  // This rule takes a single exponent instead of a second range, so it does not fit the function
  // type of RunRule and has its own loop.
  for (auto const& k : cases) {
    double lo = 0;
    double hi = 0;
    zel::constpowermkrange(k.a, k.b, k.e, &lo, &hi);
    EXPECT_TRUE(zeltest::Near(lo, k.lo, 1e-12) && zeltest::Near(hi, k.hi, 1e-12))
        << "[" << k.a << ", " << k.b << "]^" << k.e << " gave [" << lo << ", " << hi << "]";
  }
}

// With a positive base the ends come from the four corners: [2, 3]^[1, 2] has 2, 4, 3 and 9, hence
// [2, 9]. With negative bases and an integer in the exponent range, the largest magnitude is taken
// with both signs, here 2^3 = 8 in [-8, 8].
TEST(RangeRules, PowerWithARangeAsExponent) {
  RunRule("powermkrange", zel::powermkrange,
          {
              {-3, 2, 2, 2, 0, 9},      // a constant exponent
              {2, 3, 1, 2, 2, 9},       // corners
              {0.5, 2, -1, 1, 0.5, 2},  // corners, exponent across 0
              {0, 2, -1, 1, 0, kBig},   // 0 to a negative power
              {-2, 1, 1, 3, -8, 8},     // negative bases: |x|^y on both sides
              {-2, 1, 1.2, 1.8, 0, 1},  // no integer exponent: negative bases are NaN
          });
  // Despite their names, these two return the smallest or largest value, not its position.
  EXPECT_EQ(zel::argmin(3, -1, 2, 0), -1);
  EXPECT_EQ(zel::argmax(3, -1, 2, 7), 7);
}

// ---- bound tightening ------------------------------------------------------------

void SetRange(Expression const& e, double lo, double hi) {
  // FBBTDown works from the ranges recorded in the children. Planting them by hand lets a test
  // choose its start without evaluating the tree first.
  e->SetLB(lo);
  e->SetUB(hi);
}

// A child's new end is the target's end minus the opposite contribution of its siblings, and it is
// kept only if it is tighter. For x + y in [0, 1] with both in [0, 5], x is at most 1 - 0 = 1,
// while the lower end 0 - 5 = -5 is worse than the recorded 0.
TEST(FBBTDown, TightensTheDirectChildrenOfSumsAndDifferences) {
  Expression x = V(1);
  Expression y = V(2);
  Expression sum = N(zel::SUM, {x, y});
  SetRange(x, 0, 5);
  SetRange(y, 0, 5);
  sum->FBBTDown(0, 1);
  EXPECT_EQ(x->GetLB(), 0);
  EXPECT_EQ(x->GetUB(), 1);
  EXPECT_EQ(y->GetUB(), 1);

  Expression dx = V(1);
  Expression dy = V(2);
  Expression diff = N(zel::DIFFERENCE, {dx, dy});
  SetRange(dx, 0, 5);
  SetRange(dy, 2, 3);
  // From dx = diff + dy, dx lies in [0 + 2, 1 + 3] = [2, 4]. Solving for dy gives nothing tighter
  // than its [2, 3].
  diff->FBBTDown(0, 1);
  EXPECT_EQ(dx->GetLB(), 2);
  EXPECT_EQ(dx->GetUB(), 4);
  EXPECT_EQ(dy->GetLB(), 2);
  EXPECT_EQ(dy->GetUB(), 3);

  // Three terms: t1 + t2 + t3 in [10, 11] with t2, t3 in [0, 4] forces t1 >= 2.
  Expression t1 = V(1);
  Expression t2 = V(2);
  Expression t3 = V(3);
  Expression three = N(zel::SUM, {t1, t2, t3});
  SetRange(t1, 0, 20);
  SetRange(t2, 0, 4);
  SetRange(t3, 0, 4);
  // The upper end of t1 is 11 - 0 - 0 = 11. For t2 the lower end would be 10 - 20 - 4 = -14, so
  // its 0 stays.
  three->FBBTDown(10, 11);
  EXPECT_EQ(t1->GetLB(), 2);
  EXPECT_EQ(t1->GetUB(), 11);
  EXPECT_EQ(t2->GetLB(), 0);
}

// Regression: SU - u_k with an end at 1e10 lost the other ends to rounding or
// made an unbounded term look bounded.
TEST(FBBTDown, AnUnboundedTermLeavesTheOthersAlone) {
  Expression x = V(1);
  Expression y = V(2);
  Expression sum = N(zel::SUM, {x, y});
  SetRange(x, 0.1, 5);
  SetRange(y, 0, kBig);
  // The unbounded y says nothing about the lower end of x, which must stay exactly 0.1. Its finite
  // lower end still helps: x <= 1 - 0. In turn y <= 1 - 0.1 = 0.9, a value that would lose digits
  // if 1e10 were added and subtracted on the way.
  sum->FBBTDown(0, 1);
  EXPECT_EQ(x->GetLB(), 0.1);
  EXPECT_EQ(x->GetUB(), 1);
  EXPECT_EQ(y->GetLB(), 0);
  EXPECT_EQ(y->GetUB(), 0.9);
}

TEST(FBBTDown, LeavesOtherNodesAndGrandchildrenAlone) {
  Expression g = V(1);
  Expression inner = N(zel::SUM, {g, V(2)});
  Expression outer = N(zel::SUM, {inner, V(3)});
  SetRange(g, 0, 9);
  SetRange(inner, 0, 9);
  SetRange(outer->nodes[1], 0, 9);
  // One call tightens one level only. A caller that wants the new range of inner to reach g has to
  // call FBBTDown on inner as well.
  outer->FBBTDown(0, 1);
  EXPECT_EQ(inner->GetUB(), 1);
  EXPECT_EQ(g->GetUB(), 9);  // no recursion

  Expression p = N(zel::PRODUCT, {V(1), V(2)});
  SetRange(p->nodes[0], 0, 9);
  p->FBBTDown(0, 1);
  EXPECT_EQ(p->nodes[0]->GetUB(), 9);
  // Interval handles a difference of three, but the downward step is expected to leave it alone,
  // as it does a product.
  Expression three = N(zel::DIFFERENCE, {V(1), V(2), V(3)});
  SetRange(three->nodes[0], 0, 9);
  three->FBBTDown(0, 1);
  EXPECT_EQ(three->nodes[0]->GetUB(), 9);
}

// ---- soundness over random expressions -------------------------------------------

// v lies in [lo, hi] up to rounding; an end at +-1e10 stands for infinity.
bool Inside(double v, double lo, double hi) {
  // The tolerance grows with the value but does not fall below 1e-9, so values near 0 still get
  // some room: 1e-9 at v = 0, and 1e-3 at v = 1e6.
  double tol = 1e-9 * std::fmax(1.0, std::fabs(v));
  bool above = lo <= -kBig || v >= lo - tol;
  bool below = hi >= kBig || v <= hi + tol;
  return above && below;
}

// Checks every node of e against the range it recorded.
void CheckNodes(Expression const& e, double* x, std::string const& where) {
  // x[0] holds variable 1, x[1] variable 2 and x[2] variable 3. The recorded ranges must come from
  // a box that contains this point.
  double v = e->Eval(x, 3);
  if (!std::isnan(v)) {
    ASSERT_TRUE(Inside(v, e->GetLB(), e->GetUB()))
        << e->ToString() << " = " << v << " at " << where << " outside [" << e->GetLB() << ", "
        << e->GetUB() << "]";
  }
  // The children are visited even where the parent is NaN, since they may have values of their
  // own. A failed ASSERT leaves only the current call, so the test has to look for the failure
  // itself.
  for (auto const& child : e->nodes) CheckNodes(child, x, where);
}

// For random boxes, Eval at points of the box (its corners and random points
// inside) lies in the range Interval returns, at every node.
TEST(Interval, RangesContainEveryValueOnRandomBoxes) {
  // The fixed seed makes the sequence repeat, so the box number in a failure message leads back to
  // the same case.
  std::mt19937 rng(77031);
  std::uniform_real_distribution<double> unit(0, 1);
  for (int t = 0; t < 1500; ++t) {
    zeltest::RandomTreeOptions o;
    // The options follow t: trees without functions when t is a multiple of 4, the added functions
    // for odd t, and a depth limit running from 2 to 5.
    o.functions = t % 4 != 0;
    o.morefunctions = t % 2 == 1;
    o.maxdepth = 2 + t % 4;
    Expression e = zeltest::RandomTree(rng, o);
    Bounds b;
    for (int i = 1; i <= 3; ++i) {
      double p = -3 + 6 * unit(rng);
      double q = -3 + 6 * unit(rng);
      // Three of the five outcomes force a shape that uniform draws rarely give; the other two
      // keep p and q as drawn.
      switch (rng() % 5) {
        case 0:
          q = p;
          break;  // a point
        case 1:
          p = 0;
          break;  // an end at 0
        case 2:
          q = p + 0.1 * unit(rng);
          break;  // narrow
        default:
          break;
      }
      // p and q come in either order, so they are sorted here. After case 1 the 0 can thus be the
      // lower or the upper end.
      b[i] = {std::fmin(p, q), std::fmax(p, q)};
    }
    auto [lo, hi] = RangeOf(e, b);
    ASSERT_FALSE(std::isnan(lo) || std::isnan(hi)) << e->ToString();
    ASSERT_LE(lo, hi) << e->ToString();
    for (int k = 0; k < 24; ++k) {
      double x[3];
      for (int i = 0; i < 3; ++i) {
        // Bit i of k picks the end for variable i + 1: k = 5, binary 101, takes the upper ends of
        // variables 1 and 3 and the lower end of variable 2.
        auto [l, u] = b[i + 1];
        // The first eight points are the corners of the box.
        x[i] = k < 8 ? ((k >> i) & 1 ? u : l) : l + (u - l) * unit(rng);
      }
      std::string where = "(" + std::to_string(x[0]) + ", " + std::to_string(x[1]) + ", " +
                          std::to_string(x[2]) + ") of box " + std::to_string(t);
      CheckNodes(e, x, where);
      // Stops at the first bad point. Without this the loops would go on and report the same fault
      // at many more points.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

}  // namespace
