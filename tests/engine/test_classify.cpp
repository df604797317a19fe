// Structural classification: linearity, quadratic terms, shapes, variables,
// evident convexity and concavity, and the standard-form shape test.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

namespace {

// Checks what the structural queries of an expression tree answer on small hand-built trees. The
// leaf helpers go through V, which takes an index and then optionally a coefficient, an exponent
// and a name; N builds an operator node from its children and an optional coefficient. Many tests
// fill a table of labelled trees and loop over it, streaming the label so that a failure names its
// expression. The answers depend on how a tree is written, not on its mathematical value, so two
// spellings of one function can be expected to differ.
Expression x() { return V(1); }
Expression y() { return V(2); }
Expression z() { return V(3); }

// Row type shared by the linearity and schema tables; tests that need bounds, codes or a second
// answer declare their own.
struct Case {
  std::string name;
  Expression e;
  bool expected;
};

// Linearity is judged by node type: sums and differences pass when their terms do, with any
// coefficient on the node, and a sum without terms passes too. A unary minus over x is rejected
// although its value is linear, whereas x with exponent 0 is accepted.
TEST(IsLinear, AffineSumsOfVariablesAndConstantsOnly) {
  std::vector<Case> cases = {
      {"constant", C(4), true},
      {"x^0", V(1, 1, 0), true},
      {"5x", V(1, 5), true},
      {"empty sum", N(SUM, {}), true},
      {"x + 3y - 2", N(DIFFERENCE, {N(SUM, {x(), V(2, 3)}), C(2)}), true},
      {"sum with coefficient", N(SUM, {x(), y()}, -4), true},
      {"x^2", V(1, 1, 2), false},
      {"x*y", N(PRODUCT, {x(), y()}), false},
      {"-x as unary minus", N(MINUS, {x()}), false},
      {"sum holding x*y", N(SUM, {x(), N(PRODUCT, {x(), y()})}), false},
      {"sin x", N(SIN, {x()}), false},
  };
  for (auto const& c : cases) EXPECT_EQ(c.e->IsLinear(), c.expected) << c.name;
}

// A product qualifies only with exactly two factors that are both variables of exponent 1. So
// x^2*y fails on its first factor and 2*x fails because a constant is not a variable. A power node
// needs such a variable as base and a constant exponent equal to 2; C(1, 2) counts as 1*2 = 2. A
// sum is no quadratic term itself, even when it holds one.
TEST(IsQuadratic, TwoLinearVariableFactorsASquareOrASquaredLeaf) {
  struct QCase {
    std::string name;
    Expression e;
    bool expected;
    // Operator type the query must report through its reference argument, or -7 where it must
    // report nothing.
    int kind;
  };
  std::vector<QCase> cases = {
      {"x*y", N(PRODUCT, {x(), V(2, 3)}, 2), true, PRODUCT},
      {"x*x", N(PRODUCT, {x(), x()}), true, PRODUCT},
      {"x^2 leaf", V(1, 1, 2), true, VAR},
      {"x ^ 2 node", N(POWER, {x(), C(2)}), true, POWER},
      {"x ^ (1*2) folded constant", N(POWER, {x(), C(1, 2)}), true, POWER},
      // three factors or a higher power are not quadratic terms
      {"x*y*z", N(PRODUCT, {x(), y(), z()}), false, -7},
      {"x^3*y", N(PRODUCT, {V(1, 1, 3), y()}), false, -7},
      {"x^2*y", N(PRODUCT, {V(1, 1, 2), y()}), false, -7},
      {"(x^2) ^ 2", N(POWER, {V(1, 1, 2), C(2)}), false, -7},
      {"x ^ 3", N(POWER, {x(), C(3)}), false, -7},
      {"x ^ y", N(POWER, {x(), y()}), false, -7},
      {"x^2 + y", N(SUM, {V(1, 1, 2), y()}), false, -7},
      {"3 ^ x", N(POWER, {C(3), x()}), false, -7},
      {"2*x", N(PRODUCT, {C(2), x()}), false, -7},
      {"x^3 leaf", V(1, 1, 3), false, -7},
  };
  for (auto const& c : cases) {
    // Set again for each case to a value that is no expected operator type, so the check below
    // also proves that a false answer leaves the caller's variable untouched.
    int kind = -7;
    EXPECT_EQ(c.e->IsQuadratic(kind), c.expected) << c.name;
    EXPECT_EQ(kind, c.kind) << c.name;
    EXPECT_EQ(c.e->IsQuadratic(), c.expected) << c.name;
  }
}

// The query reads the first child and then the second, and the child accessor raises the error.
// With no children the first read fails with code 30; with one variable child the first read
// succeeds and the second fails with code 32.
TEST(IsQuadratic, ProductOrPowerMissingChildrenReportsTheChildListError) {
  struct ECase {
    Expression e;
    unsigned long code;
  };
  std::vector<ECase> cases = {
      {N(PRODUCT, {}), 30},
      {N(POWER, {}), 30},
      {N(PRODUCT, {x()}), 32},
      {N(POWER, {x()}), 32},
  };
  for (auto const& c : cases) {
    try {
      c.e->IsQuadratic();
      // Reached only when nothing was thrown; without it a missing error would pass unnoticed.
      ADD_FAILURE() << c.e->ToString() << " did not throw";
    } catch (ErrNotPermitted const& err) {
      EXPECT_EQ(err.code, c.code);
      EXPECT_EQ(err.classname, "Tree");
      EXPECT_EQ(err.method, "GetNode");
    }
  }
  // a single child that is not a variable is never asked for a second one
  EXPECT_FALSE(N(PRODUCT, {C(2)})->IsQuadratic());
}

// The receiver is the candidate and the argument the schema. Operator types, number of children
// and the linearity of leaves must agree, while indices, coefficients and constant values are
// ignored.
TEST(IsEqualBySchema, ComparesShapesNotNumbersOrIndices) {
  // Index 7, coefficient 2 and constant 10 all differ from the candidates' numbers, so the one
  // expected match cannot come from equal values.
  Expression pattern = N(SUM, {V(7, 2), C(10)});
  std::vector<Case> cases = {
      {"x1 + 3 vs 2*x7 + 10", N(SUM, {x(), C(3)}), true},
      {"x1^2 + 3 vs 2*x7 + 10", N(SUM, {V(1, 1, 2), C(3)}), false},
      {"x1 + y vs 2*x7 + 10", N(SUM, {x(), y()}), false},
      {"three terms", N(SUM, {x(), C(3), C(1)}), false},
      {"difference", N(DIFFERENCE, {x(), C(3)}), false},
      {"leaf", x(), false},
  };
  for (auto const& c : cases) EXPECT_EQ(c.e->IsEqualBySchema(pattern), c.expected) << c.name;

  EXPECT_FALSE(N(LOG, {x()})->IsEqualBySchema(N(EXP, {x()})));
  // Neither the names f and g nor the argument indices take part in the comparison.
  EXPECT_TRUE(L("f", {x(), y()})->IsEqualBySchema(L("g", {z(), x()})));
  EXPECT_TRUE(V(1, 1, 0)->IsEqualBySchema(V(5)));  // both linear
  // Both sides are linear, yet a leaf does not match a sum of one term: linearity stands in for
  // shape only between leaves.
  EXPECT_FALSE(x()->IsEqualBySchema(N(SUM, {x()})));
  EXPECT_TRUE(N(SUM, {})->IsEqualBySchema(N(SUM, {})));
}

TEST(Variables, LargestIndexAndDependence) {
  // Holds the indices 3, 7 and 2. The expected answer is the largest index, 7, not the count of
  // distinct variables, 3.
  Expression e = N(SUM, {z(), N(PRODUCT, {V(7), y()})});
  EXPECT_EQ(e->NumberOfVariables(), 7);
  int maxindex = 9;
  // This overload takes a running maximum: 9 already exceeds the tree's 7, so 9 comes back.
  EXPECT_EQ(e->NumberOfVariables(maxindex), 9);
  int m = 5;
  // A constant returns 0 rather than the running maximum it was given, and leaves that maximum
  // alone.
  EXPECT_EQ(C(2)->NumberOfVariables(m), 0);
  EXPECT_EQ(m, 5);
  EXPECT_EQ(N(SIN, {C(2)})->NumberOfVariables(), 0);

  // Dependence means occurrence: x1 with exponent 0 still counts, even two levels down.
  EXPECT_TRUE(N(SIN, {N(SUM, {C(1), V(1, 1, 0)})})->DependsOnVariable(1));
  EXPECT_FALSE(e->DependsOnVariable(1));
  EXPECT_FALSE(N(SUM, {})->DependsOnVariable(1));
}

// The answer has three values: 0 when the variable occurs in a non-linear way, 1 when it occurs
// only linearly, 2 when it does not occur. One non-linear occurrence decides, so x^2 + x gives 0.
// Sums, differences and unary minus are looked through, but a product is not, so 2*x written as a
// product gives 0 while the leaf 2x gives 1.
TEST(Variables, DependsLinearlyOnVariable) {
  struct DCase {
    std::string name;
    Expression e;
    int expected;
  };
  std::vector<DCase> cases = {
      {"x*y", N(PRODUCT, {x(), y()}), 0},
      {"x^2 + x", N(SUM, {V(1, 1, 2), x()}), 0},
      {"2x + y", N(SUM, {V(1, 2), y()}), 1},
      {"-(x) - y", N(DIFFERENCE, {N(MINUS, {x()}), y()}), 1},
      {"y + 3", N(SUM, {y(), C(3)}), 2},
      {"empty sum", N(SUM, {}), 2},
      {"2*x as a product", N(PRODUCT, {C(2), x()}), 0},
      {"sin y", N(SIN, {y()}), 2},
      {"constant", C(1), 2},
      {"x^0", V(1, 1, 0), 0},
  };
  for (auto const& c : cases) EXPECT_EQ(c.e->DependsLinearlyOnVariable(1), c.expected) << c.name;
}

TEST(Variables, IndicesInOrderOfFirstOccurrenceWithoutDuplicates) {
  Expression e = N(SUM, {z(), N(PRODUCT, {x(), z()}), y()});
  // Starts non-empty to show that indices are appended and earlier entries kept. The walk meets 3,
  // 1, 3, 2 and skips the second 3.
  std::vector<int> vi = {9};
  e->GetVarIndices(vi);
  EXPECT_EQ(vi, (std::vector<int>{9, 3, 1, 2}));
  // A repeated call adds nothing, since duplicates are checked against what the vector already
  // holds.
  e->GetVarIndices(vi);
  EXPECT_EQ(vi, (std::vector<int>{9, 3, 1, 2}));
}

TEST(Variables, IndicesInsideSchemaMatches) {
  // x3 + x1*x2 + sin(x4*x5) + x6^2*x7: the products of two linear variables
  Expression e = N(SUM, {z(), N(PRODUCT, {x(), y()}), N(SIN, {N(PRODUCT, {V(4), V(5)})}),
                         N(PRODUCT, {V(6, 1, 2), V(7)})});
  std::vector<int> vi;
  // The schema's own indices do not matter, so it matches a product of any two linear variables.
  // The search goes down into the sine and finds x4*x5, passes over x6^2*x7 because x6^2 is not
  // linear, and leaves out x3, which lies in no match.
  e->GetVarIndicesInSchema(vi, N(PRODUCT, {V(1), V(1)}));
  EXPECT_EQ(vi, (std::vector<int>{1, 2, 4, 5}));

  // a leaf schema collects the matching leaves themselves
  std::vector<int> lin;
  // Only 6 is missing, because its leaf has exponent 2 and so is not linear.
  e->GetVarIndicesInSchema(lin, V(1));
  EXPECT_EQ(lin, (std::vector<int>{3, 1, 2, 4, 5, 7}));
}

TEST(Variables, FindVariableName) {
  // x4 appears twice under different names; the first one met in the walk wins, although it sits
  // deeper in the tree.
  Expression e = N(SUM, {C(1), N(SIN, {V(4, 1, 1, "speed")}), V(4, 1, 1, "other")});
  EXPECT_EQ(e->FindVariableName(4), "speed");
  EXPECT_EQ(e->FindVariableName(2), "");
  EXPECT_EQ(C(3)->FindVariableName(4), "");
}

// The two flags are independent: both hold for an affine expression, and both are false when
// neither property is evident.
struct ConvexCase {
  std::string name;
  Expression e;
  bool convex;
  bool concave;
};

// False means "not evident", not "disproved": abs(x^2) is convex, but the rule for abs asks for a
// linear argument.
TEST(Convexity, EvidentlyConvexAndConcave) {
  Expression x2 = V(1, 1, 2);
  // Signs combine from the inside out. In -2*(-(x^2)) the unary minus makes the square concave and
  // the coefficient -2 makes it convex again. In -1*(log x - y^2), concave minus convex is
  // concave, and -1 turns that convex; in -1*(-log x - y^2), convex minus convex settles nothing,
  // so both flags are false.
  std::vector<ConvexCase> cases = {
      {"3x + 2", N(SUM, {V(1, 3), C(2)}), true, true},
      {"x^2", V(1, 1, 2), true, false},
      {"-x^2", V(1, -1, 2), false, true},
      {"x^4", V(1, 1, 4), true, false},
      {"x^1.5", V(1, 1, 1.5), true, false},
      {"x^0.5", V(1, 1, 0.5), false, true},
      {"-x^0.5", V(1, -1, 0.5), true, false},
      {"x^-1", V(1, 1, -1), false, false},
      // an odd power of degree 3 or more changes curvature at 0
      {"x^3", V(1, 1, 3), false, false},
      {"-x^3", V(1, -1, 3), false, false},
      {"x ^ 3 node", N(POWER, {x(), C(3)}), false, false},
      {"-(x ^ 5) node", N(POWER, {x(), C(5)}, -1), false, false},
      {"x ^ 2 node", N(POWER, {x(), C(2)}), true, false},
      {"(x + 1) ^ 2", N(POWER, {N(SUM, {x(), C(1)}), C(2)}), true, false},
      {"(sin x) ^ 2", N(POWER, {N(SIN, {x()}), C(2)}), false, false},
      {"x ^ y", N(POWER, {x(), y()}), false, false},
      {"log x", N(LOG, {x()}), false, true},
      {"-log x", N(LOG, {x()}, -1), true, false},
      {"-log(x^2)", N(LOG, {x2}, -1), false, false},
      {"sqrt x", N(SQRT, {x()}), false, true},
      {"-sqrt(sin x)", N(SQRT, {N(SIN, {x()})}, -1), false, false},
      {"exp x", N(EXP, {x()}), true, false},
      {"-exp x", N(EXP, {x()}, -1), false, true},
      {"exp(-x^2)", N(EXP, {V(1, -1, 2)}), false, false},
      {"sin x", N(SIN, {x()}), false, false},
      {"abs(x + 1)", N(ABS, {N(SUM, {x(), C(1)})}), true, false},
      {"-abs x", N(ABS, {x()}, -1), false, true},
      {"abs(x^2)", N(ABS, {x2}), false, false},
      {"expm1 x", N(EXPM1, {x()}), true, false},
      {"-log1p x", N(LOG1P, {x()}, -1), true, false},
      {"log2 x", N(LOG2, {x()}), false, true},
      {"log10 x", N(LOG10, {x()}), false, true},
      {"acosh x", N(ACOSH, {x()}), false, true},
      {"asin x", N(ASIN, {x()}), false, false},
      {"atan x", N(ATAN, {x()}), false, false},
      {"sign x", N(SIGN, {x()}), false, false},
      {"x*y", N(PRODUCT, {x(), y()}), false, false},
      {"x/y", N(FRACTION, {x(), y()}), false, false},
      // unary signs follow their operand
      {"-(x^2)", N(MINUS, {V(1, 1, 2)}), false, true},
      {"-(-x^2)", N(MINUS, {V(1, -1, 2)}), true, false},
      {"-2*(-(x^2))", N(MINUS, {V(1, 1, 2)}, -2), true, false},
      {"-(sin x)", N(MINUS, {N(SIN, {x()})}), false, false},
      {"-(x)", N(MINUS, {x()}), true, true},
      {"+(x^2)", N(PLUS, {V(1, 1, 2)}), true, false},
      {"-1*(+(x^2))", N(PLUS, {V(1, 1, 2)}, -1), false, true},
      {"f(x)", L("f", {x()}), false, false},
      {"x^2 + y^2", N(SUM, {V(1, 1, 2), V(2, 1, 2)}), true, false},
      {"2*(x^2 + 1)", N(SUM, {V(1, 1, 2), C(1)}, 2), true, false},
      {"-2*(x^2 + 1)", N(SUM, {V(1, 1, 2), C(1)}, -2), false, true},
      {"x^2 + sin y", N(SUM, {V(1, 1, 2), N(SIN, {y()})}), false, false},
      {"x^2 - y", N(DIFFERENCE, {V(1, 1, 2), y()}), true, false},
      {"x - y^2", N(DIFFERENCE, {x(), V(2, 1, 2)}), false, true},
      {"-1*(x^2 - y^2)", N(DIFFERENCE, {V(1, 1, 2), V(2, 1, 2)}, -1), false, false},
      {"-1*(log x - y^2)", N(DIFFERENCE, {N(LOG, {x()}), V(2, 1, 2)}, -1), true, false},
      {"-1*(-log x - y^2)", N(DIFFERENCE, {N(LOG, {x()}, -1), V(2, 1, 2)}, -1), false, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.e->IsEvidentlyConvex(), c.convex) << c.name;
    EXPECT_EQ(c.e->IsEvidentlyConcave(), c.concave) << c.name;
  }
}

// Asking about concavity must not change the tree, so the coefficient is read again after the
// query.
TEST(Convexity, ConcavityLeavesTheCoefficientAsItWas) {
  Expression e = V(1, -1, 2);
  EXPECT_TRUE(e->IsEvidentlyConcave());
  EXPECT_EQ(e->GetCoeff(), -1);

  // a coefficient read from an outside number is judged by that number
  double outside = 1;
  double* source = &outside;
  Expression bound = V(1, -1, 2);
  // Binds the leaf's coefficient to the outside number through a pointer to a pointer, so both
  // locals must outlive the queries below. The leaf's own -1 would make it concave, but the bound
  // value 1 makes it convex.
  bound->SetDependencyOnOperand(1, &source);
  EXPECT_TRUE(bound->IsEvidentlyConvex());
  EXPECT_FALSE(bound->IsEvidentlyConcave());
  // The new value counts without binding again, because the number is read at each query.
  outside = -3;
  EXPECT_FALSE(bound->IsEvidentlyConvex());
  EXPECT_TRUE(bound->IsEvidentlyConcave());
  // The stored field keeps its own -1 throughout; the outside value is never written into it.
  EXPECT_EQ(bound->coeff, -1);
}

// A finite upper bound asks for a convex body and a finite lower bound for a concave one. With
// both finite only an affine body passes, and with neither any of these bodies does.
TEST(Convexity, ConstraintBodyByItsFiniteBounds) {
  const double inf = ZelInfinity();
  Expression sq = V(1, 1, 2);
  Expression negsq = V(1, -1, 2);
  Expression lin = N(SUM, {x(), C(1)});
  struct BCase {
    std::string name;
    Expression e;
    double lb, ub;
    bool expected;
  };
  // Bounds at or beyond the engine's infinity count as absent, so -2 * inf is no bound, while -inf
  // + 1 is a finite lower bound and makes x^2 fail.
  std::vector<BCase> cases = {
      {"affine, both finite", lin, 0, 1, true},
      {"affine, none finite", lin, -inf, inf, true},
      {"x^2 in [0, 1]", sq, 0, 1, false},
      {"x^2 free", sq, -inf, inf, true},
      {"x^2 free, beyond infinity", sq, -2 * inf, 2 * inf, true},
      {"x^2 <= 1", sq, -inf, 1, true},
      {"x^2 >= 1", sq, 1, inf, false},
      {"-x^2 >= -1", negsq, -1, inf, true},
      {"-x^2 <= -1", negsq, -inf, -1, false},
      {"x^2 <= 1 with lb just above -infinity", sq, -inf + 1, 1, false},
  };
  for (auto const& c : cases) EXPECT_EQ(c.e->IsEvidentlyConvex(c.lb, c.ub), c.expected) << c.name;
}

// Accepts a sum or difference of exactly two terms: a plain variable, in either position, and one
// non-linear term whose operands are leaves. A variable leaf with an exponent such as 2, 3 or -1
// also serves as that term.
TEST(IsSmithStandard, VariableAgainstOneOperatorOfLeaves) {
  struct SCase {
    std::string name;
    Expression e;
    double lb, ub;
    bool expected;
  };
  // Puts the term under test second, after x; rows that need another order or operator build their
  // tree directly.
  auto minus = [](Expression w) { return N(DIFFERENCE, {x(), w}); };
  // The bounds matter for some operators only. A fraction needs both to be 0, and a power node
  // with exponent -1 needs them equal, so 3 and 3 pass but 0 and 1 do not. The same power written
  // as a leaf passes with 0 and 1.
  std::vector<SCase> cases = {
      {"x - y*z", minus(N(PRODUCT, {y(), z()})), 0, 0, true},
      {"x - y*2", minus(N(PRODUCT, {y(), C(2)})), 0, 5, true},
      {"x - y/z", minus(N(FRACTION, {y(), z()})), 0, 0, true},
      {"x - y/z, inequality", minus(N(FRACTION, {y(), z()})), 0, 1, false},
      {"x - y/z, rhs 1", minus(N(FRACTION, {y(), z()})), 1, 1, false},
      {"x - y^2 leaf", minus(V(2, 1, 2)), 0, 1, true},
      {"x - y ^ 2", minus(N(POWER, {y(), C(2)})), 0, 1, true},
      {"x - y ^ -1", minus(N(POWER, {y(), C(-1)})), 0, 0, true},
      {"x - y ^ -1, equation rhs 3", minus(N(POWER, {y(), C(-1)})), 3, 3, true},
      {"x - y ^ -1, inequality", minus(N(POWER, {y(), C(-1)})), 0, 1, false},
      {"x - y ^ z", minus(N(POWER, {y(), z()})), 0, 0, false},
      {"x - y^-1 leaf", minus(V(2, 1, -1)), 0, 1, true},
      {"x - log y", minus(N(LOG, {y()})), 0, 0, true},
      {"x - exp(y, z) two leaves", minus(N(EXP, {y(), z()})), 0, 0, true},
      {"x - sin y", minus(N(SIN, {y()})), 0, 0, true},
      {"x - sin(y, z) two leaves", minus(N(SIN, {y(), z()})), 0, 0, false},
      {"x - sin(y*z)", minus(N(SIN, {N(PRODUCT, {y(), z()})})), 0, 0, false},
      {"x - sin(y)*z", minus(N(PRODUCT, {N(SIN, {y()}), z()})), 0, 0, false},
      {"x - (y + z)", minus(N(SUM, {y(), z()})), 0, 0, false},
      {"x - y*z*x", minus(N(PRODUCT, {y(), z(), x()})), 0, 0, false},
      {"y*z - x, variable second", N(DIFFERENCE, {N(PRODUCT, {y(), z()}), x()}), 0, 0, true},
      {"x^2 - y*z", N(DIFFERENCE, {V(1, 1, 2), N(PRODUCT, {y(), z()})}), 0, 0, false},
      {"x + 2", N(SUM, {x(), C(2)}), 0, 0, false},
      {"x + y", N(SUM, {x(), y()}), 0, 0, false},
      {"x + y^2", N(SUM, {x(), V(2, 1, 2)}), 0, 0, true},
      {"x^3 - y", N(DIFFERENCE, {V(1, 1, 3), y()}), 0, 0, true},
      {"x^2 + y^2", N(SUM, {V(1, 1, 2), V(2, 1, 2)}), 0, 0, false},
      {"x^0 + y^2", N(SUM, {V(1, 1, 0), V(2, 1, 2)}), 0, 0, false},
      {"x + y + z", N(SUM, {x(), y(), z()}), 0, 0, false},
      {"x*y", N(PRODUCT, {x(), y()}), 0, 0, false},
      {"leaf", x(), 0, 0, false},
      {"sin y + cos z", N(SUM, {N(SIN, {y()}), N(COS, {z()})}), 0, 0, false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.e->IsSmithStandard(c.lb, c.ub), c.expected) << c.name;
    // The overload without bounds must agree with bounds of 0 and 0, so only those rows are
    // compared. For x - y/z with bounds 0 and 1 the expected false would not apply to it.
    if (c.lb == 0 && c.ub == 0) {
      EXPECT_EQ(c.e->IsSmithStandard(), c.expected) << c.name;
    }
  }
}

}  // namespace
