// Derivatives of labelled operators by a caller's rule table: the chain and
// whole forms, arguments left undifferentiated, and the errors.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "engine/diff_rules.h"
#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

namespace {

// Placeholders: 101, 102, 103 stand for a call's arguments, 201.. for their
// derivatives; the variables of the expressions are 1 (x) and 2 (y).
Expression A(int i) { return V(100 + i); }
Expression DA(int i) { return V(200 + i); }

DiffRules Table() {
  DiffRules t;
  // sq(a): 2*a
  t.Add("sq", {{101}, {N(PRODUCT, {C(2), A(1)})}, Expression::Empty(), {}});
  // mul(a, b): b, a
  t.Add("mul", {{101, 102}, {A(2), A(1)}, Expression::Empty(), {}});
  // pick(c, a, b) -> pick(c, a', b'): the condition is never differentiated
  t.Add("pick", {{101, 102, 103}, {}, L("pick", {A(1), DA(2), DA(3)}), {201, 202, 203}});
  // myabs(a): sign(a), a function of the operator table
  t.Add("myabs", {{101}, {N(SIGN, {A(1)})}, Expression::Empty(), {}});
  // step(a, k): k is not differentiated; the partial by a is 0
  t.Add("step", {{101, 102}, {C(0), Expression::Empty()}, Expression::Empty(), {}});
  return t;
}

// The value of e at x1 = x, x2 = y.
double At(Expression const& e, double x, double y) {
  double p[2] = {x, y};
  return zeltest::MathEval(*e, p);
}

Expression DeepCopy(Expression const& e) {
  Expression r = Expression::Empty();
  r.SetToCopyOf(e);
  return r;
}

struct ValueCase {
  std::string name;
  Expression e;
  double (*derivative)(double x, double y);
};

TEST(DiffRules, ChainFormSumsOverTheArguments) {
  DiffRules rules = Table();
  std::vector<ValueCase> cases = {
      {"sq(sin x)", L("sq", {N(SIN, {V(1)})}),
       [](double x, double) { return 2 * std::sin(x) * std::cos(x); }},
      {"3*sq(x*y)",
       [] {
         Expression e = L("sq", {N(PRODUCT, {V(1), V(2)})});
         e->SetCoeff(3);
         return e;
       }(),
       [](double x, double y) { return 6 * x * y * y; }},
      {"mul(x^2, sin x)", L("mul", {V(1, 1, 2), N(SIN, {V(1)})}),
       [](double x, double) { return 2 * x * std::sin(x) + x * x * std::cos(x); }},
      {"myabs(x^2 - 1)", L("myabs", {N(SUM, {V(1, 1, 2), C(-1)})}),
       [](double x, double) { return 2 * x * (x * x > 1 ? 1.0 : -1.0); }},
      {"mul(y, exp x) + x", N(SUM, {L("mul", {V(2), N(EXP, {V(1)})}), V(1)}),
       [](double x, double y) { return y * std::exp(x) + 1; }},
  };
  for (auto const& c : cases) {
    Expression before = DeepCopy(c.e);
    Expression d = Diff(c.e, 1, rules);
    Expression raw = DiffNoSimplify(c.e, 1, rules);
    for (double x : {-1.3, 0.4, 2.2}) {
      for (double y : {-0.7, 1.9}) {
        EXPECT_NEAR(At(d, x, y), c.derivative(x, y), 1e-9) << c.name << ": " << d->ToString();
        EXPECT_NEAR(At(raw, x, y), c.derivative(x, y), 1e-9) << c.name << ": " << raw->ToString();
      }
    }
    EXPECT_TRUE(c.e->IsEqualTo(before)) << c.name << " changed";
  }
}

TEST(DiffRules, WholeFormDifferentiatesOnlyTheArgumentsItUses) {
  DiffRules rules = Table();
  // pick(gt(x, 0), x^2, sin x): gt has no rule, and is not differentiated
  Expression e = L("pick", {L("gt", {V(1), C(0)}), V(1, 1, 2), N(SIN, {V(1)})});
  Expression d = Diff(e, 1, rules);
  ASSERT_EQ(d->GetOpType(), OTHER) << d->ToString();
  EXPECT_EQ(d->GetOpLabel(), "pick");
  ASSERT_EQ(d->GetSize(), 3);
  EXPECT_TRUE(d->GetNode(0)->IsEqualTo(L("gt", {V(1), C(0)}))) << d->ToString();
  for (double x : {-1.0, 0.5, 3.0}) {
    EXPECT_NEAR(At(d->GetNode(1), x, 0), 2 * x, 1e-12);
    EXPECT_NEAR(At(d->GetNode(2), x, 0), std::cos(x), 1e-12);
  }
  // branches free of x: 0, not pick(c, 0, 0)
  Expression flat = Diff(L("pick", {L("gt", {V(1), C(0)}), V(2), C(3)}), 1, rules);
  ASSERT_TRUE(flat->IsConstant()) << flat->ToString();
  EXPECT_EQ(flat->GetValue(), 0);
  // a branch free of x has derivative 0
  Expression d2 = Diff(L("pick", {V(2), V(2), V(1, 3)}), 1, rules);
  EXPECT_EQ(d2->ToString(), Diff(L("pick", {V(2), C(0), V(1, 3)}), 1, rules)->ToString());
  EXPECT_NEAR(At(d2->GetNode(2), 0.3, 0), 3, 1e-12);
}

TEST(DiffRules, UndifferentiatedArgumentsAndFreeCallsAddNothing) {
  DiffRules rules = Table();
  // step(x, x): partial 0 by its first argument, its second is skipped
  Expression d = Diff(L("step", {V(1), V(1)}), 1, rules);
  ASSERT_TRUE(d->IsConstant()) << d->ToString();
  EXPECT_EQ(d->GetValue(), 0);
  // a call free of x needs no rule at all
  Expression free = Diff(N(SUM, {L("nothing", {V(2)}), V(1, 4)}), 1, rules);
  ASSERT_TRUE(free->IsConstant()) << free->ToString();
  EXPECT_EQ(free->GetValue(), 4);
}

TEST(DiffRules, MissingRuleAndWrongArityAreErrors) {
  DiffRules rules = Table();
  try {
    Diff(N(SUM, {V(2), L("g", {N(SIN, {V(1)})})}), 1, rules);
    ADD_FAILURE() << "no error for a call without a rule";
  } catch (ErrNoDiffRule const& err) {
    EXPECT_EQ(err.label, "g");
    EXPECT_EQ(err.code, 21u);
    EXPECT_EQ(err.description, "cannot differentiate the operator 'g'");
  }
  try {
    Diff(L("mul", {V(1), V(1), V(2)}), 1, rules);
    ADD_FAILURE() << "no error for a call of the wrong arity";
  } catch (ErrNotPermitted const& err) {
    EXPECT_EQ(err.code, 41u);
    EXPECT_EQ(err.description, "the derivative rule of 'mul' takes 2 arguments, the call has 3");
  }
  // the table is in force only during its call, errors included
  EXPECT_THROW(Diff(L("sq", {V(1)}), 1), ErrNoDiffRule);
}

}  // namespace
