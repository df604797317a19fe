// Rewriting in place: substitution and cutting out, overwriting nodes,
// expansion of products over sums, and the standard-form reformulations.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::MathEval;
using zeltest::N;
using zeltest::Near;
using zeltest::V;

namespace {

using zeltest::Copy;

// e with its exponent field set to p (an operator node's own exponent).
Expression WithExponent(Expression e, double p) {
  e->SetExponent(p);
  return e;
}

bool IsNewVariable(Expression const& e, int vi, std::string const& vn) {
  return e->IsVariable() && e->GetVarIndex() == vi && e->GetVarName() == vn && e->GetCoeff() == 1 &&
         e->GetExponent() == 1 && e->GetSize() == 0;
}

// ---- substitution -------------------------------------------------------------

TEST(VariableToConstant, FixesOneVariableWithoutFolding) {
  Expression e = N(SUM, {V(1, 3, 2), V(2), N(SIN, {V(1)})});
  e->VariableToConstant(1, 2);
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {C(12), V(2), N(SIN, {C(2)})}))) << e->ToString();
}

TEST(ResetVarNames, RenamesAnIndexRange) {
  Expression e = N(SUM, {V(1), V(2), N(LOG, {V(3)}), V(4), C(1)});
  e->ResetVarNames("z", 2, 3);
  std::vector<std::string> names;
  for (int i : {1, 2, 3, 4}) names.push_back(e->FindVariableName(i));
  EXPECT_EQ(names, (std::vector<std::string>{"x1", "z", "z", "x4"}));
  e->ResetVarNames("q", 3, 2);
  EXPECT_EQ(e->FindVariableName(3), "z");
}

TEST(ReplaceVariable, RenumbersAndScales) {
  Expression e = N(SUM, {N(PRODUCT, {V(1), V(2)}), V(1, 1, 2)});
  e->ReplaceVariable(1, 5, "w");
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {N(PRODUCT, {V(5), V(2)}), V(5, 1, 2)})));
  EXPECT_EQ(e->FindVariableName(5), "w");
  EXPECT_FALSE(e->DependsOnVariable(1));

  Expression s = V(1, 3);
  s->ReplaceVariable(1, 5, "w", 2);
  EXPECT_TRUE(s->IsEqualTo(V(5, 6)));
  Expression other = V(2, 3);
  other->ReplaceVariable(1, 5, "w", 2);
  EXPECT_TRUE(other->IsEqualTo(V(2, 3)));
}

// ---- cutting out ----------------------------------------------------------------

TEST(ReplaceByOperator, CutsTheFirstMatchInPostOrder) {
  Expression logy = N(LOG, {V(2)});
  Expression logz = N(LOG, {V(3)});
  Expression e = N(SUM, {V(1), logy, logz});
  Expression piece = e->ReplaceByOperator(9, "t", LOG);
  EXPECT_EQ(piece.Get(), logy.Get());  // the node itself is moved out
  EXPECT_TRUE(IsNewVariable(e->GetNode(1), 9, "t"));
  EXPECT_EQ(e->GetNode(2).Get(), logz.Get());
  piece = e->ReplaceByOperator(10, "t", LOG);
  EXPECT_EQ(piece.Get(), logz.Get());
  EXPECT_TRUE(IsNewVariable(e->GetNode(2), 10, "t"));
}

TEST(ReplaceByOperator, SearchesInsideAChildBeforeTestingIt) {
  // log(y) * exp(log(x)): nothing inside log(y), so log(y) itself is cut.
  Expression e = N(PRODUCT, {N(LOG, {V(2)}), N(EXP, {N(LOG, {V(1)})})});
  EXPECT_TRUE(e->ReplaceByOperator(7, "t", LOG)->IsEqualTo(N(LOG, {V(2)})));
  EXPECT_TRUE(e->IsEqualTo(N(PRODUCT, {V(7), N(EXP, {N(LOG, {V(1)})})})));
  // exp(log(x)) * log(y): log(x) is found inside child 0 first.
  Expression f = N(PRODUCT, {N(EXP, {N(LOG, {V(1)})}), N(LOG, {V(2)})});
  EXPECT_TRUE(f->ReplaceByOperator(7, "t", LOG)->IsEqualTo(N(LOG, {V(1)})));
  EXPECT_TRUE(f->IsEqualTo(N(PRODUCT, {N(EXP, {V(7)}), N(LOG, {V(2)})})));
}

