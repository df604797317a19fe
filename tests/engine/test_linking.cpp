// The linking builders: the rules are those of the copying builders (their
// case tables run through both families in test_builders.cpp); here, what is
// particular to linking: which of the operands' own nodes are changed, which
// of them become part of the result, and that nothing is copied.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::N;
using zeltest::V;

namespace {

using zeltest::Copy;

// Gives the address of the child node itself, so a test can tell a node that was linked in from an
// equal copy. The pointer owns nothing; the parent must outlive its use.
BasicExpression* Child(Expression const& e, int i) {
  return e->nodes[static_cast<size_t>(i)].Get();
}

// Adding x1 to x1 + x2 must raise the coefficient of the existing x1 node to 1 + 1 = 2, while a
// variable the sum lacks is appended at its end.
TEST(SumLink, MergesIntoAndAppendsToTheSumItself) {
  Expression x = V(1), y = V(2);
  Expression s = N(SUM, {x, y});
  Expression r = SumLink(s, V(1));
  EXPECT_EQ(r.Get(), s.Get());
  EXPECT_TRUE(s->IsEqualTo(N(SUM, {V(1, 2), V(2)}))) << s->ToString();
  EXPECT_EQ(Child(s, 0), x.Get());  // merged in the child node itself
  EXPECT_EQ(x->GetCoeff(), 2);

  Expression z = V(3);
  r = SumLink(s, z);
  EXPECT_EQ(r.Get(), s.Get());
  ASSERT_EQ(s->GetSize(), 3);
  EXPECT_EQ(Child(s, 2), z.Get());  // z itself, not a copy
}

TEST(SumLink, ZeroTermLeavesTheOtherOperandAsItWas) {
  // The coefficient 2 shows whether a is touched: a sum distributed before the zero check would
  // hold 2*x1 and 2*x2 under coefficient 1, which IsEqualTo tells apart from 2*(x1 + x2).
  Expression a = N(SUM, {V(1), V(2)}, 2);
  Expression r = SumLink(a, C(0));
  EXPECT_EQ(r.Get(), a.Get());
  EXPECT_TRUE(a->IsEqualTo(N(SUM, {V(1), V(2)}, 2)));
}

TEST(SumLink, SumOfSumsTakesTheRightSumsTermsAfterDistributingItsCoefficient) {
  Expression z = V(3);
  Expression a = N(SUM, {V(1), V(2)});
  // 3*(x2 + x3) is first turned into 3*x2 + 3*x3. Then 3*x2 merges with a's x2 to 4*x2, and z, now
  // 3*x3, finds no partner and becomes a's third term.
  Expression b = N(SUM, {V(2), z}, 3);
  Expression r = SumLink(a, b);
  EXPECT_EQ(r.Get(), a.Get());
  EXPECT_TRUE(a->IsEqualTo(N(SUM, {V(1), V(2, 4), V(3, 3)}))) << a->ToString();
  EXPECT_EQ(Child(a, 2), z.Get());
  EXPECT_EQ(b->GetCoeff(), 1);  // b's own node was distributed
}

TEST(SumLink, AccumulatingASumCopiesNothing) {
  std::vector<Expression> terms;
  // Each term has a variable of its own, so nothing merges and term i must end up at position i.
  for (int i = 1; i <= 50; ++i) terms.push_back(V(i, i));
  Expression s = SumLink(terms[0], terms[1]);
  // Only the first call has two plain terms; from here on the left operand is the growing sum,
  // which must take each term node as it is.
  for (size_t i = 2; i < terms.size(); ++i) s = SumLink(s, terms[i]);
  ASSERT_EQ(s->GetSize(), 50);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(Child(s, i), terms[static_cast<size_t>(i)].Get());
}

TEST(DifferenceLink, NegatesTheRightOperandInPlace) {
  Expression x = V(1), y = V(2, 3);
  // A difference is kept as a sum whose right term is negated: x1 - 3*x2 becomes x1 + (-3)*x2 over
  // the same two nodes.
  Expression r = DifferenceLink(x, y);
  EXPECT_EQ(y->GetCoeff(), -3);
  ASSERT_EQ(r->GetOpType(), SUM);
  EXPECT_EQ(Child(r, 0), x.Get());
  EXPECT_EQ(Child(r, 1), y.Get());

  Expression w = V(4);
  EXPECT_EQ(DifferenceLink(w, C(0)).Get(), w.Get());
  // Zero minus w is w negated in place, so this call changes w. It has to come after the one
  // above, which must return w unchanged.
  EXPECT_EQ(DifferenceLink(C(0), w).Get(), w.Get());
  EXPECT_EQ(w->GetCoeff(), -1);
}

TEST(MinusLink, NegatesTheNodeItself) {
  // Value 3 under coefficient 2 reads as 6, so the same node must read as -6 afterwards.
  Expression c = C(3, 2);
  Expression r = MinusLink(c);
  EXPECT_EQ(r.Get(), c.Get());
  EXPECT_TRUE(c->IsEqualTo(C(-6)));
}

TEST(ProductLink, SquaresOfAVariableAreBuiltInPlace) {
  // 3*x1 times 2*x1 gives 6*x1^2: coefficients multiply, exponents add 1 + 1, and both fit in the
  // left variable's own fields. The right node is only read.
  Expression a = V(1, 3), b = V(1, 2);
  Expression r = ProductLink(a, b);
  EXPECT_EQ(r.Get(), a.Get());
  EXPECT_TRUE(a->IsEqualTo(V(1, 6, 2)));
  EXPECT_TRUE(b->IsEqualTo(V(1, 2)));
}

TEST(ProductLink, OtherSquaresPutTheCoefficientOnANewPowerOverTheLeftOperand) {
  // 2*sin(x1) times 3*sin(x1) is 6*sin(x1)^2. The base must drop its own 2 when the power takes
  // the 6, or the result would be worth 6*2^2 = 24 times sin(x1)^2.
  Expression a = N(SIN, {V(1)}, 2), b = N(SIN, {V(1)}, 3);
  Expression r = ProductLink(a, b);
  ASSERT_EQ(r->GetOpType(), POWER);
  EXPECT_NE(r.Get(), a.Get());
  EXPECT_EQ(r->GetCoeff(), 6);
  EXPECT_EQ(Child(r, 0), a.Get());
  EXPECT_EQ(a->GetCoeff(), 1);
  EXPECT_TRUE(r->GetNode(1)->IsEqualTo(C(2)));
}

TEST(ProductLink, MergesIntoTheProductItself) {
  Expression x = V(1);
  // The outer coefficient 2 stays on the product while the x1 factor becomes x1^2 in its own node.
  Expression p = N(PRODUCT, {x, V(2)}, 2);
  Expression r = ProductLink(p, V(1));
  EXPECT_EQ(r.Get(), p.Get());
  EXPECT_TRUE(p->IsEqualTo(N(PRODUCT, {V(1, 1, 2), V(2)}, 2))) << p->ToString();
  EXPECT_EQ(Child(p, 0), x.Get());

  // A constant factor goes into the terms of a sum, so the right operand's node is the result:
  // 2*(x1 + x2) becomes 2*x1 + 2*x2 with the sum's own coefficient still 1.
  Expression s = N(SUM, {V(1), V(2)});
  r = ProductLink(C(2), s);
  EXPECT_EQ(r.Get(), s.Get());
  EXPECT_TRUE(s->IsEqualTo(N(SUM, {V(1, 2), V(2, 2)})));

  // Different variables cannot merge, so a new product is made over the two nodes.
  Expression u = V(1), v = V(2);
  r = ProductLink(u, v);
  ASSERT_EQ(r->GetOpType(), PRODUCT);
  EXPECT_EQ(Child(r, 0), u.Get());
  EXPECT_EQ(Child(r, 1), v.Get());
}

TEST(ProductLink, ZeroFactorGivesANewZeroAndLeavesTheOperands) {
  // The result is neither operand, not even the zero passed in, so a later change to the result
  // cannot reach a node the caller holds.
  Expression a = N(SUM, {V(1), V(2)}, 2), z = C(0);
  Expression r = ProductLink(a, z);
  EXPECT_NE(r.Get(), a.Get());
  EXPECT_NE(r.Get(), z.Get());
  EXPECT_TRUE(r->IsEqualTo(C(0)));
  EXPECT_TRUE(a->IsEqualTo(N(SUM, {V(1), V(2)}, 2)));
}

TEST(FractionLink, QuotientOfPowersChangesTheNumeratorItself) {
  // Exponents subtract in the numerator's node: x1^3 / x1 is x1^(3-1) = x1^2.
  Expression a = V(1, 1, 3);
  Expression r = FractionLink(a, V(1));
  EXPECT_EQ(r.Get(), a.Get());
  EXPECT_TRUE(a->IsEqualTo(V(1, 1, 2)));
}

TEST(FractionLink, VariableOverProductCancelsInTheOperands) {
  Expression x = V(1), y = V(2);
  // The product has an x1 node of its own, separate from x, so x1/(x1*x2) cancels on both sides: x
  // turns into 1 and the product keeps only y.
  Expression q = N(PRODUCT, {V(1), y});
  Expression r = FractionLink(x, q);
  EXPECT_TRUE(x->IsEqualTo(C(1)));  // the caller's x node became the constant 1
  ASSERT_EQ(q->GetOpType(), PRODUCT);
  ASSERT_EQ(q->GetSize(), 1);  // the caller's product lost its factor x
  EXPECT_EQ(Child(q, 0), y.Get());
  ASSERT_EQ(r->GetOpType(), FRACTION);
  EXPECT_EQ(Child(r, 0), x.Get());
  EXPECT_EQ(Child(r, 1), y.Get());  // the one-factor product stands for its factor
}

TEST(FractionLink, ProductOverProductReturnsTheNumeratorWhenTheDenominatorCancels) {
  Expression z = V(3);
  // 6*x1*x2*x3 over 2*x1*x2 leaves (6/2)*x3. The numerator stays a product node, now with the
  // single factor z, as the caller's node is itself the result.
  Expression p = N(PRODUCT, {V(1), V(2), z}, 6);
  Expression r = FractionLink(p, N(PRODUCT, {V(1), V(2)}, 2));
  EXPECT_EQ(r.Get(), p.Get());
  EXPECT_TRUE(p->IsEqualTo(N(PRODUCT, {V(3)}, 3))) << p->ToString();
  EXPECT_EQ(Child(p, 0), z.Get());
}

TEST(FractionLink, GeneralQuotientMovesTheCoefficientsToANewFraction) {
  // 2*x1 / (3*x2) becomes (2/3)*(x1/x2). Both operands are reset to coefficient 1, since a
  // coefficient left on them would count twice.
  Expression a = V(1, 2), b = V(2, 3);
  Expression r = FractionLink(a, b);
  EXPECT_EQ(a->GetCoeff(), 1);
  EXPECT_EQ(b->GetCoeff(), 1);
  ASSERT_EQ(r->GetOpType(), FRACTION);
  EXPECT_DOUBLE_EQ(r->GetCoeff(), 2.0 / 3);
  EXPECT_EQ(Child(r, 0), a.Get());
  EXPECT_EQ(Child(r, 1), b.Get());
}

TEST(FractionLink, ErrorsBeforeAnyChangeLeaveTheOperands) {
  // b is 0*x2, a variable whose zero coefficient makes it a zero denominator just like the
  // constant. Both must be detected before any coefficient is moved.
  Expression a = V(1, 2), zero = C(0), b = V(2, 0);
  EXPECT_THROW(FractionLink(a, zero), ErrDivideByZero);
  EXPECT_THROW(FractionLink(a, b), ErrDivideByZero);
  EXPECT_TRUE(a->IsEqualTo(V(1, 2)));
  EXPECT_TRUE(zero->IsEqualTo(C(0)));
  EXPECT_TRUE(b->IsEqualTo(V(2, 0)));
}

TEST(PowerLink, ConstantPowersOfAVariableChangeTheVariable) {
  // (3*x1)^2 is 9*x1^2, which a variable can hold in its own coefficient and exponent.
  Expression a = V(1, 3);
  Expression r = PowerLink(a, C(2));
  EXPECT_EQ(r.Get(), a.Get());
  EXPECT_TRUE(a->IsEqualTo(V(1, 9, 2)));

  // A sum has no such short form, so a new power node takes both the base and the exponent node as
  // children.
  Expression s = N(SUM, {V(1), C(1)});
  Expression k = C(2);
  r = PowerLink(s, k);
  ASSERT_EQ(r->GetOpType(), POWER);
  EXPECT_EQ(Child(r, 0), s.Get());
  EXPECT_EQ(Child(r, 1), k.Get());
}

TEST(FunctionLinks, ConstantsFoldInPlaceAndOtherArgumentsBecomeTheChild) {
  // The constant reads as 3*2 = 6, and sin(6) is written into the same node.
  Expression c = C(3, 2);
  Expression r = SinLink(c);
  EXPECT_EQ(r.Get(), c.Get());
  EXPECT_TRUE(c->IsEqualTo(C(std::sin(6.0))));

  Expression x = V(1);
  r = SinLink(x);
  ASSERT_EQ(r->GetOpType(), SIN);
  EXPECT_EQ(Child(r, 0), x.Get());

  // The logarithm of zero is refused before the node is overwritten, so the caller still has its
  // constant.
  Expression zero = C(0);
  EXPECT_THROW(LogLink(zero), ErrNotPermitted);
  EXPECT_TRUE(zero->IsEqualTo(C(0)));
}

// A right operand held elsewhere too (here by sin(b)) keeps its whole child
// list: its terms or factors are linked into the result and stay b's
// children, so the other holder can still be evaluated.
TEST(LinkingBuilders, RightOperandHeldElsewhereKeepsItsChildren) {
  // The operands are of the kind each builder flattens, since only then are the right operand's
  // children taken into the result.
  struct Case {
    const char* name;
    Expression (*link)(Expression, Expression);
    int op;  // SUM or PRODUCT: the kind of both operands
  };
  const Case cases[] = {{"SumLink", SumLink, SUM},
                        {"DifferenceLink", DifferenceLink, SUM},
                        {"ProductLink", ProductLink, PRODUCT}};
  // Values of x1 to x4 in order: x[0] belongs to x1.
  double x[] = {0.3, -1.7, 2.2, 0.9};
  for (Case const& c : cases) {
    Expression x3 = V(3), x4 = V(4);
    Expression b = N(c.op, {x3, x4});
    // h is the second holder of b, whose value would change if the builder emptied b's child list.
    Expression h = SinLink(b);
    Expression r = c.link(N(c.op, {V(1), V(2)}), b);
    ASSERT_EQ(b->GetSize(), 2) << c.name;
    EXPECT_EQ(Child(b, 0), x3.Get()) << c.name;
    EXPECT_EQ(Child(b, 1), x4.Get()) << c.name;
    ASSERT_EQ(r->GetSize(), 4) << c.name << ": " << r->ToString();
    EXPECT_EQ(Child(r, 2), x3.Get()) << c.name;
    EXPECT_EQ(Child(r, 3), x4.Get()) << c.name;
    // b may have been changed in place (DifferenceLink negates its terms),
    // but h is still sin of b, and r is a op b as b now stands.
    const double bv = b->Eval(x, 4);
    EXPECT_DOUBLE_EQ(h->Eval(x, 4), std::sin(bv)) << c.name;
    // After DifferenceLink b reads as -(2.2 + 0.9) = -3.1, so the difference is checked as av + bv
    // = -1.4 - 3.1 = -4.5 and needs no case of its own.
    const double av = c.op == SUM ? x[0] + x[1] : x[0] * x[1];
    EXPECT_DOUBLE_EQ(r->Eval(x, 4), c.op == SUM ? av + bv : av * bv) << c.name;
  }
}

// ---- both families on random operands --------------------------------------

enum Op { kAdd, kSub, kMul, kDiv, kPow };

// With link set the operands may be changed, so a caller that still needs them must pass copies.
Expression Build(Op op, bool link, Expression a, Expression b) {
  switch (op) {
    case kAdd:
      return link ? SumLink(a, b) : a + b;
    case kSub:
      return link ? DifferenceLink(a, b) : a - b;
    case kMul:
      return link ? ProductLink(a, b) : a * b;
    case kDiv:
      return link ? FractionLink(a, b) : a / b;
    case kPow:
      return link ? PowerLink(a, b) : a ^ b;
  }
  // Every enumerator has returned above; this is reached only for a value outside them.
  return Expression();
}

// What a build gave: a result, or the error's code and condition.
struct Outcome {
  // Starts empty because a default Expression is the constant 0 and would look like a real result.
  Expression result = Expression::Empty();
  std::string error;
};

// On a library error the result stays empty, so error must be checked before result is
// dereferenced. Exceptions not derived from ErrBase pass through and fail the test.
Outcome Try(Op op, bool link, Expression a, Expression b) {
  Outcome o;
  try {
    o.result = Build(op, link, a, b);
  } catch (ErrBase const& e) {
    o.error = std::to_string(e.code) + " " + e.condition + " " + e.description;
  }
  return o;
}

// Structural equality with coefficients, exponents and values, where a NaN
// equals a NaN (IsEqualTo never holds for NaN numbers).
using zeltest::SameNumber;
bool Same(Expression const& a, Expression const& b) {
  // Equal sizes are settled here first, so the loop below can index both child lists with one
  // counter.
  if (a->GetOpType() != b->GetOpType() || a->GetOpLabel() != b->GetOpLabel() ||
      a->GetSize() != b->GetSize() || !SameNumber(a->GetCoeff(), b->GetCoeff()) ||
      !SameNumber(a->GetExponent(), b->GetExponent()))
    return false;
  // The value is compared only for constants and the index only for variables, so what other nodes
  // hold in those fields makes no difference.
  if (a->IsConstant() && !SameNumber(a->GetValue(), b->GetValue())) return false;
  if (a->IsVariable() && a->GetVarIndex() != b->GetVarIndex()) return false;
  for (int i = 0; i < a->GetSize(); ++i)
    if (!Same(a->GetNode(i), b->GetNode(i))) return false;
  return true;
}

TEST(Properties, LinkingAndCopyingBuildersAgreeOnRandomOperands) {
  // The fixed seed makes a reported case number reproducible.
  std::mt19937 rng(424242);
  zeltest::RandomTreeOptions o;
  o.maxdepth = 3;
  const double exponents[] = {2, 3, -1, 0.5, 1.5, 4};
  int results = 0;
  for (int n = 0; n < 3000; ++n) {
    const Op op = static_cast<Op>(n % 5);
    Expression a = zeltest::RandomTree(rng, o);
    // About half of the powers get a constant exponent from the list, among them negative and
    // fractional ones; the others get a random tree.
    Expression b =
        (op == kPow && rng() % 2 == 0) ? C(exponents[rng() % 6]) : zeltest::RandomTree(rng, o);
    Outcome copied = Try(op, false, a, b);
    // The copying build runs on the originals and the linking build on copies, so neither sees the
    // other's changes and the operands can still be printed below.
    Outcome linked = Try(op, true, Copy(a), Copy(b));
    const std::string what =
        "random case " + std::to_string(n) + ": " + a->ToString() + " and " + b->ToString();
    // Both families must fail on the same operands and with the same code, condition and
    // description, not merely both fail.
    ASSERT_EQ(copied.error, linked.error) << what;
    if (!copied.error.empty()) continue;
    ++results;
    ASSERT_TRUE(Same(copied.result, linked.result))
        << what << ": copying gave " << copied.result->ToString() << ", linking gave "
        << linked.result->ToString();
  }
  // Cases that end in an error compare no results, so this keeps the test from passing when most
  // of the 3000 cases fail alike.
  EXPECT_GT(results, 2500);
}

}  // namespace
