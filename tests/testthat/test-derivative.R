# derivative(), gradient(), hessian() and their rules: values against finite
# differences, the kinds of input, users' rules and the errors.

test_that("the derivative of sin(x)^2 is small", {
  d <- derivative(quote(sin(x)^2), "x")
  expect_true(identical(d, quote(2 * cos(x) * sin(x))) || identical(d, quote(2 * sin(x) * cos(x))),
              label = deparse1(d))
})

test_that("random derivatives over every known function match finite differences", {
  set.seed(20261225)
  checked <- 0L
  for (k in 1:300) {
    e <- random_calculus_expression(4)
    # inputs that divide by an exact zero are refused as simplify refuses them
    if (inherits(try(simplify(e), silent = TRUE), "try-error")) next
    for (v in c("x", "y")) {
      d <- derivative(e, v)
      for (p in calculus_points) {
        fd <- central_difference(e, v, p)
        got <- value_of(d, p)
        if (is.na(fd) || !is.finite(got)) next
        checked <- checked + 1L
        if (!close_to(got, fd, 1e-4)) {
          fail(sprintf("d/d%s of %s at x = %g, y = %g: got %s = %.10g, finite difference %.10g",
                       v, deparse1(e), p$x, p$y, deparse1(d), got, fd))
        }
      }
    }
  }
  # most points are judged, not skipped
  expect_gt(checked, 1000L)
})

test_that("random Hessian entries match second differences and are symmetric", {
  set.seed(7)
  checked <- 0L
  for (k in 1:120) {
    e <- random_calculus_expression(3)
    if (inherits(try(simplify(e), silent = TRUE), "try-error")) next
    h <- hessian(e, c("x", "y"))
    expect_identical(h[["x", "y"]], h[["y", "x"]])
    for (p in calculus_points[1:2]) {
      for (uv in list(c("x", "x"), c("x", "y"), c("y", "y"))) {
        sd <- second_difference(e, uv[1], uv[2], p)
        got <- value_of(h[[uv[1], uv[2]]], p)
        if (is.na(sd) || !is.finite(got)) next
        checked <- checked + 1L
        if (!close_to(got, sd, 1e-3)) {
          fail(sprintf("d2/d%sd%s of %s at x = %g, y = %g: got %.10g, second difference %.10g",
                       uv[1], uv[2], deparse1(e), p$x, p$y, got, sd))
        }
      }
    }
  }
  expect_gt(checked, 300L)
})

test_that("a power whose exponent is free of the variable stays finite where its base is 0", {
  # {model, variable, a point where the power's base is 0}: dose 0, time 0, age = t0
  cases <- list(
    list(quote(d + (a - d) / (1 + (x / e)^b)), "x", list(x = 0, a = 1, d = 2, e = 3, b = 2)),
    list(quote(1 - exp(-(t / lambda)^kappa)), "t", list(t = 0, lambda = 2, kappa = 1.5)),
    list(quote(Linf * (1 - exp(-K * (age - t0)))^b), "t0",
         list(age = 1, t0 = 1, b = 1, K = 0.3, Linf = 10)),
    list(quote(a * (1 - exp(-b * x))^p), "b", list(a = 10, b = 0.4, x = 0, p = 2.5)),
    list(quote((x^2 + y)^n), "x", list(x = 0, y = 0, n = 3))
  )
  for (c in cases) {
    for (order in 1:2) {
      d <- derivative(c[[1]], c[[2]], order = order)
      r <- if (order == 1) D(c[[1]], c[[2]]) else D(D(c[[1]], c[[2]]), c[[2]])
      expect_equal(eval(d, c[[3]]), eval(r, c[[3]]), tolerance = 1e-12,
                   info = paste(deparse1(c[[1]]), order, "->", deparse1(d)))
    }
  }
  # the fit that needs the gradient at x = 0
  x <- 0:10
  y <- 10 * (1 - exp(-0.4 * x))^2.5 + c(0.05, -0.02, 0.08, -0.06, 0.01, 0.03, -0.04, 0.02,
                                         -0.01, 0.06, -0.03)
  fn <- deriv_function(quote(a * (1 - exp(-b * x))^p), c("a", "b"))
  fit <- nls(y ~ fn(a, b, x, 2.5), start = c(a = 8, b = 0.3))
  expect_equal(unname(coef(fit)), unname(coef(nls(y ~ a * (1 - exp(-b * x))^2.5,
                                                  start = c(a = 8, b = 0.3)))),
               tolerance = 1e-6)
})

