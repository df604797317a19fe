// libFuzzer target for the engine.
//
// The input is read as a program for a small stack machine whose instructions
// push variables and constants (0, +-1e-11, NaN, huge and tiny values among
// them), share an operand, and apply the copying and the linking builders, so
// every operator can appear.  The last byte of the input selects options of
// the rewriting operations, a bit of the first byte the exact tolerance.  The resulting expression
// then goes through simplification, differentiation, both evaluators, interval evaluation, bound
// tightening, the structural queries, the linear and nonlinear parts and every rewriting operation;
// each rewritten tree goes through the evaluators, the interval rules and the simplifier again.
//
// Invariants checked (a violation aborts, which the fuzzer reports):
// - engine errors are only of the engine's own types (ErrBase); an
//   InternalError or any other exception escapes and is reported;
// - FastEval equals Eval at every point, bit for bit;
// - wherever every subexpression of the input has a finite real value, the
//   simplified expression, the expansion, and every substitution or
//   reformulation (with the new variables set to what they stand for) have
//   the same value up to rounding (scaled by the largest intermediate value);
//   the same holds for the canonical stage (SimplifyCanonical), and for the
//   stage run again on its own result;
// - constant + linear + nonlinear part add up to a flat sum, in both splits;
// - SimplifyCopy, Diff and the part operations leave their input unchanged;
// - the relations of ProdBinCont hold where the new variable is the product.
// Crashes, sanitizer reports and leaks are caught by the sanitizers.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iterator>
#include <limits>
#include <list>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "engine/expression.h"
#include "engine/fastexpression.h"
#include "testing.h"

using namespace zel;

