# evaluator(): values as R's eval() computes them, over whole vectors.

# Values that exercise every special case of IEEE arithmetic.
special_values <- c(0.7, -1.3, 2.5, 0, -0.5, 1, -1, 3, NA, NaN, Inf, -Inf, 1e300, -1e-300)

# a and b agree within two ulps (infinities and NA/NaN positions exactly).
expect_agree <- function(actual, expected, label) {
  expect_identical(is.na(actual), is.na(expected), label = paste(label, "(NA positions)"))
  ok <- !is.na(expected)
  both_inf <- is.infinite(expected[ok]) | is.infinite(actual[ok])
  expect_identical(actual[ok][both_inf], expected[ok][both_inf], label = paste(label, "(infinities)"))
  a <- actual[ok][!both_inf]
  b <- expected[ok][!both_inf]
  worst <- max(c(0, abs(a - b) / pmax(abs(b), .Machine$double.xmin)))
  expect_lte(worst, 2 * .Machine$double.eps, label = paste(label, "(relative error)"))
}

test_that("evaluator equals eval() on random expressions over vectors with NA, NaN and Inf", {
  set.seed(515)
  identical_count <- 0
  for (i in seq_len(400)) {
    e <- random_expression(sample(2:6, 1))
    f <- evaluator(e, c("x", "y", "z"))
    x <- sample(special_values, 60, replace = TRUE)
    y <- sample(special_values, 60, replace = TRUE)
    z <- sample(special_values, 60, replace = TRUE)
    expected <- suppressWarnings(eval(e, list(x = x, y = y, z = z), baseenv()))
    expected <- rep_len(as.double(expected), 60)
    actual <- f(x, y, z)
    expect_agree(actual, expected, deparse1(e))
    identical_count <- identical_count + identical(actual[!is.na(actual)], expected[!is.na(actual)])
  }
  # the same operations in the same order: in practice bit for bit
  expect_gt(identical_count, 390)
})

test_that("R's semantics hold where the engine's own evaluators use stand-ins", {
  cases <- list(
    quote(1 / x), quote(-1 / x), quote(x / x), quote(log(x)), quote(sqrt(x)),
    quote(x - x), quote(x * 0), quote(x^-1), quote(x^0.5), quote(x^(1/3)), quote(1^x),
    quote(x^0), quote(x^y), quote((-8)^x), quote(log10(x)), quote(log2(x)), quote(log1p(x)),
    quote(exp(x) - exp(x)), quote(abs(x) + sign(x))
  )
  x <- c(0, -1, -8, Inf, -Inf, NaN, NA, 1, 2)
  y <- c(Inf, -Inf, 0.5, 2, 3, 0, 1, NaN, -Inf)
  for (e in cases) {
    f <- evaluator(e, c("x", "y"))
    expected <- suppressWarnings(eval(e, list(x = x, y = y), baseenv()))
    expect_agree(f(x, y), rep_len(as.double(expected), length(x)), deparse1(e))
  }
})

test_that("NA stays NA through arithmetic and functions", {
  f <- evaluator(quote(sin(x) + x^2 * 3 - y), c("x", "y"))
  v <- f(c(NA, 1), 2)
  expect_true(is.na(v[1]) && !is.nan(v[1]))
  expect_equal(v[2], sin(1) + 3 - 2)
})

test_that("arguments recycle as in R", {
  f <- evaluator(quote(x * y + z), c("x", "y", "z"))
  expect_identical(f(1:6, c(10, 20), 0.5), (1:6) * c(10, 20) + 0.5)
  expect_identical(f(numeric(0), 1, 2), numeric(0))
  expect_identical(f(2L, TRUE, 1), 3)
  expect_warning(r <- f(1:3, 1:2, 0), "multiple")
  expect_identical(r, c(1, 4, 3))
  g <- evaluator(quote(2 + 3))
  expect_identical(g(), 5)
})

test_that("many threads give the values of one", {
  set.seed(6)
  e <- quote(exp(-x^2) * sin(3 * y) + log1p(abs(x * y)) / (1 + y^2))
  x <- runif(3e5, -3, 3)
  y <- runif(3e5, -3, 3)
  one <- evaluator(e, c("x", "y"), threads = 1)(x, y)
  two <- evaluator(e, c("x", "y"), threads = 2)(x, y)
  expect_identical(two, one)
  expect_identical(two, eval(e))
})

test_that("every kind of input compiles the same expression", {
  x <- c(0.5, 2, -1)
  want <- x^2 + 1
  inputs <- list(quote(x^2 + 1), "x^2 + 1", ~ x^2 + 1, y ~ x^2 + 1, expression(x^2 + 1),
                 function(x) x^2 + 1)
  for (input in inputs) expect_identical(evaluator(input)(x), want)
  expect_identical(evaluator(quote(x))(x), x)
  expect_identical(evaluator(3)(), 3)
  # pi is R's constant unless vars names it
  t <- seq(0, 1, by = 0.125)
  f <- evaluator(quote(sin(2 * pi * t)))
  expect_identical(names(formals(f)), "t")
  expect_identical(f(t), sin(2 * pi * t))
  expect_identical(evaluator(quote(pi * r^2), vars = c("r", "pi"))(2, 3), 12)
})

test_that("an evaluator survives saving and loading", {
  f <- evaluator(quote(x^3 - x), "x")
  path <- tempfile(fileext = ".rds")
  saveRDS(f, path)
  g <- readRDS(path)
  expect_identical(g(1:4), (1:4)^3 - (1:4))
})

test_that("what cannot be evaluated fails with a tarn_error", {
  expect_error(evaluator(quote(foo(x))), "cannot evaluate a call of 'foo' with 1 argument",
               fixed = TRUE, class = "tarn_error")
  expect_error(evaluator(quote(x + y), "x"), "variable 'y' is not an argument of the evaluator",
               fixed = TRUE, class = "tarn_error")
  expect_error(evaluator(quote(round(x, digits = 2))), "named arguments", class = "tarn_error")
  expect_error(evaluator(bquote(x + .(c(1, 2)))), "must have length 1", class = "tarn_error")
  expect_error(evaluator(quote(x), c("x", "x")), "distinct", class = "tarn_error")
  expect_error(evaluator(list(1)), "cannot use", class = "tarn_error")
  f <- evaluator(quote(x + 1))
  expect_error(f("a"), "argument 'x' must be numeric", fixed = TRUE, class = "tarn_error")
  expect_error(f(), "argument 'x' is missing", fixed = TRUE, class = "tarn_error")
})