test_that("a deep composition differentiates to D()'s value, its shared parts formed once", {
  e <- quote(x)
  for (i in 1:60) e <- call(c("sin", "cos", "exp")[i %% 3 + 1], call("*", 0.5, e))
  d <- derivative(e, "x")
  r <- D(e, "x")
  for (x in c(-0.7, 0.2, 1.1)) {
    expect_equal(eval(d, list(x = x)), eval(r, list(x = x)), tolerance = 1e-10)
  }
})

test_that("the distribution, gamma and beta rules give R's derivatives", {
  # {expression, variable, derivative written out by hand}
  cases <- list(
    list(quote(pnorm(x, 1, 2)), "x", function(x) dnorm(x, 1, 2)),
    list(quote(pnorm(1.5, mean = x, sd = 2)), "x", function(x) -dnorm(1.5, x, 2)),
    list(quote(pnorm(1.5, sd = x)), "x", function(x) -1.5 / x * dnorm(1.5, 0, x)),
    list(quote(pnorm(x, lower.tail = FALSE)), "x", function(x) -dnorm(x)),
    list(quote(pnorm(x, log.p = TRUE)), "x", function(x) dnorm(x) / pnorm(x)),
    list(quote(dnorm(x)), "x", function(x) -x * dnorm(x)),
    list(quote(dnorm(0.3, 0, x)), "x", function(x) (0.09 / x^2 - 1) / x * dnorm(0.3, 0, x)),
    list(quote(dnorm(x, log = TRUE)), "x", function(x) -x),
    list(quote(qnorm(x, 2, 3)), "x", function(x) 3 / dnorm(qnorm(x))),
    list(quote(qnorm(0.2, sd = x)), "x", function(x) qnorm(0.2)),
    list(quote(gamma(x)), "x", function(x) gamma(x) * digamma(x)),
    list(quote(lgamma(x^2)), "x", function(x) 2 * x * digamma(x^2)),
    list(quote(trigamma(x)), "x", function(x) psigamma(x, 2)),
    list(quote(beta(x, 2)), "x", function(x) beta(x, 2) * (digamma(x) - digamma(x + 2))),
    list(quote(lbeta(3, x)), "x", function(x) digamma(x) - digamma(x + 3)),
    list(quote(log(x, 3)), "x", function(x) 1 / (x * log(3))),
    list(quote(log(x^2, base = 5)), "x", function(x) 2 / (x * log(5))),
    list(quote(log(2.5, x)), "x", function(x) -log(2.5) / (x * log(x)^2)),
    list(quote(0^x + x^2), "x", function(x) 2 * x)
  )
  for (c in cases) {
    d <- derivative(c[[1]], c[[2]])
    for (x in c(0.3, 0.55, 0.8)) {
      expect_equal(eval(d, list(x = x)), c[[3]](x), tolerance = 1e-12,
                   info = paste(deparse1(c[[1]]), "->", deparse1(d)))
    }
  }
  # psigamma's order counts up, given as an integer or not at all
  expect_identical(derivative(quote(psigamma(x, deriv = 1L)), "x", order = 2),
                   quote(psigamma(x, 3)))
  expect_identical(derivative(quote(digamma(x)), "x", order = 2), quote(psigamma(x, 2)))
  # the upper tail keeps its digits where pnorm(x) is near 1 (censored and
  # Tobit likelihoods): no 1 - pnorm(x) in its derivatives
  d <- derivative(quote(pnorm(x, lower.tail = FALSE, log.p = TRUE)), "x")
  dmu <- derivative(quote(pnorm(c0, mu, s, lower.tail = FALSE, log.p = TRUE)), "mu")
  for (x in c(-3, 2, 7, 9, 12, 30)) {
    upper <- -exp(dnorm(x, log = TRUE) - pnorm(x, lower.tail = FALSE, log.p = TRUE))
    expect_equal(eval(d, list(x = x)), upper, tolerance = 1e-12, info = paste(deparse1(d), x))
    expect_equal(eval(dmu, list(c0 = x, mu = 0.5, s = 1.5)),
                 exp(dnorm(x, 0.5, 1.5, log = TRUE) -
                       pnorm(x, 0.5, 1.5, lower.tail = FALSE, log.p = TRUE)),
                 tolerance = 1e-12, info = paste(deparse1(dmu), x))
  }
  expect_identical(derivative(quote(pnorm(x, lower.tail = FALSE)), "x"), quote(-dnorm(x)))
  # log.p = TRUE and log = TRUE stay whole: finite far into the tails, where
  # dnorm(x)/pnorm(x) is 0/0 (below -38) and log(pnorm(x)) is -Inf
  lp <- quote(pnorm(x, log.p = TRUE))
  expect_identical(derivative(lp, "x"), quote(exp(dnorm(x, log = TRUE) - pnorm(x, log.p = TRUE))))
  d1 <- derivative(lp, "x")
  d2 <- derivative(lp, "x", order = 2)
  mills <- function(x) exp(dnorm(x, log = TRUE) - pnorm(x, log.p = TRUE))
  for (x in c(-60, -40, -38.5, -5, 0, 6)) {
    expect_equal(eval(d1, list(x = x)), mills(x), tolerance = 1e-13, info = x)
    expect_equal(eval(d2, list(x = x)), -mills(x) * (x + mills(x)), tolerance = 1e-13, info = x)
  }
  expect_identical(derivative(quote(a * pnorm(x, log.p = TRUE)), "a"), lp)
  expect_identical(derivative(quote(a * dnorm(x, m, s, log = TRUE)), "a"),
                   quote(dnorm(x, m, s, log = TRUE)))
  # a probit log-likelihood: its upper tail written as the input has it
  probit <- quote(y * pnorm(a + b * x, log.p = TRUE) +
                    (1 - y) * pnorm(a + b * x, lower.tail = FALSE, log.p = TRUE))
  g <- derivative(probit, "b")
  expect_match(deparse1(g), "pnorm(a + b * x, lower.tail = FALSE, log.p = TRUE)", fixed = TRUE)
  at <- list(a = -30, b = 2, x = -6, y = 1)
  eta <- at$a + at$b * at$x
  expect_equal(eval(g, at), mills(eta) * at$x, tolerance = 1e-13)
  # defaults come back out of the result
  expect_identical(derivative(quote(pnorm(x)), "x"), quote(dnorm(x)))
  expect_identical(derivative(quote(pnorm(x, sd = s)), "x"), quote(dnorm(x, 0, s)))
})

