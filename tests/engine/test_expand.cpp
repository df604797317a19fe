// Full expansion (Expand): products of sums and whole powers of sums
// multiplied out with like terms merged, against the term counts of the
// multinomial theorem, against the value of the input, and against
// DistributeProductsOverSums applied until nothing changes.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::N;
using zeltest::V;

namespace {

int Terms(Expression const& e) { return e->GetOpType() == SUM ? e->GetSize() : 1; }

// No sum in n, through its products and powers (atoms are not looked into).
bool FreeOfSums(BasicExpression const& n) {
  if (n.GetOpType() == SUM) return false;
  if (n.GetOpType() != PRODUCT && n.GetOpType() != POWER) return true;
  for (auto const& c : n.nodes)
    if (!FreeOfSums(*c)) return false;
  return true;
}

// e and f have the same value at a few points, up to rounding of the
// largest magnitude met.
void ExpectSameValue(Expression const& e, Expression const& f, std::string const& what) {
  const double points[][3] = {{0.3, 0.7, -1.3}, {1.4, -0.8, 0.6}, {-1.1, 2.2, 0.9}};
  for (auto const& p : points) {
    double magnitude = 0;
    const double want = zeltest::MathEval(*e, p, &magnitude);
    if (!std::isfinite(want)) continue;
    const double got = zeltest::MathEval(*f, p, &magnitude);
    EXPECT_NEAR(got, want, 1e-12 * std::fmax(1.0, magnitude))
        << what << " at (" << p[0] << ", " << p[1] << ", " << p[2]
        << ")\nexpanded: " << f->ToString();
  }
}

TEST(Expand, PowersOfATrinomialHaveTheMultinomialTermCount) {
  for (int k : {2, 3, 7, 12, 20}) {
    Expression e = (V(1) + V(2) + V(3)) ^ C(k);
    Expression before = zeltest::Copy(e);
    EXPECT_TRUE(e->Expand());
    EXPECT_EQ(Terms(e), (k + 1) * (k + 2) / 2) << k;
    ExpectSameValue(before, e, "(x+y+z)^" + std::to_string(k));
  }
  // (x + 2y)^3 = x^3 + 6x^2y + 12xy^2 + 8y^3
  Expression e = (V(1) + V(2, 2)) ^ C(3);
  e->Expand();
  EXPECT_EQ(Terms(e), 4);
  ExpectSameValue((V(1) + V(2, 2)) ^ C(3), e, "(x+2y)^3");
}

TEST(Expand, LikeTermsMergeWhereverTheirCoefficientsSit) {
  // (x + y)(x - y) = x^2 - y^2: the cross terms cancel
  Expression d = N(PRODUCT, {N(SUM, {V(1), V(2)}), N(SUM, {V(1), V(2, -1)})});
  EXPECT_TRUE(d->Expand());
  EXPECT_EQ(Terms(d), 2) << d->ToString();
  // 2 x y + (3 y) x -> 5 x y
  Expression s = N(SUM, {N(PRODUCT, {C(2), V(1), V(2)}), N(PRODUCT, {V(2, 3), V(1)})});
  EXPECT_TRUE(s->Expand());
  EXPECT_EQ(Terms(s), 1) << s->ToString();
  ExpectSameValue(N(SUM, {N(PRODUCT, {C(2), V(1), V(2)}), N(PRODUCT, {V(2, 3), V(1)})}), s, "5xy");
  // sin(x)(1 + sin(x)) -> sin(x) + sin(x)^2
  Expression t = N(PRODUCT, {N(SIN, {V(1)}), N(SUM, {C(1), N(SIN, {V(1)})})});
  EXPECT_TRUE(t->Expand());
  EXPECT_EQ(Terms(t), 2) << t->ToString();
}

TEST(Expand, WorksBelowOtherOperatorsAndLeavesTheRestAlone) {
  Expression e = N(SIN, {N(PRODUCT, {V(1), N(SUM, {V(2), V(3)})})});
  EXPECT_TRUE(e->Expand());
  ASSERT_EQ(e->GetOpType(), SIN);
  EXPECT_EQ(Terms(e->GetNode(0)), 2) << e->ToString();
  for (Expression u :
       {V(1, 2, 3), C(4), N(SUM, {V(1), N(LOG, {V(2)})}), N(PRODUCT, {V(1), N(EXP, {V(2)})})})
    EXPECT_FALSE(u->Expand()) << u->ToString();
}

// A coefficient that would leave scale keeps its product as it is.
TEST(Expand, CoefficientsOutOfScaleLeaveTheProduct) {
  Expression e = N(PRODUCT, {N(SUM, {V(1, 1e300), V(2)}), N(SUM, {V(3, 1e300), C(1)})});
  Expression before = zeltest::Copy(e);
  EXPECT_FALSE(e->Expand());
  EXPECT_TRUE(e->IsEqualTo(before)) << e->ToString();
}

// A node held elsewhere too is changed in place, so its other holder sees
// the expanded form, of the same value.
TEST(Expand, SharedNodesKeepTheirValueForEveryHolder) {
  Expression p = N(PRODUCT, {V(1), N(SUM, {V(2), C(3)})});
  Expression other = N(EXP, {p});
  Expression e = N(SUM, {p, N(PRODUCT, {p, V(3)})});
  EXPECT_TRUE(e->Expand());
  ExpectSameValue(N(EXP, {N(PRODUCT, {V(1), N(SUM, {V(2), C(3)})})}), other, "other holder");
}

// A constant bound to an outside number stays bound: the product that holds
// it is left as it is (its value is read when the expression is evaluated),
// the rest is expanded.
TEST(Expand, BoundNumbersStayBound) {
  double k = 2;
  double* source = &k;
  Expression c = C(0);
  c->SetDependencyOnOperand(kValueDependency, &source);
  Expression e = N(SUM, {N(PRODUCT, {N(SUM, {V(1), c}), N(SUM, {V(2), C(1)})}),
                         N(PRODUCT, {V(3), N(SUM, {V(2), C(1)})})});
  EXPECT_TRUE(e->Expand());
  EXPECT_EQ(e->nodes[0]->GetOpType(), PRODUCT) << e->ToString();
  k = 5;
  double p[3] = {0.5, 0.25, 2};
  EXPECT_NEAR(zeltest::MathEval(*e, p), (0.5 + 5) * (0.25 + 1) + 2 * (0.25 + 1), 1e-12)
      << e->ToString();
}

// Random trees of sums, products and whole powers: the value is kept, the
// result is fully multiplied out, and it has the value of the one-sum-at-a-
// time expansion repeated until nothing changes.
TEST(Expand, RandomPolynomialsAgreeWithRepeatedDistribution) {
  std::mt19937 rng(4242);
  zeltest::RandomTreeOptions o;
  o.functions = false;
  o.differences = false;
  o.maxdepth = 4;
  int checked = 0;
  for (int t = 0; t < 800; ++t) {
    Expression e = zeltest::RandomTree(rng, o);
    Expression before = zeltest::Copy(e);
    Expression stepwise = zeltest::Copy(e);
    try {
      e->Expand();
      for (int i = 0; i < 40 && stepwise->DistributeProductsOverSums(); ++i) {
      }
    } catch (ErrBase const&) {
      continue;  // a zero divisor met by the builders on either way
    }
    ExpectSameValue(before, e, "random " + before->ToString());
    ExpectSameValue(stepwise, e, "against distribution, " + before->ToString());
    ++checked;
  }
  EXPECT_GT(checked, 700);
}

// Products of sums: the terms are all products of atoms, none nested in a
// sum below the top.
TEST(Expand, ProductsOfSumsComeOutAsOneSum) {
  Expression e = C(1);
  for (int i = 0; i < 4; ++i) e = std::move(e) * (V(1) + V(2, i + 1) + V(3, 0.5) + C(i));
  Expression before = zeltest::Copy(e);
  EXPECT_TRUE(e->Expand());
  ASSERT_EQ(e->GetOpType(), SUM);
  for (auto const& term : e->nodes) EXPECT_TRUE(FreeOfSums(*term)) << term->ToString();
  ExpectSameValue(before, e, "product of sums");
}

// Powers of long sums: the multinomial walk recurses once per power, not
// once per term, and a term limit stops an expansion too large to hold.
TEST(Expand, PowersOfLongSumsAndTheTermLimit) {
  auto sum = [](int n) {
    Chain s(V(1));
    for (int i = 2; i <= n; ++i) s.Add(V(i));
    return s.Result();
  };
  Expression square = sum(200) ^ C(2);
  EXPECT_TRUE(square->Expand());
  EXPECT_EQ(Terms(square), 200 * 201 / 2);
  Expression huge = sum(30000) ^ C(2);
  Expression before = zeltest::Copy(huge);
  try {
    huge->Expand(100000);
    ADD_FAILURE() << "an expansion of 450 million terms went through";
  } catch (ErrNotPermitted const& e) {
    EXPECT_EQ(e.code, 51u);
    EXPECT_EQ(e.description, "expansion would have more than 100000 terms");
  }
  EXPECT_TRUE(huge->IsEqualTo(before));
}

}  // namespace
