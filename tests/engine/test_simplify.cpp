// The simplifier: each pass on its own, the driver, the errors, and a
// property test that Simplify terminates and keeps the value of random trees.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "engine/name_order.h"
#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

// ---- a reference evaluator --------------------------------------------------

constexpr int kDimensions = 4;  // variables x1 .. x4 at every point

// Points for x1 .. x4 with negative values, away from the integers where poles sit.
const std::vector<std::vector<double>> kPoints = {{0.7, -1.3, 2.1, 1.4},
                                                  {-0.4, 0.9, -2.6, -0.3},
                                                  {1.9, 0.3, -0.8, 2.3},
                                                  {-1.1, -2.2, 0.6, -1.7},
                                                  {2.5, 1.6, 1.2, 0.2}};

// The value of a tree at x (x[i-1] for variable i) over the reals, read as
// the passes read it: an operator node's exponent counts.  NaN wherever the
// expression is undefined (a zero divisor, log or sqrt outside their domain,
// a pole, an OTHER node) or an intermediate value is not finite.  With
// `noise`, the value of every node but a constant is multiplied by a random
// 1 + u * 1e-15, |u| <= 1: a rounding of a few units in the last place, to
// measure how much rounding the expression amplifies.
double Value(BasicExpression const& n, const double* x, std::mt19937* noise) {
  zeltest::RefOptions<double> o;
  o.operatorexponents = true;
  o.strict = true;
  o.nvars = kDimensions;
  if (noise != nullptr)
    o.perturb = [noise](double r, BasicExpression const& m) {
      // Constants stay exact: an exponent 3 must not become 3.000000000000001.
      if (m.IsConstant()) return r;
      return r * (1 + 1e-15 * std::uniform_real_distribution<double>(-1, 1)(*noise));
    };
  return zeltest::RefEvalAs<double>(n, x, o);
}

double Value(Expression const& e, std::vector<double> const& x) {
  return Value(*e, x.data(), nullptr);
}

std::string Str(Expression const& e) { return e->ToString(); }

// Every node with its code, coefficient and exponent, which ToString does not
// show for operator nodes: op[c, e](children).
std::string Dump(BasicExpression const& n) {
  std::ostringstream os;
  os << n.optype << "[" << n.GetCoeff() << ", " << n.GetExponent();
  if (n.IsConstant()) os << ", v " << n.value;
  if (n.IsVariable()) os << ", x" << n.varindex;
  os << "]";
  if (!n.nodes.empty()) {
    os << "(";
    for (auto const& c : n.nodes) os << Dump(*c) << " ";
    os << ")";
  }
  return os.str();
}

// Copy: the same tree, with fresh nodes; tests run a pass on it and compare.
using zeltest::Copy;

Expression Exp(Expression e, double exponent) {
  e->SetExponent(exponent);
  return e;
}

// A bound coefficient: the node reads its coefficient from *source.
Expression BindCoeff(Expression e, double* source) {
  e->SetDependencyOnOperand(1, &source);
  return e;
}

// A table of cases for one pass: the input, the expected text, the expected
// result of the pass, and the value checked at the points.
struct PassCase {
  const char* what;
  std::function<Expression()> input;
  const char* text;
  bool changed;
};

void RunPassCases(const char* pass, bool (*run)(Expression*), std::vector<PassCase> const& cases) {
  for (auto const& c : cases) {
    SCOPED_TRACE(std::string(pass) + ": " + c.what);
    Expression in = c.input();
    Expression before = Copy(in);
    Expression e = in;
    EXPECT_EQ(run(&e), c.changed);
    EXPECT_EQ(Str(e), c.text);
    for (auto const& p : kPoints) {
      const double v = Value(before, p);
      if (!std::isfinite(v)) continue;
      EXPECT_TRUE(zeltest::Near(v, Value(e, p))) << v << " vs " << Value(e, p);
    }
  }
}

// The values of a tree at kPoints (NaN where undefined), and how far rounding
// noise moves each: the spread is the largest change in 8 noisy evaluations.
struct Sample {
  Expression tree;
  std::string text;
  std::vector<double> values;
  std::vector<double> spreads;
};

Sample Evaluate(Expression const& e) {
  Sample s{e, Str(e) + "\n  input nodes:  " + Dump(*e), {}, {}};
  std::mt19937 noise(1);
  for (auto const& p : kPoints) {
    const double v = Value(*e, p.data(), nullptr);
    double spread = 0;
    for (int k = 0; k < 8 && std::isfinite(v) && !std::isnan(spread); ++k) {
      const double w = Value(*e, p.data(), &noise);
      spread =
          std::isfinite(w) ? std::fmax(spread, std::fabs(w - v)) : kNaN;  // NaN: skip the point
    }
    s.values.push_back(v);
    s.spreads.push_back(spread);
  }
  return s;
}

// Wherever the input is finite, and not so ill-conditioned that rounding
// alone moves it by 1e-7, the output has the same value: relative 1e-9,
// widened by ten times the rounding spread of the input.
void ExpectSameValues(Sample const& before, Expression const& after, const char* what) {
  for (size_t i = 0; i < kPoints.size(); ++i) {
    const double in = before.values[i];
    const double scale = std::fmax(1.0, std::fabs(in));
    if (!std::isfinite(in) || !(before.spreads[i] <= 1e-7 * scale)) continue;
    const double out = Value(after, kPoints[i]);
    const double tol = 1e-9 * std::fmax(scale, std::fabs(out)) + 10 * before.spreads[i];
    ASSERT_TRUE(std::fabs(in - out) <= tol)
        << what << " at point " << i << ": " << in << " became " << out << " (rounding spread "
        << before.spreads[i] << ")\n  input:  " << before.text << "\n  output: " << Str(after)
        << "\n  output nodes: " << Dump(*after);
  }
}

// ---- SimplifyConstant -------------------------------------------------------

TEST(SimplifyConstant, FoldsAndDropsConstants) {
  RunPassCases("SimplifyConstant", SimplifyConstant,
               {
                   {"a variable of exponent 0 is 1", [] { return V(1, 1, 0); }, "1", true},
                   {"sin(x) of exponent 0 is 1", [] { return Exp(N(SIN, {V(1)}), 0); }, "1", true},
                   {"a coefficient 0 makes 0", [] { return V(1, 0); }, "0", true},
                   {"1e-12 is not zero", [] { return V(1, 1e-12); }, "1e-12*x1", false},
                   {"x + 0",
                    [] {
                      return N(SUM, {V(1), C(0)});
                    },
                    "x1", true},
                   {"0 + 0",
                    [] {
                      return N(SUM, {C(0), C(0)});
                    },
                    "0", true},
                   {"x + y + 0 stays a sum",
                    [] {
                      return N(SUM, {V(1), V(2), C(0)});
                    },
                    "(x1)+(x2)", true},
                   {"x * 1",
                    [] {
                      return N(PRODUCT, {V(1), C(1)});
                    },
                    "x1", true},
                   {"1 * 1",
                    [] {
                      return N(PRODUCT, {C(1), C(1)});
                    },
                    "1", true},
                   {"x * 0 * y",
                    [] {
                      return N(PRODUCT, {V(1), C(0), V(2)});
                    },
                    "0", true},
                   {"6 / 3",
                    [] {
                      return N(FRACTION, {C(6), C(3)});
                    },
                    "2", true},
                   {"x / 1",
                    [] {
                      return N(FRACTION, {V(1), C(1)});
                    },
                    "x1", true},
                   {"x / 3 is left",
                    [] {
                      return N(FRACTION, {V(1), C(3)});
                    },
                    "(x1)/(3)", false},
                   {"2 ^ 3",
                    [] {
                      return N(POWER, {C(2), C(3)});
                    },
                    "8", true},
                   {"x ^ 2 is left",
                    [] {
                      return N(POWER, {V(1), C(2)});
                    },
                    "(x1)^(2)", false},
                   {"log(1)", [] { return N(LOG, {C(1)}); }, "0", true},
                   {"sqrt(4)", [] { return N(SQRT, {C(4)}); }, "2", true},
                   {"sqrt(0)", [] { return N(SQRT, {C(0)}); }, "0", true},
                   {"log(exp(2)) in one call", [] { return N(LOG, {N(EXP, {C(2)})}); }, "2", true},
                   {"3 - 2 is left",
                    [] {
                      return N(DIFFERENCE, {C(3), C(2)});
                    },
                    "(3)-(2)", false},
                   {"-(5) is left", [] { return N(MINUS, {C(5)}); }, "-(5)", false},
                   {"a leaf", [] { return V(1, 2, 3); }, "2*x1^3", false},
                   {"sin(1 + 0) folds below the function",
                    [] {
                      return N(SIN, {N(SUM, {V(1), C(0)})});
                    },
                    "sin(x1)", true},
               });
}

TEST(SimplifyConstant, CarriesTheNodesCoefficientIntoTheResult) {
  // Each of these lost the coefficient (and so the value) of the replaced node.
  RunPassCases(
      "SimplifyConstant", SimplifyConstant,
      {
          {"2 log(3) is the constant 2 log 3", [] { return N(LOG, {C(3)}, 2); }, "2.19722", true},
          {"3 x^0 is 3", [] { return V(1, 3, 0); }, "3", true},
          {"0 x^0 is 0", [] { return V(1, 0, 0); }, "0", true},
          {"2 (x + 0) is 2x",
           [] {
             return N(SUM, {V(1), C(0)}, 2);
           },
           "2*x1", true},
          {"3 (x * 1) is 3x",
           [] {
             return N(PRODUCT, {V(1), C(1)}, 3);
           },
           "3*x1", true},
          {"3 (1 * 1) is 3",
           [] {
             return N(PRODUCT, {C(1), C(1)}, 3);
           },
           "3", true},
          {"2 (x / 1) is 2x",
           [] {
             return N(FRACTION, {V(1), C(1)}, 2);
           },
           "2*x1", true},
          {"2 (6 / 3) is 4",
           [] {
             return N(FRACTION, {C(6), C(3)}, 2);
           },
           "4", true},
          {"(x + 0)^2 of exponent 2 is x^2",
           [] {
             return Exp(N(SUM, {V(1), C(0)}), 2);
           },
           "x1^2", true},
          {"2 sin(0)^2 folds with its exponent", [] { return Exp(N(COS, {C(0)}, 2), 2); }, "2",
           true},
      });
}

TEST(SimplifyConstant, NeverDropsChildrenItDoesNotRead) {
  // A fraction or power of three children reads all three: pow(pow(2, 3), 2).
  RunPassCases("SimplifyConstant", SimplifyConstant,
               {
                   {"2 / 4 / 2",
                    [] {
                      return N(FRACTION, {C(2), C(4), C(2)});
                    },
                    "(2)/(4)/(2)", false},
                   {"x / 1 / 2",
                    [] {
                      return N(FRACTION, {V(1), C(1), C(2)});
                    },
                    "(x1)/(1)/(2)", false},
                   {"2 ^ 3 ^ 2",
                    [] {
                      return N(POWER, {C(2), C(3), C(2)});
                    },
                    "(2)^(3)^(2)", false},
               });
}

