# deriv_function(): values and attributes as stats::deriv gives them, common
# subexpressions, vectorised use, and fits with nls() and optim().

# The functions stats::deriv differentiates, among those derivative() knows.
stats_deriv_functions <- c("log", "exp", "sin", "cos", "tan", "sinh", "cosh", "sqrt",
                           "asin", "acos", "atan", "log1p", "expm1", "log2", "log10",
                           "gamma", "lgamma", "digamma", "trigamma", "psigamma")

test_that("value, gradient and Hessian match stats::deriv on random expressions", {
  set.seed(99)
  compared <- 0L
  for (k in 1:150) {
    e <- random_calculus_expression(3, stats_deriv_functions)
    if (inherits(try(simplify(e), silent = TRUE), "try-error")) next
    ours <- deriv_function(e, c("x", "y"), hessian = TRUE)
    theirs <- deriv(e, c("x", "y"), function.arg = TRUE, hessian = TRUE)
    x <- c(0.7, -0.45, 1.6)
    y <- c(-1.3, 0.9, 0.35)
    a <- suppressWarnings(ours(x, y))
    b <- suppressWarnings(theirs(x, y))
    expect_identical(dimnames(attr(a, "gradient")), dimnames(attr(b, "gradient")))
    expect_identical(dimnames(attr(a, "hessian")), dimnames(attr(b, "hessian")))
    for (what in list(NULL, "gradient", "hessian")) {
      va <- if (is.null(what)) as.vector(a) else as.vector(attr(a, what))
      vb <- if (is.null(what)) as.vector(b) else as.vector(attr(b, what))
      both <- is.finite(va) & is.finite(vb) & abs(vb) < 1e8
      compared <- compared + sum(both)
      if (any(both) && !isTRUE(all.equal(va[both], vb[both], tolerance = 1e-7))) {
        fail(sprintf("%s of %s: %s against stats::deriv's %s", if (is.null(what)) "value" else what,
                     deparse1(e), paste(format(va[both]), collapse = ", "),
                     paste(format(vb[both]), collapse = ", ")))
      }
    }
  }
  expect_gt(compared, 1500L)
})

test_that("shared subexpressions are computed once, in stats::deriv's layout", {
  f <- deriv_function(quote(a * exp(-b * t)), c("a", "b"), hessian = TRUE)
  expect_identical(names(formals(f)), c("a", "b", "t"))
  b <- as.list(body(f))
  lhs <- vapply(b[-1], function(s) if (is.call(s) && identical(s[[1]], as.name("<-")))
    deparse1(s[[2]]) else "", "")
  expect_identical(lhs[lhs %in% c(".e1", ".e2")][1], ".e1")
  expect_identical(b[[2]], quote(.e1 <- exp(-b * t)))
  # exp(-b * t) is written once in the whole body
  text <- paste(deparse(body(f)), collapse = "\n")
  expect_identical(lengths(regmatches(text, gregexpr("exp(-b * t)", text, fixed = TRUE))), 1L)
  v <- f(2, 0.5, c(1, 2))
  expect_equal(as.vector(v), 2 * exp(-0.5 * c(1, 2)))
  expect_identical(dim(attr(v, "gradient")), c(2L, 2L))
  expect_identical(dim(attr(v, "hessian")), c(2L, 2L, 2L))
  expect_equal(attr(v, "hessian")[, "a", "b"], -c(1, 2) * exp(-0.5 * c(1, 2)))
  expect_equal(attr(v, "hessian")[, "a", "a"], c(0, 0))
  # a subexpression in parentheses is bound without them and used bare
  g <- deriv_function(quote(A * exp(-Ea / (8.314 * T))), c("A", "Ea"))
  expect_identical(body(g)[[2]], quote(.e1 <- 8.314 * T))
  expect_false(grepl("(.e1)", paste(deparse(body(g)), collapse = "\n"), fixed = TRUE))
})

test_that("inputs of every kind, and the arguments it takes", {
  g <- deriv_function(function(x, k = 2) x^k, "x")
  expect_identical(formals(g), formals(function(x, k = 2) NULL))
  expect_equal(unname(attr(g(3), "gradient")[1, "x"]), 6)
  h <- deriv_function(~ x * y, args = c("y", "x"))
  expect_identical(names(formals(h)), c("y", "x"))
  expect_equal(attr(h(2, 5), "gradient"), matrix(c(2, 5), 1, dimnames = list(NULL, c("x", "y"))))
  s <- deriv_function("sin(u)")
  expect_equal(unname(attr(s(0), "gradient")[1, "u"]), 1)
  expect_error(deriv_function(expression(x, y)), "one expression, not 2", class = "tarn_error")
  expect_error(deriv_function(quote(x), hessian = NA), "'hessian' must be TRUE or FALSE",
               class = "tarn_error")
  expect_error(deriv_function(quote(f(x))), "'f'", class = "tarn_no_rule")
})

test_that("nls fits with a deriv_function gradient agree with numeric gradients", {
  mm <- deriv_function(quote(Vm * conc / (K + conc)), c("Vm", "K"))
  fit <- nls(rate ~ mm(Vm, K, conc), data = Puromycin, subset = state == "treated",
             start = c(Vm = 200, K = 0.05))
  ref <- nls(rate ~ Vm * conc / (K + conc), data = Puromycin, subset = state == "treated",
             start = c(Vm = 200, K = 0.05))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-6)

  dn <- subset(DNase, Run == 1)
  logistic <- deriv_function(quote(Asym / (1 + exp((xmid - log(conc)) / scal))),
                             c("Asym", "xmid", "scal"))
  fit <- nls(density ~ logistic(Asym, xmid, scal, conc), data = dn,
             start = c(Asym = 3, xmid = 0, scal = 1))
  ref <- nls(density ~ Asym / (1 + exp((xmid - log(conc)) / scal)), data = dn,
             start = c(Asym = 3, xmid = 0, scal = 1))
  expect_equal(coef(fit), coef(ref), tolerance = 1e-6)
})

test_that("optim uses the gradient", {
  rosen <- deriv_function(quote(100 * (b - a^2)^2 + (1 - a)^2), c("a", "b"))
  fn <- function(p) as.vector(rosen(p[1], p[2]))
  gr <- function(p) as.vector(attr(rosen(p[1], p[2]), "gradient"))
  res <- optim(c(-1.2, 1), fn, gr, method = "BFGS", control = list(maxit = 500))
  expect_equal(res$par, c(1, 1), tolerance = 1e-4)
  expect_lt(res$counts[["gradient"]], 200)
})
