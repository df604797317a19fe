\name{parts}
\alias{parts}
\alias{is_linear}
\alias{quadratic_terms}
\alias{convexity}
\title{Structure of an expression: parts, linearity, quadratic terms, convexity}
\description{
\code{parts()} splits an expression into a constant, linear terms and the
rest, which add up to it.  \code{is_linear()} tells whether nothing nonlinear
is left, \code{quadratic_terms()} lists the terms \eqn{c x y}{c * x * y} and
\eqn{c x^2}{c * x^2}, and \code{convexity()} proves convexity or concavity over
a box where simple rules suffice.
}
\usage{
parts(expr)
is_linear(expr)
quadratic_terms(expr)
convexity(expr, lower = NULL, upper = NULL)
}
\arguments{
\item{expr}{the expression, of any kind \code{\link{evaluator}} accepts.}
\item{lower, upper}{named numeric vectors bounding the variables, as for
\code{\link{bounds}}; unbounded by default.}
}
\details{
All four read the simplified expression (\code{\link{simplify}}) as a sum of
terms, looking through nested sums, differences and signs.

\code{convexity()} is sound: it answers \code{"convex"} or \code{"concave"}
only when the rules prove it over the whole box, and \code{"unknown"}
otherwise.  The rules are those of disciplined convex programming: sums of
convex terms with non-negative factors; \code{f(g)} for a convex (concave)
\code{f} that is nondecreasing and a convex (concave) \code{g}, or
nonincreasing and a concave (convex) \code{g}, with \code{f}'s shape and
monotonicity read over the range of \code{g} (from \code{\link{bounds}});
powers by their exponent and the sign of their base (\code{x^3} is convex for
\code{x >= 0}, \code{1/x} convex for \code{x > 0}); \code{exp}, \code{log},
\code{sqrt}, \code{abs}, \code{cosh}, \code{sinh}, \code{tanh}, \code{atan},
\code{sin} and \code{cos} over ranges where their shape is fixed.  A function
is only called convex where it is defined (\code{log} needs a positive
argument).
}
\value{
\code{parts()}: \code{list(constant = , linear = , nonlinear = )}, the
constant, the coefficients of the linear terms named by their variables (in
order of appearance), and the nonlinear rest in the kind of \code{expr} (0 when
there is none).

\code{is_linear()}: \code{TRUE} or \code{FALSE}.

\code{quadratic_terms()}: a data frame with columns \code{var1}, \code{var2}
and \code{coef}, one row per term \code{coef * var1 * var2} (\code{var1 ==
var2} for a square).

\code{convexity()}: one of \code{"convex"}, \code{"concave"}, \code{"linear"}
(affine, so both) and \code{"unknown"}.  Errors are conditions of class
\code{tarn_error}.
}
\examples{
parts(quote(x + 2 * y + y * z + 3))
is_linear(quote(2 * (x - y) + 1))
quadratic_terms(quote(3 * x * y + x^2 - 2 * z^2 + x))
convexity(quote(x^2 + exp(y)))
convexity(quote(-exp(x)))
convexity(quote(log(x) + sqrt(y)), lower = c(x = 1, y = 0))
convexity(quote(x^3), lower = c(x = -1), upper = c(x = 1))
}