TEST(ReplaceByOperator, TopNodeBecomesTheVariable) {
  Expression e = N(SUM, {V(1), V(2)}, 3);
  Expression holder = e;
  Expression piece = e->ReplaceByOperator(4, "s", SUM);
  EXPECT_NE(piece.Get(), e.Get());
  EXPECT_TRUE(piece->IsEqualTo(N(SUM, {V(1), V(2)}, 3)));  // coefficient kept
  EXPECT_TRUE(IsNewVariable(holder, 4, "s"));
  // The recursive form never tests the node it is called on.
  Expression g = N(SUM, {V(1), V(2)});
  EXPECT_TRUE(g->ReplaceByOperatorRecursive(4, "s", SUM)->IsEqualTo(0.0));
  EXPECT_EQ(g->GetOpType(), SUM);
}

TEST(ReplaceByOperator, NothingToCutLeavesTheTreeAlone) {
  struct Case {
    Expression e;
    int optype;
  };
  const Case cases[] = {
      {N(SUM, {V(1), N(SIN, {V(2)})}), LOG},
      {V(1), CONST},
      // a constant reading 0 is never cut out, so "constant 0" always means
      // that nothing changed
      {N(SUM, {V(1), C(0)}), CONST},
      {C(0), CONST},
  };
  for (auto const& c : cases) {
    Expression before = Copy(c.e);
    Expression piece = c.e->ReplaceByOperator(9, "t", c.optype);
    EXPECT_TRUE(piece->IsConstant() && piece->GetValue() == 0);
    EXPECT_TRUE(c.e->IsEqualTo(before)) << before->ToString();
  }
  // The first constant that does not read 0 is cut, as a leaf.
  Expression e = N(SUM, {V(1), C(0), C(3)});
  EXPECT_TRUE(e->ReplaceByOperator(9, "t", CONST)->IsEqualTo(3.0));
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {V(1), C(0), V(9)})));
}

TEST(ReplaceBySchema, CutsTheFirstNodeOfTheShape) {
  Expression schema = N(LOG, {V(1)});
  Expression e = N(SUM, {N(LOG, {N(SUM, {V(1), C(1)})}), N(LOG, {V(2, 3)}), N(LOG, {V(3)})});
  EXPECT_TRUE(e->ReplaceBySchema(8, "u", schema)->IsEqualTo(N(LOG, {V(2, 3)})));
  EXPECT_TRUE(IsNewVariable(e->GetNode(1), 8, "u"));
  EXPECT_EQ(e->GetNode(2)->GetOpType(), LOG);
  // The top node itself, when nothing below matches.
  Expression top = N(LOG, {V(2)}, 2);
  EXPECT_TRUE(top->ReplaceBySchema(8, "u", schema)->IsEqualTo(N(LOG, {V(2)}, 2)));
  EXPECT_TRUE(IsNewVariable(top, 8, "u"));
  Expression none = N(EXP, {V(2)});
  EXPECT_TRUE(none->ReplaceBySchema(8, "u", schema)->IsEqualTo(0.0));
  EXPECT_EQ(none->GetOpType(), EXP);
}

// ---- overwriting nodes ----------------------------------------------------------

TEST(ReplaceWithExpression, EveryHolderSeesTheNewContent) {
  Expression e = V(1, 2);
  Expression holder = e;
  e->ReplaceWithExpression(C(5));
  EXPECT_TRUE(holder->IsConstant());
  EXPECT_EQ(holder->GetCoeff(), 1);
  EXPECT_EQ(holder->GetExponent(), 1);
  EXPECT_EQ(holder->GetValue(), 5);

  Expression k = C(3, 2, 2);  // reads 18
  e->ReplaceWithExpression(k);
  EXPECT_TRUE(holder->IsEqualTo(18.0));

  e->ReplaceWithExpression(V(4, 3, 2));
  EXPECT_TRUE(holder->IsEqualTo(V(4, 3, 2)));

  Expression child = V(2);
  Expression r = N(SIN, {child}, 4);
  e->ReplaceWithExpression(r);
  EXPECT_TRUE(holder->IsEqualTo(r));
  EXPECT_EQ(holder->GetNode(0).Get(), child.Get());  // children are shared
}

TEST(ReplaceWithExpression, CopiesTheLabelOfAnOther) {
  Expression e = L("max", {V(1), V(2)});
  e->ReplaceWithExpression(L("min", {V(3), V(4)}));
  EXPECT_EQ(e->GetOpLabel(), "min");
  EXPECT_TRUE(e->IsEqualTo(L("min", {V(3), V(4)})));
}

