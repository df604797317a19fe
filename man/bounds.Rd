\name{bounds}
\alias{bounds}
\alias{tighten}
\title{Ranges over a box and bound tightening}
\description{
\code{bounds()} encloses the values an expression takes over a box of its
variables.  \code{tighten()} narrows a box to what a list of constraints
allows (feasibility-based bound tightening), and tells when no point of the
box satisfies them.
}
\usage{
bounds(expr, lower = NULL, upper = NULL, simplify = FALSE)
tighten(constraints, lower = NULL, upper = NULL)
}
\arguments{
\item{expr}{the expression, of any kind \code{\link{evaluator}} accepts.}
\item{lower, upper}{named numeric vectors: the box, one bound per variable
name.  Infinite bounds are allowed; a variable that one of them does not
name is unbounded on that side.}
\item{simplify}{\code{FALSE} (the default) encloses the expression as R
computes it; \code{TRUE} encloses its simplified form, which is tighter where
terms cancel (\code{x - x}).}
\item{constraints}{a list of constraints, each a comparison \code{g <= b},
\code{g >= b} or \code{g == b} (\code{<} and \code{>} are read as
\code{<=} and \code{>=}; both sides may be expressions) given as a call, a
one-sided formula (\code{~ x + y <= 1}) or a string.  A single constraint
need not be wrapped in a list.}
}
\details{
The enclosure is sound: every value that is not \code{NaN} at a point of the
box lies inside it, infinite values included.  Each operation's range is
rounded outwards, so that it holds R's rounded values as well as the exact
ones (with \code{simplify = TRUE} it holds the exact values of the simplified
form, which may differ from R's rounded values of the original by rounding).
Infinite ends are infinities throughout, never a large finite stand-in.  A
divisor whose range contains 0 makes a quotient unbounded both ways (a zero
may carry either sign).  A call of an unknown function has an unbounded range.

\code{tighten()} alternates an upward pass (the range of every
subexpression) and a downward pass (what the constraint's range says of each
operand: of sums, differences, products, quotients, integer and fractional
powers, \code{exp}, \code{log}, \code{sqrt} and signs), over all constraints,
until the box stops shrinking.  It never removes a point at which every
constraint holds as R evaluates it.
}
\value{
\code{bounds()}: \code{c(lower = , upper = )}, both \code{NA} when the
expression is defined nowhere in the box (\code{sqrt(x)} for negative
\code{x}).

\code{tighten()}: \code{list(lower = , upper = , infeasible = )}, the
tightened bounds of every variable of the box and of the constraints (the box's
variables first), and \code{TRUE} when no point of the box satisfies the
constraints (the bounds are then of no use).  Errors are conditions of class
\code{tarn_error}.
}
\examples{
bounds(quote(x^2 - 2 * x * y + sin(y)), c(x = -1, y = 0), c(x = 2, y = 1))
bounds(quote(exp(-x)), c(x = 0), c(x = Inf))
bounds(quote(x - x), c(x = 0), c(x = 1))
bounds(quote(x - x), c(x = 0), c(x = 1), simplify = TRUE)

tighten(list(~ x + y <= 1, "x * y >= 0.2"), c(x = 0, y = 0), c(x = 10, y = 10))
tighten(quote(x^2 <= 4), c(x = -Inf), c(x = Inf))
tighten(list(quote(x + y <= 1), quote(x * y >= 0.5)), c(x = 0, y = 0), c(x = 1, y = 1))$infeasible
}
