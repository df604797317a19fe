// The .Call routines of r_numeric.cpp: vectorised evaluation, enclosures,
// bound tightening, convexity, parts of a sum and expansion.  Each takes
// unevaluated R expressions (one language object, symbol or number) and
// plain vectors that the R functions in R/numeric.R have checked, and the
// user's call, which failures (classed conditions, see r_protect.h) name.
#ifndef ZEL_R_R_NUMERIC_H
#define ZEL_R_R_NUMERIC_H

struct SEXPREC;

extern "C" {
// An external pointer to e compiled for evaluation over vectors of the
// variables vars (a character vector, in argument order).
SEXPREC* tarn_evaluator(SEXPREC* e, SEXPREC* vars, SEXPREC* call);
// The values at the points that args (a list of double vectors, one per
// variable, recycled as R recycles) give; e and vars compile the expression
// again when the pointer was lost (a saved and reloaded evaluator).
SEXPREC* tarn_evaluate(SEXPREC* pointer, SEXPREC* e, SEXPREC* vars, SEXPREC* args, SEXPREC* threads,
                       SEXPREC* call);
// c(lower =, upper =), an enclosure of e's values over the box that the named
// double vectors lower and upper give; simplified (TRUE or FALSE) bounds the
// simplified expression instead of R's operations.
SEXPREC* tarn_bounds(SEXPREC* e, SEXPREC* lower, SEXPREC* upper, SEXPREC* simplified,
                     SEXPREC* call);
// list(lower =, upper =, infeasible =): the box tightened by the constraints
// lo[i] <= bodies[[i]] <= hi[i].
SEXPREC* tarn_tighten(SEXPREC* bodies, SEXPREC* lo, SEXPREC* hi, SEXPREC* lower, SEXPREC* upper,
                      SEXPREC* call);
// "convex", "concave", "linear" or "unknown" over the box.
SEXPREC* tarn_convexity(SEXPREC* e, SEXPREC* lower, SEXPREC* upper, SEXPREC* call);
// list(constant, linear (named), is_linear, var1, var2, coef): the parts of
// the simplified e and its quadratic terms coef * var1 * var2.
SEXPREC* tarn_parts(SEXPREC* e, SEXPREC* call);
// The nonlinear part of the simplified e, as an R expression.
SEXPREC* tarn_nonlinear(SEXPREC* e, SEXPREC* call);
// e with products multiplied out over sums, simplified.
SEXPREC* tarn_expand(SEXPREC* e, SEXPREC* call);
}

#endif  // ZEL_R_R_NUMERIC_H