TEST(ReplaceWithExpression, ExpressionContainingTheNodeItself) {
  // x1 -> sin(x1) where sin's child is the very node: no cycle, and the node
  // reads sin of its old content.
  Expression x = V(1, 2);
  Expression r = N(SIN, {x});
  x->ReplaceWithExpression(r);
  double p[] = {0.5};
  EXPECT_NEAR(MathEval(*x, p), std::sin(1.0), 1e-15);
  EXPECT_TRUE(x->IsEqualTo(N(SIN, {V(1, 2)})));
  // A node replaced by itself is unchanged.
  x->ReplaceWithExpression(x);
  EXPECT_TRUE(x->IsEqualTo(N(SIN, {V(1, 2)})));
}

TEST(ReplaceSubexpression, ReplacesExactOccurrences) {
  Expression e = N(SUM, {V(1), V(1, 2), V(1, 1, 2)});
  EXPECT_EQ(e->ReplaceSubexpression(V(1), V(7)), 1);
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {V(7), V(1, 2), V(1, 1, 2)})));

  Expression p = N(PRODUCT, {N(SIN, {V(1)}), N(SIN, {V(1)})});
  EXPECT_EQ(p->ReplaceSubexpression(N(SIN, {V(1)}), V(3)), 2);
  EXPECT_TRUE(p->IsEqualTo(N(PRODUCT, {V(3), V(3)})));

  // The replacement may contain the needle; replaced nodes are not searched
  // again.
  Expression q = N(SUM, {V(1), V(2)});
  EXPECT_EQ(q->ReplaceSubexpression(V(1), N(SIN, {V(1)})), 1);
  EXPECT_TRUE(q->IsEqualTo(N(SUM, {N(SIN, {V(1)}), V(2)})));

  // The whole expression.
  Expression w = N(LOG, {V(1)});
  EXPECT_EQ(w->ReplaceSubexpression(N(LOG, {V(1)}), C(4)), 1);
  EXPECT_TRUE(w->IsEqualTo(4.0));
}

// ---- expansion --------------------------------------------------------------------

TEST(DistributeProductsOverSums, ProductOverSum) {
  Expression e = N(PRODUCT, {V(1), N(SUM, {V(2), V(3)})});
  EXPECT_TRUE(e->DistributeProductsOverSums());
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(3)})})))
      << e->ToString();
}

TEST(DistributeProductsOverSums, NothingToExpand) {
  const Expression cases[] = {
      N(PRODUCT, {V(1), N(SIN, {V(2)})}),
      N(SUM, {V(1), N(PRODUCT, {V(2), V(3)})}),
      V(1),
      C(2),
      N(SUM, {}),
      // powers of products and of sums are left alone
      WithExponent(N(PRODUCT, {V(1), N(SUM, {V(2), V(3)})}), 2),
      N(PRODUCT, {V(1), WithExponent(N(SUM, {V(2), V(3)}), 2)}),
  };
  for (auto const& e : cases) {
    Expression before = Copy(e);
    EXPECT_FALSE(e->DistributeProductsOverSums()) << before->ToString();
    EXPECT_TRUE(e->IsEqualTo(before));
  }
}

// x2 (x3 + x2^-1e300) expanded to x2 x3 + x2^-1e300: the terms' powers of
// x2 merged with a rounded exponent, which flips the sign at x2 = -1.
TEST(DistributeProductsOverSums, KeepsTheValueOfHugeIntegerPowers) {
  Expression e = N(PRODUCT, {V(2), N(SUM, {V(3), V(2, 1, -1e300)})});
  Expression before = Copy(e);
  EXPECT_TRUE(e->DistributeProductsOverSums());
  const double x[] = {0, -1, 1};
  EXPECT_EQ(MathEval(*e, x), MathEval(*before, x)) << e->ToString();
}

TEST(DistributeProductsOverSums, BelowAFunction) {
  Expression inner = N(PRODUCT, {V(1), N(SUM, {V(2), V(3)})});
  Expression e = N(SIN, {inner});
  EXPECT_TRUE(e->DistributeProductsOverSums());
  EXPECT_EQ(e->GetOpType(), SIN);
  EXPECT_EQ(e->GetNode(0).Get(), inner.Get());  // expanded in place
  EXPECT_EQ(inner->GetOpType(), SUM);
}