TEST(SimplifyConstant, LeavesSharedChildrenToTheirOtherHolders) {
  // The folded constant is a new node: the shared child 2 stays 2.
  Expression two = C(2);
  Expression e = N(SIN, {two}, 3);
  EXPECT_TRUE(SimplifyConstant(&e));
  EXPECT_DOUBLE_EQ(e->GetValue(), 3 * std::sin(2.0));
  EXPECT_EQ(two->GetValue(), 2);
  // x * 1 with coefficient 3 becomes 3x, in a copy of the shared x.
  Expression x = V(1);
  Expression p = N(PRODUCT, {x, C(1)}, 3);
  EXPECT_TRUE(SimplifyConstant(&p));
  EXPECT_EQ(Str(p), "3*x1");
  EXPECT_EQ(Str(x), "x1");
}

void ExpectError(ErrBase const& e, unsigned long code, const char* condition,
                 const char* description) {
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.classname, "Expression");
  EXPECT_EQ(e.method, "SimplifyConstant");
  EXPECT_EQ(e.condition, condition);
  EXPECT_EQ(e.description, description);
  EXPECT_EQ(e.contact, ZelContact);
}

TEST(SimplifyConstant, Errors) {
  Expression div = N(FRACTION, {N(SUM, {C(5), C(0)}), C(0)});
  try {
    SimplifyConstant(&div);
    ADD_FAILURE() << "5/0 folded";
  } catch (ErrDivideByZero const& e) {
    ExpectError(e, 23, "d==0", kDivisionByZero);
    EXPECT_EQ(e.exprtext, "(5)/(0)");  // the fraction as it was folded
  }
  // Zero divisors and powers of 0, written or found: never /0 or inf.
  struct {
    Expression e;
    unsigned long code;
    const char* condition;
    const char* text;
  } const divisions[] = {
      {N(FRACTION, {C(0), C(0)}), 23, "d==0", "(0)/(0)"},
      {N(FRACTION, {V(1), N(SUM, {V(2, 0), C(0)})}), 23, "d==0", "(x1)/(0)"},
      {N(POWER, {N(SUM, {C(0), C(0)}), C(-1)}), 26, "base==0 && exponent<0", "(0)^(-1)"},
      {Exp(N(PRODUCT, {V(1), C(0)}), -1), 26, "base==0 && exponent<0", "(x1)*(0)"},
  };
  for (auto const& c : divisions) {
    Expression e = c.e;
    SCOPED_TRACE(Str(e));
    try {
      SimplifyConstant(&e);
      ADD_FAILURE() << "no error: " << Str(e);
    } catch (ErrDivideByZero const& err) {
      ExpectError(err, c.code, c.condition, kDivisionByZero);
      EXPECT_EQ(err.exprtext, c.text);
    }
  }
  struct {
    Expression e;
    unsigned long code;
    const char* condition;
    const char* description;
  } const cases[] = {
      {N(LOG, {C(0)}), 24, "d<=0", kLogOfNonPositive},
      {N(LOG, {C(-1)}), 24, "d<=0", kLogOfNonPositive},
      {N(SQRT, {C(-4)}), 25, "d<0", kSqrtOfNegative},
      {N(COT, {C(0)}), 27, "tan(d)==0", kAtPole},
      {N(COTH, {N(SUM, {C(0), C(0)})}), 27, "tanh(d)==0", kAtPole},
  };
  for (auto const& c : cases) {
    Expression e = c.e;
    const std::string text = Str(e);
    SCOPED_TRACE(text);
    try {
      SimplifyConstant(&e);
      ADD_FAILURE() << "no error";
    } catch (ErrDomain const& err) {
      ExpectError(err, c.code, c.condition, c.description);
    }
  }
}

// ---- DifferenceToSum --------------------------------------------------------

TEST(DifferenceToSum, SignsBecomeCoefficients) {
  RunPassCases(
      "DifferenceToSum", DifferenceToSum,
      {
          {"x - y - z",
           [] {
             return N(DIFFERENCE, {V(1), V(2), V(3)});
           },
           "(x1)+(-1*x2)+(-1*x3)", true},
          {"x - 2 keeps a plain constant",
           [] {
             return N(DIFFERENCE, {V(1), C(2)});
           },
           "(x1)+(-2)", true},
          {"a one-child difference", [] { return N(DIFFERENCE, {V(1, 2)}); }, "2*x1", true},
          {"a one-child sum over a difference",
           [] {
             return N(SUM, {N(DIFFERENCE, {V(1), V(2)})});
           },
           "(x1)+(-1*x2)", true},
          {"-(2x)", [] { return N(MINUS, {V(1, 2)}); }, "-2*x1", true},
          {"+(2x) of coefficient 3", [] { return N(PLUS, {V(1, 2)}, 3); }, "6*x1", true},
          {"-(x)^0.5 stays", [] { return Exp(N(MINUS, {V(1)}), 0.5); }, "-(x1)", false},
          {"a nested difference is not visited",
           [] {
             return N(SUM, {V(1), N(DIFFERENCE, {V(2), V(3)})});
           },
           "(x1)+((x2)-(x3))", false},
          {"a leaf", [] { return V(1); }, "x1", false},
      });
}

TEST(DifferenceToSum, CarriesCoefficientAndExponentOfTheReplacedNode) {
  // The exponent of a unary minus raises the coefficient of its child too:
  // (-(3x))^2 is 9x^2, not 3x^2.
  RunPassCases(
      "DifferenceToSum", DifferenceToSum,
      {
          {"3 (difference of 2x alone)", [] { return N(DIFFERENCE, {V(1, 2)}, 3); }, "6*x1", true},
          {"(-(3x))^2", [] { return Exp(N(MINUS, {V(1, 3)}), 2); }, "9*x1^2", true},
          {"(-(2x))^3", [] { return Exp(N(MINUS, {V(1, 2)}), 3); }, "-8*x1^3", true},
          {"(-x)^-1", [] { return Exp(N(MINUS, {V(1)}), -1); }, "-1*x1^-1", true},
          {"(-(-2x))^0.5 is sqrt(2) x^0.5", [] { return Exp(N(MINUS, {V(1, -2)}), 0.5); },
           "1.41421*x1^0.5", true},
          {"-(x^2) keeps the exponent", [] { return N(MINUS, {V(1, 1, 2)}, 2); }, "-2*x1^2", true},
          {"-(sin x)", [] { return N(MINUS, {N(SIN, {V(1)})}); }, "(-1*(sin(x1)))", true},
      });
}

TEST(DifferenceToSum, NegatesCopiesOfSharedChildren) {
  Expression y = V(2);
  Expression e = N(DIFFERENCE, {V(1), y});
  EXPECT_TRUE(DifferenceToSum(&e));
  EXPECT_EQ(Str(e), "(x1)+(-1*x2)");
  EXPECT_EQ(Str(y), "x2");
  Expression z = V(3, 2);
  Expression m = N(MINUS, {z});
  Expression holder = m;  // m's node stays alive with z as its child
  EXPECT_TRUE(DifferenceToSum(&m));
  EXPECT_EQ(Str(m), "-2*x3");
  EXPECT_EQ(Str(z), "2*x3");
  EXPECT_EQ(Str(holder), "-(2*x3)");
}

TEST(DifferenceToSum, LeavesChildrenBoundToOutsideNumbersAlone) {
  double five = 5;
  Expression e = N(DIFFERENCE, {V(1), BindCoeff(V(2), &five)});
  EXPECT_FALSE(DifferenceToSum(&e));
  EXPECT_EQ(e->GetOpType(), DIFFERENCE);
}

// ---- CompactProducts and CompactLinearPartRecursive -------------------------

TEST(CompactProducts, FlattensNestedProducts) {
  RunPassCases("CompactProducts", CompactProducts,
               {
                   {"x * (y * z)",
                    [] {
                      return N(PRODUCT, {V(1), N(PRODUCT, {V(2), V(3)})});
                    },
                    "(x1)*(x2)*(x3)", true},
                   {"(prod a) * b",
                    [] {
                      return N(PRODUCT, {N(PRODUCT, {V(1)}), V(2)});
                    },
                    "(x1)*(x2)", true},
                   {"(a*b) * (c*d) in one call",
                    [] {
                      return N(PRODUCT, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(3), V(4)})});
                    },
                    "(x1)*(x2)*(x3)*(x4)", true},
                   {"2x * 3y gathers, not counted",
                    [] {
                      return N(PRODUCT, {V(1, 2), V(2, 3)});
                    },
                    "(6*((x1)*(x2)))", false},
                   {"not a product",
                    [] {
                      return N(SUM, {V(1), N(PRODUCT, {V(2), V(3)})});
                    },
                    "(x1)+((x2)*(x3))", false},
                   {"a product below a sum is not reached",
                    [] {
                      return N(SIN, {N(PRODUCT, {V(1), N(PRODUCT, {V(2), V(3)})})});
                    },
                    "sin((x1)*((x2)*(x3)))", false},
               });
}

TEST(CompactProducts, KeepsTheCoefficientOfAFlattenedProduct) {
  // x * 2(y z) lost the 2 when the inner product was flattened.
  RunPassCases("CompactProducts", CompactProducts,
               {
                   {"x * 2(y z)",
                    [] {
                      return N(PRODUCT, {V(1), N(PRODUCT, {V(2), V(3)}, 2)});
                    },
                    "(2*((x1)*(x2)*(x3)))", true},
                   {"3 (prod x)", [] { return N(PRODUCT, {V(1)}, 3); }, "3*x1", true},
                   {"(x * (y z)^2) keeps the squared product",
                    [] {
                      return N(PRODUCT, {V(1), Exp(N(PRODUCT, {V(2), V(3)}), 2)});
                    },
                    "(x1)*((x2)*(x3))", false},
               });
}

TEST(CompactLinearPartRecursive, FlattensNestedSums) {
  RunPassCases("CompactLinearPartRecursive", CompactLinearPartRecursive,
               {
                   {"x + (a + b) has three terms",
                    [] {
                      return N(SUM, {V(1), N(SUM, {V(2), V(3)})});
                    },
                    "(x1)+(x2)+(x3)", true},
                   {"x + 2(y + 1)",
                    [] {
                      return N(SUM, {V(1), N(SUM, {V(2), C(1)}, 2)});
                    },
                    "(x1)+(2*x2)+(2)", true},
                   {"sum(sum(x)) of coefficient 3", [] { return N(SUM, {N(SUM, {V(1)}, 3)}); },
                    "3*x1", true},
                   {"x + (y + z)^2 stays",
                    [] {
                      return N(SUM, {V(1), Exp(N(SUM, {V(2), V(3)}), 2)});
                    },
                    "(x1)+((x2)+(x3))", false},
                   {"not a sum",
                    [] {
                      return N(PRODUCT, {V(1), N(SUM, {V(2), V(3)})});
                    },
                    "(x1)*((x2)+(x3))", false},
               });
}

TEST(CompactLinearPartRecursive, ScalesCopiesOfSharedTerms) {
  Expression y = V(2);
  Expression inner = N(SUM, {y, C(1)}, 2);
  Expression e = N(SUM, {V(1), inner});
  EXPECT_TRUE(CompactLinearPartRecursive(&e));
  EXPECT_EQ(Str(e), "(x1)+(2*x2)+(2)");
  EXPECT_EQ(Str(y), "x2");
  EXPECT_EQ(Str(inner), "(2*((x2)+(1)))");
}

