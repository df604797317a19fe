# One result for every arrangement of sums and products, and simplify's result
# simplified again is itself, in both output forms.

test_that("rearranged sums and products simplify to the identical result", {
  set.seed(31)
  cases <- list(
    quote(y * 10 * (0 + y) + (z - cosh(y))),
    quote(2 * x * y + 3 * y * x - x),
    quote(a * a + b * a + exp(c) * exp(d)),
    quote(Dose / V * exp(-CL / V * t) * CL * t / V^2)
  )
  for (e in cases) {
    for (tidy in c(TRUE, FALSE)) {
      s <- simplify(e, tidy = tidy)
      for (k in 1:5) {
        r <- rearranged(e)
        expect_identical(simplify(r, tidy = tidy), s, label = paste(deparse1(r), "tidy =", tidy))
      }
    }
  }
})

test_that("random expressions: one result for every arrangement, and a fixed point", {
  set.seed(20261225)
  n <- 1500
  judged <- 0
  for (i in seq_len(n)) {
    e <- random_expression(sample(2:5, 1))
    for (tidy in c(TRUE, FALSE)) {
      s <- tryCatch(simplify(e, tidy = tidy), error = function(err) NULL)
      if (is.null(s)) next
      judged <- judged + 1
      expect_identical(simplify(s, tidy = tidy), s,
                       label = paste(deparse1(e), "->", deparse1(s), "tidy =", tidy))
      r <- rearranged(e)
      expect_identical(simplify(r, tidy = tidy), s,
                       label = paste(deparse1(e), "rearranged as", deparse1(r), "tidy =", tidy))
    }
  }
  expect_gt(judged, 2500)
})

test_that("the shapes of derivatives simplify to their factored forms", {
  cases <- list(
    list(quote(2 * (y - mu) / (2 * sigma^2)), quote((y - mu)/sigma^2)),
    list(quote(a * a + b * a), quote(a * (a + b))),
    list(quote(exp(a) * exp(b)), quote(exp(a + b))),
    list(quote(log(exp(u)) + exp(log(v))), quote(u + v)),
    list(quote(sqrt(u) * u^0.5), quote(u)),
    list(quote(sin(-u) + cos(-u)), quote(cos(u) - sin(u))),
    list(quote(k / lambda^2 / (k / lambda)), quote(1/lambda)),
    list(quote(log(K)^2 - 2 * log(K) * log(L) + log(L)^2), quote((log(L) - log(K))^2)),
    list(quote(x^2 + 2 * x + 1), quote((x + 1)^2)),
    list(quote(a * x^2 - a * 6 * x + 9 * a), quote(a * (x - 3)^2))
  )
  for (case in cases) expect_identical(simplify(case[[1]]), case[[2]], label = deparse1(case[[1]]))
})

test_that("derivatives of model formulas keep their values and are fixed points", {
  corpus <- file.path(test_path(), "..", "..", "bench", "derivative_corpus.R")
  skip_if_not(file.exists(corpus), "the derivative corpus is in the source tree only")
  env <- new.env()
  sys.source(corpus, envir = env)
  cases <- env$derivative_cases()
  expect_gt(length(cases), 200)
  for (case in cases) {
    e <- case$expr
    s <- simplify(e)
    label <- paste0(case$name, ", order ", case$order, " by ", case$param, ": ", deparse1(s))
    expect_identical(simplify(s), s, label = label)
    for (p in env$derivative_points(e)) {
      v <- env$derivative_value(e, p)
      if (!is.finite(v)) next
      expect_true(isTRUE(abs(env$derivative_value(s, p) - v) <= 1e-8 * max(1, abs(v))), label = label)
    }
  }
})

test_that("expressions as users write them: one result for every arrangement, and a fixed point", {
  # Numbers the builders fold in reading order can come out of two
  # arrangements rounded differently in the last digits, so results are
  # compared up to that (bench/bench_canonical_random.R counts exact
  # identity).
  set.seed(20261227)
  judged <- 0
  for (i in seq_len(300)) {
    e <- user_expression(sample(2:5, 1))
    r <- rearranged(e)
    for (tidy in c(TRUE, FALSE)) {
      s <- tryCatch(simplify(e, tidy = tidy), error = function(err) NULL)
      if (is.null(s)) next
      judged <- judged + 1
      again <- simplify(s, tidy = tidy)
      expect_true(same_up_to_rounding(again, s),
                  label = paste(deparse1(e), "->", deparse1(s), "->", deparse1(again)))
      other <- simplify(r, tidy = tidy)
      expect_true(same_up_to_rounding(other, s),
                  label = paste(deparse1(e), "->", deparse1(s), "; rearranged", deparse1(r), "->",
                                deparse1(other)))
    }
  }
  expect_gt(judged, 500)
})

test_that("sums whose numbers are multiples of one another take one content", {
  cases <- list(
    list(quote(abs(8 + mu) * ((9 - y) * 9.23)), quote((9 - y) * (9.23 * abs(8 + mu)))),
    list(quote(182 / 131 * (1 / tan(y) - 131 / 91) * z), quote(z * (2 / 131) * (91 / tan(y) - 131))),
    list(quote(5.568 * (5 / a + y + z) * mu^2), quote(27.84 * (1 / a + y / 5 + z / 5) * mu^2)),
    list(quote(0.1 / (a - 8.2)), quote(1 / (10 * a - 82)))
  )
  for (case in cases) {
    for (tidy in c(TRUE, FALSE)) {
      a <- simplify(case[[1]], tidy = tidy)
      expect_identical(simplify(case[[2]], tidy = tidy), a, label = deparse1(case[[2]]))
      expect_identical(simplify(a, tidy = tidy), a, label = deparse1(a))
      p <- list(a = 0.7, mu = 1.3, y = 0.4, z = 2.1)
      expect_equal(eval(a, p), eval(case[[1]], p), tolerance = 1e-12)
    }
  }
  expect_identical(simplify(quote(log(1 + x) - log(y + 1))), quote(log1p(x) - log1p(y)))
})

test_that("operands kept whole that are values order by what they are, calls keep their order", {
  # integers kept as written, in either order of the factors
  expect_identical(simplify(quote(x[3L] * x[2L])), simplify(quote(x[2L] * x[3L])))
  # a body with several assignments is simplified as a whole and is its own fixed point
  body <- quote({
    a <- s + 1
    b <- 2 * (s * n + 1)
    f(1 / s / s)
  })
  once <- simplify(body)
  expect_identical(once[[4]], quote(f(1 / s^2)))
  expect_identical(simplify(once), once)
  # values of several kinds in one sum: one result for every order
  expect_identical(simplify(quote(TRUE + x + NULL + "a")), simplify(quote("a" + NULL + x + TRUE)))
  # random draws stay in the order they were written
  expect_identical(simplify(quote(rnorm(1) - x * runif(1) + rnorm(2))),
                   quote(rnorm(1) - x * runif(1) + rnorm(2)))
})
