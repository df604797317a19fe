# Random expressions over + - * / ^, unary minus, parentheses and the nine
# functions the simplifier knows, for the value-preservation property.
random_expression <- function(depth) {
  leaf <- function() {
    if (runif(1) < 0.6) return(as.name(sample(c("x", "y", "z"), 1)))
    sample(c(0, 1, 2, 3, 0.5, 1.5, -1, -2.5, 10, 1L), 1)[[1]]
  }
  if (depth == 0 || runif(1) < 0.2) return(leaf())
  kind <- sample(c("binary", "binary", "binary", "power", "minus", "paren", "function"), 1)
  sub <- function() random_expression(depth - 1)
  switch(kind,
    binary = call(sample(c("+", "-", "*", "/"), 1), sub(), sub()),
    power = {
      exponent <- if (runif(1) < 0.25) sub() else sample(c(-2, -1, 2, 3, 0.5, 1.5, 0), 1)
      call("^", sub(), exponent)
    },
    minus = call("-", sub()),
    paren = call("(", sub()),
    call(sample(c("log", "exp", "sin", "cos", "tan", "sinh", "cosh", "tanh", "sqrt"), 1), sub())
  )
}

# Points for x, y and z, negative values included, away from the integers.
value_points <- list(
  list(x = 0.7, y = -1.3, z = 2.1),
  list(x = -0.4, y = 0.9, z = -2.6),
  list(x = 1.9, y = 0.35, z = -0.8),
  list(x = -1.7, y = -0.6, z = 1.2)
)

# The value of e at p, NaN where R warns or fails (log of a negative number).
value_at <- function(e, p) {
  v <- suppressWarnings(tryCatch(eval(e, p, baseenv()), error = function(err) NaN))
  if (!is.numeric(v) || length(v) != 1L) NaN else as.numeric(v)
}

# Whether R's own number reader gives back the double a text was written
# from.  It does on ordinary hardware; under valgrind, which computes R's long
# double arithmetic in double precision, it is off by an ulp now and then.
reader_exact <- function() {
  identical(as.numeric("3.141592653589793"), pi) &&
    identical(as.numeric("1.7976931348623157e+308"), .Machine$double.xmax)
}
skip_if_reader_inexact <- function() {
  skip_if_not(reader_exact(), "R's number reader is inexact here (long double emulated)")
}
