// Differential tests of the shortcuts: builders that take over an operand
// held by one handle, term indexes for long sums and products, and the
// grouped like-term rules, against the straightforward path (every operand
// deep-copied, every search a scan) that UseScanningPaths switches on.  The
// two must give the same trees: same terms in the same order, the same
// numbers to the bit, the same errors.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "engine/builder_support.h"
#include "engine/expression.h"
#include "engine/term_index.h"
#include "testing.h"

namespace {

using zel::BasicExpression;
using zel::Expression;
using zeltest::C;
using zeltest::N;
using zeltest::V;

// Switches the straightforward path on for one scope.
class Scanning {
 public:
  explicit Scanning(bool on) : saved_(zel::UseScanningPaths()) { zel::UseScanningPaths() = on; }
  ~Scanning() { zel::UseScanningPaths() = saved_; }
  Scanning(Scanning const&) = delete;
  Scanning& operator=(Scanning const&) = delete;

 private:
  bool saved_;
};

// Every field a rewrite may touch, and the children in order; the first
// difference is written to *why.
bool Same(zel::BasicExpression const& n, zel::BasicExpression const& m, std::string* why) {
  return zeltest::SameTree(n, m, why);
}

using zeltest::SameBits;

std::string Text(zel::BasicExpression const& n) { return n.PrintTree(0, 2); }

// The outcome of one computation: a tree or the text of the error it threw.
struct Outcome {
  Expression tree = Expression::Empty();
  std::string error;
};

Outcome Compute(std::function<Expression()> const& f) {
  Outcome o;
  try {
    o.tree = f();
  } catch (zel::ErrBase const& e) {
    o.error = "engine error " + std::to_string(e.code) + " in " + e.method + ": " + e.description;
  }
  return o;
}

void ExpectSame(Outcome const& reference, Outcome const& fast, std::string const& what) {
  ASSERT_EQ(reference.error, fast.error) << what;
  if (!reference.error.empty()) return;
  std::string why;
  EXPECT_TRUE(Same(*reference.tree, *fast.tree, &why)) << what << "\n"
                                                       << why << "\nreference:\n"
                                                       << Text(*reference.tree) << "shortcut:\n"
                                                       << Text(*fast.tree);
}

// Random inputs.  Each is made from a seed, so that both paths get the same
// tree (with the same shared nodes) to work on.
using Maker = std::function<Expression(std::mt19937&)>;

Expression Small(std::mt19937& rng) {
  zeltest::RandomTreeOptions o;
  o.maxdepth = 3;
  return zeltest::RandomTree(rng, o);
}

// A raw sum or product of 8 to 40 children drawn from a pool of small trees,
// constants and variables, with repeats, some children shared between slots.
Expression Long(std::mt19937& rng, int op) {
  std::vector<Expression> pool;
  for (int i = 0; i < 6; ++i) pool.push_back(Small(rng));
  for (double v : {1.0, 2.0, -3.0}) pool.push_back(C(v));
  for (int i = 1; i <= 4; ++i) pool.push_back(V(i, (rng() % 3) + 1.0, rng() % 4 == 0 ? 2 : 1));
  Expression r;
  r->SetOpType(op);
  if (rng() % 4 == 0) r->SetCoeff(rng() % 2 ? 2 : -0.5);
  const int n = 8 + static_cast<int>(rng() % 33);
  for (int i = 0; i < n; ++i) {
    Expression const& p = pool[rng() % pool.size()];
    if (rng() % 3 == 0) {
      r->AddNode(p);  // shared with other slots
    } else {
      Expression c = Expression::Empty();
      c.SetToCopyOf(p);
      r->AddNode(c);
    }
  }
  return r;
}

Expression Any(std::mt19937& rng) {
  switch (rng() % 4) {
    case 0:
      return Long(rng, zel::SUM);
    case 1:
      return Long(rng, zel::PRODUCT);
    default:
      return Small(rng);
  }
}

// Builds from `seed` with both paths: the reference with its operands held
// by the test (so they are copied) and the scanning path on; the shortcut
// with the operands moved in.  The held operands must come out unchanged.
void CompareBuilder(unsigned seed, char op) {
  auto make = [&](std::mt19937& rng) {
    Expression a = Any(rng);
    Expression b = Any(rng);
    return std::make_pair(a, b);
  };
  auto apply = [op](Expression a, Expression b) -> Expression {
    switch (op) {
      case '+':
        return std::move(a) + std::move(b);
      case '-':
        return std::move(a) - std::move(b);
      case '*':
        return std::move(a) * std::move(b);
      case '/':
        return std::move(a) / std::move(b);
      case '^':
        return std::move(a) ^ C(static_cast<double>(b->GetSize() % 3) + 0.5);
      case 'n':
        return -std::move(a);
      default:
        return zel::Sin(std::move(a)) + zel::Log(std::move(b));
    }
  };
  std::mt19937 r1(seed), r2(seed);
  auto [a1, b1] = make(r1);
  Expression snapa = Expression::Empty(), snapb = Expression::Empty();
  snapa.SetToCopyOf(a1);
  snapb.SetToCopyOf(b1);
  Outcome reference;
  {
    Scanning on(true);
    reference = Compute([&] { return apply(a1, b1); });
  }
  auto [a2, b2] = make(r2);
  Outcome fast = Compute([&] { return apply(std::move(a2), std::move(b2)); });
  std::string what = std::string("seed ") + std::to_string(seed) + " op " + op;
  ExpectSame(reference, fast, what);
  std::string why;
  EXPECT_TRUE(Same(*snapa, *a1, &why)) << what << ": held operand changed: " << why;
  EXPECT_TRUE(Same(*snapb, *b1, &why)) << what << ": held operand changed: " << why;
  // held operands on the shortcut path are copied, and stay as they were
  std::mt19937 r3(seed);
  auto [a3, b3] = make(r3);
  ExpectSame(reference, Compute([&] { return apply(a3, b3); }), what + " (held)");
  EXPECT_TRUE(Same(*snapa, *a3, &why)) << what << ": held operand changed: " << why;
  EXPECT_TRUE(Same(*snapb, *b3, &why)) << what << ": held operand changed: " << why;
}

TEST(PerfDiff, BuildersTakingOverAgreeWithCopying) {
  for (char op : {'+', '-', '*', '/', '^', 'n', 'f'})
    for (unsigned seed = 1; seed <= 300; ++seed)
      CompareBuilder(seed * 7919u + static_cast<unsigned>(op), op);
}

// A moved-in operand may hold nodes that the caller also holds: the builders
// must leave those as they were, even where the rules change the terms of
// the operand's sum or product (merging, distributing coefficients,
// cancelling).
TEST(PerfDiff, SharedNodesBelowATakenOperandAreNotChanged) {
  struct Case {
    const char* name;
    std::function<Expression(Expression, Expression)> build;  // (operand holding h, h)
  };
  std::vector<Case> cases = {
      {"merge a variable term", [](Expression s, Expression h) { return std::move(s) + h; }},
      {"merge an operator term",
       [](Expression s, Expression) {
         Expression t = zel::Sin(V(2));
         return std::move(s) + t;
       }},
      {"distribute a coefficient",
       [](Expression s, Expression) { return std::move(s) * C(3) + V(1); }},
      {"merge a variable factor", [](Expression p, Expression h) { return std::move(p) * h; }},
      {"cancel a factor", [](Expression p, Expression) { return V(1, 1, 3) / std::move(p); }},
      {"consolidate coefficients",
       [](Expression p, Expression) { return std::move(p) / (V(5) * V(6)); }},
  };
  for (auto const& c : cases) {
    for (int op : {zel::SUM, zel::PRODUCT}) {
      Expression h = V(1, 2, 1);
      Expression sinx = zel::Sin(V(2));
      Expression held = N(op, {h, sinx, V(3)}, 2);
      Expression snaph = Expression::Empty(), snaps = Expression::Empty();
      snaph.SetToCopyOf(h);
      snaps.SetToCopyOf(sinx);
      Expression r = c.build(std::move(held), h);
      std::string why;
      EXPECT_TRUE(Same(*snaph, *h, &why)) << c.name << ": " << why;
      EXPECT_TRUE(Same(*snaps, *sinx, &why)) << c.name << ": " << why;
      // and the result is what the copying path gives
      Expression h2 = V(1, 2, 1);
      Expression held2 = N(op, {h2, zel::Sin(V(2)), V(3)}, 2);
      Expression r2 = Expression::Empty();
      {
        Scanning on(true);
        r2 = c.build(held2, h2);
      }
      EXPECT_TRUE(Same(*r2, *r, &why)) << c.name << ": " << why;
    }
  }
}

// Chain steps against the builders called one by one on the scanning path.
TEST(PerfDiff, ChainsAgreeWithBuilderCalls) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    std::vector<std::pair<int, Expression>> steps;
    auto make = [&](std::mt19937& rng) {
      std::vector<std::pair<int, Expression>> s;
      const int n = 5 + static_cast<int>(rng() % 60);
      // mostly sums, some products, now and then another step
      const bool products = rng() % 3 == 0;
      for (int i = 0; i < n; ++i) {
        int kind = static_cast<int>(rng() % 20);
        int op = kind < 12    ? (products ? 2 : 0)
                 : kind < 16  ? 1
                 : kind < 18  ? 2
                 : kind == 18 ? 3
                              : 4;
        Expression e = rng() % 3 == 0 ? Small(rng)
                                      : V(1 + static_cast<int>(rng() % 12), 1 + (rng() % 3),
                                          rng() % 5 == 0 ? 2 : 1);
        if (rng() % 10 == 0) e = Long(rng, rng() % 2 ? zel::SUM : zel::PRODUCT);
        s.emplace_back(op, e);
      }
      return s;
    };
    std::mt19937 r1(seed), r2(seed);
    auto s1 = make(r1);
    Outcome reference;
    {
      Scanning on(true);
      reference = Compute([&] {
        Expression acc = V(1);
        for (auto& [op, e] : s1) {
          switch (op) {
            case 0:
              acc = acc + e;
              break;
            case 1:
              acc = acc - e;
              break;
            case 2:
              acc = acc * e;
              break;
            case 3:
              acc = acc / e;
              break;
            default:
              acc = zel::Sin(acc);
              break;
          }
        }
        return acc;
      });
    }
    auto s2 = make(r2);
    Outcome fast = Compute([&] {
      zel::Chain acc(V(1));
      for (auto& [op, e] : s2) {
        switch (op) {
          case 0:
            acc.Add(std::move(e));
            break;
          case 1:
            acc.Subtract(std::move(e));
            break;
          case 2:
            acc.Multiply(std::move(e));
            break;
          case 3:
            acc.Divide(std::move(e));
            break;
          default:
            acc.Apply(zel::Sin);
            break;
        }
      }
      return acc.Result();
    });
    ExpectSame(reference, fast, "chain seed " + std::to_string(seed));
  }
}