// Coefficients of the product and of the sum factor stay in the expansion:
// 2*x1*(3*(x2 + 1)) is 6*x1*x2 + 6*x1.
TEST(DistributeProductsOverSums, KeepsCoefficients) {
  Expression e = N(PRODUCT, {V(1), N(SUM, {V(2), C(1)}, 3)}, 2);
  Expression before = Copy(e);
  EXPECT_TRUE(e->DistributeProductsOverSums());
  double x[] = {0.7, -1.3};
  EXPECT_NEAR(MathEval(*e, x), MathEval(*before, x), 1e-12) << e->ToString();
}

// 1e308 x1 (2 (x2 + 1)): the coefficients 1e308 and 2 multiply to inf, NaN
// at x1 = 0 where the product is 0; such a product is left unexpanded.
TEST(DistributeProductsOverSums, LeavesCoefficientsThatWouldOverflow) {
  Expression e = N(PRODUCT, {V(1), N(SUM, {V(2), C(1)}, 2)}, 1e308);
  Expression before = Copy(e);
  EXPECT_FALSE(e->DistributeProductsOverSums());
  EXPECT_TRUE(e->IsEqualTo(before)) << e->ToString();
  const double x[] = {0, -1};
  EXPECT_EQ(MathEval(*e, x), 0);
}

// x*(a + b)*(c + d): one call distributes over the first sum, a second over
// the sums left in the terms.
TEST(DistributeProductsOverSums, RepeatedCallsExpandFurther) {
  Expression e = N(PRODUCT, {V(1), N(SUM, {V(2), V(3)}), N(SUM, {V(4), C(2)})});
  Expression before = Copy(e);
  EXPECT_TRUE(e->DistributeProductsOverSums());
  EXPECT_TRUE(e->DistributeProductsOverSums());
  EXPECT_FALSE(e->DistributeProductsOverSums());
  double x[] = {0.7, -1.3, 2.1, 0.4};
  EXPECT_NEAR(MathEval(*e, x), MathEval(*before, x), 1e-12) << e->ToString();
}

// Points in [-2, 2] at which the original has a finite value; the rewritten
// expression must agree there.
void ExpectSameValue(Expression const& original, Expression const& rewritten, std::mt19937& rng,
                     int nvars, int* checked, const char* what) {
  std::uniform_real_distribution<double> u(-2, 2);
  for (int k = 0; k < 3; ++k) {
    std::vector<double> x(static_cast<size_t>(nvars));
    for (auto& v : x) v = u(rng);
    double mag = 0;
    double want = MathEval(*original, x.data(), &mag);
    if (!std::isfinite(want) || mag > 1e8) continue;
    double got = MathEval(*rewritten, x.data());
    EXPECT_TRUE(Near(got, want, 1e-9 * std::fmax(1, mag)))
        << what << ": " << original->ToString() << " -> " << rewritten->ToString() << " gives "
        << got << " instead of " << want;
    ++*checked;
  }
}

TEST(RewriteProperty, DistributeProductsOverSumsKeepsTheValue) {
  std::mt19937 rng(4242);
  zeltest::RandomTreeOptions o;
  int checked = 0;
  for (int t = 0; t < 600; ++t) {
    Expression e = zeltest::RandomTree(rng, o);
    Expression original = Copy(e);
    for (int round = 0; round < 8 && e->DistributeProductsOverSums(); ++round) {
    }
    ExpectSameValue(original, e, rng, o.nvars, &checked, "expansion");
  }
  EXPECT_GT(checked, 600);
}

// ---- standard form ------------------------------------------------------------------

TEST(SmithStandardForm, FunctionsBecomeNewVariables) {
  std::vector<int> codes = {LOG, EXP};
  std::vector<Expression> schemata;
  std::vector<Expression> defs = {V(99)};  // emptied first
  Expression e = N(SUM, {N(LOG, {V(1)}), N(PRODUCT, {N(EXP, {V(2)}), V(3)})});
  e->SmithStandardForm(10, "w", codes, schemata, defs);
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {V(10), N(PRODUCT, {V(11), V(3)})}))) << e->ToString();
  EXPECT_EQ(e->FindVariableName(10), "w");
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_TRUE(defs[0]->IsEqualTo(N(LOG, {V(1)})));
  EXPECT_TRUE(defs[1]->IsEqualTo(N(EXP, {V(2)})));

  // Inner pieces first: log(exp(x1)) -> w1, with exp(x1) for w0, log(w0) for w1.
  Expression g = N(LOG, {N(EXP, {V(1)})});
  g->SmithStandardForm(0, "w", codes, schemata, defs);
  EXPECT_TRUE(IsNewVariable(g, 1, "w"));
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_TRUE(defs[0]->IsEqualTo(N(EXP, {V(1)})));
  EXPECT_TRUE(defs[1]->IsEqualTo(N(LOG, {V(0)})));
}