test_that("ifelse, pmin and pmax differentiate their branches, not their conditions", {
  expect_identical(derivative(quote(ifelse(x > 0, x^2, -x)), "x"),
                   quote(ifelse(x > 0, 2 * x, -1)))
  expect_identical(derivative(quote(ifelse(x > 0, x^2, -x)), "x", order = 2),
                   quote(ifelse(x > 0, 2, 0)))
  # branches free of x: the condition alone contributes nothing
  expect_identical(derivative(quote(ifelse(x > 0, 1, y) + pmin(y, 2) * x), "x"), quote(pmin(y, 2)))
  d <- derivative(quote(pmax(x^2, 1 - x, 0.5)), "x")
  xs <- c(-2, 0.2, 0.6, 3)
  expect_equal(eval(d, list(x = xs)), c(-4, -1, 0, 6))
  expect_equal(eval(derivative(quote(pmin(x^3, 2 * x)), "x"), list(x = c(-3, 0.5, 3))),
               c(27, 0.75, 2))
})

test_that("every kind of input comes back as the same kind", {
  expect_identical(derivative(quote(x), "x"), 1)
  expect_identical(derivative(3, "x"), 0)
  expect_identical(derivative(quote(x^2 * y), "z"), 0)
  expect_identical(derivative(expression(x^2, sin(x)), "x"), expression(2 * x, cos(x)))
  expect_identical(derivative("x^3 * y", "x"), "3 * x^2 * y")
  expect_identical(derivative(c(a = "x^2", b = "exp(x)"), "x"), c(a = "2 * x", b = "exp(x)"))
  env <- new.env()
  f <- local(y ~ exp(2 * t), env)
  df <- derivative(f, "t")
  expect_s3_class(df, "formula")
  expect_identical(df[[3]], quote(2 * exp(2 * t)))
  expect_identical(df[[2]], quote(y))
  expect_identical(environment(df), env)
  g <- local(function(a, b = 2) a * b^2, env)
  dg <- derivative(g)  # wrt defaults to the arguments
  expect_named(dg, c("a", "b"))
  expect_identical(body(dg$a), quote(b^2))
  expect_identical(body(dg$b), quote(2 * a * b))
  expect_identical(formals(dg$b), formals(g))
  expect_identical(environment(dg$a), env)
  expect_identical(body(derivative(function(x) {x^2}, "x")), quote(2 * x))
  expect_error(derivative(function(x) {y <- x; y^2}, "x"), "body has 2 statements",
               class = "tarn_error")
})