// first() + term(0) + ... + term(n - 1) through a chain and by the scanning
// builders: the same tree, the chain's returned.
Expression SumByChainAsTheBuildersDo(std::function<Expression()> const& first, int n,
                                     std::function<Expression(int)> const& term) {
  Scanning on(false);
  zel::Chain c(first());
  Expression byhand = first();
  for (int i = 0; i < n; ++i) {
    c.Add(term(i));
    Scanning ref(true);
    byhand = byhand + term(i);
  }
  std::string why;
  Expression r = c.Result();
  EXPECT_TRUE(Same(*byhand, *r, &why)) << why;
  return r;
}

// Long sums of n distinct terms built by a chain: the index finds the same
// terms whether they are constants, variables or operator terms.
TEST(PerfDiff, ChainOfManyTermsMergesAsTheBuildersDo) {
  Expression r = SumByChainAsTheBuildersDo([] { return C(1); }, 300,
                                           [](int i) -> Expression {
                                             switch (i % 4) {
                                               case 0:
                                                 return V(i % 17, 1 + i % 3);
                                               case 1:
                                                 return zel::Sin(V(i % 5)) * C(i % 2 ? 1 : 2);
                                               case 2:
                                                 return C(0.25 * i);
                                               default:
                                                 return V(i % 7, 1, 2) * V(i % 3);
                                             }
                                           });
  EXPECT_EQ(r->GetOpType(), zel::SUM);
}

