// Diff's one-pass derivative (each node derived once, simplified at the end)
// against DiffNoSimplify's, which simplifies every sub-derivative, by value:
// on random trees, on inputs whose subtrees are shared by several parents,
// and on the long compositions and products that used to be slow.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/builder_support.h"
#include "engine/diff_rules.h"
#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

namespace {

// Both derivatives agree wherever the input's value and both of theirs are
// defined at the point; returns how many points were compared.
int ExpectSameValues(Expression const& e, int vi, std::string const& what) {
  Expression fast = Diff(e, vi);
  Expression plain = DiffNoSimplify(e, vi);
  Simplify(&plain);
  const double points[][3] = {
      {0.3, 0.7, -1.3}, {1.4, -0.8, 0.6}, {-1.1, 2.2, 0.9}, {0.65, 1.3, 0.2}};
  int compared = 0;
  for (auto const& p : points) {
    double magnitude = 0;
    if (!std::isfinite(zeltest::MathEval(*e, p))) continue;
    const double want = zeltest::MathEval(*plain, p, &magnitude);
    const double got = zeltest::MathEval(*fast, p, &magnitude);
    if (!std::isfinite(want) || !std::isfinite(magnitude)) continue;
    EXPECT_NEAR(got, want, 1e-9 * std::fmax(1.0, magnitude))
        << what << ": d/dx" << vi << " of " << e->ToString() << " at (" << p[0] << ", " << p[1]
        << ", " << p[2] << ")\nfast:  " << fast->ToString() << "\nplain: " << plain->ToString();
    ++compared;
  }
  return compared;
}

// A random tree whose subtrees are drawn from a pool, so that one node is
// a child of several parents (and sometimes twice a child of one).
Expression SharedTree(std::mt19937& rng) {
  zeltest::RandomTreeOptions o;
  o.maxdepth = 2;
  std::vector<Expression> pool;
  for (int i = 0; i < 4; ++i) pool.push_back(zeltest::RandomTree(rng, o));
  for (int level = 0; level < 3; ++level) {
    std::vector<Expression> next;
    for (int i = 0; i < 4; ++i) {
      static const int ops[] = {SUM, PRODUCT, FRACTION, SIN, EXP, DIFFERENCE};
      const int op = ops[rng() % 6];
      Expression a = pool[rng() % pool.size()];
      Expression b = pool[rng() % pool.size()];
      if (op == SIN || op == EXP)
        next.push_back(N(op, {a}, rng() % 3 == 0 ? 2 : 1));
      else
        next.push_back(N(op, {a, b}));
    }
    pool.insert(pool.end(), next.begin(), next.end());
  }
  return N(SUM, {pool[pool.size() - 1], pool[pool.size() - 2], pool[pool.size() - 3]});
}

TEST(DiffFast, AgreesWithSubDerivativesSimplifiedOnRandomTrees) {
  std::mt19937 rng(7321);
  zeltest::RandomTreeOptions o;
  o.morefunctions = true;
  int compared = 0;
  for (int t = 0; t < 1500; ++t) {
    Expression e = zeltest::RandomTree(rng, o);
    try {
      compared += ExpectSameValues(e, 1 + t % 3, "random tree " + std::to_string(t));
    } catch (ErrBase const&) {
      // constant subtrees outside their domain and zero divisors fail both ways
    }
  }
  EXPECT_GT(compared, 1500);
}

TEST(DiffFast, SharedSubtreesAreDerivedOnceAndLeftAsTheyWere) {
  std::mt19937 rng(99);
  int compared = 0;
  for (int t = 0; t < 300; ++t) {
    Expression e = SharedTree(rng);
    Expression before = zeltest::Copy(e);
    // the counters say who shares what; Diff must leave every one of them
    std::vector<int> counts;
    std::vector<BasicExpression const*> stack{e.Get()};
    while (!stack.empty()) {
      BasicExpression const* n = stack.back();
      stack.pop_back();
      for (auto const& c : n->nodes) {
        counts.push_back(c.UseCount());
        stack.push_back(c.Get());
      }
    }
    try {
      compared += ExpectSameValues(e, 1 + t % 2, "shared tree " + std::to_string(t));
    } catch (ErrBase const&) {
      continue;
    }
    ASSERT_TRUE(e->IsEqualTo(before)) << "input changed: " << before->ToString();
    std::vector<int> after;
    stack = {e.Get()};
    while (!stack.empty()) {
      BasicExpression const* n = stack.back();
      stack.pop_back();
      for (auto const& c : n->nodes) {
        after.push_back(c.UseCount());
        stack.push_back(c.Get());
      }
    }
    EXPECT_EQ(counts, after) << "sharing changed in " << e->ToString();
  }
  EXPECT_GT(compared, 300);
}

// A derivative that a parent changes in place (scaled, negated, extended)
// must not change the one another parent of the shared node gets.
TEST(DiffFast, EachParentOfASharedNodeGetsItsOwnDerivative) {
  Expression s = N(SIN, {V(1, 1, 2)});  // sin(x^2), shared
  Expression e = N(SUM, {N(MINUS, {s}), N(PRODUCT, {s, s}, 3), N(PLUS, {s}, 2), N(COS, {s})});
  // d/dx = -2x cos(x^2) + 3*2 sin(x^2) 2x cos(x^2) + 2*2x cos(x^2) - sin(sin(x^2)) 2x cos(x^2)
  for (double x : {0.4, 1.1, -0.9}) {
    const double c = 2 * x * std::cos(x * x), si = std::sin(x * x);
    const double want = -c + 6 * si * c + 2 * c - std::sin(si) * c;
    double p[3] = {x, 0, 0};
    EXPECT_NEAR(zeltest::MathEval(*Diff(e, 1), p), want, 1e-12) << x;
  }
}

// sin(cos(sin(...x))), n deep; and sin(x+1)*...*sin(x+n)
Expression Composition(int n) {
  Expression e = V(1);
  for (int i = 0; i < n; ++i) e = i % 2 == 0 ? Sin(std::move(e)) : Cos(std::move(e));
  return e;
}
Expression SineProduct(int n) {
  Chain c(Sin(V(1) + C(1)));
  for (int i = 2; i <= n; ++i) c.Multiply(Sin(V(1) + C(i)));
  return c.Result();
}

TEST(DiffFast, LongCompositionsAndProductsAgree) {
  EXPECT_GT(ExpectSameValues(Composition(60), 1, "composition"), 3);
  EXPECT_GT(ExpectSameValues(SineProduct(30), 1, "product of sines"), 3);
  // one shared argument under many functions: f = x*y + x
  Expression f = N(SUM, {N(PRODUCT, {V(1), V(2)}), V(1)});
  Expression many = N(SUM, {N(SIN, {f}), N(EXP, {f}), N(LOG, {N(PRODUCT, {f, f})}), N(TAN, {f})});
  EXPECT_GT(ExpectSameValues(many, 1, "shared argument"), 1);
  EXPECT_GT(ExpectSameValues(many, 2, "shared argument"), 1);
}

// The derivative of a composition n deep is a product of n functions, one
// per level: d/dx sin(cos(x)) = -sin(x) cos(cos(x)).
TEST(DiffFast, CompositionDerivativeIsOneProductOfTheLevels) {
  Expression d = Diff(Composition(40), 1);
  ASSERT_EQ(d->GetOpType(), PRODUCT) << d->ToString();
  EXPECT_EQ(d->GetSize(), 40);
}

// An OTHER node under a shared argument, differentiated by a caller's rule.
TEST(DiffFast, RuleTableStillAppliesBelowSharedNodes) {
  DiffRules rules;
  DiffRule r;
  r.args = {100};
  r.partials = {N(COS, {V(100)})};  // f(u)' = cos(u) u'
  rules.Add("f", r);
  Expression u = N(PRODUCT, {V(1), V(1)});
  Expression e = N(SUM, {L("f", {u}), N(EXP, {u})});
  Expression d = Diff(e, 1, rules);
  for (double x : {0.3, -1.2}) {
    double p[3] = {x, 0, 0};
    EXPECT_NEAR(zeltest::MathEval(*d, p), std::cos(x * x) * 2 * x + std::exp(x * x) * 2 * x, 1e-12);
  }
}

// The straightforward path (every sum searched by a scan, every place of a
// shared node simplified on its own) for one scope.
class Scanning {
 public:
  explicit Scanning(bool on) : saved_(UseScanningPaths()) { UseScanningPaths() = on; }
  ~Scanning() { UseScanningPaths() = saved_; }
  Scanning(Scanning const&) = delete;
  Scanning& operator=(Scanning const&) = delete;