test_that("several variables and higher orders", {
  d <- derivative(quote(x^3 * y^2), c("x", "y"), order = 3)
  expect_named(d, c("x", "y"))
  expect_identical(d$x, quote(6 * y^2))
  expect_identical(d$y, 0)
  expect_identical(derivative(quote(exp(2 * x)), "x", order = 3), quote(8 * exp(2 * x)))
  expect_identical(derivative(quote(sin(x)), "x", order = 2), quote(-sin(x)))
  # gradient's variables default to the order of first appearance
  gr <- gradient(quote(a * exp(-b * t)))
  expect_named(gr, c("a", "b", "t"))
  expect_identical(gr$a, quote(exp(-b * t)))
  expect_identical(gradient("x * y", c("y", "x")), c(y = "x", x = "y"))
  h <- hessian(quote(a * exp(-b * t)), c("a", "b"))
  expect_identical(dimnames(h), list(c("a", "b"), c("a", "b")))
  expect_identical(h[["a", "a"]], 0)
  expect_identical(h[["a", "b"]], h[["b", "a"]])
  # it prints its entries as R code
  expect_true(is.matrix(h))
  shown <- capture.output(print(h))
  expect_identical(trimws(gsub(" +", " ", shown[2])), paste("a 0", deparse1(h[["a", "b"]])))
  expect_false(any(grepl("expression", shown)))
  hs <- hessian("x^2 * y")
  expect_identical(hs, matrix(c("2 * y", "2 * x", "2 * x", "0"), 2, 2,
                              dimnames = list(c("x", "y"), c("x", "y"))))
})

