\name{derivative}
\alias{derivative}
\alias{gradient}
\alias{hessian}
\title{Simplified symbolic derivatives, gradients and Hessians}
\description{
Differentiates an unevaluated R expression symbolically and simplifies the
result as \code{\link{simplify}} does.  \code{derivative} gives the derivative
of any order by one or more variables, \code{gradient} all first partial
derivatives, \code{hessian} all second partial derivatives (each entry of the
symmetric matrix is formed once).
}
\usage{
derivative(expr, wrt, order = 1, rules = NULL)
gradient(expr, wrt, rules = NULL)
hessian(expr, wrt, rules = NULL)
}
\arguments{
\item{expr}{what to differentiate: a call, a symbol or a number (as from
\code{quote()}), an \code{expression()} vector (each element is
differentiated), a character vector (each string is parsed as one expression,
and the derivative is deparsed back to a string), a formula (its right-hand
side; class, left side and environment are kept) or a function (its body; its
arguments and environment are kept).}
\item{wrt}{a character vector of variable names.  By default the variables of
\code{expr} in the order in which they first appear, as \code{\link{all.vars}}
gives them, without \code{pi}; for a function, its arguments.}
\item{order}{a positive whole number: the order of the derivative by each
variable of \code{wrt}.}
\item{rules}{derivative rules for functions the package does not know, or to
override its own: a list named by function, each element a list of partial
derivatives named by the function's arguments in their order, each a call,
symbol, number or string in those argument names (\code{NULL} marks an
argument that is not differentiated).  See \code{\link{register_derivative}}.}
}
\details{
Understood are \code{+}, \code{-}, \code{*}, \code{/}, \code{^}, \code{(},
\code{log} (also with a base), \code{exp}, \code{sqrt}, the trigonometric,
hyperbolic and inverse functions, \code{abs}, \code{sign}, \code{log1p},
\code{expm1}, \code{log2} and \code{log10} (all differentiated by the compiled
engine), and, by rules, \code{pnorm}, \code{dnorm} and \code{qnorm} with their
\code{mean} and \code{sd} given by position or by name (also
\code{lower.tail}, \code{log.p} and \code{log} when they are \code{TRUE} or
\code{FALSE}; an upper tail is differentiated as the lower tail at the point
mirrored about the mean, \code{pnorm(-q, -mean, sd)}, so that its derivatives
keep their digits far into the tail, where \code{1 - pnorm(q)} has none;
\code{pnorm(q, log.p = TRUE)} and \code{dnorm(x, log = TRUE)} are kept whole,
and the ratio in their derivatives is written
\code{exp(dnorm(q, log = TRUE) - pnorm(q, log.p = TRUE))}, which stays finite
where \code{dnorm(q)/pnorm(q)} is \code{0/0}, below \code{q = -38}),
\code{gamma}, \code{lgamma}, \code{digamma}, \code{trigamma},
\code{psigamma}, \code{beta}, \code{lbeta}, \code{ifelse} (the condition is
not differentiated: the derivative is \code{ifelse(test, yes', no')}),
\code{pmin} and \code{pmax} (differentiated as \code{ifelse}; at a tie the
first argument's derivative is taken).  Derivatives of \code{abs},
\code{sign}, \code{ifelse}, \code{pmin} and \code{pmax} hold where the
function is differentiable.

A call of any other function that depends on a variable of \code{wrt} is an
error of class \code{tarn_no_rule} (a \code{tarn_error}) naming the function
and saying how to give a rule; it is never taken to be constant.  A call that
does not depend on the variable is a constant and needs no rule.  Other errors
are of class \code{tarn_error}, for example for input that
\code{\link{simplify}} refuses.
}
\value{
For one variable, the derivative in the kind of \code{expr}.  For several
variables, a list of them named by \code{wrt}.  \code{gradient} always gives
such a named list, or a named character vector for one string.
\code{hessian} gives a symmetric matrix with \code{wrt} as row and column
names: a character matrix for one string, otherwise a list matrix whose
entries are of the kind of \code{expr} (read them with \code{h[["x", "y"]]}),
of class \code{tarn_hessian}, which prints each entry as R code.
}
\seealso{\code{\link{deriv_function}} for a function that computes a value
with its gradient and Hessian; \code{\link{simplify}}; \code{\link{D}} and
\code{\link{deriv}} in base R.}
\examples{
derivative(quote(sin(x)^2), "x")
derivative(quote(x^3 * y^2), c("x", "y"), order = 2)
derivative("pnorm(x, mean = mu, sd = s)", "s")
derivative(y ~ a * exp(-b * t), "b")
derivative(function(x, k) x^k)
derivative(quote(ifelse(x > 0, x^2, -x)), "x")

gradient(quote(Vm * conc / (K + conc)), c("Vm", "K"))
h <- hessian(quote(a * exp(-b * t)), c("a", "b"))
h[["b", "b"]]

# a rule for a function of one's own
derivative(quote(softplus(2 * x)), "x",
           rules = list(softplus = list(u = quote(1 / (1 + exp(-u))))))
}