TEST(SmithStandardForm, ProductsSplitIntoTwoFactorProducts) {
  std::vector<int> codes = {PRODUCT};
  std::vector<Expression> schemata;
  std::vector<Expression> defs;
  Expression two = N(PRODUCT, {V(1), V(2)});
  two->SmithStandardForm(0, "w", codes, schemata, defs);
  EXPECT_TRUE(IsNewVariable(two, 0, "w"));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_TRUE(defs[0]->IsEqualTo(N(PRODUCT, {V(1), V(2)})));

  Expression three = N(PRODUCT, {V(1), V(2), V(3)});
  three->SmithStandardForm(0, "w", codes, schemata, defs);
  EXPECT_TRUE(IsNewVariable(three, 1, "w"));
  ASSERT_EQ(defs.size(), 2u);
  EXPECT_TRUE(defs[0]->IsEqualTo(N(PRODUCT, {V(3), V(2)}))) << defs[0]->ToString();
  EXPECT_TRUE(defs[1]->IsEqualTo(N(PRODUCT, {V(1), V(0)}))) << defs[1]->ToString();
}

TEST(SmithStandardForm, SchemaWinsOverCodeAndTopNodeMayMatch) {
  std::vector<int> codes = {SIN};
  std::vector<Expression> schemata = {N(SIN, {V(1)})};
  std::vector<Expression> defs;
  Expression e = N(SIN, {V(2)}, 3);
  e->SmithStandardForm(5, "v", codes, schemata, defs);
  EXPECT_TRUE(IsNewVariable(e, 5, "v"));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_TRUE(defs[0]->IsEqualTo(N(SIN, {V(2)}, 3)));  // with the coefficient

  // Schemata alone; a node that matches nothing is left as it is.
  std::vector<int> none;
  Expression f = N(SIN, {V(2)});
  f->SmithStandardForm(5, "v", none, schemata, defs);
  EXPECT_TRUE(IsNewVariable(f, 5, "v"));
  EXPECT_EQ(defs.size(), 1u);
  Expression g = N(COS, {V(2)});
  g->SmithStandardForm(5, "v", none, schemata, defs);
  EXPECT_TRUE(defs.empty());
  EXPECT_TRUE(g->IsEqualTo(N(COS, {V(2)})));
}

// A power of a product is not split: its definition is a copy, exponent
// included.
TEST(SmithStandardForm, PowerOfAProductIsNotSplit) {
  std::vector<int> codes = {PRODUCT};
  std::vector<Expression> schemata;
  std::vector<Expression> defs;
  Expression p = WithExponent(N(PRODUCT, {V(1), V(2), V(3)}, 2), 3);
  Expression before = Copy(p);
  p->SmithStandardForm(4, "w", codes, schemata, defs);
  EXPECT_TRUE(IsNewVariable(p, 4, "w"));
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_TRUE(defs[0]->IsEqualTo(before));
  EXPECT_EQ(defs[0]->GetExponent(), 3);
}

// The value of w_k, computed from the definitions in order (each refers only
// to original variables and earlier new ones), stored at x[first + k - 1].
void AssignDefinitions(std::vector<Expression> const& defs, int first, std::vector<double>* x) {
  for (size_t k = 0; k < defs.size(); ++k)
    (*x)[static_cast<size_t>(first) + k - 1] = MathEval(*defs[k], x->data());
}

// A product of more than two factors keeps its coefficient through the split:
// 2*x1*x2*x3 -> w1 with w0 = x3*x2, w1 = 2*x1*w0.
TEST(SmithStandardForm, SplitProductKeepsItsCoefficient) {
  std::vector<int> codes = {PRODUCT};
  std::vector<Expression> schemata;
  std::vector<Expression> defs;
  Expression e = N(PRODUCT, {V(1, 3), V(2), V(3, 1, 2), N(SIN, {V(1)})}, 2);
  Expression before = Copy(e);
  e->SmithStandardForm(4, "w", codes, schemata, defs);
  ASSERT_EQ(defs.size(), 3u);
  std::vector<double> x = {0.3, -1.2, 0.8, 0, 0, 0};
  AssignDefinitions(defs, 4, &x);
  EXPECT_NEAR(MathEval(*e, x.data()), MathEval(*before, x.data()), 1e-12);
}

