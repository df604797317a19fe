// Differentiation: the derivative rules, their errors, the untouched input,
// and derivatives against finite differences on random expressions.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

namespace {

// Hand-written cases pin the value, leaf form or error fields of a derivative, and a property test
// compares derivatives of random trees with numeric ones. Trees are built with the zeltest
// helpers, differentiated by Diff or DiffNoSimplify (the property test adds DiffUnsimplified), and
// turned into numbers by At, which calls MathEval. Where an input must stay untouched, a Copy is
// taken before the call and compared afterwards. The numeric side runs in a fixed order:
// StencilMagnitude decides whether a point is usable, then Central samples it at three step sizes.
Expression x() { return V(1); }
Expression y() { return V(2); }

// The real value of e at the point (x1, x2, x3): NaN where it is undefined.
double At(Expression const& e, double x1, double x2 = 0.7, double x3 = -1.3) {
  // Variable i sits at index i - 1, so trees evaluated through this overload should use only
  // variables 1 to 3.
  double p[3] = {x1, x2, x3};
  return zeltest::MathEval(*e, p);
}

// This overload serves callers that move one coordinate of an array in place, as Central does. A
// literal 0 as second argument would be ambiguous between double and null pointer, so write 0.0.
double At(Expression const& e, double const* p) { return zeltest::MathEval(*e, p); }

using zeltest::Copy;

// ---- the rules ------------------------------------------------------------

struct RuleCase {
  std::string name;
  Expression e;
  // The second argument is always 0.7 here, so an expected value may depend on y but is checked at
  // one y only.
  std::function<double(double, double)> derivative;  // d/dx1 at (x1, x2)
  // Choose points where the derivative itself is defined; the expression need not be. log x runs
  // at negative x, where 1/x still has a value.
  std::vector<double> points;                        // values of x1
};

// A new rule is covered by adding a row. The row with exponent 1 + 5e-11 expects plain cos x, even
// where sin x is negative: an exponent that close to 1 has to be treated as 1.
TEST(Diff, EachRuleGivesTheDerivative) {
  // For rows with no real value at negative x, such as sqrt(3x) or x ^ y with y = 0.7.
  const std::vector<double> pos = {0.4, 1.3, 2.1};
  // Zero is left out because 1/x has a pole there and abs(2x) a kink.
  const std::vector<double> all = {-1.7, -0.6, 0.4, 1.3, 2.1};
  std::vector<RuleCase>
      cases =
          {
              {"3x^2", V(1, 3, 2), [](double a, double) { return 6 * a; }, all},
              {"x + y", N(SUM, {x(), y()}), [](double, double) { return 1; }, all},
              {"x - x - 2x", N(DIFFERENCE, {x(), x(), V(1, 2)}), [](double, double) { return -2; },
               all},
              {"2*(x*y*x^2)", N(PRODUCT, {x(), y(), V(1, 1, 2)}, 2),
               [](double a, double b) { return 6 * a * a * b; }, all},
              {"x/y", N(FRACTION, {x(), y()}), [](double, double b) { return 1 / b; }, all},
              {"1/x", N(FRACTION, {C(1), x()}), [](double a, double) { return -1 / (a * a); }, all},
              {"sin x / x", N(FRACTION, {N(SIN, {x()}), x()}),
               [](double a, double) { return (a * std::cos(a) - std::sin(a)) / (a * a); }, all},
              {"+(x^3)", N(PLUS, {V(1, 1, 3)}), [](double a, double) { return 3 * a * a; }, all},
              {"-(x^3)", N(MINUS, {V(1, 1, 3)}), [](double a, double) { return -3 * a * a; }, all},
              {"log x", N(LOG, {x()}), [](double a, double) { return 1 / a; }, all},
              {"exp x", N(EXP, {x()}), [](double a, double) { return std::exp(a); }, all},
              {"3 exp(2x)", N(EXP, {V(1, 2)}, 3),
               [](double a, double) { return 6 * std::exp(2 * a); }, all},
              {"sin x", N(SIN, {x()}), [](double a, double) { return std::cos(a); }, all},
              {"2 sin x", N(SIN, {x()}, 2), [](double a, double) { return 2 * std::cos(a); }, all},
              {"cos x", N(COS, {x()}), [](double a, double) { return -std::sin(a); }, all},
              {"tan x", N(TAN, {x()}),
               [](double a, double) { return std::tan(a) * std::tan(a) + 1; }, all},
              {"cot x", N(COT, {x()}),
               [](double a, double) { return -1 / (std::sin(a) * std::sin(a)); }, all},
              {"sinh(x^2)", N(SINH, {V(1, 1, 2)}),
               [](double a, double) { return 2 * a * std::cosh(a * a); }, all},
              {"cosh x", N(COSH, {x()}), [](double a, double) { return std::sinh(a); }, all},
              {"-2 tanh x", N(TANH, {x()}, -2),
               [](double a, double) { return -2 / (std::cosh(a) * std::cosh(a)); }, all},
              {"coth x", N(COTH, {x()}),
               [](double a, double) { return -1 / (std::sinh(a) * std::sinh(a)); }, all},
              {"sqrt(3x)", N(SQRT, {V(1, 3)}),
               [](double a, double) { return 1.5 / std::sqrt(3 * a); }, pos},
              {"(x + 1) ^ 0", N(POWER, {N(SUM, {x(), C(1)}), C(0)}),
               [](double, double) { return 0; }, all},
              {"(sin x) ^ (1 + 5e-11)", N(POWER, {N(SIN, {x()}), C(1 + 5e-11)}),
               [](double a, double) { return std::cos(a); }, all},
              {"(sin x) ^ 2", N(POWER, {N(SIN, {x()}), C(2)}),
               [](double a, double) { return 2 * std::sin(a) * std::cos(a); }, all},
              {"(sin x) ^ 3", N(POWER, {N(SIN, {x()}), C(3)}),
               [](double a, double) { return 3 * std::pow(std::sin(a), 2) * std::cos(a); }, all},
              {"x ^ 3", N(POWER, {x(), C(3)}), [](double a, double) { return 3 * a * a; }, all},
              {"(3x) ^ 3", N(POWER, {V(1, 3), C(3)}), [](double a, double) { return 81 * a * a; },
               all},
              {"(x^2) ^ 0.5 = |x|", N(POWER, {V(1, 1, 2), C(0.5)}),
               [](double a, double) { return a < 0 ? -1 : 1; }, all},
              {"(x^2) ^ 1.5 = |x|^3", N(POWER, {V(1, 1, 2), C(1.5)}),
               [](double a, double) { return 3 * a * std::fabs(a); }, all},
              {"x ^ -1", N(POWER, {x(), C(-1)}), [](double a, double) { return -1 / (a * a); },
               all},
              {"x ^ y", N(POWER, {x(), y()}),
               [](double a, double b) { return b * std::pow(a, b - 1); }, pos},
              // an exponent free of x: finite where the base is 0
              {"x ^ (y + 1)",
               N(POWER, {x(), N(SUM, {y(), C(1)})}),
               [](double a, double b) { return (b + 1) * std::pow(a, b); },
               {0.0, 0.4, 1.3}},
              {"(x - 1) ^ (y + 1)",
               N(POWER, {N(SUM, {x(), C(-1)}), N(SUM, {y(), C(1)})}),
               [](double a, double b) { return (b + 1) * std::pow(a - 1, b); },
               {1.0, 1.3, 2.1}},
              {"2 ^ x", N(POWER, {C(2), x()}),
               [](double a, double) { return std::log(2) * std::pow(2, a); }, all},
              {"(x + 2) ^ sin x",
               N(POWER, {N(SUM, {x(), C(2)}), N(SIN, {x()})}),
               [](double a, double) {
                 // With f = x + 2 and g = sin x, (f^g)' = f^g (g' ln f + g f'/f), and f' is 1. At
                 // x = 0.4, f is 2.4 and g about 0.389, which gives about 1.36.
                 double f = a + 2;
                 double g = std::sin(a);
                 return std::pow(f, g) * (std::cos(a) * std::log(f) + g / f);
               },
               {-0.6, 0.4, 1.3, 2.1}},
              {"abs(2x)", N(ABS, {V(1, 2)}), [](double a, double) { return a < 0 ? -2 : 2; }, all},
              {"sign x", N(SIGN, {x()}), [](double, double) { return 0; }, all},
              {"asin(x/3)", N(ASIN, {V(1, 1.0 / 3)}),
               [](double a, double) { return 1 / (3 * std::sqrt(1 - a * a / 9)); }, all},
              {"2 acos(x/3)", N(ACOS, {V(1, 1.0 / 3)}, 2),
               [](double a, double) { return -2 / (3 * std::sqrt(1 - a * a / 9)); }, all},
              {"atan(x^2)", N(ATAN, {V(1, 1, 2)}),
               [](double a, double) { return 2 * a / (1 + a * a * a * a); }, all},
              {"asinh x", N(ASINH, {x()}),
               [](double a, double) { return 1 / std::sqrt(a * a + 1); }, all},
              {"acosh(x + 3)", N(ACOSH, {N(SUM, {x(), C(3)})}),
               [](double a, double) { return 1 / std::sqrt((a + 3) * (a + 3) - 1); }, all},
              {"atanh(x/3)", N(ATANH, {V(1, 1.0 / 3)}),
               [](double a, double) { return 1 / (3 * (1 - a * a / 9)); }, all},
              {"log1p(x^2)", N(LOG1P, {V(1, 1, 2)}),
               [](double a, double) { return 2 * a / (1 + a * a); }, all},
              {"expm1(2x)", N(EXPM1, {V(1, 2)}),
               [](double a, double) { return 2 * std::exp(2 * a); }, all},
              {"log2 x", N(LOG2, {x()}), [](double a, double) { return 1 / (a * std::log(2)); },
               all},
              {"-log10(x y)", N(LOG10, {N(PRODUCT, {x(), y()})}, -1),
               [](double a, double) { return -1 / (a * std::log(10)); }, all},
          };
  for (auto const& c : cases) {
    for (bool simplify : {false, true}) {
      // DiffNoSimplify and Diff must both match, so a mismatch in only one of them narrows down
      // where the value was lost.
      Expression d = simplify ? Diff(c.e, 1) : DiffNoSimplify(c.e, 1);
      for (double a : c.points) {
        // The 0.7 must equal the default x2 of At, which evaluates d below. Change one without the
        // other and the rows containing y compare different points.
        double expected = c.derivative(a, 0.7);
        EXPECT_TRUE(zeltest::Near(At(d, a), expected, 1e-9))
            << c.name << (simplify ? " (Diff)" : " (DiffNoSimplify)") << " at x1 = " << a
            << ": got " << At(d, a) << " from " << d->ToString() << ", expected " << expected;
      }
    }
  }
}

// Regressions of the power rule for a constant exponent.
TEST(Diff, ConstantPowerOfAVariableBase) {
  // x ^ 3 comes back from the builder as the variable x^2, not as a power
  // node: the rule must not reach for an exponent child
  Expression d = Diff(N(POWER, {V(1, 2), C(3)}), 1);
  // (2x)^3 is 8x^3, so the derivative is 24x^2, which is 54 at 1.5.
  EXPECT_DOUBLE_EQ(At(d, 1.5), 24 * 1.5 * 1.5);
  // (x^2)^0.5 is |x|: its derivative at -2 is -1, not the slope of x
  for (Expression r :
       {DiffNoSimplify(N(POWER, {V(1, 1, 2), C(0.5)}), 1), Diff(N(POWER, {V(1, 1, 2), C(0.5)}), 1)})
    EXPECT_DOUBLE_EQ(At(r, -2), -1) << r->ToString();
}

// These checks look at the shape of the result as well as its value: a product 6 * x would have
// the right value and still fail.
TEST(Diff, VariablesAndConstantsGiveLeaves) {
  // 3x^2 -> 6x
  Expression d = DiffNoSimplify(V(1, 3, 2), 1);
  EXPECT_EQ(d->GetOpType(), VAR);
  // Coefficient times exponent, 3 * 2, and the exponent drops from 2 to 1.
  EXPECT_EQ(d->GetCoeff(), 6);
  EXPECT_EQ(d->GetExponent(), 1);
  // 5x -> 5, x^0 -> 0, constant -> 0, y -> 0
  struct LeafCase {
    Expression e;
    double value;
  };
  std::vector<LeafCase> cases = {{V(1, 5), 5}, {V(1, 1, 0), 0}, {C(3), 0}, {y(), 0}};
  for (auto const& c : cases) {
    // Folding to a single constant is required of DiffNoSimplify too, not left to the simplifier.
    for (Expression r : {DiffNoSimplify(c.e, 1), Diff(c.e, 1)}) {
      EXPECT_TRUE(r->IsConstant()) << c.e->ToString();
      EXPECT_EQ(r->GetValue(), c.value) << c.e->ToString();
    }
  }
  // a free subtree of any shape has derivative 0, even an OTHER node
  EXPECT_TRUE(Diff(L("f", {y(), N(LOG, {C(-1)})}), 1)->IsZero());
  // 1/0 does not contain x, so its derivative is 0 rather than a division by zero. The error
  // appears only when the fraction depends on the variable, as in x/0 further down.
  EXPECT_TRUE(Diff(N(FRACTION, {C(1), C(0)}), 1)->IsZero());
}

TEST(Diff, SineGivesCosineOfTheSameArgument) {
  // Differentiating by variable 2, which sin(x^2) does not contain.
  Expression d = Diff(N(SIN, {V(1, 1, 2)}), 2);
  EXPECT_TRUE(d->IsZero());
  d = Diff(N(SIN, {x()}), 1);
  ASSERT_EQ(d->GetOpType(), COS);
  // The argument is compared as a tree, so cos of some other expression with equal values would
  // not pass.
  EXPECT_TRUE(d->GetNode(0)->IsEqualTo(x()));
}

TEST(Diff, CoefficientOfABoundVariableIsReadOnce) {
  double outside = 4;
  // The node receives the address of this pointer, not of the number. Both locals are declared
  // before the trees, so they are destroyed after them and the address stays valid.
  double* source = &outside;
  Expression e = V(1, 1, 2);
  e->SetDependencyOnOperand(1, &source);
  // 4x^2 -> 8x, whatever the stored coefficient says
  Expression d = Diff(e, 1);
  // The stored coefficient is 1 and the bound value 4. Using the stored one would give 3 at x =
  // 1.5, applying the bound one twice would give 48; 8 * 1.5 = 12 is right.
  EXPECT_DOUBLE_EQ(At(d, 1.5), 12);
  Expression p = N(EXP, {x()});
  p->SetDependencyOnOperand(1, &source);
  // The same for a function node: 4 exp(0.5), about 6.59, with the factor 4 applied once.
  EXPECT_DOUBLE_EQ(At(Diff(p, 1), 0.5), 4 * std::exp(0.5));
}

// ---- errors ---------------------------------------------------------------

struct ErrorCase {
  std::string name;
  Expression e;
  // Identifies the operator at fault. The nested row repeats 14 because its faulty node is again a
  // log.
  unsigned long code;
  // Compared character for character, as is the description, so rewording a check in the engine
  // means editing these rows.
  std::string condition;
  std::string description;
};

// Every row contains x, because a subtree free of it gets derivative 0 instead of an error. The
// last row puts the bad log two levels down, to show that the error surfaces unchanged from inside
// a sum and a sine.
TEST(Diff, MalformedNodesReportTheirOperator) {
  std::vector<ErrorCase> cases = {
      {"fraction of 3", N(FRACTION, {x(), y(), y()}), 11, "GetSize() != 2",
       "fraction must have exactly 2 operands"},
      {"power of 1", N(POWER, {x()}), 12, "GetSize() != 2", "power must have exactly 2 operands"},
      {"minus of 2", N(MINUS, {x(), y()}), 13, "GetSize() != 1",
       "unary minus must have exactly 1 operand"},
      {"log of 2", N(LOG, {y(), x()}), 14, "GetSize() != 1", "log must have exactly 1 operand"},
      {"exp of 2", N(EXP, {x(), y()}), 16, "GetSize() != 1", "exp must have exactly 1 operand"},
      {"sin of 2", N(SIN, {x(), y()}), 17, "GetSize() != 1", "sin must have exactly 1 operand"},
      {"cos of 2", N(COS, {x(), y()}), 18, "GetSize() != 1", "cos must have exactly 1 operand"},
      {"tan of 2", N(TAN, {x(), y()}), 19, "GetSize() != 1", "tan must have exactly 1 operand"},
      {"plus of 2", N(PLUS, {x(), y()}), 22, "GetSize() != 1",
       "unary plus must have exactly 1 operand"},
      {"cot of 2", N(COT, {x(), y()}), 23, "GetSize() != 1", "cot must have exactly 1 operand"},
      {"sinh of 2", N(SINH, {x(), y()}), 24, "GetSize() != 1", "sinh must have exactly 1 operand"},
      {"cosh of 2", N(COSH, {x(), y()}), 25, "GetSize() != 1", "cosh must have exactly 1 operand"},
      {"tanh of 2", N(TANH, {x(), y()}), 26, "GetSize() != 1", "tanh must have exactly 1 operand"},
      {"coth of 2", N(COTH, {x(), y()}), 27, "GetSize() != 1", "coth must have exactly 1 operand"},
      {"sqrt of 2", N(SQRT, {x(), y()}), 28, "GetSize() != 1", "sqrt must have exactly 1 operand"},
      {"other", L("max", {y(), N(SIN, {x()})}), 21, "GetOpType() == OTHER",
       "cannot differentiate the operator 'max'"},
      {"unknown code", N(42, {x()}), 29, "GetOpType() > OTHER",
       "cannot differentiate an unknown operator"},
      {"nested inside a sum", N(SUM, {y(), N(SIN, {N(LOG, {x(), x()})})}), 14, "GetSize() != 1",
       "log must have exactly 1 operand"},
  };
  for (auto const& c : cases) {
    // A real copy is needed: a second handle to the same node would show any change as well, and
    // the comparison would prove nothing.
    Expression before = Copy(c.e);
    for (bool simplify : {false, true}) {
      try {
        // The result is dropped; only the exception matters. Any type other than ErrNotPermitted
        // escapes the handler and fails the test.
        simplify ? Diff(c.e, 1) : DiffNoSimplify(c.e, 1);
        ADD_FAILURE() << c.name << " did not throw";
      } catch (ErrNotPermitted const& err) {
        EXPECT_EQ(err.code, c.code) << c.name;
        EXPECT_EQ(err.classname, "Expression") << c.name;
        EXPECT_EQ(err.method, "Diff") << c.name;
        EXPECT_EQ(err.condition, c.condition) << c.name;
        EXPECT_EQ(err.description, c.description) << c.name;
        EXPECT_EQ(err.contact, ZelContact) << c.name;
      }
      // Checked after the throw, since an error found deep in a tree must not leave the nodes
      // above it half changed.
      EXPECT_TRUE(c.e->IsEqualTo(before)) << c.name << " changed: " << c.e->ToString();
    }
  }
}

// Zero is judged with a tolerance: 5e-11 counts as zero, while 2e-10 at the end of the test still
// divides.
TEST(Diff, ZeroDenominatorIsADivisionByZero) {
  struct ZeroCase {
    Expression e;
    // The denominator as printed in the error. For a constant 1 with coefficient 1e-11 that is the
    // product, 1e-11.
    std::string text;
  };
  std::vector<ZeroCase> cases = {
      {N(FRACTION, {x(), C(0)}), "0"},
      {N(FRACTION, {N(SIN, {x()}), C(5e-11)}), "5e-11"},
      {N(FRACTION, {x(), C(1, 1e-11)}), "1e-11"},
      // a term scaled by exactly 0 is a zero denominator too
      {N(FRACTION, {x(), V(2, 0)}), "0"},
  };
  for (auto const& c : cases) {
    Expression before = Copy(c.e);
    try {
      Diff(c.e, 1);
      ADD_FAILURE() << c.e->ToString() << " did not throw";
    } catch (ErrDivideByZero const& err) {
      // The property test below accepts this same code as a legitimate reason to reject a random
      // tree.
      EXPECT_EQ(err.code, 20u);
      EXPECT_EQ(err.classname, "Expression");
      EXPECT_EQ(err.method, "Diff");
      EXPECT_EQ(err.condition, "GetNode(1)->IsZero()");
      EXPECT_EQ(err.description, kDivisionByZero);
      EXPECT_EQ(err.exprtext, c.text);
    }
    EXPECT_TRUE(c.e->IsEqualTo(before));
  }
  // x / 2e-10 is an ordinary quotient
  EXPECT_NEAR(At(Diff(N(FRACTION, {x(), C(2e-10)}), 1), 1), 5e9, 1e-3);
}

TEST(Diff, FastEvaluationTreesHaveNoDerivative) {
  // The cast picks the overload for fevaltree pointers; a null tree gives back null.
  EXPECT_EQ(Diff(static_cast<fevaltree*>(nullptr), 1), nullptr);
}

// ---- property: derivative against finite differences ----------------------

// The central difference in variable vi at p with step h.
double Central(Expression const& e, double* p, int vi, double h) {
  // vi counts from 1, the array from 0.
  double* v = &p[vi - 1];
  // The saved value is written back at the end, because adding and subtracting h need not return
  // exactly to the start in floating point.
  double keep = *v;
  *v = keep + h;
  double up = At(e, p);
  *v = keep - h;
  double down = At(e, p);
  *v = keep;
  // The error shrinks with h squared: for x^3 at 1 with h = 0.1, (1.331 - 0.729) / 0.2 = 3.01
  // instead of 3.
  return (up - down) / (2 * h);
}

// Every node of e has a finite value at p: no overflow on the way.
bool NodesFinite(BasicExpression const& n, double const* p) {
  // A finite root is not enough: 1 / exp(1000) evaluates to 0 although its denominator overflowed,
  // so the children are tested too.
  if (!std::isfinite(zeltest::MathEval(n, p))) return false;
  for (auto const& ch : n.nodes)
    if (!NodesFinite(*ch, p)) return false;
  return true;
}

// The largest magnitude met in e on the stencil of steps up to h around p,
// or infinity when e is undefined or overflows at one of its points.
double StencilMagnitude(Expression const& e, double* p, int vi, double h) {
  double* v = &p[vi - 1];
  double keep = *v;
  double magnitude = 0;
  // These offsets are the points Central visits for h, h/2 and h/4, plus the centre. If the step
  // sizes in the property test change, this list must follow.
  for (double s : {-1.0, -0.5, -0.25, 0.0, 0.25, 0.5, 1.0}) {
    *v = keep + s * h;
    // The loop carries on after an infinity instead of returning, so the coordinate is still
    // restored below.
    if (!NodesFinite(*e, p)) magnitude = HUGE_VAL;
    zeltest::MathEval(*e, p, &magnitude);
  }
  *v = keep;
  return magnitude;
}

TEST(DiffProperty, DerivativeMatchesCentralDifferences) {
  // A fixed seed, so a failing tree comes up again on the next run.
  std::mt19937 rng(20240611);
  zeltest::RandomTreeOptions options;
  const double points[][3] = {
      {0.3, 0.7, -1.3}, {1.4, -0.8, 0.6}, {-1.1, 2.2, 0.9}, {2.6, 1.3, -0.4}, {-0.45, -1.6, 1.7}};
  const double h = 1e-3;
  int trees = 0;
  int checked = 0;
  int rejected = 0;
  for (int t = 0; t < 3000; ++t) {
    // Odd t draws from the wider set of functions and, through vi below, differentiates by
    // variable 2; even t uses the basic set and variable 1.
    options.morefunctions = t % 2 == 1;
    Expression e = zeltest::RandomTree(rng, options);
    Expression before = Copy(e);
    int vi = 1 + t % 2;
    // Declared outside the try block because the comparisons after it need all three results.
    Expression d0 = Expression::Empty();
    Expression d1 = Expression::Empty();
    Expression d2 = Expression::Empty();
    try {
      // An error from any one of the three calls rejects the whole tree, so every tree that goes
      // on has all three derivatives.
      d0 = DiffNoSimplify(e, vi);
      d1 = Diff(e, vi);
      d2 = DiffUnsimplified(e, vi);
    } catch (ErrBase const& err) {
      // only a zero denominator, or the folding of constant subtrees outside
      // their domain, may fail: x / 0, x * log(-1)
      bool zero_denominator = err.method == "Diff" && err.code == 20;
      // An unexpected error fails the test here, yet the tree is still counted as rejected and the
      // loop continues.
      EXPECT_TRUE(zero_denominator || err.method == "SimplifyConstant" ||
                  err.classname == "Expression Building")
          << e->ToString() << ": " << err.classname << "::" << err.method << " " << err.description;
      ++rejected;
      continue;
    }
    // Fatal, because the numeric derivative below is taken from e and would mean nothing if e had
    // changed.
    ASSERT_TRUE(e->IsEqualTo(before)) << "input changed: " << before->ToString();
    ++trees;
    bool any = false;
    for (auto const& point : points) {
      // A writable copy, since Central and StencilMagnitude move a coordinate of it.
      double p[3] = {point[0], point[1], point[2]};
      double magnitude = StencilMagnitude(e, p, vi, h);
      if (!std::isfinite(magnitude)) continue;
      // Richardson extrapolation of central differences at h, h/2, h/4:
      // two estimates with error O(h^4) that must agree before they count
      double d_h = Central(e, p, vi, h);
      double d_h2 = Central(e, p, vi, h / 2);
      double d_h4 = Central(e, p, vi, h / 4);
      // The weights cancel the h squared term. For x^3 at 1 with h = 0.1 the differences are 3.01
      // and 3.0025, and (4 * 3.0025 - 3.01) / 3 = 3.
      double coarse = (4 * d_h2 - d_h) / 3;
      double fine = (4 * d_h4 - d_h2) / 3;
      // Makes the tolerances relative for large derivatives and absolute for those below 1, where
      // a relative bound would be too strict.
      double scale = std::fmax(1.0, std::fabs(fine));
      // Rounding error of the values, about 2e-16 of the largest magnitude, amplified by the
      // smallest step. This comes to 3.2e-12 times the magnitude, so at scale 1 a point is skipped
      // once the magnitude passes 3125.
      double rounding = 2e-16 * magnitude / (h / 4) * 4;
      // near a pole or a kink, or where rounding swamps the differences
      if (std::fabs(coarse - fine) > 1e-7 * scale || rounding > 1e-8 * scale) continue;
      for (Expression const& d : {d0, d1, d2}) {
        double got = At(d, p);
        // Written as a comparison that NaN fails, so a derivative undefined at a usable point is
        // an error. The 1e-6 leaves room above the 1e-7 by which the two estimates may differ.
        EXPECT_TRUE(std::fabs(got - fine) <= 1e-6 * scale)
            << "d/dx" << vi << " of " << e->ToString() << " at (" << p[0] << ", " << p[1] << ", "
            << p[2] << "): got " << got << " from " << d->ToString() << ", expected " << fine;
      }
      any = true;
    }
    // Counts trees, not points: one usable point out of five is enough.
    if (any) ++checked;
  }
  // the skips must leave most expressions checked
  EXPECT_GT(checked, trees * 3 / 5) << checked << " of " << trees;
  // Fewer than 5% of the 3000 trees may be rejected, so at least 2851 reach the comparison stage.
  EXPECT_LT(rejected, 150);
}

}  // namespace
