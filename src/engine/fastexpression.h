// Fast-evaluation trees: a compiled snapshot of an expression as plain
// fixed-size records, one per node, evaluated without handle copies or
// counter updates.  A node can build, cache and delete its own tree
// (BasicExpression::CreateFastEvalTree and friends); the free functions here
// evaluate and delete trees that callers hold themselves.
//
// Implemented in fastexpression.cpp.
#ifndef ZEL_ENGINE_FASTEXPRESSION_H
#define ZEL_ENGINE_FASTEXPRESSION_H

#include <map>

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

// Evaluates fet at x.  Without a map a variable reads x[varindex - 1]; with one,
// x[varmap[varindex] - 1].
double FastEvalRecursive(fevaltree* fet, double* x, std::map<int, int>* varmap, int vsize);
double FastEval(fevaltree* fet, double* x, std::map<int, int>& varmap, int vsize);
double FastEval(fevaltree* fet, double* x, int vsize);
// Frees every child array below fet; fet itself is not freed.
void DeleteFastEvalTreeRecursive(fevaltree* fet);
// Frees the whole tree, fet included; null does nothing.
void DeleteFastEvalTree(fevaltree* fet);

}  // namespace zel

#endif  // ZEL_ENGINE_FASTEXPRESSION_H