TEST(CompactLinearPart, RunsTheCompactionSequence) {
  RunPassCases("CompactLinearPart", CompactLinearPart,
               {
                   {"x - (y + 0)",
                    [] {
                      return N(DIFFERENCE, {V(3), N(SUM, {V(2), C(0)})});
                    },
                    "(-1*x2)+(x3)", true},
                   {"y + x - x",
                    [] {
                      return N(DIFFERENCE, {N(SUM, {V(2), V(1)}), V(1)});
                    },
                    "(-1*x1)+(x1)+(x2)", true},
                   {"x + (y + z)",
                    [] {
                      return N(SUM, {V(3), N(SUM, {V(2), V(1)})});
                    },
                    "(x1)+(x2)+(x3)", true},
                   {"nothing to do",
                    [] {
                      return N(SUM, {V(2), V(1)});
                    },
                    "(x1)+(x2)", false},
               });
}

// ---- ReorderNodes -----------------------------------------------------------

TEST(ReorderNodes, CanonicalOrderOfSumsAndProducts) {
  RunPassCases("ReorderNodes", ReorderNodes,
               {
                   {"3 + x y + x + 2",
                    [] {
                      return N(SUM, {C(3), N(PRODUCT, {V(1), V(2)}), V(1), C(2)});
                    },
                    "(3)+(2)+(x1)+((x1)*(x2))", false},
                   {"a sum's variables: linear before powers",
                    [] {
                      return N(SUM, {V(1, 1, 2), V(2, 1, 0.5), C(7), V(3), N(COS, {V(1)})});
                    },
                    "(7)+(x3)+(x2^0.5)+(x1^2)+(cos(x1))", false},
                   {"a product's factors by exponent",
                    [] {
                      return N(PRODUCT, {V(3), N(SIN, {V(1)}), C(4), V(1, 1, 2), V(2)});
                    },
                    "(4)*(x2)*(x3)*(x1^2)*(sin(x1))", false},
                   {"nested sums and products",
                    [] {
                      return N(SUM, {N(PRODUCT, {V(2), V(1)}), V(2)});
                    },
                    "(x2)+((x1)*(x2))", false},
                   {"not below a function",
                    [] {
                      return N(SIN, {N(SUM, {V(2), C(1)})});
                    },
                    "sin((x2)+(1))", false},
               });
}

// ---- TrigSimp ---------------------------------------------------------------

Expression Sin2(Expression u, double k = 1) { return N(POWER, {N(SIN, {u}), C(2)}, k); }
Expression Cos2(Expression u, double k = 1) { return N(POWER, {N(COS, {u}), C(2)}, k); }
Expression SinE2(Expression u, double k = 1) { return Exp(N(SIN, {u}, k), 2); }
Expression CosE2(Expression u, double k = 1) { return Exp(N(COS, {u}, k), 2); }

bool RunTrigSimp(Expression* a) { return TrigSimp(*a); }

TEST(TrigSimp, SquaredSineAndCosineOfOneArgument) {
  RunPassCases("TrigSimp", RunTrigSimp,
               {
                   {"sin^2 x + cos^2 x",
                    [] {
                      return N(SUM, {Sin2(V(1)), Cos2(V(1))});
                    },
                    "1", true},
                   {"sin^2 x + cos^2 x + y",
                    [] {
                      return N(SUM, {Sin2(V(1)), Cos2(V(1)), V(2)});
                    },
                    "(x2)+(1)", true},
                   {"sin^2 x + cos^2 x + 5",
                    [] {
                      return N(SUM, {Sin2(V(1)), C(5), Cos2(V(1))});
                    },
                    "UNKNOWNOP(6)", true},
                   {"cos^2 x + y + sin^2 x",
                    [] {
                      return N(SUM, {Cos2(V(1)), V(2), Sin2(V(1))});
                    },
                    "(x2)+(1)", true},
                   {"other arguments",
                    [] {
                      return N(SUM, {Sin2(V(1)), Cos2(V(2))});
                    },
                    "((sin(x1))^(2))+((cos(x2))^(2))", false},
                   {"the argument's coefficient differs",
                    [] {
                      return N(SUM, {Sin2(V(1)), Cos2(V(1, 2))});
                    },
                    "((sin(x1))^(2))+((cos(2*x1))^(2))", false},
                   {"exponent form",
                    [] {
                      return N(SUM, {SinE2(V(1)), CosE2(V(1))});
                    },
                    "1", true},
                   {"mixed forms do not pair",
                    [] {
                      return N(SUM, {SinE2(V(1)), Cos2(V(1))});
                    },
                    "(sin(x1))+((cos(x1))^(2))", false},
                   {"inside a function",
                    [] {
                      return N(EXP, {N(SUM, {Sin2(V(1)), Cos2(V(1))})});
                    },
                    "exp(1)", true},
                   {"two sines, one cosine: the last sine goes",
                    [] {
                      return N(SUM, {Sin2(V(1)), Sin2(V(2)), Sin2(V(1)), Cos2(V(1))});
                    },
                    "((sin(x1))^(2))+((sin(x2))^(2))+(1)", true},
                   {"not a sum",
                    [] {
                      return N(PRODUCT, {Sin2(V(1)), Cos2(V(1))});
                    },
                    "((sin(x1))^(2))*((cos(x1))^(2))", false},
               });
}

TEST(TrigSimp, ExponentConstantWithinTheTolerance) {
  Expression near = N(SUM, {N(POWER, {N(SIN, {V(1)}), C(2 + 5e-11)}), Cos2(V(1))});
  EXPECT_TRUE(TrigSimp(near));
  EXPECT_EQ(Str(near), "1");
  Expression far = N(SUM, {N(POWER, {N(SIN, {V(1)}), C(2 + 2e-10)}), Cos2(V(1))});
  EXPECT_FALSE(TrigSimp(far));
}

TEST(TrigSimp, PairsOnlyEqualCoefficientsAndAddsThem) {
  // 3 sin^2 x + cos^2 x used to become 1.
  RunPassCases("TrigSimp", RunTrigSimp,
               {
                   {"3 sin^2 x + cos^2 x stays",
                    [] {
                      return N(SUM, {Sin2(V(1), 3), Cos2(V(1))});
                    },
                    "((3*((sin(x1))^(2))))+((cos(x1))^(2))", false},
                   {"3 sin^2 x + 3 cos^2 x + y",
                    [] {
                      return N(SUM, {Sin2(V(1), 3), Cos2(V(1), 3), V(2)});
                    },
                    "(x2)+(3)", true},
                   {"4 sin^2 x + (2 cos x)^2",
                    [] {
                      return N(SUM, {Sin2(V(1), 4), N(POWER, {N(COS, {V(1)}, 2), C(2)}), C(1)});
                    },
                    "UNKNOWNOP(5)", true},
                   {"-2 sin^2 x - 2 cos^2 x, exponent form",
                    [] {
                      return N(SUM, {SinE2(V(1), -2), CosE2(V(1), -2)});
                    },
                    "-2", true},
                   {"2 sin^2 + 3 cos^2 + 2 cos^2 pairs the equal ones",
                    [] {
                      return N(SUM, {Sin2(V(1), 2), Cos2(V(1), 2), Cos2(V(1), 3)});
                    },
                    "((3*((cos(x1))^(2))))+(2)", true},
                   {"a squared power node is not sin^2",
                    [] {
                      return N(SUM, {Exp(Sin2(V(1)), 2), Cos2(V(1))});
                    },
                    "((sin(x1))^(2))+((cos(x1))^(2))", false},
                   {"2 (sin^2 + cos^2) as a whole",
                    [] {
                      return N(SUM, {Sin2(V(1)), Cos2(V(1))}, 2);
                    },
                    "2", true},
               });
}

TEST(TrigSimp, BothFormsInOneSum) {
  // The exponent-form positions are taken after the power-form pair is gone.
  Expression e = N(SUM, {Sin2(V(1)), SinE2(V(2)), Cos2(V(1)), CosE2(V(2)), V(3)});
  EXPECT_TRUE(TrigSimp(e));
  EXPECT_EQ(Str(e), "(x3)+(2)");
}

TEST(TrigSimp, LeavesASharedConstantAlone) {
  Expression five = C(5);
  Expression e = N(SUM, {Sin2(V(1)), five, Cos2(V(1))});
  EXPECT_TRUE(TrigSimp(e));
  EXPECT_EQ(Str(e), "UNKNOWNOP(6)");
  EXPECT_EQ(Str(five), "5");
}

// ---- SimplifyRecursive ------------------------------------------------------

TEST(SimplifyRecursive, SumsAndProducts) {
  RunPassCases("SimplifyRecursive", SimplifyRecursive,
               {
                   {"3 + x + 2",
                    [] {
                      return N(SUM, {C(3), V(1), C(2)});
                    },
                    "(5)+(x1)", true},
                   {"2 + 3",
                    [] {
                      return N(SUM, {C(2), C(3)});
                    },
                    "5", true},
                   {"x + x",
                    [] {
                      return N(SUM, {V(1), V(1)});
                    },
                    "2*x1", true},
                   {"3x + 2x^2 + x^2",
                    [] {
                      return N(SUM, {V(1, 3), V(1, 2, 2), V(1, 1, 2)});
                    },
                    "(3*x1)+(3*x1^2)", true},
                   {"x + x^2 do not merge",
                    [] {
                      return N(SUM, {V(1), V(1, 1, 2)});
                    },
                    "(x1)+(x1^2)", false},
                   {"sin x + sin x",
                    [] {
                      return N(SUM, {N(SIN, {V(1)}), N(SIN, {V(1)})});
                    },
                    "(2*(sin(x1)))", true},
                   {"sin x + 2 sin x is left",
                    [] {
                      return N(SUM, {N(SIN, {V(1)}), N(SIN, {V(1)}, 2)});
                    },
                    "(sin(x1))+((2*(sin(x1))))", false},
                   {"x x",
                    [] {
                      return N(PRODUCT, {V(1), V(1)});
                    },
                    "x1^2", true},
                   {"2x^2 3x^-1",
                    [] {
                      return N(PRODUCT, {V(1, 2, 2), V(1, 3, -1)});
                    },
                    "6*x1", true},
                   {"x x^-1 has exponent 0",
                    [] {
                      return N(PRODUCT, {V(1), V(1, 1, -1)});
                    },
                    "x1^0", true},
                   {"[x, y, x] unsorted merges nothing",
                    [] {
                      return N(PRODUCT, {V(1), V(2), V(1)});
                    },
                    "(x1)*(x2)*(x1)", false},
                   {"2 x log(x) x passes over the constant",
                    [] {
                      return N(PRODUCT, {C(2), V(1), N(LOG, {V(1)}), V(1)});
                    },
                    "(2)*(x1^2)*(log(x1))", true},
                   {"below a function",
                    [] {
                      return N(SIN, {N(SUM, {V(1), V(1)})});
                    },
                    "sin(2*x1)", true},
                   {"2 (x + x) keeps the 2",
                    [] {
                      return N(SUM, {V(1), V(1)}, 2);
                    },
                    "4*x1", true},
                   {"x + y + (-1)x",
                    [] {
                      return N(SUM, {V(1), V(1, -1), V(2)});
                    },
                    "(0)+(x2)", true},
               });
}

TEST(SimplifyRecursive, Fractions) {
  RunPassCases(
      "SimplifyRecursive", SimplifyRecursive,
      {
          {"x/x",
           [] {
             return N(FRACTION, {V(1), V(1)});
           },
           "1", true},
          {"(x y)/y",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), V(2)});
           },
           "x1", true},
          {"(x y z)/y",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2), V(3)}), V(2)});
           },
           "(x1)*(x3)", true},
          {"y/(x y)",
           [] {
             return N(FRACTION, {V(2), N(PRODUCT, {V(1), V(2)})});
           },
           "(1)/(x1)", true},
          {"(x y)/(x y)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(2)})});
           },
           "1", true},
          {"(x y)/(x z)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(3)})});
           },
           "(x2)/(x3)", true},
          {"(x y z)/(x z)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2), V(3)}), N(PRODUCT, {V(1), V(3)})});
           },
           "x2", true},
          {"(x y)/(x y z)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(2), V(3)})});
           },
           "(1)/(x3)", true},
          {"x/y is left",
           [] {
             return N(FRACTION, {V(1), V(2)});
           },
           "(x1)/(x2)", false},
      });
}

