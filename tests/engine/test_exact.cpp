// The tolerance setting and what the builders and the simplifier keep: in
// exact mode no nonzero number counts as zero and no two numbers as equal;
// in every mode a zero divisor or a constant outside a function's domain is
// one error with the offending text, and no rewrite turns a finite value
// infinite.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "engine/numeric.h"
#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::N;
using zeltest::V;

namespace {

const double kMax = std::numeric_limits<double>::max();

// The variables x1 .. x3 as the R bridge builds them, with names.
Expression X() { return V(1); }
Expression Y() { return V(2); }
Expression Z() { return V(3); }

std::string Str(Expression const& e) { return e->ToString(); }

// Builds with the builders (as the conversion from R does) and simplifies.
Expression BuildAndSimplify(std::function<Expression()> const& build) {
  Expression e = build();
  Simplify(&e);
  return e;
}

const std::vector<std::vector<double>> kPoints = {
    {0.7, -1.3, 2.1}, {-0.4, 0.9, -2.6}, {1.9, 0.3, -0.8}};

// ---- the setting -----------------------------------------------------------

// The integer tests at the edges: the truncation below 2^52, every double
// from there on, and nothing that is not finite.
TEST(Numbers, IntegerTestsAtTheEdgesOfTheDoubles) {
  const double inf = std::numeric_limits<double>::infinity();
  const double big = 4503599627370496.0;  // 2^52
  struct Case {
    double v;
    bool integer, even;
  };
  for (Case const& c : std::vector<Case>{{0.0, true, true},
                                         {-0.0, true, true},
                                         {-3, true, false},
                                         {0.5, false, false},
                                         {-0.5, false, false},
                                         {big - 0.5, false, false},
                                         {big + 1, true, false},
                                         {big * 2 + 2, true, true},
                                         {9.3e18, true, true},
                                         {-1e300, true, true},
                                         {std::nextafter(1.0, 2.0), false, false},
                                         {4.9e-324, false, false},
                                         {inf, false, false},
                                         {-inf, false, false},
                                         {std::nan(""), false, false}}) {
    EXPECT_EQ(IsExactInteger(c.v), c.integer) << c.v;
    EXPECT_EQ(IsEvenInteger(c.v), c.even) << c.v;
  }
}

TEST(Tolerance, ScopesNestAndRestoreTheSettingAlsoOnError) {
  EXPECT_EQ(ZelNearZero(), 1e-10);
  EXPECT_FALSE(CurrentTolerance().IsExact());
  {
    ScopedTolerance exact(Tolerance::Exact());
    EXPECT_EQ(ZelNearZero(), 0);
    EXPECT_TRUE(CurrentTolerance().IsExact());
    {
      ScopedTolerance inner(Tolerance::Default());
      EXPECT_EQ(ZelNearZero(), 1e-10);
    }
    EXPECT_EQ(ZelNearZero(), 0);
  }
  EXPECT_EQ(ZelNearZero(), 1e-10);
  try {
    ScopedTolerance exact(Tolerance::Exact());
    Log(C(0));
  } catch (ErrDomain const&) {
  }
  EXPECT_EQ(ZelNearZero(), 1e-10);
}

TEST(Tolerance, ExactModeTestsNumbersExactly) {
  struct Row {
    const char* what;
    std::function<bool()> test;
    bool byDefault, exact;
  };
  const Row rows[] = {
      {"0 is zero", [] { return NearZero(0); }, true, true},
      {"1e-11 is zero", [] { return NearZero(1e-11); }, true, false},
      {"1 + 1e-11 is one", [] { return NearOne(1 + 1e-11); }, true, false},
      {"1 is one", [] { return NearOne(1); }, true, true},
      {"2 - 1e-12 is two", [] { return NearTwo(2 - 1e-12); }, true, false},
      {"5 is at most 5", [] { return AtMost(5, 5); }, true, true},
      {"5 + 1e-11 is at most 5", [] { return AtMost(5 + 1e-11, 5); }, true, false},
      {"5 - 1e-11 is at least 5", [] { return AtLeast(5 - 1e-11, 5); }, true, false},
      {"3 + 1e-9 is an integer", [] { return is_integer(3 + 1e-9); }, true, false},
      {"3 is odd", [] { return is_odd(3); }, true, true},
      {"the constant 1e-11 IsZero", [] { return C(1e-11)->IsZero(); }, true, false},
      {"the constant 2 + 1e-11 HasValue 2", [] { return C(2 + 1e-11)->HasValue(2); }, true, false},
  };
  for (Row const& r : rows) {
    EXPECT_EQ(r.test(), r.byDefault) << r.what << " (default)";
    ScopedTolerance exact(Tolerance::Exact());
    EXPECT_EQ(r.test(), r.exact) << r.what << " (exact)";
  }
}

// ---- exact mode keeps every number -----------------------------------------

// Each row: built from x1 .. x3 with the builders, then simplified.  In exact
// mode the result keeps the input's value at every point (relative 1e-12);
// with the default tolerance the tiny numbers are lost as the text shows.
TEST(ExactMode, NoNonzeroNumberIsTreatedAsZeroOrAsAnother) {
  struct Row {
    const char* what;
    std::function<Expression()> build;
    std::function<double(double, double, double)> value;  // the input's value
    const char* exact;
    const char* byDefault;
  };
  const Row rows[] = {
      {"6.62607015e-34 nu", [] { return C(6.62607015e-34) * X(); },
       [](double x, double, double) { return 6.62607015e-34 * x; }, "6.62607e-34*x1", "0"},
      {"1.380649e-23 T / m", [] { return C(1.380649e-23) * Y() / Z(); },
       [](double, double y, double z) { return 1.380649e-23 * y / z; }, "(1.38065e-23*((x2)/(x3)))",
       "0"},
      {"1e-11 x", [] { return C(1e-11) * X(); }, [](double x, double, double) { return 1e-11 * x; },
       "1e-11*x1", "0"},
      {"exp(1e-11 x)", [] { return Exp(C(1e-11) * X()); },
       [](double x, double, double) { return std::exp(1e-11 * x); }, "exp(1e-11*x1)", "1"},
      {"x + 1e-12", [] { return X() + C(1e-12); },
       [](double x, double, double) { return x + 1e-12; }, "(1e-12)+(x1)", "x1"},
      {"x / (x + 1e-12)", [] { return X() / (X() + C(1e-12)); },
       [](double x, double, double) { return x / (x + 1e-12); }, "(x1)/((x1)+(1e-12))", "1"},
      {"1e-20 x + y", [] { return C(1e-20) * X() + Y(); },
       [](double x, double y, double) { return 1e-20 * x + y; }, "(1e-20*x1)+(x2)", "x2"},
      {"x^(1 + 1e-11)", [] { return X() ^ C(1 + 1e-11); },
       [](double x, double, double) { return std::pow(x, 1 + 1e-11); }, nullptr, "x1"},
      {"1e-11 x 1e11", [] { return C(1e-11) * X() * C(1e11); },
       [](double x, double, double) { return 1e-11 * x * 1e11; }, nullptr, "0"},
      {"1e10 (x + 1e-11) - 1e10 x", [] { return C(1e10) * (X() + C(1e-11)) - C(1e10) * X(); },
       [](double, double, double) { return 0.1; }, "0.1", "0"},
      {"1e-6 (1e-6 x)", [] { return C(1e-6) * (C(1e-6) * X()); },
       [](double x, double, double) { return 1e-12 * x; }, "1e-12*x1", "1e-12*x1"},
      {"(1e-200 x) (1e-200 y): the gathered coefficient underflows",
       [] { return (C(1e-200) * X()) * (C(1e-200) * Y()); },
       [](double x, double y, double) { return 1e-200 * x * (1e-200 * y); }, nullptr, "0"},
      {"x^2 / x^(2 + 1e-11)", [] { return (X() ^ C(2)) / (X() ^ C(2 + 1e-11)); },
       [](double x, double, double) { return x * x / std::pow(x, 2 + 1e-11); }, nullptr, "1"},
  };
  for (Row const& r : rows) {
    SCOPED_TRACE(r.what);
    {
      ScopedTolerance exact(Tolerance::Exact());
      Expression e = BuildAndSimplify(r.build);
      if (r.exact != nullptr) {
        EXPECT_EQ(Str(e), r.exact);
      }
      for (auto const& p : kPoints) {
        const double in = r.value(p[0], p[1], p[2]);
        if (!std::isfinite(in)) continue;
        const double out = zeltest::MathEval(*e, p.data());
        EXPECT_LE(std::fabs(out - in), 1e-12 * std::fabs(in)) << Str(e) << " at x1 = " << p[0];
      }
    }
    if (r.byDefault == nullptr) continue;
    EXPECT_EQ(Str(BuildAndSimplify(r.build)), r.byDefault) << "(default)";
  }
}

// The coefficients of (1e-200 x) (1e-200 y) cannot gather into one (1e-400
// underflows); cancelling x against the first factor would drop its 1e-200.
TEST(ExactMode, FactorsThatKeepTheirCoefficientsDoNotCancel) {
  ScopedTolerance exact(Tolerance::Exact());
  Expression e = BuildAndSimplify([] { return X() / ((C(1e-200) * X()) * (C(1e-200) * Y())); });
  const double p[] = {1e150, 2e150, 0};
  const double in = 1e150 / (1e-200 * 1e150 * (1e-200 * 2e150));
  EXPECT_TRUE(zeltest::Near(zeltest::MathEval(*e, p), in, 1e-12)) << Str(e);
  Expression f = BuildAndSimplify([] { return ((C(1e-200) * X()) * (C(1e-200) * Y())) / X(); });
  EXPECT_TRUE(
      zeltest::Near(zeltest::MathEval(*f, p), 1e-200 * 1e150 * (1e-200 * 2e150) / 1e150, 1e-12))
      << Str(f);
}

// cot and coth of a number nearer 0 than the reciprocal of the largest
// double: exact mode refuses only 0 itself as their pole, and the fold gives
// the infinity evaluation gives, where it was reported as an internal error.
TEST(ExactMode, CotAndCothOfATinyNumberFoldToWhatEvaluationGives) {
  ScopedTolerance exact(Tolerance::Exact());
  struct Row {
    const char* what;
    Expression (*build)(Expression);
    int op;
  };
  for (Row const& r : {Row{"cot", Cot, COT}, Row{"coth", Coth, COTH}}) {
    for (double v : {4e-320, -4e-320, 1e-300}) {
      Expression e = r.build(C(v));
      ASSERT_EQ(e->GetOpType(), CONST) << r.what << "(" << v << ")";
      EXPECT_EQ(e->GetValue(), EvalFunction(r.op, 1, v)) << r.what << "(" << v << ")";
    }
    EXPECT_THROW(r.build(C(0)), ErrDomain) << r.what;
  }
}

// ---- one error per condition, for zeros written or found -------------------

// The same rows in both modes: a zero the simplifier finds is the same error
// as a zero written.
TEST(ZeroDivisors, EveryPathGivesOneErrorWithTheOffendingText) {
  auto trig0 = [](Expression a) { return (Sin(a) ^ C(2)) + (Cos(a) ^ C(2)) - C(1); };
  struct Row {
    const char* what;
    std::function<Expression()> build;
    const char* description;  // nullptr: no error
    const char* result;       // the simplified text when there is no error
  };
  const Row rows[] = {
      {"0 / 0", [] { return C(0) / C(0); }, kDivisionByZero, nullptr},
      {"x / (sin(y)^2 + cos(y)^2 - 1)", [&] { return X() / trig0(Y()); }, kDivisionByZero, nullptr},
      {"(sin(y)^2 + cos(y)^2 - 1)^-1", [&] { return trig0(Y()) ^ C(-1); }, kDivisionByZero,
       nullptr},
      {"1 / (2 (sin(y)^2 + cos(y)^2 - 1))", [&] { return C(1) / (C(2) * trig0(Y())); },
       kDivisionByZero, nullptr},
      {"x / (x - x)", [] { return X() / (X() - X()); }, kDivisionByZero, nullptr},
      {"(x - x)^-2", [] { return (X() - X()) ^ C(-2); }, kDivisionByZero, nullptr},
      {"cot(sin(x)^2 + cos(x)^2 - 1)", [&] { return Cot(trig0(X())); }, kAtPole, nullptr},
      {"log(sin(x)^2 + cos(x)^2 - 1)", [&] { return Log(trig0(X())); }, kLogOfNonPositive, nullptr},
      {"log(-2)", [] { return Log(C(-2)); }, kLogOfNonPositive, nullptr},
      {"sqrt(-2)", [] { return Sqrt(C(-2)); }, kSqrtOfNegative, nullptr},
      {"sqrt(y - y - 2)", [] { return Sqrt(Y() - Y() - C(2)); }, kSqrtOfNegative, nullptr},
      // sqrt(0) is 0, however the 0 was found
      {"sqrt(sin(x)^2 + cos(x)^2 - 1)", [&] { return Sqrt(trig0(X())); }, nullptr, "0"},
      {"sqrt(x - x)", [] { return Sqrt(X() - X()); }, nullptr, "0"},
      // (0/y)^x is 0^x wherever y != 0: 0 for x > 0, 1 at x = 0, a division by
      // zero for x < 0; 0^x keeps exactly that value
      {"((sin(z)^2 + cos(z)^2 - 1) / y)^x", [&] { return (trig0(Z()) / Y()) ^ X(); }, nullptr,
       "(0)^(x1)"},
  };
  for (bool exact : {false, true}) {
    ScopedTolerance mode(exact ? Tolerance::Exact() : Tolerance::Default());
    for (Row const& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (exact ? " (exact)" : " (default)"));
      std::string description, text, result;
      try {
        result = Str(BuildAndSimplify(r.build));
      } catch (ErrDivideByZero const& e) {
        description = e.description;
        text = e.exprtext;
      } catch (ErrDomain const& e) {
        description = e.description;
        text = e.exprtext;
      }
      if (r.description == nullptr) {
        EXPECT_EQ(description, "");
        EXPECT_EQ(result, r.result);
        continue;
      }
      EXPECT_EQ(description, r.description) << "result " << result;
      EXPECT_FALSE(text.empty());
      EXPECT_EQ(text.find("inf"), std::string::npos) << text;
    }
  }
}