TEST(RewriteProperty, SmithStandardFormDefinitionsGiveBackTheValue) {
  std::mt19937 rng(99);
  zeltest::RandomTreeOptions o;
  const int first = 4;  // new variables after x1 .. x3
  std::vector<int> allcodes = {SUM,  DIFFERENCE, PRODUCT, FRACTION, POWER, PLUS, MINUS,
                               LOG,  EXP,        SIN,     COS,      TAN,   COT,  SINH,
                               COSH, TANH,       COTH,    SQRT,     VAR,   CONST};
  std::vector<Expression> schemata = {N(PRODUCT, {V(1), V(1)}), N(SIN, {N(SUM, {V(1), V(1)})})};
  std::vector<Expression> noschemata;
  int checked = 0;
  for (int t = 0; t < 600; ++t) {
    Expression e = zeltest::RandomTree(rng, o);
    Expression original = Copy(e);
    std::vector<int> codes;
    for (int c : allcodes)
      if (rng() % 3 == 0) codes.push_back(c);
    if (t % 2 == 0) codes.push_back(PRODUCT);
    std::vector<Expression> defs;
    e->SmithStandardForm(first, "w", codes, t % 3 == 0 ? schemata : noschemata, defs);
    std::uniform_real_distribution<double> u(-2, 2);
    for (int k = 0; k < 3; ++k) {
      std::vector<double> x(static_cast<size_t>(first - 1) + defs.size() + 1);
      for (int i = 0; i < first - 1; ++i) x[static_cast<size_t>(i)] = u(rng);
      double mag = 0;
      double want = MathEval(*original, x.data(), &mag);
      if (!std::isfinite(want) || mag > 1e8) continue;
      AssignDefinitions(defs, first, &x);
      double got = MathEval(*e, x.data());
      EXPECT_TRUE(Near(got, want, 1e-9 * std::fmax(1, mag)))
          << original->ToString() << " -> " << e->ToString() << " gives " << got << " instead of "
          << want;
      ++checked;
    }
  }
  EXPECT_GT(checked, 600);
}

// ---- binary times continuous ------------------------------------------------------

struct Bounds {
  std::map<int, bool> binary;
  std::map<int, double> lower, upper;
  std::map<int, std::pair<double, double>> ranges;
  std::vector<Expression> relations;
  void Set(int v, bool isbinary, double lb, double ub) {
    binary[v] = isbinary;
    lower[v] = lb;
    upper[v] = ub;
  }
  int Run(Expression const& e, int first) {
    return e->ProdBinCont(first, "w", binary, lower, upper, ranges, relations);
  }
};

// Each relation, read as <= 0, at the point x.
void ExpectRelationsHold(std::vector<Expression> const& rel, double const* x, bool hold) {
  bool all = true;
  for (auto const& r : rel) all = all && MathEval(*r, x) <= 1e-9;
  EXPECT_EQ(all, hold);
}

TEST(ProdBinCont, BinaryTimesContinuous) {
  Bounds b;
  b.Set(1, true, 0, 1);
  b.Set(2, false, -2, 5);
  b.ranges[77] = {0, 0};  // emptied first
  b.relations.push_back(V(9));
  Expression e = N(SUM, {N(PRODUCT, {V(1), V(2)}), V(2)});
  EXPECT_EQ(b.Run(e, 10), 1);
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {V(10), V(2)}))) << e->ToString();
  EXPECT_EQ(e->FindVariableName(10), "w");
  ASSERT_EQ(b.ranges.size(), 1u);
  EXPECT_EQ(b.ranges[10], (std::pair<double, double>(-2, 5)));
  ASSERT_EQ(b.relations.size(), 4u);
  // The relations hold exactly when w = x1*x2, for x1 in {0, 1} and x2 in its
  // bounds; in particular for x2 outside [0, 1].
  for (double x1 : {0.0, 1.0}) {
    for (double x2 : {-2.0, -0.5, 3.0, 5.0}) {
      std::vector<double> x(10, 0.0);
      x[0] = x1;
      x[1] = x2;
      x[9] = x1 * x2;
      ExpectRelationsHold(b.relations, x.data(), true);
      x[9] = x1 * x2 + 0.25;
      ExpectRelationsHold(b.relations, x.data(), false);
      x[9] = x1 * x2 - 0.25;
      ExpectRelationsHold(b.relations, x.data(), false);
    }
  }
}