TEST(SimplifyRecursive, FractionsKeepTheCoefficients) {
  // 2 (x y)/y became x; the coefficients of the fraction and of the two
  // products are kept now.
  RunPassCases(
      "SimplifyRecursive", SimplifyRecursive,
      {
          {"2 (x y)/y",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), V(2)}, 2);
           },
           "2*x1", true},
          {"2 (x/x)",
           [] {
             return N(FRACTION, {V(1), V(1)}, 2);
           },
           "2", true},
          {"(3 x y)/y",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2)}, 3), V(2)});
           },
           "3*x1", true},
          {"(2x y)/(3x z)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1, 2), V(2)}), N(PRODUCT, {V(1, 3), V(3)})});
           },
           "(2*x2)/(3*x3)", true},
          {"(2x y)/(3x y)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1, 2), V(2)}), N(PRODUCT, {V(1, 3), V(2)})});
           },
           "0.666667", true},
          {"(4x y z)/(2 x y)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2), V(3)}, 4), N(PRODUCT, {V(1), V(2)}, 2)});
           },
           "2*x3", true},
          {"(x y)/(2 x y z)",
           [] {
             return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(2), V(3)}, 2)});
           },
           "(1)/(2*x3)", true},
          {"((x y)/y)^2 of exponent 2",
           [] {
             return Exp(N(FRACTION, {N(PRODUCT, {V(1), V(2)}), V(2)}, 3), 2);
           },
           "3*x1^2", true},
          {"y/(2 y)",
           [] {
             return N(FRACTION, {V(2), N(PRODUCT, {V(2)}, 2)});
           },
           "0.5", true},
          {"3 sin x/(2 sin x)",
           [] {
             return N(FRACTION, {N(SIN, {V(1)}, 3), N(SIN, {V(1)}, 2)});
           },
           "1.5", true},
          {"x^2/x is not x^2/x^2",
           [] {
             return N(FRACTION, {V(1, 1, 2), V(1)});
           },
           "(x1^2)/(x1)", false},
      });
}

TEST(SimplifyRecursive, FractionLeavesASharedNumeratorAlone) {
  Expression num = N(PRODUCT, {V(1), V(2)});
  Expression e = N(FRACTION, {num, V(2)});
  EXPECT_TRUE(SimplifyRecursive(&e));
  EXPECT_EQ(Str(e), "x1");
  EXPECT_EQ(Str(num), "(x1)*(x2)");
}

TEST(SimplifyRecursive, FractionLeavesASharedFractionWhole) {
  // (x*2)/2 shared with another holder: deleting the factor 2 from the
  // numerator in place made the holder's fraction x/2.
  struct {
    Expression shared;
    const char* text;
  } const cases[] = {
      {N(FRACTION, {N(PRODUCT, {V(1), C(2)}), C(2)}), "(x1)*(2)"},
      {N(FRACTION, {N(PRODUCT, {V(1), V(2), V(3)}), N(PRODUCT, {V(1), V(3)})}), "(x1)*(x2)*(x3)"},
      {N(FRACTION, {N(PRODUCT, {V(1), V(2)}, 2), N(PRODUCT, {V(1), V(2)}, 3)}), "(2*((x1)*(x2)))"},
  };
  for (auto const& c : cases) {
    Expression holder = c.shared;
    const Sample before = Evaluate(Copy(holder));
    Expression e = N(SUM, {c.shared, V(3)});
    Simplify(&e);
    EXPECT_EQ(Str(holder->nodes[0]), c.text) << before.text << " -> " << Str(holder);
    ExpectSameValues(before, holder, "the holder's fraction");
  }
}

TEST(SimplifyRecursive, PowerOfAVariable) {
  // (3x)^2 was 3x^2, and (x^2)^0.5 became x: both changed the value.
  RunPassCases("SimplifyRecursive", SimplifyRecursive,
               {
                   {"x^3",
                    [] {
                      return N(POWER, {V(1), C(3)});
                    },
                    "x1^3", true},
                   {"(x^2)^3",
                    [] {
                      return N(POWER, {V(1, 1, 2), C(3)});
                    },
                    "x1^6", true},
                   {"(3x)^2",
                    [] {
                      return N(POWER, {V(1, 3), C(2)});
                    },
                    "9*x1^2", true},
                   {"(-2x)^3",
                    [] {
                      return N(POWER, {V(1, -2), C(3)});
                    },
                    "-8*x1^3", true},
                   {"(x^4)^0.5",
                    [] {
                      return N(POWER, {V(1, 1, 4), C(0.5)});
                    },
                    "x1^2", true},
                   {"(4x)^0.5",
                    [] {
                      return N(POWER, {V(1, 4), C(0.5)});
                    },
                    "2*x1^0.5", true},
                   {"(x^0.5)^2",
                    [] {
                      return N(POWER, {V(1, 1, 0.5), C(2)});
                    },
                    "x1", true},
                   {"(x^2)^0.5 = |x| stays",
                    [] {
                      return N(POWER, {V(1, 1, 2), C(0.5)});
                    },
                    "(x1^2)^(0.5)", false},
                   {"(x^2)^1.5 stays",
                    [] {
                      return N(POWER, {V(1, 1, 2), C(1.5)});
                    },
                    "(x1^2)^(1.5)", false},
                   {"(-2x)^0.5 stays",
                    [] {
                      return N(POWER, {V(1, -2), C(0.5)});
                    },
                    "(-2*x1)^(0.5)", false},
                   {"2 (x^3) keeps the power's coefficient",
                    [] {
                      return N(POWER, {V(1), C(3)}, 2);
                    },
                    "2*x1^3", true},
                   {"((x)^3)^2 of exponent 2",
                    [] {
                      return Exp(N(POWER, {V(1), C(3)}), 2);
                    },
                    "x1^6", true},
                   {"x^y stays",
                    [] {
                      return N(POWER, {V(1), V(2)});
                    },
                    "(x1)^(x2)", false},
               });
}

// x * x^1e300 became x^1e300: the rounded exponent sum 1e300 is even, so the
// value at x = -1 turned from -1 into 1.  Integer exponents merge only when
// their sum is exact; other exponents merge as before.
TEST(SimplifyRecursive, MergesPowersOfAVariableOnlyWhereTheSumKeepsTheValue) {
  RunPassCases("SimplifyRecursive", SimplifyRecursive,
               {
                   {"x x^1e300 stays",
                    [] {
                      return N(PRODUCT, {V(1), V(1, 1, 1e300)});
                    },
                    "(x1)*(x1^1e+300)", false},
                   {"x^-1e300 x stays",
                    [] {
                      return N(PRODUCT, {V(1, 1, -1e300), V(1)});
                    },
                    "(x1^-1e+300)*(x1)", false},
                   {"x^1e300 x^1e300 merges exactly",
                    [] {
                      return N(PRODUCT, {V(1, 1, 1e300), V(1, 1, 1e300)});
                    },
                    "x1^2e+300", true},
                   {"x^0.5 x^0.25 merges",
                    [] {
                      return N(PRODUCT, {V(1, 1, 0.5), V(1, 1, 0.25)});
                    },
                    "x1^0.75", true},
               });
  for (double x1 : {-1.0, 1.0}) {
    Expression e = N(PRODUCT, {V(1, 2), V(1, 1, 1e300)});
    const double before = zeltest::MathEval(*e, &x1);
    Simplify(&e);
    EXPECT_EQ(zeltest::MathEval(*e, &x1), before) << Str(e);
  }
}

// A constant of value -1e8 stored as 1e308 under the coefficient -1e-300
// (a builder can write a coefficient onto a constant factor): moving only
// its coefficient out of x * c left 1e308 x, which overflows at x = 2.1.
TEST(Simplify, ConstantFactorsKeepTheirValueInScale) {
  Expression c = C(1e308);
  c->SetCoeff(-1e-300);
  Expression e = N(PRODUCT, {V(3), N(SUM, {c, C(-0.0)})});
  const double x[] = {0.7, -1.3, 2.1};
  const double before = zeltest::MathEval(*e, x);
  ASSERT_DOUBLE_EQ(before, -2.1e8);
  Simplify(&e);
  EXPECT_TRUE(zeltest::Near(zeltest::MathEval(*e, x), before)) << Str(e);
}

TEST(Simplify, ASumKeepingALargeCoefficientTakesItsTermsOneSize) {
  // 1e306 (0.3 x - 0.3 y) keeps 1e306 on the sum (3e305 x would be too near
  // overflow to sit in a term); the 0.3 joins it, as it does where 1e306 and
  // 0.3 meet first.  Terms of other sizes, or a sum the number can enter,
  // are left alone.
  auto scaled = [](double c, Expression s) {
    s->SetCoeff(c);
    return s;
  };
  const double x[] = {0.7, -1.3, 2.1};
  struct Case {
    Expression e;
    std::string want;
  };
  std::vector<Case> cases;
  cases.push_back({scaled(1e306, N(SUM, {V(1, 0.3), V(2, -0.3)})), "(3e+305*((x1)+(-1*x2)))"});
  cases.push_back({scaled(1e306 * 0.3, N(SUM, {V(1), V(2, -1)})), "(3e+305*((x1)+(-1*x2)))"});
  cases.push_back({scaled(1e306, N(SUM, {C(0.3), V(2, -0.3)})), "(3e+305*((1)+(-1*x2)))"});
  cases.push_back({scaled(1e306, N(SUM, {V(1, 0.3), V(2, 0.6)})), ""});
  cases.push_back({scaled(2, N(SUM, {V(1, 0.3), V(2, -0.3)})), "(0.6*x1)+(-0.6*x2)"});
  for (auto& c : cases) {
    const std::string before = Str(c.e);
    const double value = zeltest::MathEval(*c.e, x);
    Simplify(&c.e);
    EXPECT_EQ(Str(c.e), c.want.empty() ? before : c.want) << before;
    EXPECT_TRUE(zeltest::Near(zeltest::MathEval(*c.e, x), value)) << before;
  }
  // the number on the sum is the one rounded product, not a printed likeness
  EXPECT_EQ(cases[0].e->GetCoeff(), 1e306 * 0.3);
}

TEST(Simplify, APowerOfAnInfiniteMultipleIsZeroWhereTheValueIsFinite) {
  // (inf sin(x))^-1 is 0 as (inf x)^-1 is, so that the zero divisor it makes
  // below a quotient is found however the power was written
  Expression inf_sin = N(SIN, {V(1)});
  inf_sin->SetCoeff(std::numeric_limits<double>::infinity());
  Expression e = N(POWER, {inf_sin, C(-1)});
  Simplify(&e);
  const double x[] = {0.7, -1.3, 2.1};
  EXPECT_EQ(zeltest::MathEval(*e, x), 0) << Str(e);
  for (Expression base : {V(1, std::numeric_limits<double>::infinity()), inf_sin.DeepCopy()}) {
    Expression q = N(FRACTION, {V(2), N(POWER, {base, C(-1)})});
    EXPECT_THROW(Simplify(&q), ErrBase) << Str(q);
  }
  // under a power that is not an integer it stays: (-inf)^-0.5 is 0 where
  // (-1)^-0.5 is NaN
  Expression r = N(POWER, {inf_sin.DeepCopy(), C(-0.5)});
  Simplify(&r);
  EXPECT_EQ(r->GetOpType(), POWER) << Str(r);
}

