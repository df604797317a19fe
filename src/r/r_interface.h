// The R bridge: conversion between R language objects and engine expressions.
//
// From R, symbols become variables numbered from 1 in the order in which the
// conversion meets them, numbers become constants, and calls of +, -, *, /, ^,
// ( and the functions of the engine's operator table are built with the
// engine's builders; any other call becomes an OTHER node over its converted
// arguments.  Whatever the engine cannot represent (logical, NULL, complex
// and character constants, missing arguments, vectors, quote(), function,
// formulas, calls of random generators) becomes an opaque operand that comes
// back as the very same R object.  Only the top level is refused when it is
// no language object (see r_read.cpp).
//
// This header and the files beside it are the only code that includes R's
// headers; the engine knows nothing of R.  Here R's types are only declared,
// so that engine users can include this header without R.
//
// The files of the bridge, by job:
//   r_read.cpp      R objects into expressions (sexp_to_zel_expression...)
//   r_write.cpp     expressions into R objects, plain form; the build plan
//   r_tidy.cpp      expressions into R objects, the form a person writes
//   r_protect.h/cpp R's jumps and C++ frames: Protected(), Boundary()
//   r_routine.h     Conversion and Routine(): what a .Call routine is made of
//   r_routines.cpp  the simplification routines
//   r_probe.cpp     test hooks
//   init.cpp        the table of registered routines
//
// A new .Call routine (see r_routine.h):
//   extern "C" SEXP my_routine(SEXP e, SEXP call) {
//     return zel_r::Routine(call, [e](zel_r::Conversion& c) {
//       zel::Expression x = c.Read(e);   // R in; variables numbered
//       c.Simplify(&x);                  // the engine, interruptible
//       return c.Write(x, zel_r::Form::kTidy);  // R out, unprotected
//     });
//   }
// and a row in init.cpp's table.  Inside the lambda, anything may throw; an
// R API call that may raise an R error goes through Protected([&] { ... }).
// Routine raises every failure as a classed R condition (r_protect.h) after
// the lambda's objects are gone.
//
// Errors: the conversions throw zel_r::BridgeError (bad input), the engine's
// error types (the builders) and zel_r::RUnwind (R itself wants to leave, for
// instance when an allocation fails while the result is built).
#ifndef ZEL_R_R_INTERFACE_H
#define ZEL_R_R_INTERFACE_H

#include <cstddef>
#include <map>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

#include "engine/expression.h"
#include "engine/small_vector.h"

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
// token is one of the continuations the bridge keeps preserved.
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
  // met again is found without building and comparing its name; most
  // expressions have a handful of variables, found in a short list
  zel::SmallMap<SEXPREC*, int, 16> bysymbol;

  std::vector<SEXPREC*> symbols;  // symbols[i]: the R symbol of variable i (0 unused)
  std::vector<SEXPREC*> kept;     // R objects kept whole; an opaque label names a position
  std::unordered_multimap<std::size_t, int> keptbyhash;  // positions in kept by structural hash
  // positions in kept of call templates, by the hash of head and argument names
  std::unordered_multimap<std::size_t, int> templatesbyhash;
  // functions the engine knows whose calls of one argument are read as
  // ordinary calls: the caller gives their derivative rules
  std::vector<std::string> ownrules;
  bool sawna = false;       // an NA was read: NaN constants go back to R as NA
  std::size_t visited = 0;  // R objects read so far, against the size limit
};

// Converts e, numbering variables through ctx.  The R objects that ctx keeps
// are parts of e: they live as long as e is protected.
zel::Expression sexp_to_zel_expression_rec(SEXPREC* e, SexpToZelExpressionContext& ctx);
// The same conversion with nothing folded: each call a node of its operator
// (a chain of + and - one sum, of * one product), for the canonical stage
// (zel::TrySimplifyCanonical) to fold in an order of its own.
zel::Expression sexp_to_zel_expression_unfolded(SEXPREC* e, SexpToZelExpressionContext& ctx);
// The same reading straight into the canonical stage's list of nodes, for
// the calls most input is made of: true with *out the tree the unfolded
// reading builds and *height its height, or false where e holds anything
// else or anything that reading reports (which it then does).  Variables met
// are numbered through ctx as that reading numbers them; the names in *out
// are R's, and live as long as e.
bool ReadForStage(SEXPREC* e, SexpToZelExpressionContext& ctx, zel::StageInput* out, int* height);

// Converts e with a fresh context, which is discarded: an opaque operand of
// the result can then not be converted back (zel_expression_to_sexp reports it).
zel::Expression sexp_to_zel_expression(SEXPREC* e);

// Converts e into a new, unprotected R object.  Opaque operands need the
// context that made them; this overload has none and reports them.
SEXPREC* zel_expression_to_sexp(zel::Expression e);

#endif  // ZEL_R_R_INTERFACE_H
