# Random expressions as R users write them, for the canonical-form property:
# several variables, integers, decimals, fractions, numbers over a wide range
# of magnitudes, the elementary functions, powers with numeric and symbolic
# exponents, quotients and unary minus.
user_expression <- function(depth, vars = c("x", "y", "z", "a", "b", "mu", "sigma"), scale = 30) {
  number <- function() {
    switch(sample(6, 1),
      sample(0:10, 1),                                  # an integer (double)
      sample(1:5, 1) + 0L,                              # an R integer
      round(runif(1, -10, 10), sample(1:3, 1)),         # a decimal
      sample(1:9, 1) / sample(2:12, 1),                 # a fraction, rounded
      sample(c(-1, 1), 1) * signif(10^runif(1, -scale, scale), 4),     # any magnitude
      sample(c(0.5, 2, pi, 1e-8, 1e8, 0.1), 1))
  }
  leaf <- function() if (runif(1) < 0.65) as.name(sample(vars, 1)) else number()
  if (depth <= 0 || runif(1) < 0.2) return(leaf())
  sub <- function() user_expression(depth - 1, vars, scale)
  switch(sample(c("+", "+", "-", "*", "*", "/", "^", "neg", "f", "f"), 1),
    "+" = call("+", sub(), sub()),
    "-" = call("-", sub(), sub()),
    "*" = call("*", sub(), sub()),
    "/" = call("/", sub(), sub()),
    "^" = call("^", sub(), if (runif(1) < 0.7) sample(c(-2, -1, 0.5, 2, 3, 1.5, 2L), 1)[[1]] else sub()),
    neg = call("-", sub()),
    f = call(sample(c("log", "exp", "sqrt", "sin", "cos", "tan", "abs", "sinh", "cosh", "tanh",
                      "log10", "log2", "log1p", "expm1", "atan"), 1), sub()))
}