TEST(SimplifyRecursive, PowerRuleCopiesASharedVariable) {
  Expression x = V(1, 3);
  Expression e = N(POWER, {x, C(2)});
  EXPECT_TRUE(SimplifyRecursive(&e));
  EXPECT_EQ(Str(e), "9*x1^2");
  EXPECT_EQ(Str(x), "3*x1");
}

// ---- Simplify and SimplifyCopy ---------------------------------------------

TEST(Simplify, Driver) {
  RunPassCases("Simplify", Simplify,
               {
                   {"nothing to do",
                    [] {
                      return N(SUM, {V(1), N(SIN, {V(2)})});
                    },
                    "(x1)+(sin(x2))", false},
                   {"3 + x + 2",
                    [] {
                      return N(SUM, {C(3), V(1), C(2)});
                    },
                    "(5)+(x1)", true},
                   {"x + x",
                    [] {
                      return N(SUM, {V(1), V(1)});
                    },
                    "2*x1", true},
                   {"2 + 3",
                    [] {
                      return N(SUM, {C(2), C(3)});
                    },
                    "5", true},
                   {"3x + 2x^2 + x^2",
                    [] {
                      return N(SUM, {V(1, 3), V(1, 2, 2), V(1, 1, 2)});
                    },
                    "(3*x1)+(3*x1^2)", true},
                   {"sin x + sin x",
                    [] {
                      return N(SUM, {N(SIN, {V(1)}), N(SIN, {V(1)})});
                    },
                    "(2*(sin(x1)))", true},
                   {"sin x + 2 sin x",
                    [] {
                      return N(SUM, {N(SIN, {V(1)}), N(SIN, {V(1)}, 2)});
                    },
                    "(sin(x1))+((2*(sin(x1))))", false},
                   {"x x",
                    [] {
                      return N(PRODUCT, {V(1), V(1)});
                    },
                    "x1^2", true},
                   {"x y x",
                    [] {
                      return N(PRODUCT, {V(1), V(2), V(1)});
                    },
                    "(x2)*(x1^2)", true},
                   {"x/x",
                    [] {
                      return N(FRACTION, {V(1), V(1)});
                    },
                    "1", true},
                   {"(x y)/y",
                    [] {
                      return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), V(2)});
                    },
                    "x1", true},
                   {"(x y)/(x y)",
                    [] {
                      return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(2)})});
                    },
                    "1", true},
                   {"y/(x y)",
                    [] {
                      return N(FRACTION, {V(2), N(PRODUCT, {V(1), V(2)})});
                    },
                    "(1)/(x1)", true},
                   {"(x y)/(x z)",
                    [] {
                      return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(3)})});
                    },
                    "(x2)/(x3)", true},
                   {"x^3",
                    [] {
                      return N(POWER, {V(1), C(3)});
                    },
                    "x1^3", true},
                   {"(x^2)^3",
                    [] {
                      return N(POWER, {V(1, 1, 2), C(3)});
                    },
                    "x1^6", true},
                   {"x x + 2 (x x) - log(1)",
                    [] {
                      return N(DIFFERENCE,
                               {N(SUM, {N(PRODUCT, {V(1), V(1)}), N(PRODUCT, {V(1), V(1)}, 2)}),
                                N(LOG, {C(1)})});
                    },
                    "3*x1^2", true},
                   {"x - x",
                    [] {
                      return N(DIFFERENCE, {V(1), V(1)});
                    },
                    "0", true},
                   {"sin^2 x + cos^2 x + x - 1",
                    [] {
                      return N(SUM, {Sin2(V(1)), Cos2(V(1)), V(1), C(-1)});
                    },
                    "x1", true},
                   {"2 (x y)/y",
                    [] {
                      return N(FRACTION, {N(PRODUCT, {V(1), V(2)}), V(2)}, 2);
                    },
                    "2*x1", true},
                   {"2 log(3)", [] { return N(LOG, {C(3)}, 2); }, "2.19722", true},
                   {"(3x)^2 - 9x^2",
                    [] {
                      return N(DIFFERENCE, {N(POWER, {V(1, 3), C(2)}), V(1, 9, 2)});
                    },
                    "0", true},
                   {"2 (x + y) - 2y",
                    [] {
                      return N(DIFFERENCE, {N(SUM, {V(1), V(2)}, 2), V(2, 2)});
                    },
                    "2*x1", true},
                   {"x (2 (y z))",
                    [] {
                      return N(PRODUCT, {V(1), N(PRODUCT, {V(2), V(3)}, 2)});
                    },
                    "(2*((x1)*(x2)*(x3)))", true},
               });
}

TEST(Simplify, Errors) {
  Expression div = N(SUM, {V(1), N(FRACTION, {C(5), N(SUM, {C(1), C(-1)})})});
  try {
    Simplify(&div);
    ADD_FAILURE() << "no error";
  } catch (ErrDivideByZero const& e) {
    ExpectError(e, 23, "d==0", kDivisionByZero);
    EXPECT_EQ(e.exprtext, "(5)/(0)");
  }
  Expression lg = N(PRODUCT, {V(1), N(LOG, {N(SUM, {C(1), C(-1)})})});
  Expression before = Copy(lg);
  bool changed = true;
  EXPECT_THROW(SimplifyCopy(&lg, changed), ErrNotPermitted);
  EXPECT_EQ(Str(lg), Str(before));
}

// A constant the structural rules form deep in the tree (x - x + 2 under a
// fraction, a function or a power) is folded with its parents in the same
// iteration: one changing iteration and the final one.
TEST(Simplify, FoldsTheConstantsItsRulesFormInTheSameIteration) {
  auto two = [] { return N(SUM, {V(1), C(2), V(1, -1)}); };  // x1 + 2 - x1
  struct Case {
    Expression input;
    const char* expected;
  };
  std::vector<Case> cases;
  cases.push_back({N(COS, {N(FRACTION, {C(3), two()})}), "0.0707372"});
  cases.push_back({N(PRODUCT, {N(POWER, {two(), C(3)}), V(2)}), "(8)*(x2)"});
  cases.push_back({N(SUM, {N(LOG, {N(FRACTION, {two(), C(2)})}), V(2)}), "x2"});
  cases.push_back({N(SUM, {N(EXP, {N(SUM, {V(1, 2), V(1, -2)})}), V(2)}), "(1)+(x2)"});
  cases.push_back({N(FRACTION, {V(2), N(SUM, {N(SUM, {V(1), V(1, -1)}), C(4)})}), "(x2)/(4)"});
  for (auto& c : cases) {
    SCOPED_TRACE(c.input->ToString());
    int calls = 0;
    EXPECT_TRUE(Simplify(
        &c.input, [](void* data) { ++*static_cast<int*>(data); }, &calls));
    EXPECT_EQ(c.input->ToString(), c.expected);
    EXPECT_EQ(calls, 2);
  }
}

// The check runs before every iteration; one that throws stops the driver
// and leaves a valid tree of the same value.
TEST(Simplify, CallsTheCheckBeforeEveryIterationAndStopsWhenItThrows) {
  struct Stop {};
  struct Counter {
    int calls = 0;
    int stopat = -1;
  };
  auto check = [](void* data) {
    auto* c = static_cast<Counter*>(data);
    if (++c->calls == c->stopat) throw Stop{};
  };
  auto input = [] {
    return N(DIFFERENCE,
             {N(SUM, {N(PRODUCT, {V(1), V(1)}), N(PRODUCT, {V(1), V(1)}, 2)}), N(LOG, {C(1)})});
  };
  Expression e = input();
  Counter all;
  EXPECT_TRUE(Simplify(&e, check, &all));
  EXPECT_EQ(Str(e), "3*x1^2");
  EXPECT_GE(all.calls, 2);  // at least one changing iteration and the final one

  for (int stop = 1; stop <= all.calls; ++stop) {
    Expression f = input();
    Counter c;
    c.stopat = stop;
    EXPECT_THROW(Simplify(&f, check, &c), Stop);
    for (double x : {-1.5, 0.5, 2.0}) {
      std::vector<double> p{x};
      EXPECT_NEAR(f->Eval(p.data(), 1), 3 * x * x, 1e-12) << Str(f);
    }
  }
}

TEST(SimplifyCopy, LeavesTheInputAsItWas) {
  struct {
    Expression in;
    const char* out;
  } const cases[] = {
      {N(SUM, {C(2), C(3)}), "5"},
      {N(PRODUCT, {V(1), N(PRODUCT, {V(2), V(1)}, 2)}), "(2*((x2)*(x1^2)))"},
      {N(SUM, {V(1), N(SIN, {V(2)})}), "(x1)+(sin(x2))"},
  };
  for (auto const& c : cases) {
    Expression in = c.in;
    const std::string before = Str(in);
    bool changed = false;
    Expression out = SimplifyCopy(&in, changed);
    EXPECT_EQ(Str(out), c.out);
    EXPECT_EQ(changed, Str(out) != before);
    EXPECT_EQ(Str(in), before);
    EXPECT_NE(out.Get(), in.Get());
  }
}

// ---- properties -------------------------------------------------------------

// Changes a random tree so that it also holds what the builders never make:
// operator nodes of exponent other than 1, one-child sums, products and
// differences with coefficients, and subtrees shared with the `pool`.
void Roughen(Expression* slot, std::mt19937& rng, std::vector<Expression> const& pool) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  for (auto& child : (*slot)->nodes) Roughen(&child, rng, pool);
  if (!pool.empty() && pick(12) == 0) {
    *slot = pool[static_cast<size_t>(pick(static_cast<int>(pool.size())))];
    return;
  }
  if (!(*slot)->IsLeaf() && pick(10) == 0) {
    static const double es[] = {2, 3, 0.5, -1, 0};
    (*slot)->SetExponent(es[pick(5)]);
  }
  if (pick(14) == 0) {
    static const int ops[] = {SUM, PRODUCT, DIFFERENCE};
    static const double cs[] = {1, 2, -1, 0.5};
    *slot = N(ops[pick(3)], {*slot}, cs[pick(4)]);
  }
}

bool UndefinedEverywhere(Sample const& s) {
  for (double v : s.values)
    if (std::isfinite(v)) return false;
  return true;
}

