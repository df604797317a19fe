// What a .Call routine is made of: one Conversion (R in, the engine, R out)
// run by Routine() at the boundary, and the declarations of the routines
// that init.cpp registers.
//
//   extern "C" SEXP example_call(SEXP e, SEXP call) {
//     return zel_r::Routine(call, [&](zel_r::Conversion& c) {
//       zel::Expression x = c.Read(e);
//       c.Simplify(&x);
//       return c.Write(x, zel_r::Form::kTidy);
//     });
//   }
//
// Read may be called more than once (several inputs share one numbering of
// the variables); Write may be called for several results, each an R object
// that must be linked into a protected one (Protected) before the next R
// allocation.
#ifndef ZEL_R_R_ROUTINE_H
#define ZEL_R_R_ROUTINE_H

#include <string>
#include <utility>

#include "engine/expression.h"
#include "r/r_interface.h"
#include "r/r_protect.h"

namespace zel_r {

// The two forms of a result: as the library routine defines it, or the
// shape a person would type (r_tidy.cpp).
enum class Form { kPlain, kTidy };

class Conversion {
 public:
  // e converted with this conversion's variable numbering; the top level is
  // refused unless it is a symbol, a call or a number.  Checks the depth
  // limit and reserves the C stack the engine's recursive passes need.
  zel::Expression Read(SEXPREC* e);
  // e read and simplified into the canonical form, as Read and Simplify
  // would, but with the numbers folded in an order that does not depend on
  // how e is written: what simplify() returns.
  zel::Expression ReadSimplified(SEXPREC* e);
  // x simplified in place into the canonical form, with R's user interrupts
  // honoured: what simplify() and the derivatives return.
  void Simplify(zel::Expression* x);
  // x simplified in place into the canonical form but with no common
  // factors taken out, so that a sum keeps its terms: for the routines that
  // read the structure of the result (parts, expansion).
  void SimplifyPlain(zel::Expression* x);
  // x as a new R object, unprotected.  A result that is an object kept whole
  // and neither a symbol, a call nor a plain number (a factor pulled out of
  // -(-f)) gives back the input read instead, which has that value.
  SEXPREC* Write(zel::Expression const& x, Form form);

  SexpToZelExpressionContext& context() { return ctx_; }

  // text, an expression's text from the engine, with every opaque operand's
  // label replaced by a short text of its R object: TRUE, "a", f(...); empty
  // where the text has lost the labels of operands kept whole.
  std::string Readable(std::string const& text) const;

 private:
  SexpToZelExpressionContext ctx_;
  SEXPREC* first_ = nullptr;  // the first input read: reading order, fallback
  int reads_ = 0;
};

// Runs body(conversion) at the .Call boundary and returns its R object; a
// failure becomes a classed R condition whose call is call (R_NilValue for
// none).  body may throw anything and must return a non-null SEXP.
// body(conversion) with the engine's settings for calls from R: a guard
// declared here covers the conversion in, every engine call and the
// conversion out.  R's numbers are kept exactly: no tolerance.
template <class Body>
SEXPREC* Converting(Body& body) {
  const zel::ScopedTolerance exact(zel::Tolerance::Exact());
  Conversion conversion;
  try {
    return body(conversion);
  } catch (zel::ErrDivideByZero& err) {
    // the offending subexpression in the user's terms
    err.exprtext = conversion.Readable(err.exprtext);
    throw;
  } catch (zel::ErrDomain& err) {
    err.exprtext = conversion.Readable(err.exprtext);
    throw;
  }
}

template <class Body>
SEXPREC* Routine(SEXPREC* call, Body&& body) {
  return Boundary(call, [&]() -> SEXPREC* { return Converting(body); });
}

// The same routine with its failures handed back as their conditions, for
// an R caller that signals them as conditions of its own call.
template <class Body>
SEXPREC* RoutineOrCondition(Body&& body) {
  return BoundaryOrCondition([&]() -> SEXPREC* { return Converting(body); });
}

}  // namespace zel_r

// The routines registered for .Call (init.cpp).
extern "C" {
// The library routine: one language object (or symbol or number) in, its
// simplified form out.
SEXPREC* simplify(SEXPREC* e);
// The same simplification, returned in idiomatic R form: sums and products
// nested as R's parser nests them, negative terms as subtraction, numeric
// factors first, negative powers as quotients, variables in reading order.
SEXPREC* simplify_tidy(SEXPREC* e);
// The R front end's routine: simplify or simplify_tidy by tidy (TRUE or
// FALSE); a failure comes back as its classed condition, without a call,
// for the front end to signal as a condition of the user's call.
SEXPREC* simplify_call(SEXPREC* e, SEXPREC* tidy);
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
// stage_probe: the canonical stage on e read straight into its list of nodes
// and read into the engine's nodes, as list(listed = text, engine = text,
// same_numbering = whether the first reading numbered the variables as the
// second alone does).  A text is the result's, "refused", "error: ..." or,
// for listed, "not read" where that reading gives up.
SEXPREC* stage_probe(SEXPREC* e);
}

#endif  // ZEL_R_R_ROUTINE_H
