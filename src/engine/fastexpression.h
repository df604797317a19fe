// Fast-evaluation trees: a compiled snapshot of an expression as plain
// fixed-size records, one per node, evaluated without handle copies or
// counter updates.  A node can build, cache and delete its own tree
// (BasicExpression::CreateFastEvalTree and friends); the free functions here
// evaluate and delete trees that callers hold themselves.
//
// A tree is a snapshot: later changes to the expression do not reach it; only
// the doubles behind the three source pointers (borrowed, never freed) are
// read at evaluation time.  The values computed are those of
// BasicExpression::Eval, bit for bit.  Evaluation allocates nothing.
//
// Two ways to evaluate, differing only in their checks:
// - The member BasicExpression::FastEvalRecursive (and the member FastEval
//   forms) check their input and throw ErrNotPermitted (class
//   "BasicExpression", method "FastEvalRecursive"): code 0 for a variable index
//   above vsize, 1 for an index <= 0, 2 for an index that the map does not map
//   to a position > 0 (a missing key is reported, not inserted), 5 for an
//   operator record without children, 6 for an OTHER record (its label is named
//   when the record matches the node the member is called on), 7 for an
//   unknown operator code.
// - The free FastEvalRecursive and FastEval treat the position of a variable
//   (after the map) and the child count of an operator record as preconditions
//   of the caller.  A violation never reads outside x: it fails ZEL_ASSERT,
//   which throws zel::InternalError naming the broken condition
//   ("localindex <= vsize", "localindex > 0", "fet->nodesize > 0").  A
//   missing map key has position 0 and fails "localindex > 0".  OTHER and
//   unknown records throw ErrNotPermitted codes 6 and 7 as above (without a
//   label, which records do not carry).
//
// Implemented in fastexpression.cpp.
#ifndef ZEL_ENGINE_FASTEXPRESSION_H
#define ZEL_ENGINE_FASTEXPRESSION_H

#include <cmath>
#include <cstddef>
#include <map>
#include <vector>

#include "engine/basicexpression.h"

namespace zel {

struct fevaltree {
  int optype;
  int varindex;
  double coeff;
  double* coeffsource;  // borrowed; read at evaluation time when set
  double exponent;
  double* exponentsource;  // borrowed
  double value;
  double* valuesource;  // borrowed
  fevaltree* nodes;     // owned array of nodesize child records
  int nodesize;
};

// The power rule of both evaluators (Eval and FastEval compute the same
// numbers): v^1 is v and v^2 is v * v, as for a constant's own exponent;
// anything else is pow.  Both shortcuts are exact or correctly rounded.
inline double EvalPower(double v, double e) {
  if (e == 1) return v;
  if (e == 2) return v * v;
  return std::pow(v, e);
}

// Evaluates fet at x.  Without a map a variable reads x[varindex - 1]; with one,
// x[varmap[varindex] - 1].  The position must lie in 1 .. vsize (see above).
double FastEvalRecursive(fevaltree* fet, double* x, std::map<int, int>* varmap, int vsize);
double FastEval(fevaltree* fet, double* x, std::map<int, int>& varmap, int vsize);
double FastEval(fevaltree* fet, double* x, int vsize);
// Evaluates fet at npoints points at once.  Point p is x[p * vsize] ..
// x[p * vsize + vsize - 1], the points one after another as the one-point
// form reads them, and its value goes to out[p]: the value FastEval gives at
// that point, bit for bit.  The points go through the tree in blocks of
// kFastEvalBlock, each record's operation running over a whole block, so the
// dispatch on the operator is paid once a block rather than once a point and
// the arithmetic loops can use vector instructions.  The preconditions and
// errors are those of the free FastEval, tested once a block; an error leaves
// the out values of the points before its block written.
//
// The blocks need scratch space of kFastEvalBlock doubles for every level of
// the tree.  Given work, the scratch is taken from it (grown when too small,
// never shrunk), so that repeated calls with the same work allocate nothing;
// without it each call allocates its scratch once.
constexpr int kFastEvalBlock = 256;
void FastEvalBatch(fevaltree* fet, const double* x, int npoints, int vsize, double* out,
                   std::vector<double>* work = nullptr);
void FastEvalBatch(fevaltree* fet, const double* x, std::map<int, int>& varmap, int npoints,
                   int vsize, double* out, std::vector<double>* work = nullptr);

// How the batch evaluator treats numbers outside a function's domain.
enum class FastEvalSemantics {
  // The engine's rules, those of Eval and FastEval: 1e-10 stands in for a
  // zero divisor and for log(0), log and sqrt take |a|, powers are pow's.
  kEngine,
  // IEEE arithmetic with R's rules: x/0 is +-inf or NaN, log(0) is -inf, log
  // and sqrt of a negative number are NaN, and powers follow R's `^` (1^y
  // and x^0 are 1 even for NaN, a negative base to an infinite power is NaN).
  kIEEE,
};

struct FastEvalOptions {
  FastEvalSemantics semantics = FastEvalSemantics::kEngine;
  // Threads that share the blocks of a large input (the calling thread is
  // one of them); fewer run when there are too few blocks to pay for them.
  int threads = 1;
  // When set, called in the calling thread between blocks, for instance to
  // let a host act on a user interrupt by throwing; the evaluation then stops
  // and the exception propagates once every thread has finished.
  void (*poll)(void*) = nullptr;
  void* polldata = nullptr;
};

// The values of one variable for the column form: the value at point i is
// data[i * stride], so a stride of 0 repeats data[0] at every point.
struct FastEvalColumn {
  const double* data;
  std::size_t stride;
};

// Evaluates fet at npoints points whose variable at position p (varindex p,
// 1 .. ncolumns) reads columns[p - 1].  Semantics, threads and polling as
// options say; with one thread and kEngine semantics the values are those
// of the point-major form bit for bit.  A variable position outside
// 1 .. ncolumns fails ZEL_ASSERT as in the free FastEval.  work as above
// (the calling thread's scratch; other threads allocate their own).
void FastEvalBatch(fevaltree* fet, const FastEvalColumn* columns, int ncolumns, std::size_t npoints,
                   double* out, FastEvalOptions const& options,
                   std::vector<double>* work = nullptr);

// Frees every child array below fet; fet itself is not freed.
void DeleteFastEvalTreeRecursive(fevaltree* fet);
// Frees the whole tree, fet included; null does nothing.
void DeleteFastEvalTree(fevaltree* fet);

}  // namespace zel

#endif  // ZEL_ENGINE_FASTEXPRESSION_H