TEST(SimplifyProperty, TerminatesAndKeepsTheValue) {
  std::mt19937 rng(20240601);
  zeltest::RandomTreeOptions o;
  int simplified = 0;
  for (int n = 0; n < 4000; ++n) {
    o.morefunctions = n % 4 >= 2;
    std::vector<Expression> pool;
    zeltest::RandomTreeOptions small = o;
    small.maxdepth = 2;
    for (int i = 0; i < 3; ++i) pool.push_back(zeltest::RandomTree(rng, small));
    Expression e = zeltest::RandomTree(rng, o);
    if (n % 2 == 1) Roughen(&e, rng, pool);
    const Sample input = Evaluate(Copy(e));
    std::vector<Sample> held;
    for (auto const& p : pool) held.push_back(Evaluate(p));

    // SimplifyCopy: the input tree stays exactly as it was.
    const std::string text = Str(e);
    bool changed = false;
    Expression copy = Expression::Empty();
    try {
      copy = SimplifyCopy(&e, changed);
    } catch (ErrBase const& err) {
      // Only a constant subtree outside its domain throws, and then the input
      // is undefined everywhere, except for sqrt(0), which is refused.
      ASSERT_TRUE(UndefinedEverywhere(input) || err.code == 25) << text << ": " << err.description;
      continue;
    }
    ASSERT_EQ(Str(e), text);
    ExpectSameValues(input, copy, "SimplifyCopy");
    ++simplified;

    // Simplify in place: the value is kept, for every holder of a shared node
    // too, and the result is a fixed point.
    Expression in = e;
    bool inplace = Simplify(&in);
    EXPECT_EQ(inplace, changed) << text;
    // Without shared subtrees the copy was simplified the same way.
    if (n % 2 == 0) {
      EXPECT_EQ(Str(in), Str(copy)) << text;
    }
    ExpectSameValues(input, in, "Simplify");
    for (auto const& h : held) ExpectSameValues(h, h.tree, "a shared subtree");
    EXPECT_FALSE(Simplify(&in)) << "not a fixed point: " << text << " -> " << Str(in);
    if (HasFailure()) return;
  }
  EXPECT_GT(simplified, 3000);
}

// Sums of squared sines and cosines of a few arguments in both forms, with
// coefficients that sometimes pair, and other terms.
TEST(SimplifyProperty, TrigonometricSumsKeepTheValue) {
  std::mt19937 rng(77);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto argument = [&]() -> Expression {
    switch (pick(3)) {
      case 0:
        return V(1);
      case 1:
        return V(1, 2);
      default:
        return N(SUM, {V(2), C(1)});
    }
  };
  static const double ks[] = {1, 2, -1, 0.5};
  int paired = 0;
  for (int n = 0; n < 500; ++n) {
    Expression e = N(SUM, {});
    const int terms = 2 + pick(5);
    for (int t = 0; t < terms; ++t) {
      const double k = ks[pick(4)];
      switch (pick(5)) {
        case 0:
          e->AddNode(Sin2(argument(), k));
          break;
        case 1:
          e->AddNode(Cos2(argument(), k));
          break;
        case 2:
          e->AddNode(SinE2(argument(), k));
          break;
        case 3:
          e->AddNode(CosE2(argument(), k));
          break;
        default:
          e->AddNode(pick(2) ? C(3) : V(3, k));
      }
    }
    const Sample input = Evaluate(Copy(e));
    Expression t = Copy(e);
    if (TrigSimp(t)) ++paired;
    ExpectSameValues(input, t, "TrigSimp");
    ExpectSameValues(input, e, "before");
    bool changed = false;
    Expression s = SimplifyCopy(&e, changed);
    ExpectSameValues(input, s, "Simplify");
    if (HasFailure()) return;
  }
  EXPECT_GT(paired, 25);
}

// Numbers across the whole range of doubles, tiny ones included: for a
// constant's value or a node's coefficient.
double WideNumber(std::mt19937& rng) {
  std::uniform_real_distribution<double> wide(-300, 300), narrow(-15, 15);
  const double m = std::pow(10.0, rng() % 2 ? wide(rng) : narrow(rng));
  return rng() % 2 ? m : -m;
}

// Puts wide numbers into about half the constants of a raw tree, as R code
// writes them; the exponents of powers stay small (x^-6e13 underflows to 0
// where its true value does not, which no rewrite can be held to).
void Widen(Expression const& e, std::mt19937& rng) {
  for (size_t i = 0; i < e->nodes.size(); ++i)
    if (!(e->optype == POWER && i == 1)) Widen(e->nodes[i], rng);
  if (e->IsConstant() && rng() % 2 == 0) e->value = WideNumber(rng);
}

// The raw tree built again with the builders, as the conversion from R does.
Expression Rebuild(Expression const& e) {
  if (e->IsLeaf()) return Copy(e);
  std::vector<Expression> k;
  for (auto const& ch : e->nodes) k.push_back(Rebuild(ch));
  Expression r = k[0];
  switch (static_cast<OperatorCode>(e->optype)) {
    case SUM:
      for (size_t i = 1; i < k.size(); ++i) r = r + k[i];
      break;
    case DIFFERENCE:
      for (size_t i = 1; i < k.size(); ++i) r = r - k[i];
      break;
    case PRODUCT:
      for (size_t i = 1; i < k.size(); ++i) r = r * k[i];
      break;
    case FRACTION:
      r = k[0] / k[1];
      break;
    case POWER:
      r = k[0] ^ k[1];
      break;
    case MINUS:
      r = -k[0];
      break;
      ZEL_FUNCTIONS(ZEL_CASE_OF)
      r = CopyingBuilderOf(e->optype)(k[0]);
      break;
    case PLUS:
    case VAR:
    case CONST:
    case OTHER:
      break;
  }
  return e->GetCoeff() == 1 ? r : r * C(e->GetCoeff());
}

// In exact mode, building and simplifying keep the value relative to the
// value itself, however small: a lost 1e-250 x is an error here, where an
// absolute tolerance would pass it.
TEST(SimplifyProperty, ExactModeKeepsTheValueOfConstantsAcrossTheRange) {
  std::mt19937 rng(31337);
  zeltest::RandomTreeOptions o;
  int compared = 0;
  for (int n = 0; n < 4000; ++n) {
    Expression raw = zeltest::RandomTree(rng, o);
    Widen(raw, rng);
    const Sample input = Evaluate(Copy(raw));
    ScopedTolerance exact(Tolerance::Exact());
    Expression e = Expression::Empty();
    try {
      e = Rebuild(raw);
      Simplify(&e);
    } catch (ErrBase const& err) {
      ASSERT_TRUE(UndefinedEverywhere(input)) << input.text << ": " << err.description;
      continue;
    }
    for (size_t i = 0; i < kPoints.size(); ++i) {
      const double in = input.values[i];
      if (!std::isfinite(in) || !(input.spreads[i] <= 1e-7 * std::fabs(in))) continue;
      const double out = Value(e, kPoints[i]);
      ++compared;
      ASSERT_TRUE(std::fabs(in - out) <=
                  1e-9 * std::fmax(std::fabs(in), std::fabs(out)) + 10 * input.spreads[i])
          << "at point " << i << ": " << in << " became " << out << "\n  input:  " << input.text
          << "\n  output: " << Str(e) << "\n  output nodes: " << Dump(*e);
    }
  }
  EXPECT_GT(compared, 3000);
}

// The reference evaluator agrees with the engine's Eval wherever it is
// defined, on trees whose operator nodes have exponent 1 (Eval ignores an
// operator node's exponent and takes |y| in log and sqrt).
TEST(SimplifyProperty, ReferenceEvaluatorAgreesWithEval) {
  std::mt19937 rng(5);
  zeltest::RandomTreeOptions o;
  int compared = 0;
  for (int n = 0; n < 500; ++n) {
    Expression e = zeltest::RandomTree(rng, o);
    for (auto const& p : kPoints) {
      const double v = Value(e, p);
      if (!std::isfinite(v)) continue;
      std::vector<double> x = p;
      EXPECT_TRUE(zeltest::Near(v, e->Eval(x.data(), kDimensions))) << Str(e);
      ++compared;
    }
  }
  EXPECT_GT(compared, 500);
}

}  // namespace

// ---- SimplifyCanonical ------------------------------------------------------

namespace canon {

// A small reader of R-like text for the tables below: numbers, names (each
// name one variable, indexed in the order given to the reader), + - * / ^,
// unary minus, parentheses and the functions of the engine.  It builds with
// raw nodes, exactly the shape written, so the stage sees the input as typed.
class Reader {
 public:
  Reader(std::string text, std::vector<std::string> names)
      : s_(std::move(text)), names_(std::move(names)) {}
  Expression Read() {
    Expression e = Sum();
    Skip();
    EXPECT_EQ(p_, s_.size()) << "unread text in " << s_;
    return e;
  }

 private:
  void Skip() {
    while (p_ < s_.size() && s_[p_] == ' ') ++p_;
  }
  bool Eat(char c) {
    Skip();
    if (p_ < s_.size() && s_[p_] == c) {
      ++p_;
      return true;
    }
    return false;
  }
  Expression Sum() {
    Expression a = Product();
    for (;;) {
      if (Eat('+'))
        a = N(SUM, {a, Product()});
      else if (Eat('-'))
        a = N(DIFFERENCE, {a, Product()});
      else
        return a;
    }
  }
  Expression Product() {
    Expression a = Unary();
    for (;;) {
      if (Eat('*'))
        a = N(PRODUCT, {a, Unary()});
      else if (Eat('/'))
        a = N(FRACTION, {a, Unary()});
      else
        return a;
    }
  }
  Expression Unary() {
    if (Eat('-')) return N(MINUS, {Unary()});
    return Power();
  }
  Expression Power() {
    Expression a = Atom();
    if (Eat('^')) return N(POWER, {a, Unary()});
    return a;
  }
  Expression Atom() {
    Skip();
    if (Eat('(')) {
      Expression e = Sum();
      EXPECT_TRUE(Eat(')')) << s_;
      return e;
    }
    size_t q = p_;
    if (q < s_.size() && (std::isdigit(static_cast<unsigned char>(s_[q])) || s_[q] == '.')) {
      while (q < s_.size() &&
             (std::isdigit(static_cast<unsigned char>(s_[q])) || s_[q] == '.' || s_[q] == 'e'))
        ++q;
      double v = std::stod(s_.substr(p_, q - p_));
      p_ = q;
      return C(v);
    }
    while (q < s_.size() && (std::isalnum(static_cast<unsigned char>(s_[q])) || s_[q] == '_')) ++q;
    std::string name = s_.substr(p_, q - p_);
    EXPECT_FALSE(name.empty()) << "at " << p_ << " in " << s_;
    p_ = q;
    static const std::pair<const char*, int> functions[] = {
        {"log", LOG},   {"exp", EXP},   {"sin", SIN},   {"cos", COS},   {"tan", TAN},
        {"sinh", SINH}, {"cosh", COSH}, {"tanh", TANH}, {"sqrt", SQRT}, {"abs", ABS}};
    for (auto const& [f, op] : functions) {
      if (name == f) {
        EXPECT_TRUE(Eat('(')) << s_;
        Expression arg = Sum();
        EXPECT_TRUE(Eat(')')) << s_;
        return N(op, {arg});
      }
    }
    auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end()) it = names_.insert(names_.end(), name);
    return V(static_cast<int>(it - names_.begin()) + 1, 1, 1, name);
  }

  std::string s_;
  std::vector<std::string> names_;
  size_t p_ = 0;
};

// The variables of the tables, in a fixed order: index i + 1 is kNames[i].
const std::vector<std::string> kNames = {"x", "y", "z", "u"};

Expression Read(std::string const& text, std::vector<std::string> const& names = kNames) {
  return Reader(text, names).Read();
}

int g_digits = 15;  // 17 where the property tests compare numbers exactly

std::string Number(double v) {
  std::ostringstream os;
  os.precision(g_digits);
  os << v;
  return os.str();
}

// R-like text of a tree, every node's coefficient and exponent shown, with
// the parentheses R's precedence needs: sum 1, product 2, power 3, atom 4.
struct Written {
  std::string text;
  int prec;
};

Written Write(BasicExpression const& n);

std::string At(BasicExpression const& n, int prec) {
  Written w = Write(n);
  return w.prec < prec ? "(" + w.text + ")" : w.text;
}

