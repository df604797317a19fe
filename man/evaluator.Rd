\name{evaluator}
\alias{evaluator}
\alias{print.tarn_evaluator}
\title{Compile an expression into a fast vectorised function}
\description{
Compiles an expression once and returns an R function of its variables that
evaluates it over whole vectors, with the values R's \code{eval()} gives.
}
\usage{
evaluator(expr, vars = NULL, threads = getOption("tarn.threads", 2L))
}
\arguments{
\item{expr}{the expression: a call, a symbol or a number (as from
\code{quote()}), an \code{expression()} vector of length one, a string, a
formula (its right-hand side) or a function (its body).}
\item{vars}{the names of the variables, in the order the returned function
takes them as arguments; by default every variable of \code{expr} in order of
appearance (\code{all.vars}) but \code{pi}, which is R's constant unless
\code{vars} names it.}
\item{threads}{the number of threads that share a long input (from about
16000 points on); the values do not depend on it.}
}
\details{
The expression may use \code{+}, \code{-}, \code{*}, \code{/}, \code{^},
parentheses and the functions \code{log} (of one argument), \code{exp},
\code{sqrt}, \code{sin}, \code{cos}, \code{tan}, \code{sinh}, \code{cosh},
\code{tanh}, \code{abs}, \code{sign}, \code{asin}, \code{acos}, \code{atan},
\code{asinh}, \code{acosh}, \code{atanh}, \code{log1p}, \code{expm1},
\code{log2} and \code{log10}; symbols are variables and scalar numbers are
constants.  It is compiled as R would compute it, operation for operation,
without simplification: \code{x - x} stays a difference (\code{NaN} at
\code{Inf}, as in R).

The returned function converts its arguments to double and recycles them as
R's arithmetic does (with R's warning when the lengths are not multiples of
each other); the result is a plain double vector.  IEEE arithmetic applies:
\code{1/0} is \code{Inf}, \code{log(0)} is \code{-Inf}, \code{log(-1)} and
\code{sqrt(-1)} are \code{NaN} (without R's warning), and powers follow R's
\code{^} (\code{1^NaN} and \code{NaN^0} are 1).  \code{NA} and \code{NaN}
propagate as in R; where both meet, which of the two survives is as
unspecified as in R.

Accuracy: the operations are R's own, in R's order, with the same
mathematical library, so on the same machine the values equal those of
\code{eval()} bit for bit; the tests allow two units in the last place, for
builds whose compiler contracts multiply-adds.

The points go through the compiled tree in blocks of 256, every operation
running over a whole block, so memory use stays a few blocks per level of the
expression instead of one vector per operation.  A user interrupt is honoured
between blocks.  A saved and reloaded evaluator compiles itself again.
}
\value{
A function of the variables \code{vars} (class \code{"tarn_evaluator"}).
Errors are conditions of class \code{tarn_error}.
}
\seealso{\code{\link{bounds}} for the range of an expression over a box.}
\examples{
f <- evaluator(quote(exp(-x^2 / 2) * cos(y)))
f(seq(-2, 2, by = 0.5), pi)
x <- runif(1e5)
y <- runif(1e5)
all.equal(f(x, y), exp(-x^2 / 2) * cos(y))
# a formula, with the variables in a chosen order
g <- evaluator(~ a * b^2, vars = c("b", "a"))
g(1:3, 2)
}
