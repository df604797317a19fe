\name{simplify}
\alias{simplify}
\title{Simplify an R expression symbolically}
\description{
Simplifies an unevaluated R expression: constants are folded, like terms and
like factors merged, differences turned into signed sums, common factors of
quotients cancelled and \eqn{\sin^2 u + \cos^2 u}{sin(u)^2 + cos(u)^2} replaced
by 1.  The result has the same value as the input wherever the input evaluates
to a finite number.
}
\usage{
simplify(expr, tidy = TRUE)
}
\arguments{
\item{expr}{what to simplify: a call, a symbol or a number (as from
\code{quote()}), an \code{expression()} vector (each element is simplified), a
character vector (each string is parsed as one expression, simplified and
deparsed back to a string), a formula (its right-hand side is simplified; class
and environment are kept) or a function (its body is simplified).}
\item{tidy}{\code{TRUE} (the default) returns idiomatic R: sums and products
nested the way R's parser nests them (\code{a + b + c}), negative terms as
subtraction (\code{x - 2 * y}), constant terms last, numeric factors first,
negative powers as quotients (\code{1/x} for \code{x^-1}), parentheses exactly
where R needs them, and variables in the order in which they first appear in
the input.  Tidying changes the shape only, never the value.  \code{FALSE}
returns the raw form of the compiled routine: sums and products nested to the
right, the terms in the engine's canonical order (variables by the order in
which the conversion numbered them).}
}
\details{
Symbols are variables; numbers are constants; calls of \code{+}, \code{-},
\code{*}, \code{/}, \code{^}, \code{log}, \code{exp}, \code{sin}, \code{cos},
\code{tan}, \code{sinh}, \code{cosh}, \code{tanh}, \code{sqrt}, \code{abs},
\code{sign}, \code{asin}, \code{acos}, \code{atan}, \code{asinh}, \code{acosh},
\code{atanh}, \code{log1p}, \code{expm1}, \code{log2}, \code{log10} and \code{(} are
understood, \code{log(x, base)} as \code{log(x) / log(base)}.  Any other call,
such as \code{f(x, y)}, is an operator the simplifier does not know: its
arguments are simplified and equal calls are treated as equal terms (the
function is assumed to have no side effects).  A call with named arguments
(other than \code{log}'s \code{x} and \code{base}), such as
\code{dnorm(x, sd = 2)}, and a numeric vector that is not a plain scalar are
kept whole: they come back exactly as given.  \code{NA} becomes an \code{NA}
constant (any \code{NaN} of the result then comes back as \code{NA_real_}).

Input that cannot be simplified gives an error: logical, complex and character
constants, \code{NULL} and other objects inside a call
(\code{"sexp_to_zel_expression: unsupported expression type"}), missing
arguments, calls whose function is not a name (\code{(f)(x)}), expressions
nested more deeply than 5000 levels (\code{"expression nested too deeply"}).
Long chains of the same kind of operation, such as sums of many thousands of
terms, are fine.  Errors of the simplification itself carry its message, for
example \code{"Divisor cannot be zero"} for \code{x/0} and \code{0^-1}, and
\code{"log(0) is undefined"} for \code{log(0)}.  All errors are conditions of
class \code{tarn_error}.

A long simplification (of an expression with tens of thousands of terms) can
be interrupted like any R computation; the compiled code releases what it
built before R handles the interrupt.
}
\value{
An object of the kind given: a call, symbol or number (a call may simplify to
a symbol or a number, as \code{x - x} does to \code{0}); an expression vector; a
character vector; a formula; a function.
}
\examples{
simplify(quote(x*x + 2*(x*x) - log(1)))
simplify(quote(x + y - 3*y))
simplify(quote(sin(x)^2 + cos(x)^2 + y))
simplify(quote(2*a*b / (4*b)))
simplify(quote(x + y - 3*y), tidy = FALSE)
simplify("exp(log(2)) * z")
simplify(expression(a + a, b * b))
simplify(y ~ x + x)
simplify(function(x) x * x * x)
try(simplify(quote(x / 0)))
}