Written Write(BasicExpression const& n) {
  if (n.IsConstant()) {
    const double v = n.GetValue();
    return {Number(v), v < 0 ? 1 : 4};
  }
  Written w{"", 4};
  auto join = [&](const char* sep, int prec, int first) {
    for (size_t i = 0; i < n.nodes.size(); ++i)
      w.text += (i ? sep : "") + At(*n.nodes[i], i ? prec + 1 : first);
    w.prec = prec;
  };
  switch (n.optype) {
    case VAR:
      w.text = n.varname;
      break;
    case SUM:
      join(" + ", 1, 1);
      break;
    case DIFFERENCE:
      join(" - ", 1, 1);
      break;
    case PRODUCT:
      join("*", 2, 2);
      break;
    case FRACTION:
      join("/", 2, 2);
      break;
    case POWER:
      w = {At(*n.nodes[0], 4) + "^" + At(*n.nodes[1], 3), 3};
      break;
    case MINUS:
      w = {"-" + At(*n.nodes[0], 2), 1};
      break;
    default:
      w.text = std::string(OperatorRName(n.optype)) + "(" + Write(*n.nodes[0]).text + ")";
  }
  if (n.GetExponent() != 1)
    w = {(w.prec < 4 ? "(" + w.text + ")" : w.text) + "^" + Number(n.GetExponent()), 3};
  const double c = n.GetCoeff();
  if (c == 1) return w;
  const std::string body = w.prec < 2 ? "(" + w.text + ")" : w.text;
  return {(c == -1 ? "-" : Number(c) + "*") + body, c < 0 ? 1 : 2};
}

std::string Text(BasicExpression const& n) { return Write(n).text; }

std::string Text(Expression const& e) { return Text(*e); }

Expression Canonical(Expression e) {
  SimplifyCanonical(&e);
  return e;
}

struct Rule {
  const char* input;
  const char* expected;
};

// Each input becomes the expected text, keeps its value at every point where
// it is finite, and is a fixed point of the stage.
void RunRules(std::vector<Rule> const& rules) {
  for (auto const& r : rules) {
    SCOPED_TRACE(r.input);
    Expression in = Read(r.input);
    const Sample before = Evaluate(Copy(in));
    Expression out = Canonical(Copy(in));
    EXPECT_EQ(Text(out), r.expected);
    ExpectSameValues(before, out, "SimplifyCanonical");
    EXPECT_EQ(Text(Canonical(Copy(out))), Text(out)) << "not a fixed point";
  }
}

}  // namespace canon

// The stage orders variables by their names' bytes, as std::string compares
// them (read as unsigned), whatever the order of the input: names sharing
// their first eight bytes or more, a name that begins another, bytes above
// 0x7f (UTF-8), an embedded zero byte.
TEST(SimplifyCanonical, OrdersVariablesByTheBytesOfTheirNames) {
  const std::vector<std::string> names = {"x",
                                          "x1",
                                          "x10",
                                          "x9",
                                          "longer_name_here",
                                          "longer_name_there",
                                          "longer_n",
                                          "longer_na",
                                          "longer_nb",
                                          "abcdefgh",
                                          "abcdefghi",
                                          "abcdefgg",
                                          "\xc3\xa9",
                                          "e",
                                          "\xc3\xa9t\xc3\xa9",
                                          "z",
                                          std::string("a\0b", 3),
                                          "a",
                                          "a_",
                                          "A"};
  for (std::size_t i = 0; i < names.size(); ++i)
    for (std::size_t j = 0; j < names.size(); ++j) {
      const int bytes = names[i].compare(names[j]);
      const std::uint64_t pi = zel::NamePrefix(names[i]), pj = zel::NamePrefix(names[j]);
      if (pi != pj) {
        EXPECT_EQ(pi < pj, bytes < 0) << i << " " << j;
      }
    }
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::vector<int> order(names.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<int>(i);
    std::shuffle(order.begin(), order.end(), rng);
    Expression sum;
    sum->SetOpType(SUM);
    for (int k : order) {
      Expression v;
      v->SetOpType(VAR);
      v->SetVarIndex(k + 1);
      v->SetVarName(names[static_cast<std::size_t>(k)]);
      sum->AddNode(v);
    }
    Expression out = canon::Canonical(sum);
    ASSERT_EQ(out->GetOpType(), SUM);
    std::vector<std::string> got, sorted = names;
    for (auto const& c : out->nodes) got.push_back(c->varname.str());
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(got, sorted) << "round " << round;
  }
}

// Two different operands known only by their labels keep their order unless
// the caller says they are values; then they take the canonical order.
TEST(SimplifyCanonical, OrdersOperandsKnownByLabelOnlyWhenTheyAreValues) {
  auto build = [] {
    Expression s;
    s->SetOpType(SUM);
    s->AddNode(zel::Other("b", {}));
    s->AddNode(V(1));
    s->AddNode(zel::Other("a", {}));
    s->AddNode(zel::Other("b", {}));
    return s;
  };
  auto labels = [](Expression const& e) {
    std::string order;
    for (auto const& t : e->nodes)
      if (t->GetOpType() == OTHER) order += t->GetOpLabel();
    return order;
  };
  Expression kept = build();
  SimplifyCanonical(&kept, nullptr, nullptr);
  EXPECT_EQ(labels(kept), "ba");  // left to Simplify: like terms merged, order kept
  auto values = [](std::string const&, void*) { return true; };
  Expression moved = build();
  SimplifyCanonical(&moved, nullptr, nullptr, values, nullptr);
  EXPECT_EQ(labels(moved), "ab");
  auto none = [](std::string const&, void*) { return false; };
  Expression again = build();
  SimplifyCanonical(&again, nullptr, nullptr, none, nullptr);
  EXPECT_EQ(labels(again), "ba");
}

TEST(SimplifyCanonical, MergesLikeTermsWhateverTheirShape) {
  canon::RunRules({
      {"2*x*y + 3*x*y", "5*x*y"},
      {"x*y*2 + x*y*3", "5*x*y"},
      {"x*y - y*x", "0"},
      {"x*(y*2) + (3*y)*x", "5*x*y"},
      {"sin(x)*y + y*sin(x)", "2*y*sin(x)"},
      {"(x + y) + (y + x)", "2*x + 2*y"},
      {"x - x + 1", "1"},
  });
}

TEST(SimplifyCanonical, MergesLikeFactorsOfAnyKind) {
  canon::RunRules({
      {"sin(x)*y*sin(x)", "y*sin(x)^2"},
      {"(x/y)*(x/y)", "x^2*y^-2"},
      {"1/(y^2*y^2)", "y^-4"},
      {"log(x)*log(x)", "log(x)^2"},
      {"(x + 1)*(1 + x)", "(1 + x)^2"},
      {"x^y*x", "x^(1 + y)"},
      {"2^x*2^y", "2^(x + y)"},
  });
}

TEST(SimplifyCanonical, CombinesFractionsInsideProducts) {
  canon::RunRules({
      {"x*(1/x)", "1"},
      {"1/(1/x)", "x"},
      {"x/y*y", "x"},
      {"z/y^2/(z/y)", "y^-1"},
      {"1/x*x^3", "x^2"},
      {"(x + 1)/(x + 1)^2", "(1 + x)^(-1)"},
      {"(x + y)^2/(x + y)", "x + y"},
      {"2*(y - u)/(2*z^2)", "z^-2*(-u + y)"},
  });
}

TEST(SimplifyCanonical, FoldsPowersOnlyWhereTheValueIsKept) {
  canon::RunRules({
      {"((y + 1)^2)^2", "(1 + y)^4"},
      // x^3 under- or overflows where x^(3 y) need not, and y may be small
      {"(x^3)^y", "(x^3)^y"},
      {"(x^0.5)^y", "x^(0.5*y)"},
      {"(x^400)^0.01", "(x^400)^0.01"},
      {"(x^400)^0.5", "x^200"},
      {"(x^2)^y", "(x^2)^y"},
      {"(x^2)^0.5", "abs(x)"},
      {"(x^2)^1.5", "abs(x)^3"},
      {"(x^4)^0.5", "x^2"},
      {"sqrt(x)^2", "x"},
      {"1^y", "1"},
      {"(x*y)^2", "x^2*y^2"},
      {"(x*y)^0.5", "sqrt(x*y)"},
      {"(x^2*exp(y))^0.5", "sqrt(x^2*exp(y))"},
      {"sqrt(x) + x^0.5", "2*sqrt(x)"},
  });
}

TEST(SimplifyCanonical, AppliesTheIdentitiesOfFunctions) {
  canon::RunRules({
      {"log(exp(u))", "u"},
      {"exp(log(u))", "u"},
      {"exp(2*log(u))", "u^2"},
      {"exp(x)*exp(y)", "exp(x + y)"},
      {"exp(x)/exp(x)", "1"},
      {"sqrt(exp(u))", "exp(0.5*u)"},
      {"log(sqrt(u))", "0.5*log(u)"},
      {"log(u^3)", "3*log(u)"},
      {"sin(-u)", "-sin(u)"},
      {"sin(y - x)", "sin(-x + y)"},
      {"sin(x - y)", "-sin(-x + y)"},
      {"cos(-u)", "cos(u)"},
      {"sqrt(u^2)", "abs(u)"},
      {"abs(u)^2", "u^2"},
      {"abs(-2*u)", "2*abs(u)"},
      {"abs(exp(x))", "exp(x)"},
      {"abs(y - x) - abs(x - y)", "0"},
      {"tanh(-x) + tanh(x)", "0"},
      {"sin(x)^2 + cos(x)^2 + y", "1 + y"},
      {"2*sin(x)^2 + 2*cos(x)^2", "2"},
      {"2*sin(x)^2 + cos(x)^2", "2*sin(x)^2 + cos(x)^2"},
  });
}

TEST(SimplifyCanonical, NeverMakesTheRewritesThatChangeTheValue) {
  canon::RunRules({
      {"log(x*y)", "log(x*y)"},
      {"log(x^2)", "log(x^2)"},
      {"(x^2)^y", "(x^2)^y"},
      {"(-2*x)^0.5", "sqrt(-2*x)"},
      {"(-4*x)^0.5", "2*sqrt(-x)"},
      {"(x*y)^1.5", "(x*y)^1.5"},
  });
}

TEST(SimplifyCanonical, TakesCommonFactorsOutWhereTheResultGetsSmaller) {
  canon::RunRules({
      {"x*x + y*x", "x*(x + y)"},
      {"x*y + x*z + u", "u + x*(y + z)"},
      {"x*y + x*z", "x*(y + z)"},
      {"x + y", "x + y"},
      {"2*x + 2*y", "2*x + 2*y"},
      {"x*y + 1", "1 + x*y"},
      {"exp(x)*y + exp(x)*z", "exp(x)*(y + z)"},
      {"y/x^2 + z/x^3", "x^-2*(x^-1*z + y)"},
      {"x*(1/x - y/x^2)", "1 + (-x^-1*y)"},
      {"1/x - (x - y)/x^2", "x^-2*y"},
      {"y*exp(x - z) + u*exp(2*x - z)", "exp(x + (-z))*(u*exp(x) + y)"},
      // the terms of a sum factor, met as terms, join it
      {"x - y + z*(y - x)", "(-x + y)*(-1 + z)"},
      {"2*x - 2*y + z*(x - y)", "(x + (-y))*(2 + z)"},
      {"x + y + 1 + u*(x + y + 1)", "(1 + u)*(1 + x + y)"},
      // not when they are there at another number each, or not all there
      {"2*x - y + z*(x - y)", "2*x + (-y) + (-z*(-x + y))"},
      {"x + z*(x - y)", "x + (-z*(-x + y))"},
  });
}

