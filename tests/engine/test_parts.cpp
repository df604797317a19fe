// Splitting expressions into constant, linear and nonlinear parts.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::MathEval;
using zeltest::N;
using zeltest::Near;
using zeltest::V;

namespace {

using zeltest::Copy;
// Every field the parts could change, node by node; unlike IsEqualTo, a NaN
// constant equals itself.
using zeltest::SameTree;

// A sum of constants, linear leaves and nonlinear terms, or a single such
// term: the shape the splits are meant for.
bool IsFlatTerm(BasicExpression const& t) {
  if (t.IsConstant()) return true;
  if (t.IsVariable()) return t.GetExponent() != 0;
  return !t.IsLinear();
}
bool IsFlat(BasicExpression const& e) {
  if (e.GetOpType() != SUM) return IsFlatTerm(e);
  if (e.GetCoeff() != 1) return false;
  for (auto const& t : e.nodes)
    if (!IsFlatTerm(*t)) return false;
  return true;
}

struct Info {
  std::vector<double> coeffs;
  std::vector<int> indices;
  std::vector<std::string> names;
  double constant = -99;
  bool result = false;
};

Info LinearInfo(Expression const& e, bool pure) {
  Info i;
  i.result = pure ? e->GetPureLinearInfo(i.coeffs, i.indices, i.names, i.constant)
                  : e->GetLinearInfo(i.coeffs, i.indices, i.names, i.constant);
  return i;
}

// x1 + 2*x2 + x2*x3 + 3 as a flat sum.
Expression WorkedExample() { return N(SUM, {V(1), V(2, 2), N(PRODUCT, {V(2), V(3)}), C(3)}); }

TEST(LinearInfo, WorkedExampleBothSplits) {
  Expression e = WorkedExample();
  Info pure = LinearInfo(e, true);
  EXPECT_TRUE(pure.result);
  EXPECT_EQ(pure.coeffs, (std::vector<double>{1, 2}));
  EXPECT_EQ(pure.indices, (std::vector<int>{1, 2}));
  EXPECT_EQ(pure.names, (std::vector<std::string>{"x1", "x2"}));
  EXPECT_EQ(pure.constant, 3);

  Info plain = LinearInfo(e, false);
  EXPECT_TRUE(plain.result);
  EXPECT_EQ(plain.coeffs, (std::vector<double>{1}));
  EXPECT_EQ(plain.indices, (std::vector<int>{1}));
  EXPECT_EQ(plain.names, (std::vector<std::string>{"x1"}));
  EXPECT_EQ(plain.constant, 3);
}

TEST(Parts, WorkedExample) {
  Expression e = WorkedExample();
  Expression before = Copy(e);
  EXPECT_EQ(e->GetConstantPart(), 3);
  EXPECT_TRUE(e->GetLinearPart()->IsEqualTo(V(1)));
  EXPECT_TRUE(e->GetPureLinearPart()->IsEqualTo(N(SUM, {V(1), V(2, 2)})));
  EXPECT_TRUE(e->GetPureNonlinearPart()->IsEqualTo(N(PRODUCT, {V(2), V(3)})));
  EXPECT_TRUE(e->GetNonlinearPart()->IsEqualTo(N(SUM, {V(2, 2), N(PRODUCT, {V(2), V(3)})})));
  EXPECT_TRUE(e->IsEqualTo(before)) << e->ToString();
}

// 0 (x1 cos x3) + x1 + x3: the pure nonlinear part depends on x1 and x3, so
// the linear part has neither; both go to the nonlinear part, even though
// adding x3 to the zero-coefficient term folds that term away.
TEST(Parts, LinearTermsMoveByTheDependenceOfThePureNonlinearPart) {
  Expression e = N(SUM, {N(PRODUCT, {V(1), N(COS, {V(3)})}, 0), V(1), V(3)});
  EXPECT_TRUE(e->GetLinearPart()->IsEqualTo(Expression(0.0)));
  Expression nl = e->GetNonlinearPart();
  const double x[] = {0.7, -1.3, 2.1};
  EXPECT_DOUBLE_EQ(e->GetConstantPart() + MathEval(*nl, x), 0.7 + 2.1) << nl->ToString();
}

TEST(LinearInfo, Shapes) {
  struct Case {
    const char* what;
    Expression e;
    bool result;
    std::vector<double> coeffs;
    std::vector<int> indices;
    double constant;
  };
  const Case cases[] = {
      {"sum of constants", N(SUM, {C(2), C(3, 2)}), false, {}, {}, 8},
      {"constant leaf", C(3, 2, 2), true, {}, {}, 18},
      {"variable 3x", V(1, 3), true, {3}, {1}, 0},
      {"variable x^2", V(1, 1, 2), false, {}, {}, 0},
      {"difference", N(DIFFERENCE, {V(1), C(2)}), false, {}, {}, 0},
      {"empty sum", N(SUM, {}), false, {}, {}, 0},
      {"product", N(PRODUCT, {V(1), V(2)}), false, {}, {}, 0},
      // a nested sum and x^0 are linear but neither constant nor linear leaf
      {"nested sum and x^0", N(SUM, {N(SUM, {V(1), V(2)}), V(3, 1, 0), V(4)}), true, {1}, {4}, 0},
      {"duplicates are kept", N(SUM, {V(1), V(1, 2)}), true, {1, 2}, {1, 1}, 0},
      // the sum's own coefficient is not applied
      {"sum coefficient", N(SUM, {V(1, 2), C(4)}, 5), true, {2}, {1}, 4},
  };
  for (auto const& c : cases) {
    for (bool pure : {true, false}) {
      Info i = LinearInfo(c.e, pure);
      EXPECT_EQ(i.result, c.result) << c.what << (pure ? " (pure)" : "");
      EXPECT_EQ(i.coeffs, c.coeffs) << c.what;
      EXPECT_EQ(i.indices, c.indices) << c.what;
      EXPECT_EQ(i.constant, c.constant) << c.what;
    }
  }
}

TEST(LinearInfo, NonEmptyCoefficientsEmptyAllThreeVectors) {
  Expression e = WorkedExample();
  Info i;
  i.coeffs = {7, 8};
  i.indices = {7, 8};
  i.names = {"a", "b"};
  EXPECT_TRUE(e->GetLinearInfo(i.coeffs, i.indices, i.names, i.constant));
  EXPECT_EQ(i.coeffs, (std::vector<double>{1}));
  EXPECT_EQ(i.indices, (std::vector<int>{1}));
  EXPECT_EQ(i.names, (std::vector<std::string>{"x1"}));
}

TEST(Parts, ShapesOutsideFlatSums) {
  // A sum of constants has no linear part.
  Expression consts = N(SUM, {C(2), C(3)});
  EXPECT_TRUE(consts->GetLinearPart()->IsEqualTo(0.0));
  EXPECT_TRUE(consts->GetPureLinearPart()->IsEqualTo(0.0));
  EXPECT_TRUE(consts->GetPureNonlinearPart()->IsEqualTo(0.0));

  // 3x: linear; x^2: nonlinear, as a copy.
  EXPECT_TRUE(V(1, 3)->GetPureNonlinearPart()->IsEqualTo(0.0));
  EXPECT_TRUE(V(1, 3)->GetLinearPart()->IsEqualTo(V(1, 3)));
  Expression sq = V(1, 2, 2);
  Expression sqpart = sq->GetPureNonlinearPart();
  EXPECT_TRUE(sqpart->IsEqualTo(sq));
  EXPECT_NE(sqpart.Get(), sq.Get());

  // A constant belongs to the constant part only, whatever its exponent, so
  // the parts of 3^2 add up to 9.
  Expression k = C(3, 1, 2);
  EXPECT_EQ(k->GetConstantPart(), 9);
  EXPECT_TRUE(k->GetPureNonlinearPart()->IsEqualTo(0.0));
  EXPECT_TRUE(k->GetNonlinearPart()->IsEqualTo(0.0));

  // A difference: its nonlinear first child plus, its later nonlinear
  // children minus; linear children belong to no part.
  Expression d = N(DIFFERENCE, {N(SIN, {V(1)}), V(2), N(EXP, {V(3)}, 2)});
  double x[] = {0.3, 0.7, -0.4};
  EXPECT_NEAR(MathEval(*d->GetPureNonlinearPart(), x), std::sin(0.3) - 2 * std::exp(-0.4), 1e-12);
  EXPECT_EQ(d->GetConstantPart(), 0);
  EXPECT_EQ(N(DIFFERENCE, {C(5), V(1), C(2)})->GetConstantPart(), 3);

  // Unary plus and minus: the part is the operand, scaled by the node's own
  // coefficient, and a node of its own.
  Expression xy = N(PRODUCT, {V(1), V(2)}, 3);
  Expression minus = N(MINUS, {xy}, 2);
  Expression mpart = minus->GetPureNonlinearPart();
  EXPECT_NE(mpart.Get(), xy.Get());
  EXPECT_EQ(xy->GetCoeff(), 3);
  EXPECT_NEAR(MathEval(*mpart, x), MathEval(*minus, x), 1e-12);
  Expression plus = N(PLUS, {xy}, 0.5);
  EXPECT_NEAR(MathEval(*plus->GetPureNonlinearPart(), x), MathEval(*plus, x), 1e-12);
}

// None of the splits may change the expression they are asked about, also
// when a child is a sum or two children are equal up to their coefficients:
// the sum of the nonlinear children is built by linking, which changes its
// left operand in place.
TEST(Parts, SplitsLeaveTheExpressionUnchanged) {
  Expression s = N(SIN, {V(1)});
  Expression s2 = N(SIN, {V(1)}, 2);
  const Expression cases[] = {
      N(SUM, {s, s2}),
      N(SUM, {N(SUM, {V(1, 1, 2), N(COS, {V(2)})}), N(COS, {V(2)})}),
      N(SUM, {N(SUM, {s, V(2)}, 3), N(SUM, {s, V(2)}), V(2)}),
      N(SUM, {V(1, 1, 2), V(1, 3, 2), V(1), C(4)}),
      N(SUM, {N(COS, {V(2)}), N(SUM, {N(COS, {V(2)}), V(1, 1, 3)})}),
      N(DIFFERENCE, {N(SUM, {s, V(2)}), s, N(SUM, {s, V(2)})}),
      N(MINUS, {N(PRODUCT, {V(1), V(2)})}),
  };
  double x[] = {0.3, 0.7, -0.4};
  for (auto const& e : cases) {
    Expression before = Copy(e);
    Expression parts[] = {e->GetPureNonlinearPart(), e->GetNonlinearPart(), e->GetLinearPart(),
                          e->GetPureLinearPart()};
    Info a = LinearInfo(e, false);
    Info b = LinearInfo(e, true);
    e->GetConstantPart();
    EXPECT_TRUE(e->IsEqualTo(before)) << before->ToString() << " became " << e->ToString();
    if (e->GetOpType() == SUM) {
      double whole = MathEval(*e, x);
      double c = e->GetConstantPart();
      EXPECT_NEAR(c + MathEval(*parts[2], x) + MathEval(*parts[1], x), whole, 1e-12)
          << e->ToString();
      EXPECT_NEAR(c + MathEval(*parts[3], x) + MathEval(*parts[0], x), whole, 1e-12)
          << e->ToString();
    }
  }
}

TEST(RemoveAdditiveConstant, Table) {
  struct Case {
    const char* what;
    Expression e;
    double returned;
    Expression left;  // what the node reads afterwards
  };
  const Case cases[] = {
      {"sum", N(SUM, {V(1), C(2), V(2), C(3)}), 5, N(SUM, {V(1), V(2)})},
      {"difference", N(DIFFERENCE, {V(1), C(2), V(2)}), -2, N(DIFFERENCE, {V(1), V(2)})},
      // the new first operand is negated: 5 - x1 - 3 - x2 is 2 + (-x1 - x2)
      {"difference led by a constant", N(DIFFERENCE, {C(5), V(1), C(3), V(2)}), 2,
       N(DIFFERENCE, {V(1, -1), V(2)})},
      {"difference of constants then a variable", N(DIFFERENCE, {C(5), C(3), V(1)}), 2,
       N(DIFFERENCE, {V(1, -1)})},
      {"constants only", N(SUM, {C(1), C(2)}), 3, C(0)},
      {"no constant", N(SUM, {V(1), V(2)}), 0, N(SUM, {V(1), V(2)})},
      {"product", N(PRODUCT, {C(2), V(1)}), 0, N(PRODUCT, {C(2), V(1)})},
  };
  double x[] = {0.3, 0.7};
  for (auto const& c : cases) {
    double whole = MathEval(*c.e, x);
    EXPECT_EQ(c.e->RemoveAdditiveConstant(), c.returned) << c.what;
    EXPECT_TRUE(c.e->IsEqualTo(c.left)) << c.what << ": " << c.e->ToString();
    EXPECT_NEAR(MathEval(*c.e, x), whole - c.returned, 1e-12) << c.what;
  }
}

TEST(RemoveAdditiveConstant, ConstantLeafReadsZero) {
  Expression k = C(7);
  Expression other = k;
  EXPECT_EQ(k->RemoveAdditiveConstant(), 7);
  EXPECT_EQ(other->GetValue(), 0);
  EXPECT_TRUE(other->IsConstant());

  Expression scaled = C(3, 2, 2);
  EXPECT_EQ(scaled->RemoveAdditiveConstant(), 18);
  EXPECT_EQ(scaled->GetValue(), 0);

  // 0 raised to -1 would not read 0: the node becomes the plain constant 0.
  Expression recip = C(2, 1, -1);
  EXPECT_EQ(recip->RemoveAdditiveConstant(), 0.5);
  EXPECT_EQ(recip->GetValue(), 0);

  // A value read from outside is cut loose.
  double outside = 4;
  double* src = &outside;
  Expression bound = C(1);
  bound->SetDependencyOnOperand(0, &src);
  EXPECT_EQ(bound->RemoveAdditiveConstant(), 4);
  EXPECT_EQ(bound->GetValue(), 0);
}

// ---- properties -------------------------------------------------------------

// A flat sum: constants, linear leaves (some of a variable that also occurs
// nonlinearly), nonlinear leaves, and random nonlinear terms, some of them
// equal up to their coefficients.
Expression RandomFlatSum(std::mt19937& rng) {
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  zeltest::RandomTreeOptions o;
  o.maxdepth = 2;
  Expression e = N(SUM, {});
  int n = 1 + pick(6);
  Expression last = Expression::Empty();
  for (int i = 0; i < n; ++i) {
    static const double cs[] = {1, 2, -1, 0.5, -3};
    switch (pick(5)) {
      case 0:
        e->AddNode(C(cs[pick(5)]));
        break;
      case 1:
        e->AddNode(V(1 + pick(3), cs[pick(5)]));
        break;
      case 2:
        e->AddNode(V(1 + pick(3), cs[pick(5)], pick(2) ? 2 : 0.5));
        break;
      case 3:
        if (!last.IsEmpty()) {
          Expression again = Copy(last);
          again->SetCoeff(cs[pick(5)]);
          e->AddNode(again);
          break;
        }
        [[fallthrough]];
      default: {
        Expression t = zeltest::RandomTree(rng, o, 1);
        if (t->IsLeaf() || t->GetOpType() == SUM || t->GetOpType() == DIFFERENCE) {
          t = N(PRODUCT, {t, V(1 + pick(3))});
        }
        e->AddNode(t);
        last = t;
      }
    }
  }
  return e;
}

// constant + linear + nonlinear part is the expression, for both splits, and
// the expression is left as it was.
void CheckSplitsAddUp(Expression const& e, std::mt19937& rng, int* checked) {
  std::uniform_real_distribution<double> u(0.1, 2.0);
  Expression before = Copy(e);
  double c = e->GetConstantPart();
  Expression lin = e->GetLinearPart();
  Expression nonlin = e->GetNonlinearPart();
  Expression plin = e->GetPureLinearPart();
  Expression pnonlin = e->GetPureNonlinearPart();
  ASSERT_TRUE(SameTree(*e, *before)) << before->ToString() << " became " << e->ToString();
  for (int k = 0; k < 3; ++k) {
    double x[] = {u(rng), u(rng), u(rng)};
    double mag = 0;
    double whole = MathEval(*e, x, &mag);
    if (!std::isfinite(whole)) continue;
    double tol = 1e-9 * std::fmax(1, mag);
    double plain = c + MathEval(*lin, x) + MathEval(*nonlin, x);
    double pure = c + MathEval(*plin, x) + MathEval(*pnonlin, x);
    EXPECT_NEAR(plain, whole, tol) << e->ToString() << " at " << x[0] << "," << x[1] << "," << x[2];
    EXPECT_NEAR(pure, whole, tol) << e->ToString();
    ++*checked;
  }
}

TEST(PartsProperty, FlatSumsSplitIntoPartsThatAddUp) {
  std::mt19937 rng(20240611);
  int checked = 0;
  for (int t = 0; t < 400; ++t) CheckSplitsAddUp(RandomFlatSum(rng), rng, &checked);
  EXPECT_GT(checked, 600);
}

// Raw sums: nested sums, differences, repeated and like terms.  Whatever the
// shape, asking for the parts changes nothing.
TEST(PartsProperty, RawSumsAreLeftUnchanged) {
  std::mt19937 rng(5150);
  zeltest::RandomTreeOptions o;
  o.maxdepth = 3;
  for (int t = 0; t < 300; ++t) {
    Expression a = zeltest::RandomTree(rng, o);
    Expression b = zeltest::RandomTree(rng, o);
    Expression a2 = Copy(a);
    a2->SetCoeff(-2 * a2->GetCoeff());
    Expression e = N(t % 4 == 0 ? DIFFERENCE : SUM, {a, b, a2, N(SUM, {b, V(2)}), C(1)});
    Expression before = Copy(e);
    std::vector<double> lc;
    std::vector<int> vi;
    std::vector<std::string> vn;
    double c = 0;
    e->GetLinearInfo(lc, vi, vn, c);
    e->GetPureLinearInfo(lc, vi, vn, c);
    e->GetLinearPart();
    e->GetPureLinearPart();
    e->GetNonlinearPart();
    e->GetPureNonlinearPart();
    e->GetConstantPart();
    ASSERT_TRUE(SameTree(*e, *before)) << before->ToString() << " became " << e->ToString();
  }
}

// The same over simplified random expressions: the simplifier's output is a
// flat sum with coefficient 1 (or a single term), which the splits handle.
TEST(PartsProperty, SimplifiedExpressionsSplitIntoPartsThatAddUp) {
  std::mt19937 rng(777);
  zeltest::RandomTreeOptions o;
  o.maxdepth = 3;
  int checked = 0;
  int notflat = 0;
  for (int t = 0; t < 400; ++t) {
    Expression e = N(SUM, {zeltest::RandomTree(rng, o), zeltest::RandomTree(rng, o),
                           V(1 + static_cast<int>(rng() % 3)), C(2)});
    try {
      Simplify(&e);
    } catch (ErrBase const&) {
      continue;  // a constant outside a function's domain: no value to split
    }
    if (!IsFlat(*e)) {
      ++notflat;
      continue;
    }
    CheckSplitsAddUp(e, rng, &checked);
  }
  // Not flat: e.g. a difference left inside the simplified sum.
  if (notflat > 0) std::printf("%d of 400 simplified expressions were not flat sums\n", notflat);
  EXPECT_GT(checked, 400);
}

}  // namespace
