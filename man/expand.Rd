\name{expand}
\alias{expand}
\alias{subst}
\title{Expand products, substitute variables}
\description{
\code{expand()} multiplies products out over sums, and integer powers of sums
(up to the 1000th) in one pass, like terms merged as they form, then
simplifies; a result of more than two million terms is an error.  \code{subst()} replaces variables by
expressions, all at once, and simplifies the result.
}
\usage{
expand(expr)
subst(expr, ...)
}
\arguments{
\item{expr}{the expression, of any kind \code{\link{simplify}} accepts.}
\item{...}{replacements, each named by the variable it replaces: a call, a
symbol, a number, a formula (its right-hand side) or a string.}
}
\details{
Both keep the value of the expression wherever it evaluates to a finite
number.  Products are expanded wherever they occur, also inside functions
(\code{sin(x * (a + b))}).  \code{subst()} replaces simultaneously, so
\code{subst(e, x = quote(y), y = quote(x))} swaps \code{x} and \code{y}.
}
\value{
The result in the kind of \code{expr} (a formula stays a formula, a string a
string).  Errors are conditions of class \code{tarn_error}.
}
\examples{
expand(quote((a + b)^2 * (x - 1)))
expand(~ (x + 1) * (x - 1))
subst(quote(x^2 + y), x = quote(a + b), y = 2)
subst("x * x", x = "t + 1")
}
