// The walks of the public interface on very deep trees: intervals and bound
// tightening, the classification queries, schemas, variable lookups,
// structural equality, and the passes that rewrite a tree (expansion,
// substitution, the standard form, the simplifier's passes called one by
// one).  On a tree far deeper than the stack
// allows each either gives its correct result or stops with the engine's
// nesting error (code 50, its own name as the method), never overflowing the
// stack (the error says which limit it met: the levels, or the stack a walk
// with large frames has used); below the limits they give their usual
// results.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "engine/nesting.h"
#include "testing.h"

using namespace zel;
using zeltest::N;
using zeltest::V;

namespace {

// ((x1 + x2) - x1 + x2) ...: n levels of sums and differences over x1 and
// x2, every level linear, so that the queries that look into sums go all the
// way down.
Expression Sums(int n) {
  Expression e = V(1);
  for (int i = 0; i < n; ++i) e = N(i % 2 == 0 ? SUM : DIFFERENCE, {e, V(2)});
  return e;
}

// sin(x1 + x2 * sin(...)): n levels of functions, sums and products.
Expression Mixed(int n) {
  Expression e = V(1);
  for (int i = 0; i < n; ++i) {
    if (i % 3 == 0) e = N(SIN, {e});
    if (i % 3 == 1) e = N(SUM, {e, V(1)});
    if (i % 3 == 2) e = N(PRODUCT, {e, V(2)});
  }
  return e;
}

BasicExpression* Bottom(Expression const& e) {
  BasicExpression* n = e.Get();
  while (!n->nodes.empty()) n = n->nodes[0].Get();
  return n;
}

struct Query {
  // the methods the nesting error may name: the query's own, or one it asks
  std::vector<std::string> methods;
  std::function<void(Expression)> run;
};

std::vector<Query> Queries() {
  return {
      {{"Interval"},
       [](Expression e) {
         std::map<int, double> lb{{1, 0}, {2, 0}}, ub{{1, 1}, {2, 1}};
         double lo = 0, hi = 0;
         e->Interval(lb, ub, lo, hi);
       }},
      {{"Interval"},
       [](Expression e) {
         std::map<int, double> lb{{1, 0}, {2, 0}}, ub{{1, 1}, {2, 1}};
         e->FBBTUpDown(lb, ub, -1, 1);
       }},
      {{"IsLinear"}, [](Expression e) { e->IsLinear(); }},
      {{"IsEvidentlyConvex", "IsLinear"}, [](Expression e) { e->IsEvidentlyConvex(); }},
      {{"IsEvidentlyConvex", "IsLinear"}, [](Expression e) { e->IsEvidentlyConcave(); }},
      {{"IsEqualBySchema", "IsLinear"}, [](Expression e) { e->IsEqualBySchema(e); }},
      {{"NumberOfVariables"}, [](Expression e) { e->NumberOfVariables(); }},
      {{"DependsOnVariable"}, [](Expression e) { e->DependsOnVariable(7); }},
      {{"DependsLinearlyOnVariable", "DependsOnVariable"},
       [](Expression e) { e->DependsLinearlyOnVariable(2); }},
      {{"GetVarIndices"},
       [](Expression e) {
         std::vector<int> vi;
         e->GetVarIndices(vi);
       }},
      {{"GetVarIndicesInSchema", "IsEqualBySchema", "IsLinear", "GetVarIndices"},
       [](Expression e) {
         std::vector<int> vi;
         e->GetVarIndicesInSchema(vi, V(1));
       }},
      {{"FindVariableName"}, [](Expression e) { e->FindVariableName(7); }},
  };
}

// The rewriting walks, each given its own copy of the tree.
std::vector<Query> Passes() {
  return {
      {{"Expand"}, [](Expression e) { e->Expand(); }},
      {{"DistributeProductsOverSums"}, [](Expression e) { e->DistributeProductsOverSums(); }},
      {{"ResetVarNames"}, [](Expression e) { e->ResetVarNames("y", 0, 9); }},
      {{"ReplaceVariable", "DependsOnVariable"},
       [](Expression e) { e->ReplaceVariable(1, 3, "x3"); }},
      {{"ReplaceByOperator"}, [](Expression e) { e->ReplaceByOperator(4, "w", LOG); }},
      {{"ReplaceBySchema", "IsEqualBySchema", "IsLinear"},
       [](Expression e) { e->ReplaceBySchema(4, "w", N(LOG, {V(1)})); }},
      {{"ReplaceSubexpression"}, [](Expression e) { e->ReplaceSubexpression(V(2), V(3)); }},
      {{"SmithStandardForm", "IsLinear"},
       [](Expression e) {
         std::vector<int> ops{SIN, PRODUCT};
         std::vector<Expression> schemata, defcons;
         e->SmithStandardForm(10, "w", ops, schemata, defcons);
       }},
      {{"SimplifyConstant"}, [](Expression e) { SimplifyConstant(&e); }},
      {{"DifferenceToSum"}, [](Expression e) { DifferenceToSum(&e); }},
      {{"CompactProducts"}, [](Expression e) { CompactProducts(&e); }},
      {{"CompactLinearPart", "SimplifyConstant"}, [](Expression e) { CompactLinearPart(&e); }},
      {{"SimplifyRecursive"}, [](Expression e) { SimplifyRecursive(&e); }},
      {{"TrigSimp"}, [](Expression e) { TrigSimp(e); }},
  };
}

// Runs q on e: it returns, or stops with the nesting error naming one of its
// methods.
void ExpectResultOrNestingError(Query const& q, Expression const& e) {
  try {
    q.run(e);
  } catch (ErrNotPermitted const& err) {
    EXPECT_EQ(err.code, 50u) << q.methods[0];
    EXPECT_NE(std::find(q.methods.begin(), q.methods.end(), err.method), q.methods.end())
        << q.methods[0] << " stopped in " << err.method;
    EXPECT_TRUE(err.description == "expression nested more than 10000 levels deep" ||
                err.description == "expression nested too deeply for the stack")
        << err.description;
  }
}

TEST(DepthWalks, QueriesOnATreeTooDeepForTheStackStopWithTheNestingError) {
  for (Expression const& e : {Sums(100000), Mixed(100000)}) {
    for (Query const& q : Queries()) ExpectResultOrNestingError(q, e);
    for (Query const& q : Passes()) ExpectResultOrNestingError(q, e.DeepCopy());
  }
  // the walks that must go all the way down do stop
  Expression e = Sums(100000);
  EXPECT_THROW(e->IsLinear(), ErrNotPermitted);
  EXPECT_THROW(e->NumberOfVariables(), ErrNotPermitted);
  EXPECT_THROW(e->DependsOnVariable(7), ErrNotPermitted);
  EXPECT_THROW(e->FindVariableName(7), ErrNotPermitted);
  std::map<int, double> lb{{1, 0}, {2, 0}}, ub{{1, 1}, {2, 1}};
  double lo = 0, hi = 0;
  EXPECT_THROW(e->Interval(lb, ub, lo, hi), ErrNotPermitted);
  Expression copy = e.DeepCopy();
  EXPECT_THROW(copy->Expand(), ErrNotPermitted);
  EXPECT_THROW(SimplifyRecursive(&copy), ErrNotPermitted);
  // an error leaves the level count as it was: a shallow query still works
  EXPECT_TRUE(Sums(3)->IsLinear());
}

// 5000 levels deep (as deep as the R interface lets a tree be) the walks give
// their results.
TEST(DepthWalks, QueriesBelowTheLimitGiveTheirResults) {
  Expression e = Sums(5000);  // x1 + x2 - x2 + x2 ... : 5000 levels
  EXPECT_TRUE(e->IsLinear());
  EXPECT_TRUE(e->IsEvidentlyConvex());
  EXPECT_EQ(e->NumberOfVariables(), 2);
  EXPECT_TRUE(e->DependsOnVariable(1));
  EXPECT_FALSE(e->DependsOnVariable(7));
  EXPECT_EQ(e->DependsLinearlyOnVariable(2), 1);
  EXPECT_TRUE(e->IsEqualBySchema(e.DeepCopy()));
  std::vector<int> vi;
  e->GetVarIndices(vi);
  EXPECT_EQ(vi, (std::vector<int>{1, 2}));
  // 2500 sums and 2500 differences of x2 in [0, 1], over x1 in [0, 1]
  std::map<int, double> lb{{1, 0}, {2, 0}}, ub{{1, 1}, {2, 1}};
  double lo = 0, hi = 0;
  e->Interval(lb, ub, lo, hi);
  EXPECT_EQ(lo, -2500);
  EXPECT_EQ(hi, 2501);
}

// Equality compares trees of any depth: equal copies, and copies that differ
// only at the bottom or only in a coefficient there.
TEST(DepthWalks, EqualityWorksAtAnyDepth) {
  for (Expression const& e : {Sums(100000), Mixed(100000)}) {
    Expression same = e.DeepCopy();
    EXPECT_TRUE(e->IsEqualTo(same));
    EXPECT_TRUE(e->IsEqualToNoCoeff(same));
    EXPECT_TRUE(*e == *same);
    Expression other = e.DeepCopy();
    Bottom(other)->SetVarIndex(2);
    EXPECT_FALSE(e->IsEqualTo(other));
    EXPECT_FALSE(e->IsEqualToNoCoeff(other));
    Expression scaled = e.DeepCopy();
    Bottom(scaled)->SetCoeff(3);
    EXPECT_FALSE(e->IsEqualTo(scaled));
    // a coefficient at the top is what IsEqualToNoCoeff leaves out
    Expression top = e.DeepCopy();
    top->SetCoeff(2);
    EXPECT_FALSE(e->IsEqualTo(top));
    EXPECT_TRUE(e->IsEqualToNoCoeff(top));
  }
}

}  // namespace