// A term that merged has a new coefficient, under which the index must find
// it again: sin(x) + sin(x) is 2 sin(x), which the next 2 sin(x) meets (the
// rule merges terms equal with their coefficients).  Operator terms of
// several kinds, and coefficients doubling each round of three.
TEST(PerfDiff, AMergedTermIsFoundUnderItsNewCoefficient) {
  Expression r = SumByChainAsTheBuildersDo(
      [] { return V(1); }, 18,
      [](int i) -> Expression {
        const int round = i / 3, k = i % 3;
        const double coeff = round == 0 ? 1 : std::ldexp(1, round - 1);
        Expression t = k == 0 ? zel::Sin(V(2)) : k == 1 ? zel::Exp(V(2) * V(3)) : zel::Log(V(4));
        return t * C(coeff);
      });
  // x1 + 32 sin(x2) + 32 exp(x2 x3) + 32 log(x4)
  ASSERT_EQ(r->GetSize(), 4) << r->ToString();
  EXPECT_EQ(r->GetNode(1)->GetCoeff(), 32);
}

// Terms larger than a hash reads, alike down to their last node: the hash
// does not tell them apart, the comparison does.  The indexed sum rule, the
// chain's index, fraction cancellation and expansion agree with the scans
// and merge exactly the equal terms.
TEST(PerfDiff, TermsAlikeBeyondWhatTheHashReadsAreToldApart) {
  // sin(sin(...sin(x_v)...)), 100 functions deep
  auto deep = [](int v, double c) {
    Expression e = V(v);
    for (int i = 0; i < 100; ++i) e = N(zel::SIN, {e});
    e->SetCoeff(c);
    return e;
  };
  auto compute = [&](bool scanning, int what) {
    Scanning mode(scanning);
    return Compute([&] {
      if (what == 0) {
        Expression s = N(zel::SUM, {deep(1, 1), deep(2, 1), deep(1, 2), deep(3, 1), deep(2, 1)});
        zel::Simplify(&s);
        return s;
      }
      if (what == 1) {
        zel::Chain c(deep(1, 1));
        for (int v : {2, 1, 3, 2, 1}) c.Add(deep(v, 1));
        return c.Result();
      }
      if (what == 2) {
        Expression f = N(zel::FRACTION, {N(zel::PRODUCT, {deep(1, 1), deep(2, 1), deep(3, 1)}),
                                         N(zel::PRODUCT, {deep(3, 1), deep(4, 1), deep(1, 1)})});
        zel::Simplify(&f);
        return f;
      }
      if (what == 4) {
        // a factor left before the equal ones it cancels, one of them twice
        Expression f =
            N(zel::FRACTION,
              {N(zel::PRODUCT, {deep(1, 1), deep(2, 1), deep(1, 1), deep(3, 1)}),
               N(zel::PRODUCT, {deep(4, 1), deep(1, 1), deep(3, 1), deep(1, 1), deep(1, 1)})});
        zel::Simplify(&f);
        return f;
      }
      Expression p = N(zel::PRODUCT, {N(zel::SUM, {deep(1, 1), deep(2, 1)}),
                                      N(zel::SUM, {deep(2, 1), deep(3, 1)})});
      p->Expand();
      return p;
    });
  };
  // the number of terms (or factors) each result keeps: like terms merge
  // where they are equal coefficient included (x1 + 2 x1 stays two terms)
  const int expected[] = {4, 4, 2, 4, 3};
  for (int what = 0; what < 5; ++what) {
    Outcome reference = compute(true, what);
    Outcome fast = compute(false, what);
    ExpectSame(reference, fast, "case " + std::to_string(what));
    ASSERT_TRUE(fast.error.empty()) << fast.error;
    BasicExpression const& r = *fast.tree;
    const int kept =
        what == 2 || what == 4 ? r.nodes[0]->GetSize() + r.nodes[1]->GetSize() : r.GetSize();
    EXPECT_EQ(kept, expected[what]) << "case " << what << ": " << r.ToString();
  }
}