TEST(ProdBinCont, TwoProductsTakeConsecutiveIndices) {
  Bounds b;
  b.Set(1, true, 0, 1);
  b.Set(2, false, 0, 3);
  b.Set(3, false, -1, 1);
  Expression e = N(SUM, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(3), V(1)})});
  EXPECT_EQ(b.Run(e, 5), 2);
  EXPECT_TRUE(e->IsEqualTo(N(SUM, {V(5), V(6)})));
  EXPECT_EQ(b.relations.size(), 8u);
  EXPECT_EQ(b.ranges[5], (std::pair<double, double>(0, 3)));
  EXPECT_EQ(b.ranges[6], (std::pair<double, double>(-1, 1)));
  // The second four relations belong to w6 = x1*x3.
  std::vector<Expression> second(b.relations.begin() + 4, b.relations.end());
  for (auto const& r : second) EXPECT_FALSE(r->DependsOnVariable(2));
}

TEST(ProdBinCont, ProductsThatAreNotReplaced) {
  Bounds b;
  b.Set(1, true, 0, 2);  // flagged, but its bounds are not 0 and 1
  b.Set(2, false, 0, 1);
  b.Set(3, true, 0, 1);
  const Expression cases[] = {
      N(PRODUCT, {V(1), V(2)}),
      N(PRODUCT, {V(3), V(2), V(1)}),
      N(PRODUCT, {C(2), V(3)}),
      N(PRODUCT, {V(3), V(2, 1, 2)}),             // x3 * x2^2 is not a product of two variables
      N(PRODUCT, {V(2), V(4)}),                   // x4 is in no map
      WithExponent(N(PRODUCT, {V(3), V(2)}), 2),  // (x3*x2)^2
      N(SIN, {V(3)}),
  };
  for (auto const& e : cases) {
    Expression before = Copy(e);
    EXPECT_EQ(b.Run(e, 10), 0) << before->ToString();
    EXPECT_TRUE(e->IsEqualTo(before));
    EXPECT_TRUE(b.relations.empty());
    EXPECT_TRUE(b.ranges.empty());
  }
}

TEST(ProdBinCont, FirstOfTwoBinaryFactorsIsTheBinaryOne) {
  Bounds b;
  b.Set(1, true, 0, 1);
  b.Set(2, true, 0, 1);
  Expression e = N(PRODUCT, {V(2), V(1)});
  EXPECT_EQ(b.Run(e, 3), 1);
  ASSERT_EQ(b.relations.size(), 4u);
  // w - U*x: x is the first factor, x2.
  EXPECT_TRUE(b.relations[0]->DependsOnVariable(2));
  EXPECT_FALSE(b.relations[0]->DependsOnVariable(1));
}

// The product's coefficients stay on the new variable: 3*(2*x1)*x2 -> 6*w.
// A continuous factor whose bounds exclude 0 gives w the range [0, U].
TEST(ProdBinCont, KeepsCoefficientsAndTheValue) {
  Bounds b;
  b.Set(1, true, 0, 1);
  b.Set(2, false, 2, 5);
  Expression e = N(PRODUCT, {V(1, 2), V(2)}, 3);
  Expression before = Copy(e);
  EXPECT_EQ(b.Run(e, 3), 1);
  EXPECT_TRUE(e->IsEqualTo(V(3, 6)));
  EXPECT_EQ(b.ranges[3], (std::pair<double, double>(0, 5)));
  for (double x1 : {0.0, 1.0}) {
    double x[] = {x1, 3.5, x1 * 3.5};
    ExpectRelationsHold(b.relations, x, true);
    EXPECT_NEAR(MathEval(*e, x), MathEval(*before, x), 1e-12);
  }
}

// 1e300 * ((1e150 x1) * x2) became -inf*w: the coefficients' product
// overflows, so such a product is left as it is.
TEST(ProdBinCont, LeavesAProductWhoseCoefficientsOverflow) {
  Bounds b;
  b.Set(1, true, 0, 1);
  b.Set(2, false, -3, 4);
  Expression e = N(PRODUCT, {V(1, 1e150), V(2)}, -1e300);
  Expression before = Copy(e);
  EXPECT_EQ(b.Run(e, 3), 0);
  EXPECT_TRUE(e->IsEqualTo(before)) << e->ToString();
  EXPECT_TRUE(b.relations.empty());
  EXPECT_TRUE(b.ranges.empty());
}