// ---- no rewrite turns a finite value infinite -------------------------------

TEST(Overflow, FoldsAndDistributionsThatWouldOverflowKeepTheForm) {
  struct Row {
    const char* what;
    std::function<Expression()> build;
    std::vector<double> at;  // x1, x2, x3
    double value;            // the input's value there, as R computes it
  };
  const Row rows[] = {
      // 1e308 x + 1.48e308 is -inf at x = -2.07
      {"(x + 1.48) 1e308",
       [] { return (X() + C(1.48)) * C(1e308); },
       {-2.07, 0, 0},
       (-2.07 + 1.48) * 1e308},
      {"1e308 (x - 1.48)",
       [] { return C(1e308) * (X() - C(1.48)); },
       {1.0, 0, 0},
       1e308 * (1.0 - 1.48)},
      // the ratio 1/(1/DBL_MAX) overflows: not inf (z - 1)/x
      {"(z - 1) / (x / DBL_MAX)",
       [] { return (Z() - C(1)) / (X() / C(kMax)); },
       {0.5, 0, 3},
       (3.0 - 1) / (0.5 / kMax)},
      // 0.5^-2000 is inf, as in R; tanh(inf (w + v)) is -1 at w + v < 0, while
      // tanh(inf w + inf v) would be NaN
      {"tanh((w + v) 0.5^-2000)",
       [] { return Tanh((X() + Y()) * (C(0.5) ^ C(-2000))); },
       {-2, 1, 0},
       -1},
      // 2 (x + 1e308) + y: the 2 cannot go into the inner sum, 2e308 is inf
      {"2 (x + 1e308) + y",
       [] { return C(2) * (X() + C(1e308)) + Y(); },
       {-1e308, 1, 0},
       2 * (-1e308 + 1e308) + 1},
      // 0.7^1e10 underflows to 0, and 0^1e-9 is 0; x^10 would be 0.028
      {"(x^1e10)^1e-9",
       [] { return (X() ^ C(1e10)) ^ C(1e-9); },
       {0.7, 0, 0},
       std::pow(std::pow(0.7, 1e10), 1e-9)},
      {"(x^-400)^-0.01 + y",
       [] { return ((X() ^ C(-400)) ^ C(-0.01)) + Y(); },
       {0.1, 2, 0},
       std::pow(std::pow(0.1, -400), -0.01) + 2},
  };
  for (bool exact : {false, true}) {
    ScopedTolerance mode(exact ? Tolerance::Exact() : Tolerance::Default());
    for (Row const& r : rows) {
      SCOPED_TRACE(std::string(r.what) + (exact ? " (exact)" : " (default)"));
      Expression built = r.build();
      const double b = zeltest::MathEval(*built, r.at.data());
      EXPECT_TRUE(zeltest::Near(b, r.value, 1e-12)) << Str(built) << " = " << b;
      Expression e = built;
      Simplify(&e);
      const double s = zeltest::MathEval(*e, r.at.data());
      EXPECT_TRUE(zeltest::Near(s, r.value, 1e-12)) << Str(e) << " = " << s;
    }
  }
}

TEST(Overflow, ExpansionLeavesProductsWhoseTermsWouldOverflow) {
  // 1e308 (x + tan x)(-1e8 - 1e-300 x): expanded, -inf x + ... is NaN at x = 0
  Expression e =
      N(PRODUCT, {N(SUM, {V(1), N(TAN, {V(1)})}), N(SUM, {C(-1e8), V(1, -1e-300)})}, 1e308);
  for (const double x : {0.0, 1e-310, -0.5}) {
    const double in = zeltest::MathEval(*e, &x);
    Expression c = Expression::Empty();
    c.SetToCopyOf(e);
    for (int k = 0; k < 3; ++k) c->DistributeProductsOverSums();
    const double out = zeltest::MathEval(*c, &x);
    EXPECT_TRUE(zeltest::Near(in, out, 1e-12))
        << "at " << x << ": " << in << " became " << out << " in " << Str(c);
  }
  // a coefficient that stays in scale still distributes: 2 x (y + 1) -> 2xy + 2x
  Expression f = N(PRODUCT, {V(1), N(SUM, {V(2), C(1)})}, 2);
  EXPECT_TRUE(f->DistributeProductsOverSums());
  EXPECT_EQ(f->GetOpType(), SUM) << Str(f);
}

}  // namespace