namespace {

constexpr int kVars = 3;
constexpr int kFirstNew = kVars + 1;  // index of the first variable a rewrite makes
constexpr size_t kMaxStack = 16;
constexpr int kMaxNodes = 400;

// Whether the fast-evaluation trees the checks build stay cached on their
// nodes (freed with them) or are deleted right away; set per input.
bool g_keep_fast_trees = false;

// Every field that decides a node's value, one node a line (FUZZ_PRINT_TREE=1
// with fuzz-replay), where ToString leaves some out.
void DumpTree(BasicExpression const& n, int depth) {
  std::fprintf(stderr, "%*sop %d coeff %.17g exponent %.17g value %.17g var %d dependency %d\n",
               2 * depth, "", n.GetOpType(), n.GetCoeff(), n.GetExponent(), n.GetValue(),
               n.GetVarIndex(), n.dependency);
  for (auto const& c : n.nodes) DumpTree(*c, depth + 1);
}

[[noreturn]] void Fail(const char* what, Expression const& e) {
  std::fprintf(stderr, "invariant broken: %s\n  expression: %s\n", what, e->ToString().c_str());
  if (std::getenv("FUZZ_PRINT_TREE") != nullptr) DumpTree(*e, 0);
  std::abort();
}

int CountNodes(BasicExpression const& n) {
  int c = 1;
  for (auto const& ch : n.nodes) c += CountNodes(*ch);
  return c;
}

int MaxVarIndex(BasicExpression const& n) {
  int m = n.IsVariable() ? n.GetVarIndex() : 0;
  for (auto const& ch : n.nodes) m = std::max(m, MaxVarIndex(*ch));
  return m;
}

double ConstantFor(uint8_t b) {
  static const double table[] = {0,      1,     -1,     2,    0.5,      -0.5, 3, 1e-11,
                                 -1e-11, 1e300, -1e300, 1e10, M_PI / 2, M_PI, 4, -2};
  if (b % 17 == 16) return std::numeric_limits<double>::quiet_NaN();
  // A few rarer values: the largest and a subnormal-adjacent magnitude.
  if (b == 0xff) return 1e308;
  if (b == 0xfe) return 1e-300;
  if (b == 0xfd) return -1e10;
  return table[b % 16];
}

Expression Variable(int i, std::string name = "") {
  Expression v;
  v->SetOpType(VAR);
  v->SetVarIndex(i);
  v->SetVarName(name.empty() ? "x" + std::to_string(i) : name);
  return v;
}

// The linking builders take their operands over: each gets a private deep
// copy, so that no other stack entry shares a node with it.
Expression Own(Expression const& a) { return a.DeepCopy(); }

Expression BinaryLink(uint8_t which, Expression a, Expression b) {
  switch (which % 5) {
    case 0:
      return SumLink(Own(a), Own(b));
    case 1:
      return DifferenceLink(Own(a), Own(b));
    case 2:
      return ProductLink(Own(a), Own(b));
    case 3:
      return FractionLink(Own(a), Own(b));
    default:
      return PowerLink(Own(a), Own(b));
  }
}

// The functions added after sqrt (zeltest::AddedFunctions), built by an
// argument byte of 232 or more: 232 .. 243 the copying builders, 244 .. 255
// the linking ones (modulo their number).
constexpr uint8_t kFirstAdded = 232;

Expression UnaryLink(uint8_t which, Expression a) {
  if (which >= kFirstAdded) {
    static const std::vector<int> added = zeltest::AddedFunctions();
    const int k = which - kFirstAdded;
    const int code = added[static_cast<size_t>(k % 12) % added.size()];
    return k < 12 ? CopyingBuilderOf(code)(a) : LinkingBuilderOf(code)(Own(a));
  }
  switch (which % 12) {
    case 0:
      return MinusLink(Own(a));
    case 1:
      return LogLink(Own(a));
    case 2:
      return ExpLink(Own(a));
    case 3:
      return SinLink(Own(a));
    case 4:
      return CosLink(Own(a));
    case 5:
      return TanLink(Own(a));
    case 6:
      return CotLink(Own(a));
    case 7:
      return SinhLink(Own(a));
    case 8:
      return CoshLink(Own(a));
    case 9:
      return TanhLink(Own(a));
    case 10:
      return CothLink(Own(a));
    default:
      return SqrtLink(Own(a));
  }
}

// Runs the program; builder errors simply drop that instruction.
Expression Decode(const uint8_t* data, size_t size) {
  std::vector<Expression> st;
  for (size_t i = 0; i < size; ++i) {
    const uint8_t op = data[i] % 32;
    const uint8_t arg = i + 1 < size ? data[i + 1] : 0;
    try {
      if (op < 4) {
        if (st.size() < kMaxStack) st.push_back(Variable(1 + op % kVars));
      } else if (op < 8) {
        if (st.size() < kMaxStack) st.push_back(Expression(ConstantFor(arg)));
        ++i;
      } else if (op < 14 || op == 29) {
        if (st.size() < 2) continue;
        Expression b = st.back();
        st.pop_back();
        Expression a = st.back();
        st.pop_back();
        if (CountNodes(*a) + CountNodes(*b) > kMaxNodes) {
          st.push_back(a);
          continue;
        }
        switch (op) {
          case 8:
            st.push_back(a + b);
            break;
          case 9:
            st.push_back(a - b);
            break;
          case 10:
            st.push_back(a * b);
            break;
          case 11:
            st.push_back(a / b);
            break;
          case 12:
            st.push_back(a ^ b);
            break;
          case 13:
            st.push_back(Other(arg % 2 ? "f" : "g", std::list<Expression>{a, b}));
            break;
          default:
            st.push_back(BinaryLink(arg, a, b));
            ++i;
            break;
        }
      } else if (op < 26 || op == 30) {
        if (st.empty()) continue;
        Expression a = st.back();
        st.pop_back();
        switch (op) {
          case 14:
            st.push_back(-a);
            break;
          case 15:
            st.push_back(Log(a));
            break;
          case 16:
            st.push_back(Exp(a));
            break;
          case 17:
            st.push_back(Sin(a));
            break;
          case 18:
            st.push_back(Cos(a));
            break;
          case 19:
            st.push_back(Tan(a));
            break;
          case 20:
            st.push_back(Cot(a));
            break;
          case 21:
            st.push_back(Sinh(a));
            break;
          case 22:
            st.push_back(Cosh(a));
            break;
          case 23:
            st.push_back(Tanh(a));
            break;
          case 24:
            st.push_back(Coth(a));
            break;
          case 25:
            st.push_back(Sqrt(a));
            break;
          default:
            st.push_back(UnaryLink(arg, a));
            ++i;
            break;
        }
      } else if (op < 28) {
        // A constant power, the shape R users write most: a ^ k.
        if (st.empty()) continue;
        Expression a = st.back();
        st.pop_back();
        st.push_back(a ^ Expression(ConstantFor(arg)));
        ++i;
      } else if (op == 28) {
        // The top operand once more, as the same node: x op x with one handle.
        if (!st.empty() && st.size() < kMaxStack) st.push_back(st.back());
      }
      // Op code 31 is a no-op, so that mutations can shift the program.
    } catch (ErrBase const&) {
      // An engine error while building, e.g. log(0): the instruction is dropped.
    }
  }
  if (st.empty()) return Expression(0.0);
  Expression r = st[0];
  for (size_t k = 1; k < st.size(); ++k) {
    try {
      if (CountNodes(*r) + CountNodes(*st[k]) <= kMaxNodes) r = r + st[k];
    } catch (ErrBase const&) {
    }
  }
  return r;
}

const double kPoints[][kVars] = {
    {0.7, -1.3, 2.1}, {-2.0, 0.5, -0.25}, {3.0, 1.0, -4.0}, {0.0, -1.0, 1.0}, {1e-3, 7.5, -0.9}};

// A point with room for every variable of e; x1 .. x3 from p, the rest 0
// until a caller sets them.
std::vector<double> PointFor(BasicExpression const& e, const double* p) {
  std::vector<double> x(static_cast<size_t>(std::max(MaxVarIndex(e), kVars)), 0.0);
  std::copy(p, p + kVars, x.begin());
  return x;
}

// The value at x where every subexpression has a finite real value, NaN
// otherwise; *scale receives the largest magnitude met: the strict reading of
// the reference evaluator (zeltest::RefEvalAs, testing.h).  A saturating function over an overflow
// (tanh(inf * y)) or a power of a signed zero ((-0)^-1 = -inf) can have a
// finite value that no rewrite can be expected to keep.
//
// Numbers within 1e-10 of 0 (a node's coefficient, a constant's value) can
// be read as 0: the engine treats a constant so near 0 as 0 (1e-11 * x -> 0),
// keeps such a coefficient, and its rewrites move numbers from coefficients
// into constants and back, so any subset of them may end up read as 0.  With
// tiny given, the k-th such number StrictEval meets (children before their
// node) reads 0 where bit k of tiny->bits is set; tiny->next counts them.
struct TinyMask {
  std::uint64_t bits = 0;
  int next = 0;
};
// With noise given, every node's value is multiplied by 1 + delta, or with
// alternate by 1 + delta and 1 - delta in turn (children before their node):
// a model of the rounding that any evaluation or rewrite brings to each
// intermediate result.
struct Noise {
  double delta = 0;
  bool alternate = false;
  int next = 0;
};
template <typename T>
T StrictEvalAs(BasicExpression const& n, const double* x, double* scale, TinyMask* tiny = nullptr,
               Noise* noise = nullptr) {
  zeltest::RefOptions<T> o;
  o.strict = true;
  o.magnitude = scale;
  if (tiny != nullptr)
    o.number = [tiny](T v) -> T {
      if (v == 0 || std::fabs(v) >= ZelNearZero()) return v;
      const int k = tiny->next++;
      return k < 64 && ((tiny->bits >> k) & 1) != 0 ? T(0) : v;
    };
  if (noise != nullptr)
    o.perturb = [noise](T r, BasicExpression const&) -> T {
      const bool down = noise->alternate && (noise->next++ & 1) != 0;
      return r * (1 + (down ? -noise->delta : noise->delta));
    };
  return zeltest::RefEvalAs<T>(n, x, o);
}

double StrictEval(BasicExpression const& n, const double* x, double* scale,
                  TinyMask* tiny = nullptr, Noise* noise = nullptr) {
  return StrictEvalAs<double>(n, x, scale, tiny, noise);
}

// Where `in` (with the largest intermediate magnitude `scale`) is a finite
// value, `out` must be `in` up to rounding.
bool KeepsValue(double in, double scale, double out, double share = 1) {
  if (!std::isfinite(in) || scale > 1e12) return true;
  double tol = 1e-7 * scale * std::fmax(1.0, std::fabs(in));
  return std::fabs(in - out) <= share * tol;
}

// Whether a value moved by a rounding-sized change of the input (`moved`)
// stays well inside the tolerance: within a thousandth of it.  A value that
// such a change moves further is ill-conditioned at the point, where a
// rewrite's own rounding may land anywhere within the function's range
// (cot(3.8e6 cot(0.7)) under a tower of exp and cot moves by 0.9 for a 1e-12
// change, and by 8.8 for the one-ulp change of folding in another order).
bool WellConditioned(double in, double scale, double moved) {
  return KeepsValue(in, scale, moved, 1e-3);
}

// The value of an input expression against which a rewrite is judged: NaN
// (no judgement) where StrictEval has none; where the value moves when some
// of the numbers within 1e-10 of 0 are taken as 0 (in double or in long
// double), since the engine may do
// that, e.g. (1e-300 x - 3e-299)^0.001, whose base changes sign, or
// ((5e-295 - 2e-300 x) y)^x, whose base turns negative where the constant
// alone reads 0 (every subset up to 6 such numbers, else 64 of them); where
// the value differs in long double (it exists through underflow or overflow);
// and
// where the value is ill-conditioned at x: moving every coordinate, or every
// intermediate result, by 1e-12 of itself moves the value beyond a thousandth
// of the tolerance (WellConditioned), so that a rewrite's rounding in the last bit, amplified on
// the way up (as through tan(tan(...tan(u)...)) 37 deep, or through cot(cot(exp(exp(15^cot(4e6)))))
// with no variable at all), says nothing of the rewrite.
double InputValue(BasicExpression const& e, std::vector<double> const& x, double* scale) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double in = StrictEval(e, x.data(), scale);
  if (!std::isfinite(in)) return in;
  // A value that exists only through underflow or overflow in double, e.g.
  // sqrt(1e300 (u v)) where u v < 0 underflows to -0, has none in the wider
  // range of long double.
  if (!KeepsValue(in, *scale, static_cast<double>(zeltest::MathEvalAs<long double>(e, x.data()))))
    return nan;
  TinyMask count;
  double ignored = 1;
  StrictEval(e, x.data(), &ignored, &count);
  const int sites = std::min(count.next, 64);
  std::vector<std::uint64_t> masks;
  if (sites <= 6) {
    for (std::uint64_t m = 1; m < (std::uint64_t{1} << sites); ++m) masks.push_back(m);
  } else {
    // fewer draws on large trees (each draw is two walks of the tree), so
    // that an input's checks stay well within the fuzzer's time limit
    const int draws = std::clamp(100000 / CountNodes(e), 7, 63);
    std::mt19937_64 rng(static_cast<std::uint64_t>(sites));
    masks.push_back(~std::uint64_t{0});
    for (int i = 0; i < draws; ++i) masks.push_back(rng());
  }
  for (std::uint64_t m : masks) {
    TinyMask t;
    t.bits = m;
    if (!KeepsValue(in, *scale, StrictEval(e, x.data(), &ignored, &t))) return nan;
    // and in long double, where the value with those numbers read as 0 may
    // differ although in double both underflow alike: 1e300 ((4e-300 -
    // 1e-300 x1) (-1e-300 x3^3)) has no real square root once 4e-300 reads 0
    TinyMask wide;
    wide.bits = m;
    const long double v = StrictEvalAs<long double>(e, x.data(), &ignored, &wide);
    if (!KeepsValue(in, *scale, static_cast<double>(v))) return nan;
  }
  for (double f : {1 + 1e-12, 1 - 1e-12}) {
    std::vector<double> moved(x);
    for (double& v : moved) v *= f;
    if (!WellConditioned(in, *scale, StrictEval(e, moved.data(), &ignored))) return nan;
  }
  // alternating both ways round: x + (-x), a difference that cancels to 0 in
  // double, moves to either side of 0 (sqrt(-3e-258 + x - x) is 0 only
  // through rounding, and has no value once the sum is taken exactly)
  for (Noise noise :
       {Noise{1e-12, false}, Noise{-1e-12, false}, Noise{1e-12, true}, Noise{-1e-12, true}}) {
    if (!WellConditioned(in, *scale, StrictEval(e, x.data(), &ignored, nullptr, &noise)))
      return nan;
  }
  return in;
}