// A product inside a product: the inner one becomes w3 with range [0, 5],
// and that range bounds the continuous factor of the outer one.
TEST(ProdBinCont, ProductOfAReplacedProduct) {
  Bounds b;
  b.Set(1, true, 0, 1);
  b.Set(2, true, 0, 1);
  b.Set(3, false, 2, 5);
  Expression e = N(PRODUCT, {N(PRODUCT, {V(1), V(3)}), V(2)});
  EXPECT_EQ(b.Run(e, 4), 2);
  EXPECT_TRUE(IsNewVariable(e, 5, "w"));
  EXPECT_EQ(b.ranges[5], (std::pair<double, double>(0, 5)));
  for (double x1 : {0.0, 1.0}) {
    for (double x2 : {0.0, 1.0}) {
      double x[] = {x1, x2, 4.5, x1 * 4.5, x1 * 4.5 * x2};
      ExpectRelationsHold(b.relations, x, true);
    }
  }
}

// Replaces about half of the variable leaves of a random tree by products of
// two variables with coefficients, some of them nested: (x1*x3)*x2.
void PlantProducts(std::mt19937& rng, Expression* slot) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  if ((*slot)->IsVariable()) {
    if (pick(2) == 0) return;
    static const double cs[] = {1, 1, 2, -0.5};
    Expression p = N(PRODUCT, {V(1 + pick(4), cs[pick(4)]), V(1 + pick(4))}, cs[pick(4)]);
    *slot = pick(4) == 0 ? N(PRODUCT, {p, V(1 + pick(2))}) : p;
    return;
  }
  for (auto& ch : (*slot)->nodes) PlantProducts(rng, &ch);
}

// Random expressions over binary x1, x2 and continuous x3, x4: at points with
// binary values in {0, 1}, continuous values within their bounds and each w
// set to the product it replaced, every relation holds and the rewritten
// expression has the original value.
TEST(RewriteProperty, ProdBinContRelationsAndValue) {
  std::mt19937 rng(31337);
  zeltest::RandomTreeOptions o;
  o.nvars = 4;
  const int first = 5;
  int replaced = 0;
  int checked = 0;
  for (int t = 0; t < 800; ++t) {
    Expression e = zeltest::RandomTree(rng, o);
    PlantProducts(rng, &e);
    // The products each new variable stands for, in post-order.  collect
    // answers the index of the plain variable a node reads as after the
    // rewrite (a replaced product reads as its new variable), or 0.
    std::vector<std::pair<int, int>> pairs;
    std::function<int(Expression const&)> collect = [&](Expression const& n) -> int {
      if (n->IsVariable()) return n->GetExponent() == 1 ? n->GetVarIndex() : 0;
      std::vector<int> kids;
      for (auto const& ch : n->nodes) kids.push_back(collect(ch));
      if (n->GetOpType() != PRODUCT || kids.size() != 2 || kids[0] == 0 || kids[1] == 0) return 0;
      if (kids[0] > 2 && kids[1] > 2) return 0;  // neither factor is x1 or x2
      pairs.push_back({kids[0], kids[1]});
      return first + static_cast<int>(pairs.size()) - 1;
    };
    collect(e);
    Expression original = Copy(e);
    Bounds b;
    b.Set(1, true, 0, 1);
    b.Set(2, true, 0, 1);
    b.Set(3, false, -2, 3);
    b.Set(4, false, 1, 4);
    int n = b.Run(e, first);
    ASSERT_EQ(n, static_cast<int>(pairs.size())) << original->ToString();
    ASSERT_EQ(b.relations.size(), 4 * pairs.size());
    replaced += n;
    std::uniform_real_distribution<double> u3(-2, 3), u4(1, 4);
    for (int k = 0; k < 4; ++k) {
      std::vector<double> x(static_cast<size_t>(first - 1) + pairs.size() + 1);
      x[0] = static_cast<double>(rng() % 2);
      x[1] = static_cast<double>(rng() % 2);
      x[2] = u3(rng);
      x[3] = u4(rng);
      for (size_t j = 0; j < pairs.size(); ++j)
        x[static_cast<size_t>(first - 1) + j] = x[static_cast<size_t>(pairs[j].first - 1)] *
                                                x[static_cast<size_t>(pairs[j].second - 1)];
      for (auto const& r : b.relations)
        EXPECT_LE(MathEval(*r, x.data()), 1e-9) << r->ToString() << " for " << original->ToString();
      double mag = 0;
      double want = MathEval(*original, x.data(), &mag);
      if (!std::isfinite(want) || mag > 1e8) continue;
      double got = MathEval(*e, x.data());
      EXPECT_TRUE(Near(got, want, 1e-9 * std::fmax(1, mag)))
          << original->ToString() << " -> " << e->ToString();
      ++checked;
    }
  }
  EXPECT_GT(replaced, 50);
  EXPECT_GT(checked, 500);
}

}  // namespace