// Simplify and Diff over random inputs that hold long sums and products.
TEST(PerfDiff, SimplifyAndDiffAgreeWithTheScanningRules) {
  Maker makers[] = {
      [](std::mt19937& rng) { return Long(rng, zel::SUM); },
      [](std::mt19937& rng) { return Long(rng, zel::PRODUCT); },
      [](std::mt19937& rng) {
        return N(zel::SUM, {Long(rng, zel::SUM), Long(rng, zel::PRODUCT), Small(rng)});
      },
      [](std::mt19937& rng) { return zel::Sin(Long(rng, zel::SUM)) * Long(rng, zel::SUM); },
  };
  for (unsigned seed = 1; seed <= 250; ++seed) {
    Maker const& make = makers[seed % 4];
    for (int what = 0; what < 2; ++what) {
      auto compute = [&](bool scanning) {
        std::mt19937 rng(seed);
        Expression e = make(rng);
        Scanning mode(scanning);
        return Compute([&] {
          if (what == 1) return zel::Diff(e, 1 + static_cast<int>(seed % 3));
          zel::Simplify(&e);
          return e;
        });
      };
      Outcome reference = compute(true);
      Outcome fast = compute(false);
      ExpectSame(reference, fast,
                 std::string(what ? "Diff" : "Simplify") + " seed " + std::to_string(seed));
    }
  }
}

// A raw fraction of two products drawn from one pool of small trees and
// variables, with repeats (so that factors cancel some but not all of their
// equals), in any order, either product sometimes a single factor.
Expression Quotient(std::mt19937& rng) {
  std::vector<Expression> pool;
  for (int i = 0; i < 5; ++i) pool.push_back(Small(rng));
  for (int i = 1; i <= 3; ++i) pool.push_back(V(i, rng() % 3 == 0 ? 2 : 1, 1));
  pool.push_back(zel::Sin(V(1)));
  auto product = [&](int n) {
    Expression r;
    r->SetOpType(zel::PRODUCT);
    if (rng() % 3 == 0) r->SetCoeff(rng() % 2 ? 3 : -0.25);
    for (int i = 0; i < n; ++i) r->AddNode(pool[rng() % pool.size()].DeepCopy());
    return r;
  };
  Expression f;
  f->SetOpType(zel::FRACTION);
  f->AddNode(product(1 + static_cast<int>(rng() % 30)));
  f->AddNode(product(1 + static_cast<int>(rng() % 30)));
  if (rng() % 4 == 0) f->SetCoeff(2);
  return f;
}

// Cancelling the common factors of a quotient through an index of the
// denominator's factors gives the trees of the rescan, factor for factor.
TEST(PerfDiff, FractionsCancelAsTheRescanDoes) {
  int cancelled = 0;
  for (unsigned seed = 1; seed <= 400; ++seed) {
    auto compute = [&](bool scanning) {
      std::mt19937 rng(seed);
      Expression e = Quotient(rng);
      Scanning mode(scanning);
      return Compute([&] {
        zel::Simplify(&e);
        return e;
      });
    };
    Outcome reference = compute(true);
    Outcome fast = compute(false);
    ExpectSame(reference, fast, "seed " + std::to_string(seed));
    if (reference.error.empty() && reference.tree->GetOpType() != zel::FRACTION) ++cancelled;
    // the builder's quotient of the two products cancels the same way
    auto build = [&](bool scanning) {
      std::mt19937 rng(seed);
      Expression q = Quotient(rng);
      Scanning mode(scanning);
      return Compute([&] { return q->nodes[0].DeepCopy() / q->nodes[1].DeepCopy(); });
    };
    ExpectSame(build(true), build(false), "builder, seed " + std::to_string(seed));
  }
  // the inputs do reach the cases where a whole product cancels
  EXPECT_GT(cancelled, 20);
}

