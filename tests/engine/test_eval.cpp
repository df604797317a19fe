// Direct evaluation and fast-evaluation trees.
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/expression.h"
#include "engine/fastexpression.h"
#include "testing.h"

namespace {

using zel::ErrNotPermitted;
using zel::Expression;
using zel::fevaltree;
using zeltest::C;
using zeltest::L;
using zeltest::N;
using zeltest::V;

const double kPi = 3.141592653589793;

// Equal as evaluation results: the same number, or both NaN.
bool Same(double a, double b) { return zeltest::SameNumber(a, b); }

std::map<int, int> Identity(int vsize) {
  std::map<int, int> m;
  for (int i = 1; i <= vsize; ++i) m[i] = i;
  return m;
}

// Every way to evaluate e at x, each on a fresh tree: Eval with and without a
// map, the member FastEval with and without a map, and the free FastEval on a
// caller-held tree with and without a map.
std::vector<double> AllPaths(Expression const& e, std::vector<double> x, int vsize) {
  std::map<int, int> m = Identity(vsize);
  std::vector<double> r;
  r.push_back(e->Eval(x.data(), vsize));
  r.push_back(e->Eval(x.data(), m, vsize));
  e->DeleteFastEvalTree();
  r.push_back(e->FastEval(x.data(), vsize));
  r.push_back(e->FastEval(x.data(), m, vsize));
  fevaltree held{};
  e->CreateFastEvalTreeRecursive(&held);
  r.push_back(zel::FastEval(&held, x.data(), vsize));
  r.push_back(zel::FastEval(&held, x.data(), m, vsize));
  zel::DeleteFastEvalTreeRecursive(&held);
  return r;
}

struct ValueCase {
  const char* what;
  Expression e;
  std::vector<double> x;
  double expected;
};

TEST(Eval, ValuesAgreeOnEveryPath) {
  const double e1 = std::exp(1.0);
  std::vector<ValueCase> cases = {
      {"constant includes its coefficient", C(3, 2), {}, 6},
      {"constant includes its exponent", C(3, 2, 2), {}, 18},
      {"variable with coefficient and exponent", V(1, 2, 3), {2}, 16},
      {"sum with coefficient", N(zel::SUM, {V(1), V(2), C(1)}, 2), {1, 2}, 8},
      {"difference of three", N(zel::DIFFERENCE, {V(1), V(2), V(3)}), {5, 1, 1}, 3},
      {"product with coefficient", N(zel::PRODUCT, {V(1), V(2)}, -1), {3, 4}, -12},
      {"division by exact zero uses 1e-10", N(zel::FRACTION, {V(1), C(0)}), {3}, 3e10},
      {"fraction divides by each further child", N(zel::FRACTION, {C(12), V(1), V(2)}), {2, 3}, 2},
      {"a zero middle divisor", N(zel::FRACTION, {C(1), V(1), C(2)}), {0}, 0.5e10},
      {"power folds left", N(zel::POWER, {V(1), C(3), C(2)}), {2}, 64},
      {"unary plus keeps its coefficient", N(zel::PLUS, {V(1)}, 3), {2}, 6},
      {"unary minus negates the coefficient", N(zel::MINUS, {V(1)}, 2), {3}, -6},
      {"log of zero", N(zel::LOG, {C(0)}), {}, std::log(1e-10)},
      {"log of a negative number takes its magnitude", N(zel::LOG, {C(-e1)}), {}, 1},
      {"sqrt of a negative number takes its magnitude", N(zel::SQRT, {C(-4)}), {}, 2},
      {"exp", N(zel::EXP, {V(1)}, 2), {1}, 2 * e1},
      {"sin", N(zel::SIN, {V(1)}), {kPi / 6}, std::sin(kPi / 6)},
      {"cos", N(zel::COS, {V(1)}, 2), {0}, 2},
      {"tan", N(zel::TAN, {V(1)}), {0.3}, std::tan(0.3)},
      {"cot at pi/4", N(zel::COT, {V(1)}), {kPi / 4}, 1 / std::tan(kPi / 4)},
      {"cot divides its coefficient", N(zel::COT, {V(1)}, 3), {0.7}, 3 / std::tan(0.7)},
      {"sinh", N(zel::SINH, {V(1)}), {0.5}, std::sinh(0.5)},
      {"cosh", N(zel::COSH, {V(1)}), {0.5}, std::cosh(0.5)},
      {"tanh", N(zel::TANH, {V(1)}), {0.5}, std::tanh(0.5)},
      {"coth", N(zel::COTH, {V(1)}, 2), {0.5}, 2 / std::tanh(0.5)},
      // A unary node reads its first child only: the second, whose index is out
      // of range, is never evaluated.
      {"unary node ignores further children", N(zel::SIN, {V(1), V(9)}), {0.25}, std::sin(0.25)},
  };
  for (auto const& c : cases) {
    int vsize = static_cast<int>(c.x.size());
    auto got = AllPaths(c.e, c.x, vsize);
    for (size_t p = 0; p < got.size(); ++p)
      EXPECT_TRUE(zeltest::Near(got[p], c.expected, 1e-14))
          << c.what << ": path " << p << " gave " << got[p] << ", expected " << c.expected
          << " for " << c.e->ToString();
  }
}

TEST(Eval, MapSendsVariableIndicesToPositions) {
  Expression e = V(5, 1, 0.5);
  double x[] = {4};
  std::map<int, int> m = {{5, 1}};
  EXPECT_EQ(e->Eval(x, m, 5), 2);
  EXPECT_EQ(e->FastEval(x, m, 5), 2);
  EXPECT_EQ(zel::FastEval(e->GetFastEvalTree(), x, m, 5), 2);
  EXPECT_EQ(m.size(), 1u);
}

struct ErrorCase {
  const char* what;
  Expression e;
  int vsize;
  bool mapped;  // evaluate with the map {1->1} instead of the short form
  unsigned long code;
  std::string condition;      // as Eval reports it
  std::string fastcondition;  // as the checked FastEvalRecursive reports it
  std::string description;
  std::string fastdescription;
};

void ExpectError(ErrNotPermitted const& err, unsigned long code, std::string const& method,
                 std::string const& condition, std::string const& description,
                 std::string const& what) {
  EXPECT_EQ(err.code, code) << what;
  EXPECT_EQ(err.classname, "BasicExpression") << what;
  EXPECT_EQ(err.method, method) << what;
  EXPECT_EQ(err.condition, condition) << what;
  EXPECT_EQ(err.description, description) << what;
  EXPECT_EQ(err.contact, zel::ZelContact) << what;
}

TEST(Eval, ErrorsCarryTheirFieldsInBothCheckedForms) {
  std::vector<ErrorCase> cases = {
      {"index above vsize", V(3), 2, false, 0, "varindex > vsize", "fet->varindex > vsize",
       "varindex should be <= vsize", "fet->varindex should be <= vsize"},
      {"index 0", V(0), 2, false, 1, "varindex <= 0", "fet->varindex <= 0",
       "varindex should be > 0", "fet->varindex should be > 0"},
      {"negative index", V(-2), 2, false, 1, "varindex <= 0", "fet->varindex <= 0",
       "varindex should be > 0", "fet->varindex should be > 0"},
      {"the first failing child stops the walk", N(zel::SUM, {V(1), V(7), V(0)}), 2, false, 0,
       "varindex > vsize", "fet->varindex > vsize", "varindex should be <= vsize",
       "fet->varindex should be <= vsize"},
      {"sum without children", N(zel::SUM, {}), 2, false, 5, "GetSize()==0", "GetSize()==0",
       "non-leaf expressions without subnodes", "non-leaf expressions without subnodes"},
      {"childless OTHER is a childless operator", L("f", {}), 2, false, 5, "GetSize()==0",
       "GetSize()==0", "non-leaf expressions without subnodes",
       "non-leaf expressions without subnodes"},
      // Regression: OTHER used to evaluate to 0, a failure reported as a value.
      {"OTHER names its label", L("gamma", {V(1)}), 2, false, 6, "optype==OTHER",
       "fet->optype==OTHER", "cannot evaluate operator 'gamma'",
       "cannot evaluate operator 'gamma'"},
      {"nested OTHER names its own label",
       N(zel::SUM, {L("beta", {V(1)}), N(zel::SIN, {L("gamma", {V(1)})})}), 2, false, 6,
       "optype==OTHER", "fet->optype==OTHER", "cannot evaluate operator 'beta'",
       "cannot evaluate operator 'beta'"},
      {"OTHER behind a unary's first child",
       N(zel::PRODUCT, {V(1), N(zel::COS, {L("erf", {V(2)}), L("no", {V(1)})})}), 2, false, 6,
       "optype==OTHER", "fet->optype==OTHER", "cannot evaluate operator 'erf'",
       "cannot evaluate operator 'erf'"},
      {"unknown operator code", N(42, {V(1)}), 2, false, 7, "optype is not an operator code",
       "fet->optype is not an operator code", "cannot evaluate operator code 42",
       "cannot evaluate operator code 42"},
      {"index missing from the map", N(zel::SUM, {V(1), V(2)}), 2, true, 2, "varmap[varindex] <= 0",
       "varmap[fet->varindex] <= 0", "varmap should map varindex to a position > 0",
       "varmap should map fet->varindex to a position > 0"},
  };
  std::vector<double> x = {1, 2, 3};
  for (auto const& c : cases) {
    std::map<int, int> m = {{1, 1}};
    auto eval = [&] {
      return c.mapped ? c.e->Eval(x.data(), m, c.vsize) : c.e->Eval(x.data(), c.vsize);
    };
    auto fast = [&] {
      return c.mapped ? c.e->FastEval(x.data(), m, c.vsize) : c.e->FastEval(x.data(), c.vsize);
    };
    try {
      eval();
      ADD_FAILURE() << c.what << ": Eval did not throw";
    } catch (ErrNotPermitted const& err) {
      ExpectError(err, c.code, "Eval", c.condition, c.description, c.what);
    }
    try {
      fast();
      ADD_FAILURE() << c.what << ": FastEval did not throw";
    } catch (ErrNotPermitted const& err) {
      ExpectError(err, c.code, "FastEvalRecursive", c.fastcondition, c.fastdescription, c.what);
    }
    EXPECT_EQ(m.size(), 1u) << c.what << ": a missing key must not be inserted";
  }
}

TEST(FastEval, CheckedFormTestsTheIndexBeforeTheMap) {
  // Index 5 maps to position 1, but 5 > vsize: the member form refuses, the
  // free form only asks that the position lie in 1 .. vsize.
  Expression e = V(5, 2);
  double x[] = {3, 0};
  std::map<int, int> m = {{5, 1}};
  try {
    e->FastEval(x, m, 2);
    ADD_FAILURE() << "member FastEval did not throw";
  } catch (ErrNotPermitted const& err) {
    EXPECT_EQ(err.code, 0u);
  }
  EXPECT_EQ(zel::FastEval(e->GetFastEvalTree(), x, m, 2), 6);
}

// The free form's preconditions: a violation throws InternalError naming the
// condition and never reads outside x.
TEST(FastEval, FreeFormReportsBrokenPreconditions) {
  double x[] = {1, 2};
  struct Case {
    const char* what;
    Expression e;
    std::map<int, int> m;
    bool mapped;
    const char* condition;
  } cases[] = {
      {"index above vsize", V(3), {}, false, "localindex <= vsize"},
      {"index 0", V(0), {}, false, "localindex > 0"},
      {"position above vsize", V(1), {{1, 3}}, true, "localindex <= vsize"},
      {"missing key", V(2), {{1, 1}}, true, "localindex > 0"},
      {"operator record without children", N(zel::PRODUCT, {}), {}, false, "fet->nodesize > 0"},
  };
  // The same for the one-point form and for a batch of two points.
  for (auto& c : cases) {
    fevaltree* fet = c.e->GetFastEvalTree();
    for (bool batch : {false, true}) {
      double out[2] = {0, 0};
      try {
        if (batch && c.mapped)
          zel::FastEvalBatch(fet, x, c.m, 2, 1, out);
        else if (batch)
          zel::FastEvalBatch(fet, x, 2, 1, out);
        else if (c.mapped)
          zel::FastEval(fet, x, c.m, 2);
        else
          zel::FastEval(fet, x, 2);
        ADD_FAILURE() << c.what << (batch ? " (batch)" : "") << ": no error";
      } catch (zel::InternalError const& err) {
        EXPECT_NE(std::string(err.what()).find(c.condition), std::string::npos)
            << c.what << ": " << err.what();
      }
    }
  }
  // An OTHER record is not a broken precondition but an expression without a
  // value; the record carries no label.
  Expression other = N(zel::SUM, {V(1), L("f", {V(1)})});
  for (bool batch : {false, true}) {
    try {
      double out = 0;
      if (batch)
        zel::FastEvalBatch(other->GetFastEvalTree(), x, 1, 2, &out);
      else
        zel::FastEval(other->GetFastEvalTree(), x, 2);
      ADD_FAILURE() << "OTHER evaluated";
    } catch (ErrNotPermitted const& err) {
      EXPECT_EQ(err.code, 6u);
      EXPECT_EQ(err.description, "cannot evaluate an operator known only by its label");
    }
  }
}

TEST(FastEval, DependenciesAreReadAtEvaluationTime) {
  double value = 4;
  double coeff = 5;
  double exponent = 2;
  double* p = &value;
  Expression k = C(1);
  k->SetDependencyOnOperand(0, &p);
  p = &coeff;
  Expression c = V(1);
  c->SetDependencyOnOperand(1, &p);
  p = &exponent;
  Expression e = V(2);
  e->SetDependencyOnOperand(2, &p);
  Expression sum = N(zel::SUM, {k, c, e});
  double x[] = {3, 2};
  EXPECT_EQ(sum->FastEval(x, 2), 4 + 15 + 4);
  value = 7;
  coeff = -1;
  exponent = 3;
  EXPECT_EQ(sum->FastEval(x, 2), 7 - 3 + 8);  // no rebuild
  EXPECT_EQ(sum->Eval(x, 2), 7 - 3 + 8);
  double batch = 0;
  zel::FastEvalBatch(sum->GetFastEvalTree(), x, 1, 2, &batch);
  EXPECT_EQ(batch, 7 - 3 + 8);
}

// Regression: the tree read through every source pointer it found, also one
// left behind by an earlier dependency of another kind, which the node itself
// no longer reads.
TEST(FastEval, SourceOfAnInactiveDependencyIsNotRead) {
  double coeff = 5;
  double exponent = 2;
  double value = 9;
  double* p = &coeff;
  Expression v = V(1, 3);
  v->SetDependencyOnOperand(1, &p);  // coefficient from outside ...
  p = &exponent;
  v->SetDependencyOnOperand(2, &p);  // ... replaced by the exponent
  p = &value;
  Expression k = C(2, 3);
  k->SetDependencyOnOperand(0, &p);  // value from outside ...
  p = &coeff;
  k->SetDependencyOnOperand(1, &p);  // ... replaced by the coefficient
  Expression sum = N(zel::SUM, {v, k});
  double x[] = {4};
  double direct = sum->Eval(x, 1);
  EXPECT_EQ(direct, 3 * 16 + 2);
  auto paths = AllPaths(sum, {4}, 1);
  for (double r : paths) EXPECT_EQ(r, direct);
}

TEST(FastEval, HeldTreeIsCachedAndIsASnapshot) {
  Expression e = N(zel::SUM, {V(1), C(1)});
  double x[] = {2};
  EXPECT_FALSE(e->hasfastevaltree);
  fevaltree* t = e->GetFastEvalTree();
  EXPECT_TRUE(e->hasfastevaltree);
  EXPECT_EQ(e->GetFastEvalTree(), t);
  EXPECT_EQ(e->FastEval(x, 1), 3);
  e->nodes[1]->SetValue(10);  // change in place: the tree keeps the old value
  EXPECT_EQ(e->FastEval(x, 1), 3);
  EXPECT_EQ(e->Eval(x, 1), 12);
  e->CreateFastEvalTree();
  EXPECT_EQ(e->FastEval(x, 1), 12);
  e->DeleteFastEvalTree();
  EXPECT_FALSE(e->hasfastevaltree);
  EXPECT_EQ(e->FastEvalTreeIfBuilt(), nullptr);
  e->DeleteFastEvalTree();  // a second delete does nothing
  zel::DeleteFastEvalTree(nullptr);
  EXPECT_EQ(e->FastEval(x, 1), 12);  // rebuilt on demand; freed with the node
}

TEST(FastEval, MemberFormWithAnExplicitTreeEvaluatesThatTree) {
  Expression a = N(zel::PRODUCT, {V(1), C(2)});
  Expression b = N(zel::SUM, {V(1), C(2)});
  double x[] = {5};
  std::map<int, int> m = {{1, 1}};
  fevaltree* bt = b->GetFastEvalTree();
  EXPECT_EQ(a->FastEval(bt, x, 1), 7);
  EXPECT_EQ(a->FastEval(bt, x, m, 1), 7);
  EXPECT_TRUE(a->hasfastevaltree);  // a built its own tree on the way
  EXPECT_EQ(a->FastEval(x, 1), 10);
}

TEST(FastEval, CallerHeldTreeIsFreedByTheFreeFunctions) {
  Expression e = N(zel::SIN, {N(zel::SUM, {V(1), V(2, 1, 2)})});
  fevaltree* fet = new fevaltree();
  e->CreateFastEvalTreeRecursive(fet);
  EXPECT_EQ(fet->nodesize, 1);
  EXPECT_EQ(fet->nodes[0].nodesize, 2);
  double x[] = {1, 2};
  EXPECT_EQ(zel::FastEval(fet, x, 2), std::sin(5.0));
  zel::DeleteFastEvalTree(fet);  // the sanitizer build checks nothing leaks
}

// FastEval equals Eval for random expressions and points, with and without a
// variable map.
TEST(FastEval, EqualsEvalOnRandomExpressions) {
  std::mt19937 rng(20240611);
  std::uniform_real_distribution<double> coord(-3, 3);
  // Positions of x1, x2, x3 in the permuted point.
  std::map<int, int> perm = {{1, 3}, {2, 1}, {3, 2}};
  for (int t = 0; t < 600; ++t) {
    zeltest::RandomTreeOptions o;
    o.functions = t % 3 != 0;
    o.morefunctions = t % 2 == 1;
    o.maxdepth = 2 + t % 5;
    Expression e = zeltest::RandomTree(rng, o);
    fevaltree held{};
    e->CreateFastEvalTreeRecursive(&held);
    for (int k = 0; k < 8; ++k) {
      double x[3] = {coord(rng), coord(rng), coord(rng)};
      if (k == 0) x[t % 3] = 0;  // exact zeros reach the zero-divisor and log rules
      double px[3];
      for (auto [i, p] : perm) px[p - 1] = x[i - 1];
      double expected = e->Eval(x, 3);
      double results[] = {e->FastEval(x, 3), zel::FastEval(&held, x, 3), e->Eval(px, perm, 3),
                          e->FastEval(px, perm, 3), zel::FastEval(&held, px, perm, 3)};
      for (double r : results)
        ASSERT_TRUE(Same(r, expected)) << e->ToString() << " at (" << x[0] << ", " << x[1] << ", "
                                       << x[2] << "): Eval " << expected << ", fast " << r;
    }
    zel::DeleteFastEvalTreeRecursive(&held);
  }
}

// A batch gives, point by point, what the one-point FastEval gives, bit for
// bit: for random expressions, with and without a map, for point counts below,
// at and across the block size, and with exact zeros among the coordinates.
// A second batch with the same work allocates no new scratch.
TEST(FastEvalBatch, EqualsFastEvalAtEveryPoint) {
  std::mt19937 rng(4242);
  std::uniform_real_distribution<double> coord(-3, 3);
  std::map<int, int> perm = {{1, 3}, {2, 1}, {3, 2}};
  const int counts[] = {1, zel::kFastEvalBlock, zel::kFastEvalBlock + 3, 700};
  std::vector<double> work;
  for (int t = 0; t < 300; ++t) {
    zeltest::RandomTreeOptions o;
    o.functions = t % 3 != 0;
    o.morefunctions = t % 2 == 1;
    o.maxdepth = 2 + t % 6;
    Expression e = zeltest::RandomTree(rng, o);
    fevaltree* fet = e->GetFastEvalTree();
    const int n = counts[t % 4];
    std::vector<double> x(static_cast<size_t>(3 * n));
    for (double& v : x) v = rng() % 7 == 0 ? 0 : coord(rng);
    std::vector<double> out(static_cast<size_t>(n)), mapped(static_cast<size_t>(n));
    zel::FastEvalBatch(fet, x.data(), n, 3, out.data(), &work);
    const double* scratch = work.data();
    zel::FastEvalBatch(fet, x.data(), perm, n, 3, mapped.data(), &work);
    EXPECT_EQ(work.data(), scratch) << "the same tree needed new scratch";
    for (int p = 0; p < n; ++p) {
      double* point = x.data() + 3 * p;
      double expected = zel::FastEval(fet, point, 3);
      ASSERT_TRUE(Same(out[static_cast<size_t>(p)], expected))
          << e->ToString() << " at point " << p << ": batch " << out[static_cast<size_t>(p)]
          << ", one point " << expected;
      ASSERT_TRUE(Same(mapped[static_cast<size_t>(p)], zel::FastEval(fet, point, perm, 3)))
          << e->ToString() << " (mapped) at point " << p;
    }
  }
}

// The column form with several threads, over the random trees above: every
// value equals the point-major batch bit for bit, with a repeated (stride 0)
// column among the variables and point counts that do and do not fill the
// last block.
TEST(FastEvalBatch, ColumnFormWithThreadsEqualsPointForm) {
  std::mt19937 rng(777);
  std::uniform_real_distribution<double> coord(-3, 3);
  const size_t n = 64 * zel::kFastEvalBlock + 17;
  std::vector<double> xcol(n), ycol(n), z{0.75}, points(3 * n);
  for (size_t p = 0; p < n; ++p) {
    xcol[p] = rng() % 9 == 0 ? 0 : coord(rng);
    ycol[p] = coord(rng);
    points[3 * p] = xcol[p];
    points[3 * p + 1] = ycol[p];
    points[3 * p + 2] = z[0];
  }
  const zel::FastEvalColumn cols[] = {{xcol.data(), 1}, {ycol.data(), 1}, {z.data(), 0}};
  zel::FastEvalOptions o;
  o.threads = 4;
  for (int t = 0; t < 40; ++t) {
    zeltest::RandomTreeOptions ro;
    ro.morefunctions = t % 2 == 1;
    ro.maxdepth = 2 + t % 5;
    Expression e = zeltest::RandomTree(rng, ro);
    fevaltree* fet = e->GetFastEvalTree();
    std::vector<double> expected(n), actual(n);
    zel::FastEvalBatch(fet, points.data(), static_cast<int>(n), 3, expected.data());
    zel::FastEvalBatch(fet, cols, 3, n, actual.data(), o);
    for (size_t p = 0; p < n; ++p)
      ASSERT_TRUE(Same(actual[p], expected[p]))
          << e->ToString() << " at point " << p << ": columns " << actual[p] << ", points "
          << expected[p];
  }
}

// IEEE semantics: a zero divisor, log and sqrt outside their domain and the
// special powers give what IEEE arithmetic and R's `^` give, where the
// engine's rules give stand-ins; the default keeps the engine's values.
TEST(FastEvalBatch, IEEESemanticsFollowIEEEArithmetic) {
  const double inf = HUGE_VAL;
  struct Case {
    Expression e;
    double x;
    double ieee;
    double engine;
  };
  Case cases[] = {
      {N(zel::FRACTION, {C(1), V(1)}), 0, inf, 1e10},
      {N(zel::FRACTION, {C(-1), V(1)}), 0, -inf, -1e10},
      {N(zel::FRACTION, {V(1), V(1)}), 0, NAN, 0},
      {N(zel::LOG, {V(1)}), 0, -inf, std::log(1e-10)},
      {N(zel::LOG, {V(1)}), -1, NAN, 0},
      {N(zel::SQRT, {V(1)}), -4, NAN, 2},
      {N(zel::LOG10, {V(1)}), -10, NAN, 1},
      {N(zel::POWER, {V(1), C(0.5)}), -4, NAN, NAN},
      {N(zel::POWER, {V(1), C(-1)}), 0, inf, inf},
      {N(zel::POWER, {C(1), V(1)}), NAN, 1, 1},
      {N(zel::POWER, {V(1), C(inf)}), -2, NAN, inf},
      {N(zel::POWER, {V(1), C(0.5)}), -inf, NAN, inf},
      {N(zel::POWER, {V(1), C(3)}), -inf, -inf, -inf},
      {V(1, 1, 0.5), -inf, NAN, inf},
  };
  zel::FastEvalOptions ieee;
  ieee.semantics = zel::FastEvalSemantics::kIEEE;
  for (auto& c : cases) {
    fevaltree* fet = c.e->GetFastEvalTree();
    const zel::FastEvalColumn col{&c.x, 0};
    double got = 0, dflt = 0;
    zel::FastEvalBatch(fet, &col, 1, 1, &got, ieee);
    zel::FastEvalBatch(fet, &col, 1, 1, &dflt, zel::FastEvalOptions());
    EXPECT_TRUE(Same(got, c.ieee)) << c.e->ToString() << " at " << c.x << ": " << got;
    EXPECT_TRUE(Same(dflt, c.engine)) << c.e->ToString() << " at " << c.x << ": " << dflt;
  }
}

// A poll that throws stops the evaluation and its exception reaches the
// caller once the threads have finished (the calling thread polls before
// each run of blocks it claims, so however the threads share the runs the
// poll is reached); a failing precondition in a worker thread reaches the
// caller too.
TEST(FastEvalBatch, PollAndWorkerErrorsPropagate) {
  const size_t n = 256 * zel::kFastEvalBlock;
  std::vector<double> x(n, 1.5), out(n);
  const zel::FastEvalColumn col{x.data(), 1};
  Expression e = N(zel::SUM, {V(1), N(zel::SIN, {V(1)})});
  zel::FastEvalOptions o;
  o.threads = 4;
  int polls = 0;
  o.polldata = &polls;
  o.poll = [](void* d) {
    if (++*static_cast<int*>(d) == 1) throw std::runtime_error("interrupted");
  };
  EXPECT_THROW(zel::FastEvalBatch(e->GetFastEvalTree(), &col, 1, n, out.data(), o),
               std::runtime_error);
  EXPECT_EQ(polls, 1);
  o.poll = nullptr;
  Expression far = N(zel::SUM, {V(1), V(2)});
  EXPECT_THROW(zel::FastEvalBatch(far->GetFastEvalTree(), &col, 1, n, out.data(), o),
               zel::InternalError);
}

}  // namespace
