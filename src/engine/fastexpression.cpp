// Fast-evaluation trees: building, caching, deleting and evaluating them.
//
// One evaluator serves both forms: Walk<kChecked, kMapped> is instantiated
// four times, so the form without a map does no map work and the free form
// pays only for its precondition tests.  Leaf children are evaluated inline in
// their parent's loop, which saves a call for about half the records of a
// typical tree, and the arguments that do not change travel as one pointer.
// The cost per record is then the dispatch on its operator; see
// bench/README.md for the figures.  FastEvalBatch pays that dispatch once for
// a block of points and runs each record's operation as a loop over the block.
#include "engine/fastexpression.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/basicexpression.h"

namespace zel {

namespace {

// What the checked form needs to name the label of an OTHER record: the tree it
// was asked to evaluate and the node it was called on.
struct Origin {
  const fevaltree* root;
  const BasicExpression* node;
};

// Finds the OTHER record at which an evaluation of r stops, following the
// order of the walk (children first to last, unary records their first child
// only), and the node at the same place in n when the two trees have the same
// operators along the way.  Returns false when there is no such record.
bool FindOther(const fevaltree* r, const BasicExpression* n, const BasicExpression** found) {
  if (n != nullptr && n->optype != r->optype) n = nullptr;
  if (r->optype == VAR || r->optype == CONST || r->nodesize <= 0) return false;
  if (r->optype == OTHER) {
    *found = n;
    return true;
  }
  int visit = IsUnary(r->optype) ? 1 : r->nodesize;
  for (int i = 0; i < visit; ++i) {
    const BasicExpression* child =
        (n != nullptr && i < n->GetSize()) ? n->nodes[static_cast<size_t>(i)].object : nullptr;
    if (FindOther(&r->nodes[i], child, found)) return true;
  }
  return false;
}

std::string CannotEvaluateLabel(const BasicExpression* n) {
  if (n == nullptr) return "cannot evaluate an operator known only by its label";
  if (n->OpLabel().empty()) return "cannot evaluate an unlabelled operator";
  return "cannot evaluate operator '" + n->GetOpLabel() + "'";
}

[[noreturn]] void ThrowFast(unsigned long code, const char* condition, std::string description) {
  throw ErrNotPermitted(code, "BasicExpression", "FastEvalRecursive", condition,
                        std::move(description), ZelContact);
}

[[noreturn]] void ThrowOther(const Origin* origin) {
  const BasicExpression* n = nullptr;
  if (origin != nullptr && origin->node != nullptr) FindOther(origin->root, origin->node, &n);
  ThrowFast(6, "fet->optype==OTHER", CannotEvaluateLabel(n));
}

[[noreturn]] void ThrowUnknown(int optype) {
  ThrowFast(7, "fet->optype is not an operator code",
            "cannot evaluate operator code " + std::to_string(optype));
}

inline double Coeff(const fevaltree* r) {
  return r->coeffsource != nullptr ? *r->coeffsource : r->coeff;
}

// The arguments that stay the same through one evaluation, passed down as one
// pointer so that each call carries only the record and this.
struct Context {
  double* x;
  const std::map<int, int>* varmap;
  int vsize;
  const Origin* origin;  // the checked form only
};

template <bool kChecked, bool kMapped>
double Walk(const fevaltree* fet, const Context* cx);

template <bool kChecked, bool kMapped>
inline double Leaf(const fevaltree* r, const Context* cx) {
  if (r->optype == CONST) return r->valuesource != nullptr ? *r->valuesource : r->value;
  int localindex = r->varindex;
  int const vsize = cx->vsize;
  if (kChecked) {
    if (localindex > vsize)
      ThrowFast(0, "fet->varindex > vsize", "fet->varindex should be <= vsize");
    if (localindex <= 0) ThrowFast(1, "fet->varindex <= 0", "fet->varindex should be > 0");
  }
  if (kMapped) {
    auto it = cx->varmap->find(localindex);
    localindex = it == cx->varmap->end() ? 0 : it->second;
    if (kChecked && localindex <= 0)
      ThrowFast(2, "varmap[fet->varindex] <= 0",
                "varmap should map fet->varindex to a position > 0");
  }
  if (!kChecked) {
    ZEL_ASSERT(localindex <= vsize, "a variable's position in x must not exceed vsize");
    ZEL_ASSERT(localindex > 0, "a variable's position in x must be at least 1");
  }
  double v = cx->x[localindex - 1];
  double e = r->exponentsource != nullptr ? *r->exponentsource : r->exponent;
  return Coeff(r) * EvalPower(v, e);
}

// One record: leaves (VAR, CONST) inline, operator records by a call.
template <bool kChecked, bool kMapped>
inline double Child(const fevaltree* r, const Context* cx) {
  if (static_cast<unsigned>(r->optype - VAR) < 2u) return Leaf<kChecked, kMapped>(r, cx);
  return Walk<kChecked, kMapped>(r, cx);
}

// An operator record.  Two children, the common case, skip the loop; the
// children are still evaluated first to last, so the first error wins.
template <bool kChecked, bool kMapped>
double Walk(const fevaltree* fet, const Context* cx) {
  int const size = fet->nodesize;
  if (kChecked) {
    if (size <= 0) ThrowFast(5, "GetSize()==0", "non-leaf expressions without subnodes");
  } else {
    ZEL_ASSERT(fet->nodesize > 0, "an operator record must have children");
  }
  const fevaltree* k = fet->nodes;
  auto y = [&](int i) { return Child<kChecked, kMapped>(&k[i], cx); };
  double const c = Coeff(fet);
  switch (static_cast<OperatorCode>(fet->optype)) {
    case SUM: {
      double s = y(0);
      for (int i = 1; i < size; ++i) s += y(i);
      return c * s;
    }
    case DIFFERENCE: {
      double s = y(0);
      for (int i = 1; i < size; ++i) s -= y(i);
      return c * s;
    }
    case PRODUCT: {
      double p = y(0);
      for (int i = 1; i < size; ++i) p *= y(i);
      return c * p;
    }
    case FRACTION: {
      double q = y(0);
      for (int i = 1; i < size; ++i) {
        double d = y(i);
        q /= (d == 0 ? kZeroStandIn : d);
      }
      return c * q;
    }
    case POWER: {
      double p = y(0);
      for (int i = 1; i < size; ++i) p = EvalPower(p, y(i));
      return c * p;
    }
    case PLUS:
      return c * y(0);
    case MINUS:
      return -c * y(0);
#define ZEL_WALK_FUNCTION(name, ...) \
  case name:                         \
    return EvalFunction(name, c, y(0));
      ZEL_FUNCTIONS(ZEL_WALK_FUNCTION)
#undef ZEL_WALK_FUNCTION
    case OTHER:
      ThrowOther(cx->origin);
    case VAR:
    case CONST:
      break;  // leaves never get here: Child evaluates them
  }
  ThrowUnknown(fet->optype);
}

template <bool kChecked>
double Evaluate(const fevaltree* fet, double* x, const std::map<int, int>* varmap, int vsize,
                const Origin* origin) {
  ZEL_ASSERT(fet != nullptr, "a fast-evaluation tree is needed");
  Context cx{x, varmap, vsize, origin};
  if (varmap != nullptr) return Child<kChecked, true>(fet, &cx);
  return Child<kChecked, false>(fet, &cx);
}

// ---- many points at once ---------------------------------------------------------
//
// BatchWalk computes a record's value at the n points of one block into out.
// A record's children go, first to last, into out (the first) and into the
// scratch row of the record's level (the others), and a child's own children
// use the rows below, so a tree of height h needs h rows.  Each point sees the
// operations of Walk in Walk's order, so the values are Walk's bit for bit.

struct Block {
  // Variable at position p reads cols[p - 1]; without cols (the point-major
  // form), point i's x[i * ncols + p - 1].
  const FastEvalColumn* cols;
  const double* x;
  int ncols;
  const std::map<int, int>* varmap;
  std::size_t first;  // the block's first point
  int n;              // points in the block
  double* work;       // kFastEvalBlock doubles per level
  bool ieee;          // FastEvalSemantics::kIEEE
};

// x^y as R computes it: x^2 is x * x, 1^y and x^0 are 1 (NaN included),
// 0^y is 0, +inf or y for y > 0, y < 0 and NaN; finite operands go to pow;
// otherwise the limits for infinite operands, and NaN for a negative base
// with an infinite exponent or for -inf to a non-integer power.
double RPower(double x, double y) {
  if (y == 2.0) return x * x;
  if (x == 1. || y == 0.) return 1.;
  if (x == 0.) {
    if (y > 0.) return 0.;
    if (y < 0.) return HUGE_VAL;
    return y;  // NaN
  }
  if (std::isfinite(x) && std::isfinite(y)) return std::pow(x, y);
  if (std::isnan(x) || std::isnan(y)) return x + y;
  if (!std::isfinite(x)) {
    if (x > 0) return y < 0. ? 0. : HUGE_VAL;
    if (std::isfinite(y) && y == std::floor(y))  // (-inf)^n
      return y < 0. ? 0. : (std::fmod(y, 2.) != 0 ? x : -x);
  }
  if (!std::isfinite(y) && x >= 0) {
    if (y > 0) return x >= 1 ? HUGE_VAL : 0.;
    return x < 1 ? HUGE_VAL : 0.;
  }
  return std::nan("");
}

// The function rules under IEEE semantics: the logarithms and sqrt of
// numbers outside their domain are NaN, of 0 -inf (or 0); every other
// function is computed as the engine computes it.
inline double IEEEFunction(int code, double c, double a) {
  switch (code) {
    case LOG:
      return c * std::log(a);
    case LOG2:
      return c * std::log2(a);
    case LOG10:
      return c * std::log10(a);
    case LOG1P:
      return c * std::log1p(a);
    case SQRT:
      return c * std::sqrt(a);
    default:
      return EvalFunction(code, c, a);
  }
}

// Rows of scratch that BatchWalk needs below fet: one per level of operator
// records, following the children Walk evaluates.
size_t Height(const fevaltree* fet) {
  if (static_cast<unsigned>(fet->optype - VAR) < 2u || fet->nodesize <= 0) return 0;
  int visit = IsUnary(fet->optype) ? 1 : fet->nodesize;
  size_t h = 0;
  for (int i = 0; i < visit; ++i) h = std::max(h, Height(&fet->nodes[i]));
  return h + 1;
}

// out[i] = op(out[i], the value of the VAR record r at point i), with the
// leaf's value computed as Leaf computes it.  Combining in the same loop saves
// writing the leaf's values to a row and reading them back.  get(i) reads the
// variable at point i of the block: the loops over a contiguous column and
// over a repeated value are separate instantiations, which the compiler
// vectorises.
template <class Op, class Get>
void CombineWith(double c, double e, bool ieee, int n, double* out, Op op, Get get) {
  if (e == 1) {
    for (int i = 0; i < n; ++i) out[i] = op(out[i], c * get(i));
  } else if (e == 2) {
    for (int i = 0; i < n; ++i) {
      double const v = get(i);
      out[i] = op(out[i], c * (v * v));
    }
  } else if (ieee) {
    for (int i = 0; i < n; ++i) out[i] = op(out[i], c * RPower(get(i), e));
  } else {
    for (int i = 0; i < n; ++i) out[i] = op(out[i], c * std::pow(get(i), e));
  }
}

template <class Op>
void CombineVariable(const fevaltree* r, const Block& b, double* out, Op op) {
  int localindex = r->varindex;
  if (b.varmap != nullptr) {
    auto it = b.varmap->find(localindex);
    localindex = it == b.varmap->end() ? 0 : it->second;
  }
  int const vsize = b.ncols;
  ZEL_ASSERT(localindex <= vsize, "a variable's position in x must not exceed vsize");
  ZEL_ASSERT(localindex > 0, "a variable's position in x must be at least 1");
  FastEvalColumn const column =
      b.cols != nullptr ? b.cols[localindex - 1]
                        : FastEvalColumn{b.x + (localindex - 1), static_cast<size_t>(vsize)};
  size_t const stride = column.stride;
  const double* col = column.data + b.first * stride;
  int const n = b.n;
  double const c = Coeff(r);
  double const e = r->exponentsource != nullptr ? *r->exponentsource : r->exponent;
  if (stride == 1) {
    CombineWith(c, e, b.ieee, n, out, op, [col](int i) { return col[i]; });
  } else if (stride == 0) {
    double const v = col[0];
    CombineWith(c, e, b.ieee, n, out, op, [v](int) { return v; });
  } else {
    CombineWith(c, e, b.ieee, n, out, op,
                [col, stride](int i) { return col[static_cast<size_t>(i) * stride]; });
  }
}

void LeafInto(const fevaltree* r, const Block& b, double* out) {
  if (r->optype == CONST) {
    double const v = r->valuesource != nullptr ? *r->valuesource : r->value;
    for (int i = 0; i < b.n; ++i) out[i] = v;
    return;
  }
  CombineVariable(r, b, out, [](double, double v) { return v; });
}

template <class F>
inline void Apply(double* out, int n, F f) {
  for (int i = 0; i < n; ++i) out[i] = f(out[i]);
}

// out[i] = the function kCode of out[i], times c.  Flattened: the rule of
// the function is inlined and its switch folds away, so the loop calls the
// library function directly, as a loop written for that function would.
template <int kCode, bool kIEEE>
__attribute__((flatten)) void FunctionLoop(double* out, int n, double c) {
  for (int i = 0; i < n; ++i)
    out[i] = kIEEE ? IEEEFunction(kCode, c, out[i]) : EvalFunction(kCode, c, out[i]);
}

// out[i] = c * out[i]; nothing to do for c = 1, where the product is exact.
inline void Scale(double* out, int n, double c) {
  if (c != 1) Apply(out, n, [c](double a) { return c * a; });
}

void BatchWalk(const fevaltree* fet, const Block& b, double* out, size_t level) {
  if (static_cast<unsigned>(fet->optype - VAR) < 2u) {
    LeafInto(fet, b, out);
    return;
  }
  ZEL_ASSERT(fet->nodesize > 0, "an operator record must have children");
  int const n = b.n;
  int const size = fet->nodesize;
  const fevaltree* k = fet->nodes;
  double* t = b.work + level * static_cast<size_t>(kFastEvalBlock);
  auto into = [&](int i, double* dst) { BatchWalk(&k[i], b, dst, level + 1); };
  // A constant child is one number for the whole block.
  auto constant = [&](int i, double* v) {
    if (k[i].optype != CONST) return false;
    *v = k[i].valuesource != nullptr ? *k[i].valuesource : k[i].value;
    return true;
  };
  double const c = Coeff(fet);
  double v = 0;
  switch (static_cast<OperatorCode>(fet->optype)) {
    case SUM:
      into(0, out);
      for (int j = 1; j < size; ++j) {
        if (constant(j, &v)) {
          for (int i = 0; i < n; ++i) out[i] += v;
        } else if (k[j].optype == VAR) {
          CombineVariable(&k[j], b, out, [](double a, double y) { return a + y; });
        } else {
          into(j, t);
          for (int i = 0; i < n; ++i) out[i] += t[i];
        }
      }
      Scale(out, n, c);
      return;
    case DIFFERENCE:
      into(0, out);
      for (int j = 1; j < size; ++j) {
        if (constant(j, &v)) {
          for (int i = 0; i < n; ++i) out[i] -= v;
        } else if (k[j].optype == VAR) {
          CombineVariable(&k[j], b, out, [](double a, double y) { return a - y; });
        } else {
          into(j, t);
          for (int i = 0; i < n; ++i) out[i] -= t[i];
        }
      }
      Scale(out, n, c);
      return;
    case PRODUCT:
      into(0, out);
      for (int j = 1; j < size; ++j) {
        if (constant(j, &v)) {
          for (int i = 0; i < n; ++i) out[i] *= v;
        } else if (k[j].optype == VAR) {
          CombineVariable(&k[j], b, out, [](double a, double y) { return a * y; });
        } else {
          into(j, t);
          for (int i = 0; i < n; ++i) out[i] *= t[i];
        }
      }
      Scale(out, n, c);
      return;
    case FRACTION:
      into(0, out);
      for (int j = 1; j < size; ++j) {
        into(j, t);
        if (b.ieee) {
          for (int i = 0; i < n; ++i) out[i] /= t[i];
        } else {
          for (int i = 0; i < n; ++i) out[i] /= (t[i] == 0 ? kZeroStandIn : t[i]);
        }
      }
      Scale(out, n, c);
      return;
    case POWER:
      into(0, out);
      for (int j = 1; j < size; ++j) {
        if (constant(j, &v)) {
          if (v == 2) {
            for (int i = 0; i < n; ++i) out[i] *= out[i];
          } else if (v != 1 && b.ieee) {
            for (int i = 0; i < n; ++i) out[i] = RPower(out[i], v);
          } else if (v != 1) {
            for (int i = 0; i < n; ++i) out[i] = std::pow(out[i], v);
          }
        } else {
          into(j, t);
          if (b.ieee) {
            for (int i = 0; i < n; ++i) out[i] = RPower(out[i], t[i]);
          } else {
            for (int i = 0; i < n; ++i) out[i] = EvalPower(out[i], t[i]);
          }
        }
      }
      Scale(out, n, c);
      return;
    default:
      break;
  }
  // A function record: its first child, then the function.  OTHER and
  // unknown codes fail before any child is evaluated, as in Walk.
  if (fet->optype == OTHER) ThrowOther(nullptr);
  if (!IsUnary(fet->optype)) ThrowUnknown(fet->optype);
  into(0, out);
  switch (static_cast<OperatorCode>(fet->optype)) {
    case PLUS:
      return Scale(out, n, c);
    case MINUS:
      return Scale(out, n, -c);
#define ZEL_BATCH_FUNCTION(name, ...) \
  case name:                          \
    return b.ieee ? FunctionLoop<name, true>(out, n, c) : FunctionLoop<name, false>(out, n, c);
      ZEL_FUNCTIONS(ZEL_BATCH_FUNCTION)
#undef ZEL_BATCH_FUNCTION
    default:
      break;
  }
  ThrowUnknown(fet->optype);
}

// Blocks a worker thread claims at a time, and blocks between two polls
// when one thread does all the work.
constexpr std::size_t kBlocksPerClaim = 16;
constexpr std::size_t kBlocksPerPoll = 64;
// Below this many blocks per thread, starting threads costs more than it
// saves.
constexpr std::size_t kMinBlocksPerThread = 32;

// Evaluates the blocks of npoints points.  With several threads, each thread
// claims runs of blocks from a shared counter and has its own scratch; the
// tree, the columns and the map are only read, and every block writes its
// own part of out.  poll runs in the calling thread only, between blocks; an
// exception from it or from any thread stops the others and is rethrown once
// all have finished.
void Run(const fevaltree* fet, const FastEvalColumn* cols, const double* x, int ncols,
         const std::map<int, int>* varmap, std::size_t npoints, double* out,
         std::vector<double>* work, FastEvalOptions const& options) {
  ZEL_ASSERT(fet != nullptr, "a fast-evaluation tree is needed");
  if (npoints == 0) return;
  size_t const need = std::max<size_t>(Height(fet), 1) * static_cast<size_t>(kFastEvalBlock);
  size_t const blocks = (npoints + kFastEvalBlock - 1) / kFastEvalBlock;
  bool const ieee = options.semantics == FastEvalSemantics::kIEEE;
  auto block = [&](size_t k, double* scratch) {
    size_t const first = k * kFastEvalBlock;
    int const n = static_cast<int>(std::min<size_t>(kFastEvalBlock, npoints - first));
    Block b{cols, x, ncols, varmap, first, n, scratch, ieee};
    BatchWalk(fet, b, out + first, 0);
  };
  std::vector<double> own;
  std::vector<double>& scratch = work != nullptr ? *work : own;
  if (scratch.size() < need) scratch.resize(need);
  size_t threads = options.threads > 1 ? static_cast<size_t>(options.threads) : 1;
  threads = std::min(threads, std::max<size_t>(blocks / kMinBlocksPerThread, 1));
  if (threads == 1) {
    for (size_t k = 0; k < blocks; ++k) {
      if (options.poll != nullptr && k > 0 && k % kBlocksPerPoll == 0)
        options.poll(options.polldata);
      block(k, scratch.data());
    }
    return;
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex failure;
  std::exception_ptr error;
  // Claims and evaluates runs of blocks until none is left or one thread failed.
  auto claim = [&](double* rows) {
    if (stop.load(std::memory_order_relaxed)) return false;
    size_t const k0 = next.fetch_add(kBlocksPerClaim);
    if (k0 >= blocks) return false;
    for (size_t k = k0; k < std::min(blocks, k0 + kBlocksPerClaim); ++k) block(k, rows);
    return true;
  };
  auto fail = [&] {
    std::lock_guard<std::mutex> lock(failure);
    if (!error) error = std::current_exception();
    stop = true;
  };
  auto worker = [&] {
    try {
      std::vector<double> rows(need);
      while (claim(rows.data())) {
      }
    } catch (...) {
      fail();
    }
  };
  std::vector<std::thread> pool;
  pool.reserve(threads - 1);
  try {
    for (size_t t = 1; t < threads; ++t) pool.emplace_back(worker);
    // a poll before every run the calling thread claims, the first included:
    // a poll is reached however the runs fall between the threads
    do {
      if (options.poll != nullptr) options.poll(options.polldata);
    } while (claim(scratch.data()));
  } catch (...) {
    fail();
  }
  for (auto& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

void Batch(fevaltree* fet, const double* x, const std::map<int, int>* varmap, int npoints,
           int vsize, double* out, std::vector<double>* work) {
  ZEL_ASSERT(fet != nullptr, "a fast-evaluation tree is needed");
  if (npoints <= 0) return;
  Run(fet, nullptr, x, vsize, varmap, static_cast<size_t>(npoints), out, work, FastEvalOptions());
}

}  // namespace

// ---- building, caching and deleting ------------------------------------------

// Only the source of the active dependency is copied: a pointer left behind by
// an earlier dependency of another kind is not read by the node's getters, so
// the tree must not read it either.
void BasicExpression::CreateFastEvalTreeRecursive(fevaltree* fet) {
  fet->optype = optype;
  fet->varindex = varindex;
  fet->coeff = GetCoeff();
  fet->coeffsource = dependency == kCoeffDependency ? GetCoeffSource() : nullptr;
  fet->exponent = GetExponent();
  fet->exponentsource = dependency == kExponentDependency ? GetExponentSource() : nullptr;
  fet->value = GetValue();
  fet->valuesource = dependency == kValueDependency ? GetValueSource() : nullptr;
  // The record is deletable at every step: if an allocation below fails, the
  // caller frees what was built with DeleteFastEvalTreeRecursive.
  fet->nodes = nullptr;
  fet->nodesize = 0;
  int const n = GetSize();
  fet->nodes = new fevaltree[static_cast<size_t>(n)]();
  fet->nodesize = n;
  for (int i = 0; i < n; ++i)
    nodes[static_cast<size_t>(i)]->CreateFastEvalTreeRecursive(&fet->nodes[i]);
}

void BasicExpression::CreateFastEvalTree() {
  DeleteFastEvalTree();
  fevaltree* fet = new fevaltree();
  try {
    CreateFastEvalTreeRecursive(fet);
  } catch (...) {
    zel::DeleteFastEvalTree(fet);
    throw;
  }
  SetFastTreeSlot(fet);
  hasfastevaltree = true;
}

fevaltree* BasicExpression::GetFastEvalTree() {
  if (!hasfastevaltree) CreateFastEvalTree();
  return FastTreeSlot();
}

void BasicExpression::DeleteFastEvalTreeRecursive(fevaltree* fet) {
  zel::DeleteFastEvalTreeRecursive(fet);
}

void BasicExpression::DeleteFastEvalTree() {
  if (!hasfastevaltree) return;
  zel::DeleteFastEvalTree(FastTreeSlot());
  SetFastTreeSlot(nullptr);
  hasfastevaltree = false;
}

void DeleteFastEvalTreeRecursive(fevaltree* fet) {
  if (fet == nullptr) return;
  for (int i = 0; i < fet->nodesize; ++i) DeleteFastEvalTreeRecursive(&fet->nodes[i]);
  delete[] fet->nodes;
  fet->nodes = nullptr;
  fet->nodesize = 0;
}

void DeleteFastEvalTree(fevaltree* fet) {
  if (fet == nullptr) return;
  DeleteFastEvalTreeRecursive(fet);
  delete fet;
}

// ---- evaluation ----------------------------------------------------------------

double BasicExpression::FastEvalRecursive(fevaltree* fet, double* x, std::map<int, int>* varmap,
                                          int vsize) {
  Origin origin{fet, this};
  return Evaluate<true>(fet, x, varmap, vsize, &origin);
}

double BasicExpression::FastEval(fevaltree* fet, double* x, std::map<int, int>& varmap, int vsize) {
  GetFastEvalTree();
  return FastEvalRecursive(fet, x, &varmap, vsize);
}

double BasicExpression::FastEval(fevaltree* fet, double* x, int vsize) {
  GetFastEvalTree();
  return FastEvalRecursive(fet, x, nullptr, vsize);
}

double BasicExpression::FastEval(double* x, std::map<int, int>& varmap, int vsize) {
  return FastEvalRecursive(GetFastEvalTree(), x, &varmap, vsize);
}

double BasicExpression::FastEval(double* x, int vsize) {
  return FastEvalRecursive(GetFastEvalTree(), x, nullptr, vsize);
}

double FastEvalRecursive(fevaltree* fet, double* x, std::map<int, int>* varmap, int vsize) {
  return Evaluate<false>(fet, x, varmap, vsize, nullptr);
}

double FastEval(fevaltree* fet, double* x, std::map<int, int>& varmap, int vsize) {
  return FastEvalRecursive(fet, x, &varmap, vsize);
}

double FastEval(fevaltree* fet, double* x, int vsize) {
  return FastEvalRecursive(fet, x, nullptr, vsize);
}

void FastEvalBatch(fevaltree* fet, const double* x, int npoints, int vsize, double* out,
                   std::vector<double>* work) {
  Batch(fet, x, nullptr, npoints, vsize, out, work);
}

void FastEvalBatch(fevaltree* fet, const double* x, std::map<int, int>& varmap, int npoints,
                   int vsize, double* out, std::vector<double>* work) {
  Batch(fet, x, &varmap, npoints, vsize, out, work);
}

void FastEvalBatch(fevaltree* fet, const FastEvalColumn* columns, int ncolumns, std::size_t npoints,
                   double* out, FastEvalOptions const& options, std::vector<double>* work) {
  Run(fet, columns, nullptr, ncolumns, nullptr, npoints, out, work, options);
}

}  // namespace zel