// A term merged by the grouped sum rule keeps the exact floating-point sum of
// the scan: constants are added left to right into the first one.
TEST(PerfDiff, GroupedSumRuleKeepsTheOrderOfAdditions) {
  auto make = [] {
    Expression s;
    s->SetOpType(zel::SUM);
    const double vs[] = {1e16, 1.0, -1e16, 1.0, 0.1, 0.2, 0.3, 1e-17, 3.0};
    for (double v : vs) s->AddNode(C(v));
    for (int i = 0; i < 6; ++i) s->AddNode(zel::Sin(V(1)));
    s->AddNode(zel::Sin(V(1, 0.1)));
    return s;
  };
  Expression ref = make(), fast = make();
  {
    Scanning on(true);
    zel::SimplifyRecursive(&ref);
  }
  zel::SimplifyRecursive(&fast);
  std::string why;
  EXPECT_TRUE(Same(*ref, *fast, &why)) << why;
  EXPECT_TRUE(SameBits(fast->nodes[0]->GetValue(),
                       ((((((((1e16 + 1.0) - 1e16) + 1.0) + 0.1) + 0.2) + 0.3) + 1e-17) + 3.0)));
}

// The identity sin^2 + cos^2 = 1 taken the straightforward way: find the last
// cosine with a partner by scanning every term, apply, scan again.  TrigSimp
// finds all pairs in one scan with an index; both must give the same trees.
namespace rescan {

struct Square {
  int pos;
  bool sine;
  double k;
  Expression arg;
};

bool Form(zel::BasicExpression const& t, int pos, bool power, Square* sq) {
  if (power) {
    if (t.optype != zel::POWER || t.GetSize() != 2 || t.GetExponent() != 1) return false;
    auto const& b = *t.nodes[0];
    auto const& two = *t.nodes[1];
    if ((b.optype != zel::SIN && b.optype != zel::COS) || b.GetSize() < 1 || b.GetExponent() != 1 ||
        !two.IsConstant() || !(two.GetValue() > 1.9999999999 && two.GetValue() < 2.0000000001))
      return false;
    *sq = {pos, b.optype == zel::SIN, t.GetCoeff() * b.GetCoeff() * b.GetCoeff(), b.nodes[0]};
    return true;
  }
  if ((t.optype != zel::SIN && t.optype != zel::COS) || t.GetSize() < 1 || t.GetExponent() != 2.0)
    return false;
  *sq = {pos, t.optype == zel::SIN, t.GetCoeff(), t.nodes[0]};
  return true;
}

bool Node(zel::BasicExpression& n) {
  bool changed = false;
  for (auto& c : n.nodes)
    if (Node(*c)) changed = true;
  if (n.optype != zel::SUM || n.GetSize() < 2) return changed;
  for (bool power : {true, false}) {
    for (;;) {
      if (n.optype != zel::SUM) break;
      std::vector<Square> found;
      for (int i = 0; i < n.GetSize(); ++i) {
        Square sq{};
        if (Form(*n.nodes[static_cast<size_t>(i)], i, power, &sq) && std::isfinite(sq.k))
          found.push_back(sq);
      }
      int p = -1, q = -1;
      double k = 0;
      for (auto c = found.rbegin(); c != found.rend() && p < 0; ++c) {
        if (c->sine) continue;
        for (auto t = found.rbegin(); t != found.rend(); ++t)
          if (t->sine && t->k == c->k && t->arg->IsEqualTo(c->arg)) {
            p = t->pos;
            q = c->pos;
            k = t->k;
            break;
          }
      }
      if (p < 0) break;
      if (n.GetSize() == 2 && n.dependency == zel::kValueDependency) break;
      n.DeleteNode(std::max(p, q));
      n.DeleteNode(std::min(p, q));
      changed = true;
      if (n.GetSize() == 0) {
        const double c = n.GetCoeff(), e = n.GetExponent();
        n.One();
        n.SetValue(c * (e == 1 ? k : std::pow(k, e)));
        break;
      }
      bool added = false;
      for (auto& t : n.nodes)
        if (t->IsConstant()) {
          t = Expression(t->GetValue() + k);
          added = true;
          break;
        }
      if (!added) n.AddNode(Expression(k));
    }
  }
  return changed;
}

}  // namespace rescan

TEST(PerfDiff, TrigSimpPairsAsTheRescanDoes) {
  // from seed 401 on, some arguments are bound to an outside number: their
  // hashes are not stable, and they are compared with every square instead
  static double one = 1;
  for (unsigned seed = 1; seed <= 600; ++seed) {
    auto make = [seed] {
      std::mt19937 rng(seed);
      auto arg = [&]() -> Expression {
        switch (rng() % (seed > 400 ? 5 : 4)) {
          case 0:
            return V(1);
          case 1:
            return V(2);
          case 2:
            return N(zel::SUM, {V(1), V(2)});
          case 3:
            return V(1, 2);
          default: {
            Expression v = V(1);
            double* src = &one;
            v->SetDependencyOnOperand(1, &src);
            return v;
          }
        }
      };
      auto square = [&](int op) -> Expression {
        const double k = rng() % 4 == 0 ? 2 : 1;
        if (rng() % 3 == 0) {
          Expression f = N(op, {arg()}, k);
          f->SetExponent(2);
          return f;
        }
        return N(zel::POWER, {N(op, {arg()}), C(2)}, k);
      };
      Expression s;
      s->SetOpType(zel::SUM);
      if (rng() % 5 == 0) s->SetCoeff(3);
      const int n = 2 + static_cast<int>(rng() % 40);
      for (int i = 0; i < n; ++i) {
        switch (rng() % 6) {
          case 0:
          case 1:
            s->AddNode(square(zel::SIN));
            break;
          case 2:
          case 3:
            s->AddNode(square(zel::COS));
            break;
          case 4:
            s->AddNode(C(static_cast<double>(rng() % 3)));
            break;
          default:
            s->AddNode(V(3));
            break;
        }
      }
      return rng() % 4 == 0 ? N(zel::EXP, {s}) : s;
    };
    Expression reference = make(), fast = make();
    const bool r1 = rescan::Node(*reference);
    const bool r2 = zel::TrigSimp(fast);
    EXPECT_EQ(r1, r2) << "seed " << seed;
    std::string why;
    EXPECT_TRUE(Same(*reference, *fast, &why)) << "seed " << seed << ": " << why;
  }
}

