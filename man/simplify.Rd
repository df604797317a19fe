\name{simplify}
\alias{simplify}
\title{Simplify an R expression symbolically}
\description{
Simplifies an unevaluated R expression: constants are folded, like terms and
like factors merged, differences turned into signed sums, common factors of
quotients cancelled and \eqn{\sin^2 u + \cos^2 u}{sin(u)^2 + cos(u)^2} replaced
by 1.  The result has the same value as the input wherever the input evaluates
to a finite number (see \sQuote{Numbers and values}).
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
subtraction (\code{x - 2 * y}), the sign of a product taken into one of its
sums where that saves the minus (\code{(1 - x) * y}, not \code{-(x - 1) * y}),
a sum whose terms all have a sign negated with the sign on the product, below
the line and under whole powers too (\code{-a/(x + y)}, not \code{a/(-x - y)}),
constant terms last, numeric factors first,
negative powers as quotients (\code{1/x} for \code{x^-1}, \code{y/L^a} for
\code{y * L^-a}), powers to one whole number above and below the line as one
(\code{(sigma/r)^6}), a number that the
canonical form took out of a sum put back where the sum's decimals return in a
shorter form (\code{(T - 273.15) * k}, not \code{(20 * T - 5463) * k/20};
\code{Ea/(8.314 * (T + 273.15))}; a whole number over such a sum keeps the
whole number the decimals leave, \code{3/(x - 8.1)}, not \code{30/(10 * x - 81)}), a coefficient whose reciprocal is a short
decimal, or the square of one as a squared quotient leaves it, as a quotient
(\code{x/8.314}, \code{x/3.7}, \code{A/(69.122596 * (T + 273.15)^2)}; a constant
term alike, \code{1/T - 1/298.15}), and the constants that
derivatives fold to numbers as the calls a person writes (\code{1/(log(10) * x)},
\code{x/sqrt(2)}, \code{log(2) * 2^x}),
parentheses exactly
where R needs them, and variables in an order taken from the result, so the
same whatever order the input has.  Tidying changes the shape only, never the value.  \code{FALSE}
returns the raw form of the compiled routine: sums and products nested to the
right, the terms in the engine's canonical order (variables by the order in
which the conversion numbered them).}
}
\details{
Symbols are variables; numbers are constants; calls of \code{+}, \code{-},
\code{*}, \code{/}, \code{^}, \code{log}, \code{exp}, \code{sin}, \code{cos},
\code{tan}, \code{sinh}, \code{cosh}, \code{tanh}, \code{sqrt} and \code{(} are
understood, and so are R's \code{abs}, \code{sign}, \code{asin}, \code{acos},
\code{atan}, \code{asinh}, \code{acosh}, \code{atanh}, \code{log1p},
\code{expm1}, \code{log2} and \code{log10}.  \code{log(x, base)} is the
logarithm to that base and comes back as one: \code{log2(x)} and
\code{log10(x)} for the bases 2 and 10, \code{log(x, base)} for any other,
never a decimal multiple of \code{log(x)}.  Any other call, such
as \code{f(x, y)} or \code{dnorm(x + x, mean = 0, sd = 1)}, is a function the
simplifier does not know: its arguments are simplified
(\code{dnorm(2 * x, mean = 0, sd = 1)}), its name and argument names are kept,
and equal calls are treated as equal terms.

Every R language object is accepted.  What the simplifier cannot represent is
an opaque operand that comes back exactly as given: missing arguments
(\code{x[, 1]}, \code{f(a, b, )}), logical, \code{NULL}, complex and character
constants, numeric vectors that are not plain scalars, integers given to a
call (\code{x[2L]} stays \code{x[2L]}), and whole calls whose arguments are
code rather than values: \code{quote()}, \code{bquote()}, \code{substitute()},
\code{function} (an inner function's body is not simplified), formulas,
\code{$}, \code{@}, \code{::} and \code{:::}.  Calls such as \code{[},
\code{[[}, \code{||}, \code{&&}, \code{if}, \code{\{} and \code{<-} have
their arguments simplified (the target of an assignment is left as it is), so
the output of \code{deriv()} is accepted too.  Only the top level is refused
when it is no language object (see \sQuote{Value}).  \code{NA} becomes an
\code{NA} constant (any \code{NaN} of the result then comes back as
\code{NA_real_}).
}
\section{Numbers and values}{
The promise: wherever the input evaluates to a finite number, the result
evaluates to the same number up to rounding.  It rests on these rules.
\itemize{
\item Numbers are exact: no nonzero number is taken for zero and no two
different numbers for equal (\code{1e-20 * x + y} keeps its first term).
\item Every variable is a scalar number, and so is the value of every call.
\code{x - x} is \code{0} and \code{x * 0} is \code{0} even where \code{x}
would be a vector, an \code{NA}, an infinity or a negative number
(\code{c(u, v) * 0} is \code{0}, not \code{c(0, 0)}; the sign of a zero is
not kept, so \code{atan2(-(y * 0), -1)} may change from \code{-pi} to
\code{pi}).
\item Every other call is a pure function of its arguments' values: two
equal calls are one term (\code{f(x) - f(x)} is \code{0}) and the order of
calls may change.  The exception are R's random generators (\code{runif},
\code{rnorm}, the other \code{r*} functions of \pkg{stats}, \code{sample}):
no two such calls are merged, cancelled or reordered with each other, so
\code{runif(1) - runif(1)} stays as it is and draws the same numbers in the
same order.
\item Opaque operands are values the simplifier does not look into.  Those
that are plain values (a number kept as written such as \code{2L} in
\code{x[2L]}, a string, a logical, \code{NULL}) are ordered in sums and
products like any operand; calls kept whole keep the order they were
written in.
\item A division by something that is exactly zero, \code{log} of zero or of
a negative constant and \code{sqrt} of a negative constant are errors, never
an \code{Inf} or \code{NaN} in the result.  So is a power whose base is
found to be exactly zero under an exponent that is not a number
(\code{(x - x)^y}, \code{((sin(z)^2 + cos(z)^2 - 1)/y)^x}): it divides by
zero wherever the exponent is negative.  A \code{0^y} written so is kept as
it is.
\item Scaling a sum or adding constants never overflows where the input does
not: \code{(x + 1.48) * 1e308} stays a product, and \code{x + 1e308 +
1e308} keeps both constants.
\item A power of a power becomes one power only where the inner power cannot
underflow or overflow away from it: \code{(x^2)^0.5} is \code{abs(x)}, but
\code{(x^1e10)^1e-11}, which is 0 at \code{x = 0.7}, and \code{(x^3)^y}
stay as they are.  So do \code{exp(x)^y} and \code{exp(x)^1e-4}, which is 0
at \code{x = -20000} where \code{exp(1e-4 * x)} is not; \code{exp(x)^0.5} is
\code{exp(x/2)}.
}
One result for one formula: inputs that differ only in the order and
grouping of the operands of \code{+} and \code{*} give the identical
result, to the last digit of every number (the numbers are folded in an
order of value, not in the order in which they were written), and
\code{simplify(simplify(e))} is \code{simplify(e)} in both forms.
The result reads back exactly: an integer that comes back unchanged stays an
integer (\code{simplify(2L)} is \code{2L}); strings are written with the
fewest digits (15 to 17) that read back as the same double, with parentheses
where R's grammar needs them (\code{(-5)^y}) and backquotes where a name
needs them; the tidy form writes a coefficient that is a ratio of small
integers as a fraction (\code{a/2}, \code{2 * x/3}, \code{1/(2 * y)},
\code{x + 1/3}).
}
\section{Errors}{
Every error is a condition of class \code{tarn_error}, with a subclass that
says which:
\describe{
\item{\code{tarn_divide_by_zero}}{a division by zero, as written or as found
while simplifying: \code{x/0}, \code{x/(y - y)}, \code{0/0}, \code{0^-1}
(\code{"division by zero: (x)/(0)"}).}
\item{\code{tarn_domain_error}}{a function of a constant outside its domain:
\code{log(0)} (\code{"logarithm of a number that is not positive: log(0)"}),
\code{sqrt(-1)}, \code{asin(2)}.}
\item{\code{tarn_input_error}}{an object refused: a top level that is no
language object, a string that does not parse, expressions nested more deeply
than 5000 levels (\code{"expression nested too deeply"}) or too large.}
\item{\code{tarn_internal_error}}{a bug; please report it.}
}
The message shows the offending subexpression, in the engine's notation,
where the engine names one and it holds no operand kept whole.
Long chains of the same kind of operation, such as sums of many thousands of
terms, are fine.  A long simplification (of an expression with tens of
thousands of terms) can be interrupted like any R computation; the compiled
code releases what it built before R handles the interrupt.  The checks of the
C stack and interrupts are R's own conditions.
}
\value{
An object of the kind given: a call, symbol or number (a call may simplify to
a symbol or a number, as \code{x - x} does to \code{0}, but never to an object
taken out of the input, such as a factor: the input then comes back as it
is); an expression vector (elements that are no language object are kept); a
character vector; a formula; a function.  Anything else, such as \code{TRUE},
\code{NULL} or a list, is refused.
}
\examples{
simplify(quote(x*x + 2*(x*x) - log(1)))
simplify(quote(x + y - 3*y))
simplify(quote(sin(x)^2 + cos(x)^2 + y))
simplify(quote(2*a*b / (4*b)))
simplify(quote(dnorm(x + x, mean = 0, sd = 1) + x[, 1]))
simplify(quote(runif(1) - runif(1) + log(z, 3) + log(z, 3)))
simplify("x/3 + 1/3")
simplify(quote(x + y - 3*y), tidy = FALSE)
simplify("exp(log(2)) * z")
simplify(expression(a + a, b * b))
simplify(y ~ x + x)
simplify(function(x) x * x * x)
tryCatch(simplify(quote(x / 0)), tarn_divide_by_zero = conditionMessage)
# one result whatever the grouping, to the last digit
identical(simplify(quote(0.1 * (0.7 * x) + (0.3 + y) + 0.6)),
          simplify(quote((0.6 + 0.3) + y + x * 0.7 * 0.1)))
}
