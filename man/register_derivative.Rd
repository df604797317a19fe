\name{register_derivative}
\alias{register_derivative}
\title{Register a derivative rule for a function}
\description{
Registers the partial derivatives of a function by its arguments, so that
\code{\link{derivative}}, \code{\link{gradient}}, \code{\link{hessian}} and
\code{\link{deriv_function}} can differentiate its calls.  The rule stays in
force for the R session; a rule given in a call's \code{rules} argument takes
precedence.
}
\usage{
register_derivative(name, partials)
}
\arguments{
\item{name}{the function's name, a string.}
\item{partials}{a list named by the function's arguments, in the order of
its arguments, of the partial derivative by each: a call, symbol, number or
string written in the argument names.  \code{NULL} in the list marks an
argument that is not differentiated (one on which the function depends
piecewise constantly).  \code{partials = NULL} removes the rule.}
}
\details{
The chain rule sums the partial derivatives, each multiplied by the
derivative of the argument.  Calls may name their arguments
(\code{f(b = 1, a = x)}); they are matched to the rule's argument names as R
matches them.  A partial derivative may call the function itself or any other
function with a rule, so higher derivatives work too.
}
\value{The partial derivatives of the rule replaced, or \code{NULL},
invisibly.}
\examples{
register_derivative("softplus", list(u = quote(1 / (1 + exp(-u)))))
derivative(quote(softplus(x^2)), "x")

# a function of two arguments that refers to itself
register_derivative("powk", list(x = quote(k * powk(x, k - 1)), k = NULL))
derivative(quote(powk(x, 3)), "x", order = 2)

register_derivative("softplus", NULL)
register_derivative("powk", NULL)
}