// Sums of a few thousand squares over many arguments, where few terms pair:
// the sines no cosine of a stable key can want stay out of the groups, and
// only the cosines bound to an outside number (from seed 4 on) may take them.
TEST(PerfDiff, TrigSimpPairsAsTheRescanDoesInLargeSums) {
  static double one = 1;
  for (unsigned seed = 1; seed <= 8; ++seed) {
    auto make = [seed] {
      std::mt19937 rng(seed);
      auto arg = [&](bool sine) -> Expression {
        if (rng() % 50 == 0) {
          // x1: plain in the sines, bound in the cosines from seed 4 on
          Expression v = V(1);
          if (!sine && seed >= 4) {
            double* src = &one;
            v->SetDependencyOnOperand(1, &src);
          }
          return v;
        }
        return V(10 + static_cast<int>(rng() % 20000));
      };
      Expression s;
      s->SetOpType(zel::SUM);
      const int n = 3000 + static_cast<int>(rng() % 400);
      for (int i = 0; i < n; ++i) {
        const unsigned pick = rng() % 12;
        if (pick == 0) {
          s->AddNode(C(1));
          continue;
        }
        const bool sine = pick % 2 == 1;
        const double k = rng() % 4 == 0 ? 2 : 1;
        const int op = sine ? zel::SIN : zel::COS;
        if (rng() % 6 == 0) {
          Expression f = N(op, {arg(sine)}, k);
          f->SetExponent(2);
          s->AddNode(f);
        } else {
          s->AddNode(N(zel::POWER, {N(op, {arg(sine)}), C(2)}, k));
        }
      }
      return s;
    };
    Expression reference = make(), fast = make();
    const bool r1 = rescan::Node(*reference);
    const bool r2 = zel::TrigSimp(fast);
    EXPECT_EQ(r1, r2) << "seed " << seed;
    EXPECT_LT(reference->GetSize(), make()->GetSize()) << "seed " << seed << ": nothing paired";
    std::string why;
    EXPECT_TRUE(Same(*reference, *fast, &why)) << "seed " << seed << ": " << why;
  }
}

// The pairs of one sum's top level as the rescan takes them (each cosine from
// the last takes the latest free sine of its argument and k), found through
// groups by the argument's printed form, then applied in that order.  Fast
// enough for sums of tens of thousands of squares, where the rescan is not.
void PairByPrintedForm(zel::BasicExpression& n) {
  for (bool power : {true, false}) {
    if (n.optype != zel::SUM) return;
    std::vector<rescan::Square> sines, cosines;
    for (int i = 0; i < n.GetSize(); ++i) {
      rescan::Square sq{};
      if (rescan::Form(*n.nodes[static_cast<size_t>(i)], i, power, &sq) && std::isfinite(sq.k))
        (sq.sine ? sines : cosines).push_back(sq);
    }
    std::map<std::string, std::vector<size_t>> groups;  // sines in increasing position
    for (size_t i = 0; i < sines.size(); ++i) groups[sines[i].arg->ToString()].push_back(i);
    std::vector<char> taken(sines.size(), 0);
    std::vector<std::pair<int, int>> pairs;
    std::vector<double> ks;
    for (size_t j = cosines.size(); j-- > 0;) {
      auto g = groups.find(cosines[j].arg->ToString());
      if (g == groups.end()) continue;
      for (auto i = g->second.rbegin(); i != g->second.rend(); ++i)
        if (!taken[*i] && sines[*i].k == cosines[j].k && sines[*i].arg->IsEqualTo(cosines[j].arg)) {
          taken[*i] = 1;
          pairs.push_back({sines[*i].pos, cosines[j].pos});
          ks.push_back(cosines[j].k);
          break;
        }
    }
    if (pairs.empty()) continue;
    std::vector<char> gone(n.nodes.size(), 0);
    for (auto const& pq : pairs)
      gone[static_cast<size_t>(pq.first)] = gone[static_cast<size_t>(pq.second)] = 1;
    int firstconst = -1;
    for (size_t i = 0; i < n.nodes.size() && firstconst < 0; ++i)
      if (n.nodes[i]->IsConstant()) firstconst = static_cast<int>(i);
    double k = firstconst >= 0 ? n.nodes[static_cast<size_t>(firstconst)]->GetValue() : 0;
    for (size_t i = 0; i < ks.size(); ++i) k = firstconst < 0 && i == 0 ? ks[0] : k + ks[i];
    std::vector<Expression> kept;
    for (size_t i = 0; i < n.nodes.size(); ++i)
      if (!gone[i]) kept.push_back(static_cast<int>(i) == firstconst ? Expression(k) : n.nodes[i]);
    if (firstconst < 0) kept.push_back(Expression(k));
    n.nodes = std::move(kept);
  }
}

