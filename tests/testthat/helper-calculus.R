# Random expressions over every function derivative() knows, and central
# finite differences to check derivatives against.

# A random expression in x and y of at most the given depth.  Arguments that
# need a domain are mapped into it (qnorm of a probability, gamma of a
# positive number), so most points give finite values.
random_calculus_expression <- function(depth, funs = calculus_functions) {
  leaf <- function() {
    if (runif(1) < 0.7) return(as.name(sample(c("x", "y"), 1)))
    sample(c(0.5, 2, 3, -1.5), 1)
  }
  if (depth == 0 || runif(1) < 0.15) return(leaf())
  sub <- function() random_calculus_expression(depth - 1, funs)
  kind <- sample(c("binary", "binary", "function", "function"), 1)
  if (kind == "binary") {
    op <- sample(c("+", "-", "*", "/", "^"), 1)
    if (op == "^") return(call("^", sub(), sample(c(2, 3, 0.5, -1), 1)))
    return(call(op, sub(), sub()))
  }
  f <- sample(funs, 1)
  positive <- function() call("+", 1.5, call("^", sub(), 2))
  probability <- function() call("pnorm", sub())
  switch(f,
    log = , sqrt = , log2 = , log10 = , acosh = call(f, call("+", 1.1, call("^", sub(), 2))),
    log1p = , gamma = , lgamma = , digamma = , trigamma = call(f, positive()),
    asin = , acos = , atanh = call(f, call("*", 0.9, call("sin", sub()))),
    beta = , lbeta = call(f, positive(), positive()),
    psigamma = call("psigamma", positive(), 1L),
    pnorm = switch(sample(3, 1), call("pnorm", sub()), call("pnorm", sub(), sub(), positive()),
                   as.call(list(as.name("pnorm"), sub(), sd = positive()))),
    dnorm = switch(sample(3, 1), call("dnorm", sub()), call("dnorm", sub(), sub(), positive()),
                   as.call(list(as.name("dnorm"), sub(), mean = sub()))),
    qnorm = switch(sample(2, 1), call("qnorm", probability()),
                   as.call(list(as.name("qnorm"), probability(), sd = positive(), mean = sub()))),
    ifelse = call("ifelse", call(">", sub(), sub()), sub(), sub()),
    pmin = , pmax = call(f, sub(), sub()),
    call(f, sub())
  )
}

calculus_functions <- c(
  "log", "exp", "sin", "cos", "tan", "sinh", "cosh", "tanh", "sqrt",
  "abs", "asin", "acos", "atan", "asinh", "acosh", "atanh", "log1p", "expm1", "log2", "log10",
  "pnorm", "dnorm", "qnorm", "gamma", "lgamma", "digamma", "trigamma", "psigamma",
  "beta", "lbeta", "ifelse", "pmin", "pmax"
)

calculus_points <- list(
  list(x = 0.7, y = -1.3), list(x = -0.45, y = 0.9), list(x = 1.6, y = 0.35),
  list(x = -1.1, y = -0.6)
)

value_of <- function(e, p) {
  v <- suppressWarnings(tryCatch(eval(e, p, globalenv()), error = function(err) NaN))
  if (!is.numeric(v) || length(v) != 1L) NaN else as.numeric(v)
}

# The central difference of e by variable v at p with step h, or NA where it
# is not trustworthy: a value is not finite, or halving the step moves the
# estimate (a kink or a jump nearby, or rounding that swamps the step).
central_difference <- function(e, v, p, h = 1e-5) {
  at <- function(d) {
    q <- p
    q[[v]] <- q[[v]] + d
    value_of(e, q)
  }
  fd <- function(h) (at(h) - at(-h)) / (2 * h)
  a <- fd(h)
  b <- fd(h / 2)
  if (!is.finite(a) || !is.finite(b) || abs(a - b) > 1e-5 * max(1, abs(a))) return(NA_real_)
  a
}

# The second difference of e by u and v at p, NA where not trustworthy.
second_difference <- function(e, u, v, p, h = 1e-4) {
  at <- function(du, dv) {
    q <- p
    q[[u]] <- q[[u]] + du
    q[[v]] <- q[[v]] + dv
    value_of(e, q)
  }
  sd <- function(h) (at(h, h) - at(h, -h) - at(-h, h) + at(-h, -h)) / (4 * h^2)
  a <- sd(h)
  b <- sd(h / 2)
  if (!is.finite(a) || !is.finite(b) || abs(a - b) > 1e-3 * max(1, abs(a))) return(NA_real_)
  a
}

close_to <- function(a, b, tol) abs(a - b) <= tol * max(1, abs(b))
