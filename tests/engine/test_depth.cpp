// Deeply nested trees on the default stack: copies and releases work at any
// depth; Simplify, Diff and Eval refuse a tree nested deeper than
// kMaxNesting with the engine's error instead of overflowing the stack, and
// work below it.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "engine/nesting.h"
#include "testing.h"

using namespace zel;
using zeltest::N;
using zeltest::V;

namespace {

// sin(x1 + x2 * sin(x1 + x2 * ...)), n operator levels over x1, built raw.
Expression Deep(int n) {
  Expression e = V(1);
  for (int i = 0; i < n; ++i) {
    switch (i % 3) {
      case 0:
        e = N(SIN, {e});
        break;
      case 1:
        e = N(SUM, {e, V(1)});
        break;
      default:
        e = N(PRODUCT, {e, V(2)});
        break;
    }
  }
  return e;
}

// The leaf at the bottom of the chain of first children.
BasicExpression* Bottom(Expression const& e) {
  BasicExpression* n = e.Get();
  while (!n->nodes.empty()) n = n->nodes[0].Get();
  return n;
}

// The engine's error, its code, method and message.
template <class F>
void ExpectTooDeep(F const& f, unsigned long code, std::string const& method) {
  try {
    f();
    ADD_FAILURE() << method << " took a tree nested 30000 levels deep";
  } catch (ErrNotPermitted const& e) {
    EXPECT_EQ(e.code, code) << method;
    EXPECT_EQ(e.method, method);
    EXPECT_EQ(e.description, "expression nested more than 10000 levels deep");
  }
}

TEST(Depth, PassesRefuseATreeTooDeepForTheStack) {
  Expression e = Deep(30000);
  ExpectTooDeep([&] { Simplify(&e); }, 50, "Simplify");
  ExpectTooDeep([&] { Diff(e, 1); }, 50, "Diff");
  ExpectTooDeep([&] { DiffNoSimplify(e, 1); }, 50, "Diff");
  double x[2] = {0.3, 0.4};
  ExpectTooDeep([&] { e->Eval(x, 2); }, 8, "Eval");
  // refused before anything changed
  EXPECT_EQ(NestingOf(*e, 1 << 30), 30001);
  EXPECT_EQ(e->GetOpType(), PRODUCT);
  // the text (of error messages, say) stops at the limit
  EXPECT_NE(e->ToString().find("..."), std::string::npos);
  EXPECT_NE(e->PrintTree(0, 0).find("..."), std::string::npos);
}

TEST(Depth, CopiesAndReleasesWorkAtAnyDepth) {
  Expression e = Deep(100000);
  Expression copy = e.DeepCopy();
  EXPECT_EQ(NestingOf(*copy, 1 << 30), 100001);
  // the copy is the copy's own: its bottom leaf is another node
  Bottom(copy)->SetCoeff(5);
  EXPECT_EQ(Bottom(e)->GetCoeff(), 1);
  Expression child = e->GetCopyOfNode(0);
  EXPECT_EQ(NestingOf(*child, 1 << 30), 100000);
  // a subtree shared with another holder outlives the release of the rest
  Expression middle = e;
  for (int i = 0; i < 50000; ++i) middle = middle->GetNode(0);
  RecursiveDestroy(&e);
  EXPECT_TRUE(e.IsEmpty());
  EXPECT_EQ(NestingOf(*middle, 1 << 30), 50001);
  EXPECT_EQ(Bottom(middle)->GetVarIndex(), 1);
  // copy, child and middle are released at the end of the scope
}

TEST(Depth, BuildersNestAsDeepAsTheyAreCalled) {
  Expression e = V(1);
  for (int i = 0; i < 30000; ++i) e = Sin(std::move(e)) * V(2) + V(1);
  EXPECT_GT(NestingOf(*e, 1 << 30), 30000);
}

// A node held at several places is measured once: a DAG that stands for a
// tree of 2^60 nodes is measured at once, and a shared node met first near
// the top and then deeper counts at its deepest place.
TEST(Depth, SharedNodesAreMeasuredOnceAtTheirDeepestPlace) {
  Expression doubling = V(1);
  for (int i = 0; i < 60; ++i) doubling = N(SUM, {doubling, doubling});
  EXPECT_EQ(NestingOf(*doubling, 1 << 30), 61);

  Expression shared = Deep(5000);
  Expression deeper = shared;
  for (int i = 0; i < 4000; ++i) deeper = N(SIN, {deeper});
  Expression both = N(PRODUCT, {shared, deeper});
  EXPECT_EQ(NestingOf(*both, 1 << 30), 9002);
  EXPECT_GT(NestingOf(*both, 9001), 9001);
  EXPECT_NO_THROW(RequireNesting(*both, "Simplify"));
  Expression past = N(PRODUCT, {shared, N(SIN, {N(COS, {deeper})}), shared});
  for (int i = 0; i < 1000; ++i) past = N(SIN, {past});
  EXPECT_EQ(NestingOf(*past, 1 << 30), 10004);
  EXPECT_THROW(RequireNesting(*past, "Simplify"), ErrNotPermitted);
}

// Below the limit the passes work as usual.
TEST(Depth, ModeratelyDeepTreesAreSimplifiedDifferentiatedAndEvaluated) {
  Expression e = Deep(600);
  double x[2] = {0.3, 0.4};
  const double v = e->Eval(x, 2);
  EXPECT_TRUE(std::isfinite(v));
  Expression d = Diff(e, 1);
  EXPECT_TRUE(std::isfinite(d->Eval(x, 2)));
  Simplify(&e);
  EXPECT_NEAR(e->Eval(x, 2), v, 1e-9 * std::fmax(1.0, std::fabs(v)));
}

}  // namespace