 private:
  bool saved_;
};

// The tree of f() with the shortcuts on or off, or the text of its error.
std::string Outcome(bool scanning, std::function<Expression()> const& f, Expression* tree) {
  Scanning mode(scanning);
  try {
    *tree = f();
  } catch (ErrBase const& e) {
    return "engine error " + std::to_string(e.code) + " in " + e.method + ": " + e.description;
  }
  return "";
}

// Nodes of the tree reached through every place, and distinct nodes.
std::pair<long, long> PlacesAndNodes(Expression const& e) {
  std::set<BasicExpression const*> distinct;
  long places = 0;
  std::vector<BasicExpression const*> stack{e.Get()};
  while (!stack.empty()) {
    BasicExpression const* n = stack.back();
    stack.pop_back();
    ++places;
    distinct.insert(n);
    for (auto const& c : n->nodes) stack.push_back(c.Get());
  }
  return {places, static_cast<long>(distinct.size())};
}

// The derivative holds one copy of each input node it keeps, shared by every
// place that needs it (where Simplify leaves it): each factor of the product
// of sines once, not once per term.
TEST(DiffFast, DerivativeHoldsEachKeptNodeOnce) {
  auto [pplaces, pnodes] = PlacesAndNodes(Diff(SineProduct(40), 1));
  EXPECT_GT(pplaces, 40 * 39 * 4);
  EXPECT_LT(pnodes, 40 * 12);
  EXPECT_GT(ExpectSameValues(SineProduct(40), 1, "product of sines"), 3);
}

// Simplify over inputs with shared subtrees: walking a node left unchanged
// once rather than at every place, and short sums searched pairwise, give
// the tree of the walk of every place with every sum scanned, number for
// number.
TEST(DiffFast, SharedNodesSimplifiedOnceAsAtEveryPlace) {
  int compared = 0;
  for (unsigned seed = 1; seed <= 600; ++seed) {
    Expression results[2] = {Expression::Empty(), Expression::Empty()};
    std::string errors[2];
    for (int scanning = 0; scanning < 2; ++scanning) {
      std::mt19937 rng(seed);
      Expression e = SharedTree(rng);
      errors[scanning] = Outcome(
          scanning == 1,
          [&] {
            Simplify(&e);
            return e;
          },
          &results[scanning]);
    }
    ASSERT_EQ(errors[0], errors[1]) << "seed " << seed;
    if (!errors[0].empty()) continue;
    std::string why;
    EXPECT_TRUE(zeltest::SameTree(*results[1], *results[0], &why))
        << "seed " << seed << ": " << why << "\nscan:     " << results[1]->ToString()
        << "\nshortcut: " << results[0]->ToString();
    ++compared;
  }
  EXPECT_GT(compared, 500);
}

// Simplify of a tree whose subtrees are shared by several parents keeps the
// value of a copy that shares nothing.
TEST(DiffFast, SimplifyOfSharedSubtreesKeepsTheirValue) {
  std::mt19937 rng(515);
  const double points[][3] = {{0.3, 0.7, -1.3}, {1.4, -0.8, 0.6}, {-1.1, 2.2, 0.9}};
  int compared = 0;
  for (int t = 0; t < 400; ++t) {
    Expression shared = SharedTree(rng);
    Expression copy = shared.DeepCopy();
    try {
      Simplify(&copy);
      Simplify(&shared);
    } catch (ErrBase const&) {
      continue;
    }
    for (auto const& p : points) {
      double magnitude = 0;
      const double want = zeltest::MathEval(*copy, p, &magnitude);
      const double got = zeltest::MathEval(*shared, p, &magnitude);
      if (!std::isfinite(want) || !std::isfinite(magnitude)) continue;
      EXPECT_NEAR(got, want, 1e-9 * std::fmax(1.0, magnitude))
          << "copy:   " << copy->ToString() << "\nshared: " << shared->ToString();
      ++compared;
    }
  }
  EXPECT_GT(compared, 300);
}

}  // namespace