test_that("users' rules come as an argument or from the registry", {
  expect_identical(derivative(quote(f(x^2)), "x", rules = list(f = list(u = quote(2 * u)))),
                   quote(4 * x^3))
  # a rule in the argument names of the function, with named arguments in the call
  rule <- list(a = quote(b * g(a, b)), b = "a * g(a, b)")
  d <- derivative(quote(g(b = y, a = x^2)), "x", rules = list(g = rule))
  g <- function(a, b) a^2 + b
  expect_equal(eval(d, list(x = 1.5, y = -2)), 2 * 1.5 * -2 * g(1.5^2, -2))
  old <- register_derivative("g", rule)
  on.exit(register_derivative("g", NULL))
  expect_null(old)
  expect_identical(derivative(quote(g(x, 3)), "x", order = 2), quote(9 * g(x, 3)))
  # an argument whose rule is NULL is not differentiated
  register_derivative("g", list(a = quote(g(a, b)), b = NULL))
  expect_identical(derivative(quote(g(x, x)), "x"), quote(g(x, x)))
  register_derivative("g", NULL)
  expect_error(derivative(quote(g(x, 3)), "x"), class = "tarn_no_rule")
  # a rule overrides a function the package knows, with the arguments it has
  sin_rule <- list(sin = list(x = quote(my_cos(x))))
  expect_identical(derivative(quote(sin(x^2)), "x", rules = sin_rule), quote(2 * x * my_cos(x^2)))
  expect_identical(derivative(quote(cos(x)), "x", rules = sin_rule), quote(-sin(x)))
  expect_identical(derivative(quote(pnorm(x)), "x", rules = list(pnorm = list(q = quote(phi(q))))),
                   quote(phi(x)))
  register_derivative("abs", list(x = quote(my_sign(x))))
  expect_identical(derivative(quote(abs(x)), "x"), quote(my_sign(x)))
  register_derivative("abs", NULL)
  expect_identical(derivative(quote(abs(x)), "x"), quote(sign(x)))
  # and log of one argument, whose rule the package has in the engine
  expect_identical(derivative(quote(log(x)), "x", rules = list(log = list(x = quote(L(x))))),
                   quote(L(x)))
})

test_that("a call without a rule is an error naming it, never 0", {
  msg <- paste0("no derivative rule for 'f': give one with rules = list(f = list(<argument> = ",
                "quote(<derivative>), ...)) or register_derivative(\"f\", ...)")
  expect_error(derivative(quote(sin(f(x)) + x), "x"), msg, fixed = TRUE, class = "tarn_no_rule")
  expect_error(derivative(quote(f(x, sd = 2)), "x"), "'f'", class = "tarn_no_rule")
  expect_error(gradient(quote(y * h(x)), c("y", "x")), "'h'", class = "tarn_no_rule")
  # a call free of the variable needs no rule
  expect_identical(derivative(quote(f(y) * x), "x"), quote(f(y)))
})

test_that("bad arguments are classed errors", {
  cases <- list(
    list(quote(derivative(quote(x), 1)), "'wrt' must be a character vector of variable names"),
    list(quote(derivative(quote(x), NA_character_)),
         "'wrt' must be a character vector of variable names"),
    list(quote(derivative(quote(x), "x", order = 0)), "'order' must be a positive whole number"),
    list(quote(derivative(quote(x), "x", order = 1.5)), "'order' must be a positive whole number"),
    list(quote(derivative(list(1), "x")), "cannot differentiate an object of class \"list\""),
    list(quote(derivative("x +", "x")), "cannot parse \"x +\""),
    list(quote(derivative(quote(x), "x", rules = list(1))),
         "'rules' must be a list of rules named by function"),
    list(quote(derivative(quote(f(x)), "x", rules = list(f = quote(x)))),
         "the rule of 'f' must be a list of derivatives named by the function's arguments"),
    list(quote(derivative(quote(pnorm(x, lower.tail = z)), "x")),
         "'lower.tail' must be TRUE or FALSE")
  )
  for (c in cases) {
    expect_error(eval(c[[1]]), c[[2]], fixed = TRUE, class = "tarn_error",
                 info = deparse1(c[[1]]))
  }
  # the engine's own errors keep their classes
  expect_error(derivative(quote(log(x) / 0), "x"), class = "tarn_divide_by_zero")
})