// Sums of tens of thousands of squares, large enough to be paired bucket by
// bucket: arguments repeat (several sines of one argument, of one k or not),
// some are sums, and in the last seeds some are bound to an outside number,
// which sends the sum the general way.  Both must take the pairs the rescan
// takes.
TEST(PerfDiff, TrigSimpPairsAsTheRescanDoesInVeryLargeSums) {
  static double one = 1;
  for (unsigned seed = 1; seed <= 4; ++seed) {
    auto make = [seed] {
      std::mt19937 rng(seed);
      auto arg = [&]() -> Expression {
        const int a = 10 + static_cast<int>(rng() % 12000);
        if (rng() % 40 == 0) return N(zel::SUM, {V(a), V(a + 1)});
        Expression v = V(a);
        if (seed == 4 && rng() % 5000 == 0) {
          double* src = &one;
          v->SetDependencyOnOperand(1, &src);
        }
        return v;
      };
      Expression s;
      s->SetOpType(zel::SUM);
      if (seed == 2) s->AddNode(C(0.5));
      for (int i = 0; i < 50000; ++i) {
        const unsigned pick = rng() % 20;
        if (pick == 0) {
          s->AddNode(V(3));
          continue;
        }
        const int op = pick % 2 == 1 ? zel::SIN : zel::COS;
        const double k = rng() % 4 == 0 ? 2 : 1;
        if (rng() % 8 == 0) {
          Expression f = N(op, {arg()}, k);
          f->SetExponent(2);
          s->AddNode(f);
        } else {
          s->AddNode(N(zel::POWER, {N(op, {arg()}), C(2)}, k));
        }
      }
      return s;
    };
    Expression reference = make(), fast = make();
    PairByPrintedForm(*reference);
    EXPECT_TRUE(zel::TrigSimp(fast)) << "seed " << seed;
    EXPECT_LT(reference->GetSize(), 40000) << "seed " << seed << ": too few pairs to test";
    std::string why;
    EXPECT_TRUE(Same(*reference, *fast, &why)) << "seed " << seed << ": " << why;
  }
}

}  // namespace

// The groups of an index against a plain model: random appends and moves
// over few keys (long groups, keys emptied and refilled) and over many,
// every group read back in increasing order as the steps go.
TEST(PerfDiff, PositionGroupsMatchAPlainModel) {
  std::mt19937_64 rng(5);
  for (std::uint64_t nkeys : {3, 40, 60, 400}) {
    zel::PositionGroups g;
    std::map<std::uint64_t, std::vector<int>> model;
    std::vector<std::uint64_t> keyof;
    // keys spread out, next to one another, and all with the same low bits
    auto key = [&]() -> std::uint64_t {
      const std::uint64_t k = rng() % nkeys;
      return nkeys == 40 ? k * 0x9e3779b97f4a7c15ULL : nkeys == 60 ? k << 32 : k;
    };
    std::set<std::uint64_t> used;
    for (int step = 0; step < 4000; ++step) {
      if (keyof.empty() || rng() % 3 == 0) {
        const int pos = static_cast<int>(keyof.size());
        const std::uint64_t k = key();
        g.Append(k, pos);
        keyof.push_back(k);
        model[k].push_back(pos);
        used.insert(k);
      } else {
        const int pos = static_cast<int>(rng() % keyof.size());
        const std::uint64_t from = keyof[static_cast<size_t>(pos)], to = key();
        g.Move(from, to, pos);
        used.insert(to);
        if (from != to) {
          auto& v = model[from];
          v.erase(std::find(v.begin(), v.end(), pos));
          if (v.empty()) model.erase(from);
          auto& w = model[to];
          w.insert(std::upper_bound(w.begin(), w.end(), pos), pos);
          keyof[static_cast<size_t>(pos)] = to;
        }
      }
      if (step % 53 != 0) continue;
      for (std::uint64_t k : used) {
        std::vector<int> got;
        for (int p = g.First(k); p >= 0; p = g.Next(p)) got.push_back(p);
        auto it = model.find(k);
        ASSERT_EQ(got, it == model.end() ? std::vector<int>{} : it->second)
            << nkeys << " keys, step " << step << ", key " << k;
      }
    }
  }
}

