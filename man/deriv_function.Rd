\name{deriv_function}
\alias{deriv_function}
\title{A function returning a value with its gradient and Hessian}
\description{
Builds, like \code{\link{deriv}(..., function.arg = TRUE)}, an R function that
evaluates an expression and attaches its gradient (and optionally its Hessian)
as attributes.  The derivatives are formed symbolically and simplified as
\code{\link{derivative}} forms them, and every subexpression they share with
each other or with the value is computed once, as \code{.e1 <- ...}.
}
\usage{
deriv_function(expr, wrt, hessian = FALSE, args = NULL, rules = NULL)
}
\arguments{
\item{expr}{one expression: a call, a symbol, a string, a formula (its
right-hand side), a one-element expression vector or a function (its body).}
\item{wrt}{the variables of the gradient, a character vector; by default
those of \code{expr} in order of first appearance (for a function, its
arguments).}
\item{hessian}{\code{TRUE} to attach the Hessian as well.}
\item{args}{the arguments of the function made: \code{NULL} (the default:
for a function, its own arguments with their defaults; otherwise \code{wrt}
followed by the other variables of \code{expr} in order of first
appearance), a character vector of names, or a function whose arguments are
taken.}
\item{rules}{derivative rules, as for \code{\link{derivative}}.}
}
\value{
A function.  Called, it returns the value of \code{expr} with the attribute
\code{"gradient"}, a matrix with one row per element of the value and one
column per variable of \code{wrt}, and with \code{hessian = TRUE} the
attribute \code{"hessian"}, an array of dimensions (elements, variables,
variables); the column names are \code{wrt}, as \code{\link{deriv}} gives them.
The function is vectorised over its arguments as the expression is.  Its
environment is that of a function or formula given as \code{expr}, otherwise
the caller's.
}
\seealso{\code{\link{derivative}}, \code{\link{nls}}, \code{\link{optim}}.}
\examples{
f <- deriv_function(quote(a * exp(-b * t)), c("a", "b"), hessian = TRUE)
f
f(2, 0.5, t = 1:3)

# a Michaelis-Menten fit with the analytic gradient
mm <- deriv_function(quote(Vm * conc / (K + conc)), c("Vm", "K"))
nls(rate ~ mm(Vm, K, conc), data = Puromycin, subset = state == "treated",
    start = c(Vm = 200, K = 0.05))

# minimisation with the gradient
rosen <- deriv_function(quote(100 * (b - a^2)^2 + (1 - a)^2), c("a", "b"))
optim(c(-1.2, 1), function(p) rosen(p[1], p[2]),
      function(p) attr(rosen(p[1], p[2]), "gradient"), method = "BFGS")$par
}
