# Runs a small set of inputs through every R-facing path of the package with
# gctorture(TRUE): R collects garbage at every allocation, so an R object that
# the compiled code forgets to protect is freed and reused at once, and the
# result differs from the one computed without torture (or R crashes).
#   Rscript tools/gctorture.R      (with the package installed)
library(tarn)

nest <- function(n, f) {
  e <- quote(x)
  for (i in seq_len(n)) e <- f(e)
  e
}
kept <- c(1, 2)
inputs <- list(
  quote(x * x + 2 * (x * x) - log(1)),
  quote(a - b - c + 2 * (x * y) / y),
  quote(sin(x)^2 + cos(x)^2 + f(x, y, z) + f(x, y, z)),
  quote(x^-1 * y + log(x, 2) - exp(-x) / sqrt(y)),
  quote(dnorm(x, sd = 2) + dnorm(x, sd = 2) + g(h(1, 2), k = 3)),
  bquote(x * .(kept) + NA_integer_),
  quote(-(x + y) * 3 + 1e300 * x),
  "x*x + y/y",
  c(a = "sin(u) * sin(u)", b = "1 + 2"),
  expression(a + a, b * b),
  y ~ x + x,
  function(x, y = 2) x * x / y,
  quote(dnorm(x + x, mean = 0, sd = 1) + x[, 1] + runif(1) - runif(1) + (f)(y + y)),
  quote(if (a || TRUE) {z <- w + w; NULL} else quote(u + u)),
  nest(300, function(e) call("+", e, 1)),
  nest(100, function(e) call("sin", e))
)
failing <- list(quote(x / 0), quote(x + TRUE), quote(log(0)), nest(6000, function(e) call("cos", e)),
                quote(f(, x)), quote((f)(x)))
layouts <- list(quote(DIFFERENCE(a, b, c)), quote(OTHER(a, b, c, label = "f")),
                quote(SUM(VAR(x, coeff = 3, exponent = 2), SIN(y, exponent = 2), coeff = -2)))

run <- function() {
  out <- list()
  for (e in inputs) {
    out[[length(out) + 1]] <- simplify(e)
    out[[length(out) + 1]] <- simplify(e, tidy = FALSE)
  }
  for (e in failing) out[[length(out) + 1]] <- tryCatch(simplify(e), error = conditionMessage)
  for (s in layouts) out[[length(out) + 1]] <- .Call(tarn:::C_build_probe, s)
  for (e in inputs[1:6]) out[[length(out) + 1]] <- .Call(tarn:::C_convert_probe, e)
  flag <- c(0L)
  out[[length(out) + 1]] <- tryCatch(.Call(tarn:::C_unwind_probe, inputs[[2]], flag),
                                     error = conditionMessage)
  out[[length(out) + 1]] <- flag
  # derivatives: rules, several results in one call, a missing rule, a Hessian
  out[[length(out) + 1]] <- derivative(quote(pnorm(x, sd = s) * sin(x)^2), c("x", "s"), order = 2)
  out[[length(out) + 1]] <- hessian("a * exp(-b * t) + ifelse(t > 0, lgamma(a), b)")
  out[[length(out) + 1]] <- tryCatch(derivative(quote(f(x, sd = 2) + x), "x"),
                                     error = conditionMessage)
  out[[length(out) + 1]] <- body(deriv_function(quote(a * exp(-b * t)), c("a", "b"), TRUE))
  out
}

expected <- run()
gctorture(TRUE)
actual <- run()
gctorture(FALSE)
stopifnot(identical(length(actual), length(expected)))
for (i in seq_along(expected)) {
  if (!identical(actual[[i]], expected[[i]])) {
    stop("result ", i, " differs under gctorture:\n", paste(deparse(actual[[i]]), collapse = "\n"),
         "\ninstead of\n", paste(deparse(expected[[i]]), collapse = "\n"))
  }
}
cat("gctorture: all", length(expected), "results agree\n")