// Variables grouped by index and exponent: the groups of the table and the
// hashed ones list the same positions as a plain model, for indices met
// inside the table's bound, far outside it (hashed for good, also once the
// bound has grown past them), negative, and with other exponents; and a
// chain over such variables gives what the scanning builders give.
TEST(PerfDiff, VariableGroupsMatchAPlainModel) {
  std::mt19937 rng(11);
  for (double direct : {1.0, 0.0}) {
    zel::VariableGroups g;
    g.Clear(direct);
    std::map<std::pair<int, double>, std::vector<int>> model;
    auto index = [&]() -> int {
      switch (rng() % 6) {
        case 0:
          return 3000 + static_cast<int>(rng() % 4);  // outside the bound at first
        case 1:
          return -1 - static_cast<int>(rng() % 3);
        case 2:
          return 1000000 + static_cast<int>(rng() % 3);
        default:
          return static_cast<int>(rng() % 50);
      }
    };
    for (int pos = 0; pos < 3000; ++pos) {
      const int v = index();
      const double e = rng() % 4 == 0 ? 2.0 : direct;
      g.Append(v, e, pos);
      model[{v, e}].push_back(pos);
      if (pos % 97 != 0 && pos != 2999) continue;
      for (auto const& [key, positions] : model) {
        std::vector<int> got;
        for (int p = g.First(key.first, key.second); p >= 0; p = g.Next(p)) got.push_back(p);
        ASSERT_EQ(got, positions) << "variable " << key.first << "^" << key.second << ", position "
                                  << pos << ", table exponent " << direct;
      }
    }
    EXPECT_EQ(g.First(7, 3.0), -1);
  }
  for (int product = 0; product < 2; ++product) {
    std::mt19937 r(3);
    std::vector<Expression> terms;
    for (int i = 0; i < 2500; ++i) {
      const int v = i % 5 == 0 ? 4000 + static_cast<int>(r() % 3) : static_cast<int>(r() % 900);
      terms.push_back(V(v, 1 + r() % 3, r() % 7 == 0 ? 2 : 1));
    }
    Expression byhand = C(2);
    {
      Scanning on(true);
      for (auto const& t : terms) byhand = product ? byhand * t : byhand + t;
    }
    Scanning off(false);
    zel::Chain c(C(2));
    for (auto const& t : terms) product ? c.Multiply(t) : c.Add(t);
    std::string why;
    EXPECT_TRUE(Same(*byhand, *c.Result(), &why)) << (product ? "product: " : "sum: ") << why;
  }
}

// The canonical stage leaves out the multiplications out of sums and the
// searches for common factors that cannot make a result smaller; with the
// scanning path it tries them all.  Both give the same trees, on random trees
// and on first and second derivatives of model formulas and of random trees
// (products of sums, powers and exps, which those rewrites work on).
TEST(PerfDiff, CanonicalStageSkipsOnlyRewritesThatCannotHelp) {
  auto v = [](int i) { return V(i); };
  std::vector<Expression> inputs;
  // Michaelis-Menten, logistic, exponential decay, a Hill curve, a ratio of
  // exps: x1 is the covariate, x2 .. x4 the parameters
  inputs.push_back(v(2) * v(1) / (v(3) + v(1)));
  inputs.push_back(v(2) / (C(1) + zel::Exp((v(3) - v(1)) / v(4))));
  inputs.push_back(v(2) * zel::Exp(-v(3) * v(1)) + v(4));
  inputs.push_back(v(2) * (v(1) ^ v(4)) / ((v(3) ^ v(4)) + (v(1) ^ v(4))));
  inputs.push_back(v(2) * zel::Exp(v(3) * v(1)) / (C(1) + v(4) * zel::Exp(v(3) * v(1))));
  for (unsigned seed = 1; seed <= 120; ++seed) {
    std::mt19937 rng(seed);
    zeltest::RandomTreeOptions o;
    o.nvars = 4;
    o.maxdepth = 3 + static_cast<int>(seed % 2);
    inputs.push_back(zeltest::RandomTree(rng, o));
  }
  std::vector<Expression> cases;
  for (Expression const& e : inputs) {
    cases.push_back(e);
    for (int i = 1; i <= 4; ++i) {
      Outcome d = Compute([&] { return zel::DiffNoSimplify(e, i); });
      if (!d.error.empty()) continue;
      cases.push_back(d.tree);
      Outcome dd = Compute([&] { return zel::DiffNoSimplify(d.tree, 1 + i % 4); });
      if (dd.error.empty()) cases.push_back(dd.tree);
    }
  }
  int judged = 0;
  for (size_t k = 0; k < cases.size(); ++k) {
    auto canonical = [&](bool scanning) {
      Scanning mode(scanning);
      Expression e = cases[k].DeepCopy();
      return Compute([&] {
        if (!zel::TrySimplifyCanonical(&e, nullptr, nullptr, nullptr, nullptr, true))
          return Expression::Empty();
        return e;
      });
    };
    Outcome reference = canonical(true);
    Outcome fast = canonical(false);
    ASSERT_EQ(reference.tree.IsEmpty(), fast.tree.IsEmpty()) << "case " << k;
    if (reference.tree.IsEmpty()) continue;
    ++judged;
    ExpectSame(reference, fast, "case " + std::to_string(k) + ": " + cases[k]->ToString());
  }
  EXPECT_GT(judged, static_cast<int>(cases.size()) / 2);
}
