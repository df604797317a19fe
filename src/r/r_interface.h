// The R bridge: conversion between R language objects and engine expressions,
// and the routines that R calls through .Call.
//
// From R, symbols become variables numbered from 1 in the order in which the
// conversion meets them, numbers become constants, and calls of +, -, *, /, ^,
// log, exp, sin, cos, tan, sinh, cosh, tanh, sqrt and ( are built with the
// engine's builders; any other call becomes an OTHER node over its converted
// arguments.  Calls with named arguments (other than log's x and base) and
// numbers that are not plain scalars are kept whole: they become an opaque
// OTHER node that comes back as the very same R object.
//
// This header and the files beside it are the only code that includes R's
// headers; the engine knows nothing of R.  Here R's types are only declared,
// so that engine users can include this header without R.
//
// Errors: the conversions throw zel_r::BridgeError (bad input), the engine's
// error types (the builders) and zel_r::RUnwind (R itself wants to leave, for
// instance when an allocation fails while the result is built).  The .Call
// routines turn all of them into R errors after every C++ object is gone.
#ifndef ZEL_R_R_INTERFACE_H
#define ZEL_R_R_INTERFACE_H

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/expression.h"

struct SEXPREC;

namespace zel_r {

// Bad input for a conversion; what() is the message R shows.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// R wants to unwind the C stack (an R error, or a jump R makes for another
// reason) out of a call made under unwind protection.  The catcher destroys
// its C++ objects and then resumes the jump with ResumeRUnwind(token); the
// token is preserved from R's garbage collector until then.
class RUnwind {
 public:
  SEXPREC* token;
};

// Resumes a jump caught as RUnwind; does not return.
[[noreturn]] void ResumeRUnwind(SEXPREC* token);

}  // namespace zel_r

// The state of one conversion from R.  nextindex and varindices number the
// variables; the other fields serve the way back (the R symbol of each
// variable, the R objects kept whole) and the limits of one conversion.
struct SexpToZelExpressionContext {
  int nextindex = 1;
  std::map<std::string, int> varindices;
  // varindices by R symbol (R keeps one symbol per name), so that a variable
  // met again is found without building and comparing its name
  std::unordered_map<SEXPREC*, int> bysymbol;

  std::vector<SEXPREC*> symbols;  // symbols[i]: the R symbol of variable i (0 unused)
  std::vector<SEXPREC*> kept;     // R objects kept whole; an opaque label names a position
  std::unordered_multimap<std::size_t, int> keptbyhash;  // positions in kept by structural hash
  bool sawna = false;       // an NA was read: NaN constants go back to R as NA
  std::size_t visited = 0;  // R objects read so far, against the size limit
};

// Converts e, numbering variables through ctx.  The R objects that ctx keeps
// are parts of e: they live as long as e is protected.
zel::Expression sexp_to_zel_expression_rec(SEXPREC* e, SexpToZelExpressionContext& ctx);

// Converts e with a fresh context, which is discarded: an opaque operand of
// the result can then not be converted back (zel_expression_to_sexp reports it).
zel::Expression sexp_to_zel_expression(SEXPREC* e);

// Converts e into a new, unprotected R object.  Opaque operands need the
// context that made them; this overload has none and reports them.
SEXPREC* zel_expression_to_sexp(zel::Expression e);

// The routines registered for .Call.
extern "C" {
// The library routine: one language object (or symbol or number) in, its
// simplified form out.
SEXPREC* simplify(SEXPREC* e);
// The same simplification, returned in idiomatic R form: sums and products
// nested as R's parser nests them, negative terms as subtraction, numeric
// factors first, negative powers as quotients, variables in reading order.
SEXPREC* simplify_tidy(SEXPREC* e);
// Test hooks (r_probe.cpp).  convert_probe: e converted, not simplified, as
// list(text = the expression's text, variables = c(name = index, ...)).
SEXPREC* convert_probe(SEXPREC* e);
// build_probe: the tree that layout writes out node by node (see r_probe.cpp),
// converted to R as the library routine converts its result.
SEXPREC* build_probe(SEXPREC* layout);
// unwind_probe: converts e, then raises an R error while the build runs, with a
// C++ object alive whose destructor writes 1 into flag[0] (an integer
// vector); the error must reach R only after that destructor has run.
SEXPREC* unwind_probe(SEXPREC* e, SEXPREC* flag);
}

#endif  // ZEL_R_R_INTERFACE_H