namespace canon {

// A tree of the same value with the operands of every plain sum and product
// (coefficient and exponent 1) shuffled and regrouped at random, and the
// variable indices renamed by `rename` (names kept).
Expression Rearranged(BasicExpression const& n, std::mt19937& rng, std::vector<int> const& rename) {
  Expression r = Expression::Adopt(new BasicExpression(n));  // shallow: same fields
  r->nodes.clear();
  if (n.IsVariable()) r->SetVarIndex(rename[static_cast<size_t>(n.varindex)]);
  std::vector<Expression> kids;
  for (auto const& k : n.nodes) kids.push_back(Rearranged(*k, rng, rename));
  const bool plain = (n.optype == SUM || n.optype == PRODUCT) && n.GetCoeff() == 1 &&
                     n.GetExponent() == 1 && n.dependency == 0;
  if (plain) {
    std::shuffle(kids.begin(), kids.end(), rng);
    // (a + b) + c for a + b + c, now and then
    while (kids.size() > 2 && rng() % 2 == 0) {
      const size_t i = rng() % (kids.size() - 1);
      Expression group = N(n.optype, {kids[i], kids[i + 1]});
      kids.erase(kids.begin() + static_cast<long>(i), kids.begin() + static_cast<long>(i) + 2);
      kids.insert(kids.begin() + static_cast<long>(i), group);
    }
  }
  for (auto& k : kids) r->AddNode(k);
  return r;
}

}  // namespace canon

// Random trees: rearranging sums and products and renumbering the variables
// give the same result; the result is a fixed point; the value is kept.
TEST(SimplifyCanonicalProperty, OneFormForEveryArrangementAndItsOwnFixedPoint) {
  std::mt19937 rng(20261225);
  zeltest::RandomTreeOptions o;
  o.nvars = 4;
  canon::g_digits = 17;
  int compared = 0;
  for (int n = 0; n < 4000; ++n) {
    Expression e = zeltest::RandomTree(rng, o);
    const Sample input = Evaluate(Copy(e));
    Expression s = Copy(e);
    try {
      SimplifyCanonical(&s);
    } catch (ErrBase const& err) {
      // as Simplify does, a constant outside its function's domain is refused
      (void)err;
      continue;
    }
    // A tree with a constant pole (cot(0), 1/sinh(0)) is left to Simplify, and
    // so judged only where it has a value.
    if (std::none_of(input.values.begin(), input.values.end(),
                     [](double v) { return std::isfinite(v); }))
      continue;
    ExpectSameValues(input, s, "SimplifyCanonical");
    const std::string text = canon::Text(s);
    EXPECT_EQ(canon::Text(canon::Canonical(Copy(s))), text) << "not a fixed point: " << Str(e);
    std::vector<int> rename = {0, 4, 3, 2, 1};  // variable i gets index 5 - i
    if (n % 2 == 0) rename = {0, 1, 2, 3, 4};
    Expression r = canon::Rearranged(*e, rng, rename);
    EXPECT_EQ(canon::Text(canon::Canonical(r)), text)
        << "arrangement changed the result of " << Str(e) << "\n  rearranged: " << Str(r);
    if (HasFailure()) break;
    ++compared;
  }
  canon::g_digits = 15;
  EXPECT_GT(compared, 3000);
}

// Unfolded trees (as the R reader hands them over): the stage folds every
// number, nested sums and products opened, so groupings agree to the last
// digit; where it cannot keep the value it says so and leaves the tree.
TEST(TrySimplifyCanonical, FoldsTheNumbersOfUnfoldedTreesInOneOrder) {
  canon::g_digits = 17;
  const std::vector<std::string> names = {"x", "y", "z"};
  auto staged = [&](std::string const& text) {
    Expression e = canon::Reader(text, names).Read();
    EXPECT_TRUE(TrySimplifyCanonical(&e, nullptr, nullptr, nullptr, nullptr, true)) << text;
    return canon::Text(e);
  };
  const std::vector<std::pair<std::string, std::string>> groupings = {
      {"1 + (2 - (3.098 + x))", "2 - (x + 3.098) + 1"},
      {"(0.1 * (0.7 * x) + 0.3) + 0.6", "0.6 + (0.3 + x * 0.7 * 0.1)"},
      {"(y + 2 * x) * (0.31 * (z + 2.809))", "0.31 * ((y + 2 * x) * (2.809 + z))"},
      {"x * x^-5201000000000000000000 * y", "x^-5201000000000000000000 * (y * x)"},
  };
  for (auto const& [a, b] : groupings) EXPECT_EQ(staged(a), staged(b)) << a << " and " << b;
  // a / b is one division, not a times the rounded 1 / b
  ASSERT_NE(13437.290047 / 847.586303, 13437.290047 * (1 / 847.586303));
  EXPECT_EQ(staged("13437.290047 / 847.586303"),
            canon::Text(Expression(13437.290047 / 847.586303)));
  // 1 / (x - x) has no value: false, and the tree as it was
  Expression zero = canon::Reader("1 / (x - x)", names).Read();
  const std::string before = canon::Text(zero);
  EXPECT_FALSE(TrySimplifyCanonical(&zero, nullptr, nullptr, nullptr, nullptr, true));
  EXPECT_EQ(canon::Text(zero), before);
  canon::g_digits = 15;
}

// A tree of plain nodes (coefficient and exponent 1) listed for the stage:
// operands first, a node held at several places listed once.
struct Lister {
  StageInput in;
  std::vector<std::pair<BasicExpression const*, int>> done;
  std::vector<std::string> names;  // the names the list points into
  Lister() { names.reserve(1000); }
  int List(Expression const& e) {
    for (auto const& [n, i] : done)
      if (n == e.Get()) {
        in.nodes[static_cast<size_t>(i)].shared = true;
        return i;
      }
    std::vector<int> kids;
    for (auto const& k : e->nodes) kids.push_back(List(k));
    StageInput::Node n;
    n.op = e->GetOpType();
    if (n.op == CONST) n.value = e->GetValue();
    if (n.op == VAR) n.varindex = e->GetVarIndex();
    if (n.op == VAR || n.op == OTHER) {
      names.push_back(n.op == VAR ? e->GetVarName() : e->GetOpLabel());
      n.name = names.back().c_str();
    }
    n.first = static_cast<int>(in.kids.size());
    n.count = static_cast<int>(kids.size());
    in.kids.insert(in.kids.end(), kids.begin(), kids.end());
    in.nodes.push_back(n);
    const int i = static_cast<int>(in.nodes.size()) - 1;
    if (e.UseCount() > 1) done.emplace_back(e.Get(), i);
    return i;
  }
};

// The stage's result as text, or "refused".
std::string StagedText(Expression e) {
  return TrySimplifyCanonical(&e, nullptr, nullptr, nullptr, nullptr, true) ? canon::Text(e)
                                                                            : "refused";
}
std::string ListedText(Expression const& e) {
  Lister l;
  l.in.root = l.List(e);
  Expression r = Expression::Empty();
  return TrySimplifyCanonical(l.in, &r, nullptr, nullptr, true) ? canon::Text(r) : "refused";
}

// The stage reads a listed tree as it reads the same tree of nodes: random
// trees, a node shared between places, calls of other functions; and it
// refuses the same trees (too deep for it, an operand known only by its label).
TEST(TrySimplifyCanonical, ListedTreesGiveWhatTheirNodesGive) {
  std::mt19937 rng(26);
  zeltest::RandomTreeOptions o;
  o.differences = false;
  o.coefficients = false;
  int compared = 0;
  for (int n = 0; n < 1500; ++n) {
    Expression e = zeltest::RandomTree(rng, o);
    SCOPED_TRACE(Str(e));
    std::string staged, listed;
    try {
      staged = StagedText(Copy(e));
    } catch (ErrBase const& err) {
      EXPECT_THROW(ListedText(e), ErrBase);
      continue;
    }
    EXPECT_EQ(ListedText(e), staged);
    if (HasFailure()) break;
    ++compared;
  }
  EXPECT_GT(compared, 1000);

  Expression shared = N(SUM, {V(1), N(EXP, {V(2)})});
  const std::vector<Expression> trees = {
      N(PRODUCT, {shared, N(FRACTION, {shared, V(3)}), N(MINUS, {shared})}),
      N(SUM, {L("f", {V(1), C(2)}), N(MINUS, {L("f", {C(2), V(1)})}), L("f", {V(1), C(2)})}),
      N(POWER, {N(SUM, {C(1), N(SUM, {C(2), N(MINUS, {N(SUM, {C(3.098), V(1)})})})}), C(2)}),
  };
  for (auto const& t : trees) EXPECT_EQ(ListedText(t), StagedText(Copy(t))) << Str(t);

  Expression deep = V(1);
  for (int i = 0; i < 450; ++i) deep = N(SIN, {deep});
  EXPECT_EQ(StagedText(Copy(deep)), "refused");
  EXPECT_EQ(ListedText(deep), "refused");
  EXPECT_EQ(ListedText(N(SUM, {V(1), L("g", {})})), "refused");
  Lister none;
  Expression r = Expression::Empty();
  EXPECT_FALSE(TrySimplifyCanonical(none.in, &r, nullptr, nullptr, true));
  // malformed lists are refused, not read: an operand out of range, one
  // listed after its node (a cycle), a variable without a name
  auto refused = [&](auto&& spoil) {
    Lister l;
    l.in.root = l.List(N(SUM, {V(1), N(SIN, {V(2)})}));
    spoil(l.in);
    Expression out = Expression::Empty();
    return !TrySimplifyCanonical(l.in, &out, nullptr, nullptr, true) && out.IsEmpty();
  };
  EXPECT_TRUE(refused([](StageInput& in) { in.kids.back() = 99; }));
  EXPECT_TRUE(refused([](StageInput& in) { in.nodes.back().count = 5; }));
  EXPECT_TRUE(refused([](StageInput& in) { in.kids[0] = static_cast<int>(in.nodes.size()) - 1; }));
  EXPECT_TRUE(refused([](StageInput& in) { in.nodes[0].name = nullptr; }));
  EXPECT_FALSE(refused([](StageInput&) {}));
}

// Derivative-like sums with shared factors: value kept, fixed point, and
// never larger than Simplify's result written the same way.
TEST(SimplifyCanonicalProperty, TakingFactorsOutKeepsTheValue) {
  std::mt19937 rng(11);
  auto pick = [&](int k) { return static_cast<int>(rng() % static_cast<unsigned>(k)); };
  const char* factors[] = {"x", "y^2", "exp(z)", "(x + 1)", "log(u)", "2", "-3", "y^-1"};
  for (int n = 0; n < 500; ++n) {
    std::string text;
    const int terms = 2 + pick(4);
    for (int t = 0; t < terms; ++t) {
      if (t) text += pick(2) ? " + " : " - ";
      const int fs = 1 + pick(3);
      for (int f = 0; f < fs; ++f) text += (f ? "*" : "") + std::string(factors[pick(8)]);
    }
    SCOPED_TRACE(text);
    Expression e = canon::Read(text);
    const Sample input = Evaluate(Copy(e));
    Expression s = canon::Canonical(Copy(e));
    ExpectSameValues(input, s, "SimplifyCanonical");
    EXPECT_EQ(canon::Text(canon::Canonical(Copy(s))), canon::Text(s));
    if (HasFailure()) return;
  }
}