bool SameBits(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

void ReportValue(const char* what, const double* p, double in, double out, Expression const& after,
                 Expression const& before) {
  std::fprintf(stderr, "at (%g, %g, %g): input %.17g, result %.17g\n  result: %s\n", p[0], p[1],
               p[2], in, out, after->ToString().c_str());
  Fail(what, before);
}

void CheckEvaluators(Expression e) {
  const int n = std::max(MaxVarIndex(*e), kVars);
  std::map<int, int> varmap;
  for (int i = 1; i <= n; ++i) varmap[i] = n + 1 - i;
  for (auto const& p : kPoints) {
    std::vector<double> x = PointFor(*e, p);
    std::vector<double> xr(x.rbegin(), x.rend());  // reversed, read through varmap
    try {
      double direct = e->Eval(x.data(), n);
      double fast = e->FastEval(x.data(), n);
      if (!SameBits(direct, fast)) Fail("FastEval differs from Eval", e);
      double mapped = e->Eval(xr.data(), varmap, n);
      double fastmapped = e->FastEval(xr.data(), varmap, n);
      if (!SameBits(mapped, fastmapped)) Fail("FastEval with a map differs from Eval", e);
      if (!SameBits(direct, mapped)) Fail("Eval with a map differs from Eval", e);
    } catch (ErrBase const&) {
    }
  }
  // All points in one batch, against the one-point form.
  std::vector<double> rows;
  for (auto const& p : kPoints) {
    std::vector<double> x = PointFor(*e, p);
    rows.insert(rows.end(), x.begin(), x.end());
  }
  const int npoints = static_cast<int>(std::size(kPoints));
  std::vector<double> out(static_cast<size_t>(npoints));
  try {
    FastEvalBatch(e->GetFastEvalTree(), rows.data(), npoints, n, out.data());
    for (int k = 0; k < npoints; ++k) {
      double one = FastEval(e->GetFastEvalTree(), rows.data() + static_cast<size_t>(k * n), n);
      if (!SameBits(one, out[static_cast<size_t>(k)]))
        Fail("FastEvalBatch differs from FastEval", e);
    }
  } catch (ErrBase const&) {
  }
  // The cached tree goes with the node, or is deleted early.
  if (!g_keep_fast_trees) e->DeleteFastEvalTree();
}

void RunIntervals(Expression e) {
  static const double boxes[][2] = {{-2, 1.5}, {0, 0}, {0.5, 3}, {-1e10, 1e10}, {-4, -1}};
  for (size_t k = 0; k < 3; ++k) {
    std::map<int, double> lb, ub;
    for (int i = 1; i <= std::max(MaxVarIndex(*e), kVars); ++i) {
      auto const& b = boxes[(k + static_cast<size_t>(i)) % 5];
      lb[i] = b[0];
      ub[i] = b[1];
    }
    double lo = 0, hi = 0;
    e->Interval(lb, ub, lo, hi);
    e->FBBTDown(lo, hi);
    e->FBBTUpDown(lb, ub, lo - 1, hi + 1);
  }
}

// Whether the non-finite double value out of the rewritten s is only an
// intermediate that overflows in double: a rewrite may regroup a product, so
// 1e308 (x (1e-300 y)) becomes (1e308 x) (1e-300 y), whose first factor
// overflows at x = 2.1.  Evaluated with long double's range, s must then give
// in.  A number stored out of range in s (a coefficient of inf) still fails.
bool OverflowsOnlyInDouble(double in, double scale, double out, BasicExpression const& s,
                           const double* y) {
  if (std::isfinite(out)) return false;
  const long double wide = zeltest::MathEvalAs<long double>(s, y);
  return KeepsValue(in, scale, static_cast<double>(wide));
}

// Value of the simplified expression s against the input e.
void CheckSameValue(const char* what, Expression const& e, Expression const& s) {
  for (auto const& p : kPoints) {
    std::vector<double> x = PointFor(*e, p);
    double scale = 1;
    double in = InputValue(*e, x, &scale);
    if (!std::isfinite(in) || scale > 1e12) continue;
    std::vector<double> y = PointFor(*s, p);
    double out = zeltest::MathEval(*s, y.data());
    if (!KeepsValue(in, scale, out) && !OverflowsOnlyInDouble(in, scale, out, *s, y.data()))
      ReportValue(what, p, in, out, s, e);
  }
}

void CheckSimplifyKeepsValue(Expression e) {
  const std::string before = e->ToString();
  bool changed = false;
  Expression s = SimplifyCopy(&e, changed);
  if (e->ToString() != before) Fail("SimplifyCopy changed its input", e);
  CheckSameValue("Simplify changed the value", e, s);
  CheckEvaluators(s);
}

// The canonical stage, on a copy: the value is kept, both evaluators agree on
// the result, and its result taken through the stage again keeps the value
// too.
void CheckCanonical(Expression const& e) {
  try {
    Expression s = e.DeepCopy();
    SimplifyCanonical(&s);
    CheckSameValue("SimplifyCanonical changed the value", e, s);
    CheckEvaluators(s);
    Expression again = s.DeepCopy();
    SimplifyCanonical(&again);
    CheckSameValue("SimplifyCanonical of its result changed the value", e, again);
  } catch (ErrBase const&) {
  }
}

// e as the R reader hands a tree to the stage: every coefficient and
// exponent an operator node of its own (c t -> PRODUCT(c, t), t^k ->
// POWER(t, k)), nothing folded.
Expression Unfolded(BasicExpression const& n) {
  Expression r;
  if (n.IsConstant()) return Expression(n.GetValue());
  if (n.IsVariable()) {
    r->SetOpType(VAR);
    r->SetVarIndex(n.GetVarIndex());
    r->SetVarName(n.GetVarName());
  } else {
    r->SetOpType(n.GetOpType());
    if (n.GetOpType() == OTHER) r->SetOpLabel(n.GetOpLabel());
    for (auto const& k : n.nodes) r->AddNode(Unfolded(*k));
  }
  auto node = [](int op, Expression a, Expression b) {
    Expression x;
    x->SetOpType(op);
    x->AddNode(std::move(a));
    x->AddNode(std::move(b));
    return x;
  };
  if (n.GetExponent() != 1) r = node(POWER, r, Expression(n.GetExponent()));
  if (n.GetCoeff() != 1) r = node(PRODUCT, Expression(n.GetCoeff()), r);
  return r;
}

// The stage alone on the unfolded tree: where it takes it, the value is kept.
void CheckUnfoldedCanonical(Expression const& e) {
  try {
    Expression u = Unfolded(*e);
    Expression s = u.DeepCopy();
    if (TrySimplifyCanonical(&s, nullptr, nullptr, nullptr, nullptr, true))
      CheckSameValue("the canonical stage changed the value of an unfolded tree", u, s);
  } catch (ErrBase const&) {
  }
}

// Each derivative: Diff leaves its input alone, both evaluators agree on it,
// and simplifying the raw derivative keeps its value.
void RunDiff(Expression e) {
  const std::string before = e->ToString();
  for (int v = 1; v <= kVars + 1; ++v) {
    try {
      Expression d = Diff(e, v);
      if (e->ToString() != before) Fail("Diff changed its input", e);
      CheckEvaluators(d);
      Expression raw = DiffNoSimplify(e, v);
      CheckSimplifyKeepsValue(raw);
    } catch (ErrBase const&) {
    }
  }
}

void RunQueries(Expression e) {
  int kind = 0;
  e->IsLinear();
  e->IsQuadratic(kind);
  e->IsQuadratic();
  e->NumberOfVariables();
  std::vector<int> vi;
  e->GetVarIndices(vi);
  e->GetVarIndicesInSchema(vi, e);
  e->FindVariableName(1);
  e->IsEvidentlyConvex();
  e->IsEvidentlyConcave();
  e->IsEvidentlyConvex(-1, 2);
  e->IsSmithStandard();
  e->IsSmithStandard(-1, 2);
  for (int v = 1; v <= kVars; ++v) {
    e->DependsOnVariable(v);
    e->DependsLinearlyOnVariable(v);
  }
  if (!e->IsEqualBySchema(e)) Fail("an expression does not match itself as a schema", e);
}

bool IsSplittable(BasicExpression const& s) {
  if (s.GetOpType() != SUM || s.GetCoeff() != 1) return false;
  for (auto const& ch : s.nodes) {
    bool lin_leaf = ch->IsConstant() || (ch->IsVariable() && ch->GetExponent() == 1);
    if (!lin_leaf && ch->IsLinear()) return false;
  }
  return true;
}

double ValueAt(Expression const& e, const double* p) {
  std::vector<double> x = PointFor(*e, p);
  return zeltest::MathEval(*e, x.data());
}

// Parts of s: none of the operations changes s, and for a flat sum the
// constant, linear and nonlinear parts of either split add up to s.
void CheckParts(Expression s) {
  const std::string before = s->ToString();
  double k = s->GetConstantPart();
  Expression lin = s->GetLinearPart();
  Expression plin = s->GetPureLinearPart();
  Expression nl = s->GetNonlinearPart();
  Expression pnl = s->GetPureNonlinearPart();
  std::vector<double> lc;
  std::vector<int> li;
  std::vector<std::string> ln;
  double c = 0;
  s->GetLinearInfo(lc, li, ln, c);
  s->GetPureLinearInfo(lc, li, ln, c);
  if (s->ToString() != before) Fail("a part operation changed its input", s);
  if (!IsSplittable(*s)) return;
  for (auto const& p : kPoints) {
    std::vector<double> x = PointFor(*s, p);
    double scale = 1;
    double in = InputValue(*s, x, &scale);
    double plain = k + ValueAt(lin, p) + ValueAt(nl, p);
    double pure = k + ValueAt(plin, p) + ValueAt(pnl, p);
    if (!KeepsValue(in, scale, plain))
      ReportValue("plain parts do not add up", p, in, plain, nl, s);
    if (!KeepsValue(in, scale, pure)) ReportValue("pure parts do not add up", p, in, pure, pnl, s);
  }
  Expression r = s.DeepCopy();
  double removed = r->RemoveAdditiveConstant();
  for (auto const& p : kPoints) {
    std::vector<double> x = PointFor(*s, p);
    double scale = 1;
    double in = InputValue(*s, x, &scale);
    double out = removed + ValueAt(r, p);
    if (!KeepsValue(in, scale, out))
      ReportValue("RemoveAdditiveConstant lost value", p, in, out, r, s);
  }
}

// What every rewritten tree must still survive.
void Downstream(Expression r) {
  // A rewrite can multiply the size of its input (expansion); the checks
  // below are for trees of about the size the decoder builds.
  if (CountNodes(*r) > 10 * kMaxNodes) return;
  CheckEvaluators(r);
  RunIntervals(r);
  RunQueries(r);
  try {
    CheckSimplifyKeepsValue(r);
  } catch (ErrBase const&) {
  }
}

// e and its rewrite r, where the variables kFirstNew ... take the values
// that defs (evaluated in order, each seeing those before) give them.
void CheckRewriteValue(const char* what, Expression const& e, Expression const& r,
                       std::vector<Expression> const& defs) {
  for (auto const& p : kPoints) {
    std::vector<double> x = PointFor(*e, p);
    double scale = 1;
    double in = InputValue(*e, x, &scale);
    if (!std::isfinite(in) || scale > 1e12) continue;
    std::vector<double> y(static_cast<size_t>(kFirstNew - 1 + static_cast<int>(defs.size())), 0);
    std::copy(p, p + kVars, y.begin());
    for (size_t j = 0; j < defs.size(); ++j) {
      if (MaxVarIndex(*defs[j]) >= kFirstNew + static_cast<int>(j))
        Fail("a definition uses its own or a later variable", defs[j]);
      y[kVars + j] = zeltest::MathEval(*defs[j], y.data());
    }
    if (MaxVarIndex(*r) > static_cast<int>(y.size())) Fail("a rewrite uses an unknown variable", r);
    double out = zeltest::MathEval(*r, y.data());
    if (!KeepsValue(in, scale, out)) ReportValue(what, p, in, out, r, e);
  }
}

using zeltest::Copy;

// The subtree reached by following child positions picked by `path`.
Expression PickSubtree(Expression const& e, unsigned path) {
  Expression t = e;
  while (!t->IsLeaf() && t->GetSize() > 0 && (path & 3) != 0) {
    t = t->nodes[static_cast<size_t>((path >> 2) % static_cast<unsigned>(t->GetSize()))];
    path >>= 4;
  }
  return t;
}

void RunRewrites(Expression e, uint8_t opt) {
  static const int kCodes[] = {PRODUCT,  SUM,   LOG, EXP,   SIN,        COS, POWER,
                               FRACTION, SQRT,  TAN, MINUS, DIFFERENCE, VAR, CONST,
                               TANH,     OTHER, ABS, ATAN,  LOG1P,      ASIN};
  const int code = opt >= 240 ? kCodes[16 + opt % 4] : kCodes[opt % 16];
  const double p0 = kPoints[opt % 5][0];

  // Expansion keeps the value.
  try {
    Expression c = Copy(e);
    // Each expansion can multiply the tree's size (t (u1 + ... + un) copies
    // t n times), so a tree already past twice the decoder's size is not
    // expanded again.
    for (int k = 0; k < 1 + opt % 3; ++k) {
      if (k > 0 && CountNodes(*c) > 2 * kMaxNodes) break;
      c->DistributeProductsOverSums();
    }
    CheckSameValue("DistributeProductsOverSums changed the value", e, c);
    Downstream(c);
  } catch (ErrBase const&) {
  }

  // x1 fixed at a number.
  try {
    Expression c = Copy(e);
    c->VariableToConstant(1, p0);
    for (auto const& p : kPoints) {
      double q[kVars] = {p0, p[1], p[2]};
      double scale = 1;
      std::vector<double> x = PointFor(*e, q);
      double in = InputValue(*e, x, &scale);
      double out = ValueAt(c, p);
      if (!KeepsValue(in, scale, out))
        ReportValue("VariableToConstant lost value", q, in, out, c, e);
    }
    Downstream(c);
  } catch (ErrBase const&) {
  }

  // x1 renamed to x2; names alone change no value.
  try {
    Expression c = Copy(e);
    c->ReplaceVariable(1, 2, "x2");
    c->ResetVarNames("v", 2, 3);
    for (auto const& p : kPoints) {
      double q[kVars] = {p[1], p[1], p[2]};
      double scale = 1;
      std::vector<double> x = PointFor(*e, q);
      double in = InputValue(*e, x, &scale);
      double out = ValueAt(c, p);
      if (!KeepsValue(in, scale, out)) ReportValue("ReplaceVariable lost value", q, in, out, c, e);
    }
    Expression d = Copy(e);
    d->ReplaceVariable(2, 3, "x3", opt % 2 ? 2.0 : -0.5);
    Downstream(c);
    Downstream(d);
  } catch (ErrBase const&) {
  }

  // One piece cut out by operator code, one by a schema taken from the tree.
  try {
    Expression c = Copy(e);
    Expression piece = c->ReplaceByOperator(kFirstNew, "t", code);
    CheckRewriteValue("ReplaceByOperator lost value", e, c, {piece});
    Downstream(c);
  } catch (ErrBase const&) {
  }
  try {
    Expression c = Copy(e);
    Expression schema = Copy(PickSubtree(e, opt * 2654435761u));
    Expression piece = c->ReplaceBySchema(kFirstNew, "t", schema);
    CheckRewriteValue("ReplaceBySchema lost value", e, c, {piece});
    Downstream(c);
  } catch (ErrBase const&) {
  }

  // Every occurrence of a subtree replaced by a new variable.
  try {
    Expression c = Copy(e);
    Expression needle = Copy(PickSubtree(e, opt * 40503u + 7));
    c->ReplaceSubexpression(needle, Variable(kFirstNew, "t"));
    CheckRewriteValue("ReplaceSubexpression lost value", e, c, {needle});
    Downstream(c);
  } catch (ErrBase const&) {
  }

  // Standard form: the definitions give the new variables their values.
  try {
    Expression c = Copy(e);
    std::vector<int> ops;
    for (int k = 0; k < 16; ++k)
      if ((opt >> (k % 8)) & 1 && k % 2 == (opt >> 7)) ops.push_back(kCodes[k]);
    std::vector<Expression> schemata, defs;
    if (opt & 0x40) schemata.push_back(Copy(PickSubtree(e, opt * 97u + 1)));
    c->SmithStandardForm(kFirstNew, "w", ops, schemata, defs);
    CheckRewriteValue("SmithStandardForm lost value", e, c, defs);
    Downstream(c);
    for (auto const& d : defs) CheckEvaluators(d);
  } catch (ErrBase const&) {
  }

  // Products of a binary and a continuous variable.
  try {
    Expression c = Copy(e);
    std::map<int, bool> bin = {{1, true}, {3, (opt & 1) != 0}};
    std::map<int, double> vlb = {{1, 0}, {2, -3}, {3, 0}}, vub = {{1, 1}, {2, 4}, {3, 1}};
    std::map<int, std::pair<double, double>> ranges;
    std::vector<Expression> rel;
    int n = c->ProdBinCont(kFirstNew, "w", bin, vlb, vub, ranges, rel);
    if (rel.size() != 4 * static_cast<size_t>(n)) Fail("ProdBinCont: not four relations each", e);
    // Each new variable w is x*y for the variables its relations name x and y.
    std::vector<std::pair<int, int>> factors(static_cast<size_t>(n), {0, 0});
    std::function<void(BasicExpression const&, size_t)> scan = [&](BasicExpression const& r,
                                                                   size_t j) {
      if (r.IsVariable() && r.GetVarName() == "x") factors[j].first = r.GetVarIndex();
      if (r.IsVariable() && r.GetVarName() == "y") factors[j].second = r.GetVarIndex();
      for (auto const& ch : r.nodes) scan(*ch, j);
    };
    for (size_t j = 0; j < rel.size(); ++j) scan(*rel[j], j / 4);
    bool known = std::all_of(factors.begin(), factors.end(),
                             [](std::pair<int, int> f) { return f.first > 0 && f.second > 0; });
    static const double kBinPoints[][kVars] = {{0, -3, 0}, {1, 4, 1}, {1, -1.5, 0}, {0, 2.5, 1}};
    for (auto const& p : kBinPoints) {
      if (!known) break;
      std::vector<double> y(static_cast<size_t>(kFirstNew - 1 + n), 0);
      std::copy(p, p + kVars, y.begin());
      for (size_t j = 0; j < factors.size(); ++j) {
        if (factors[j].first > static_cast<int>(kVars + j) ||
            factors[j].second > static_cast<int>(kVars + j))
          Fail("ProdBinCont: a factor made later", e);
        y[kVars + j] = y[static_cast<size_t>(factors[j].first - 1)] *
                       y[static_cast<size_t>(factors[j].second - 1)];
      }
      for (size_t j = 0; j < rel.size(); ++j) {
        double v = zeltest::MathEval(*rel[j], y.data());
        if (v > 1e-9) Fail("ProdBinCont: a relation fails where w = x*y", rel[j]);
      }
      std::vector<double> x = PointFor(*e, p);
      double scale = 1;
      double in = InputValue(*e, x, &scale);
      if (MaxVarIndex(*c) > static_cast<int>(y.size())) Fail("ProdBinCont: unknown variable", c);
      double out = zeltest::MathEval(*c, y.data());
      if (!KeepsValue(in, scale, out)) ReportValue("ProdBinCont lost value", p, in, out, c, e);
    }
    Downstream(c);
    for (auto const& r : rel) CheckEvaluators(r);
  } catch (ErrBase const&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const uint8_t opt = size > 0 ? data[size - 1] : 0;
  // The rewrites run on the simplified or on the built expression, chosen by
  // a bit of the first byte that its instruction does not read.
  const bool simplified_rewrites = size > 0 && (data[0] & 0x80) == 0;
  g_keep_fast_trees = size > 0 && (data[0] & 0x40) != 0;
  // Another bit of the first byte runs everything with the exact tolerance,
  // as R's entry point does.
  const bool exact = size > 0 && (data[0] & 0x20) != 0;
  ScopedTolerance tolerance(exact ? Tolerance::Exact() : CurrentTolerance());
  try {
    Expression e = Decode(data, size);
    CheckEvaluators(e);
    try {
      CheckSimplifyKeepsValue(e);
    } catch (ErrBase const&) {
    }
    RunDiff(e);
    RunIntervals(e);
    RunQueries(e);
    CheckParts(e);
    try {
      Expression s = Copy(e);
      Simplify(&s);
      CheckSameValue("Simplify in place changed the value", e, s);
      CheckParts(s);
      if (simplified_rewrites) RunRewrites(s, opt);
    } catch (ErrBase const&) {
    }
    if (!simplified_rewrites) RunRewrites(e, opt);
    CheckCanonical(e);
    CheckUnfoldedCanonical(e);
  } catch (ErrBase const&) {
  }
  // Anything else (InternalError, std::exception) escapes and is reported.
  return 0;
}
