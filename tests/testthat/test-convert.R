# Conversion between R language objects and engine expressions, one
# direction at a time, through the package's test hooks.

test_that("variables are numbered in the order the conversion meets them", {
  # the five binary operators convert their second argument first
  cases <- list(
    list(quote(x + y), c(y = 1L, x = 2L)),
    list(quote((a + b) * c), c(c = 1L, b = 2L, a = 3L)),
    list(quote(f(a, b)), c(a = 1L, b = 2L)),
    list(quote(sin(x) + y * z), c(z = 1L, y = 2L, x = 3L)),
    list(quote(x + sin(x) / x), c(x = 1L)),
    list(quote(a - b - c - d), c(d = 1L, c = 2L, b = 3L, a = 4L)),
    list(quote(log(u, v)), c(u = 1L, v = 2L))
  )
  for (case in cases) {
    expect_identical(convert(case[[1]])$variables, case[[2]], label = text_of(case[[1]]))
  }
})

test_that("the builders fold and merge while the conversion builds", {
  cases <- list(
    list(quote(x * x), "x^2"),
    list(quote(2 + 3), "5"),
    list(quote(x + x), "2*x"),
    list(quote(((x))), "x"),
    list(quote(+x), "x"),
    list(2L, "2"),
    list(quote(-(x)), "-1*x"),
    list(quote(x * x + 2 * (x * x) - log(1)), "3*x^2"),
    list(quote(`-`(a, b, c)), "(a)-(b)-(c)"),
    list(quote(cot(x)), "cot(x)"),
    list(quote(coth(x)), "coth(x)"),
    list(quote(f(a, g(b), 3)), "(a)f(g(b))f(3)"),
    list(quote(sin(x, y)), "(x)sin(y)"),
    list(quote(log(8, 2)), "3"),
    list(quote(log(x, 2)), "log2(x)"),
    list(quote(log(x, base = 10)), "log10(x)"),
    list(quote(log(base = 2, x)), "log2(x)"),
    list(quote(log(x, 3)), "(x)log(3)"),
    list(quote(log(x = y, base = exp(1))), "log(y)")
  )
  for (case in cases) {
    expect_identical(convert(case[[1]])$text, case[[2]], label = text_of(case[[1]]))
  }
  for (f in c("exp", "sin", "cos", "tan", "sinh", "cosh", "tanh", "sqrt", "log")) {
    expect_identical(convert(call(f, quote(x)))$text, paste0(f, "(x)"))
  }
})

test_that("log(x, b) is the logarithm to base b", {
  e <- quote(log(x, b))
  s <- simplify(e)
  for (p in list(c(x = 8, b = 2), c(x = 0.3, b = 10), c(x = 5, b = 0.5))) {
    expect_equal(eval(s, as.list(p)), eval(e, as.list(p)), tolerance = 1e-12)
  }
  expect_equal(simplify(quote(log(1000, 10))), 3, tolerance = 1e-15)
})

test_that("the result converts back to R as the library routine defines", {
  cases <- list(
    # leaves
    list(quote(x), "x"),
    list(quote(VAR(x, coeff = 3, exponent = 2)), "3 * x^2"),
    list(quote(VAR(x, exponent = 2)), "x^2"),
    list(quote(VAR(x, coeff = -1)), "-x"),
    list(quote(VAR(x, coeff = -1, exponent = 3)), "-x^3"),
    list(quote(VAR(x, coeff = 0, exponent = 3)), "0"),
    list(quote(CONST(-4)), "-4"),
    list(quote(CONST(3, coeff = 2, exponent = 2)), "18"),
    # sums and products nest to the right, differences to the left
    list(quote(SUM(a, b, c)), "a + (b + c)"),
    list(quote(PRODUCT(a, b, c)), "a * (b * c)"),
    list(quote(DIFFERENCE(a, b, c)), "a - b - c"),
    list(quote(DIFFERENCE(a, b, c, d)), "a - b - c - d"),
    list(quote(SUM(a, b, coeff = -1)), "-(a + b)"),
    list(quote(SUM(a, b, coeff = 2)), "2 * (a + b)"),
    list(quote(SUM(a)), "+a"),
    list(quote(PRODUCT(a)), "a"),
    list(quote(SUM()), "0"),
    list(quote(PRODUCT()), "1"),
    list(quote(FRACTION(a, b)), "a/b"),
    list(quote(POWER(a, 2)), "a^2"),
    list(quote(PLUS(a)), "+a"),
    list(quote(MINUS(a)), "-a"),
    list(quote(COT(x)), "cot(x)"),
    list(quote(COTH(x)), "coth(x)"),
    list(quote(SQRT(x, coeff = 2)), "2 * sqrt(x)"),
    # an operator node's exponent is kept as a power of the node
    list(quote(SIN(x, exponent = 2)), "sin(x)^2"),
    # OTHER: one call with all arguments
    list(quote(OTHER(a, b, c, label = "f")), "f(a, b, c)"),
    list(quote(OTHER(a, label = "f")), "f(a)"),
    list(quote(OTHER(label = "f")), "f()")
  )
  for (case in cases) {
    expect_identical(text_of(build(case[[1]])), case[[2]], label = text_of(case[[1]]))
  }
})

test_that("a node without an R name is refused with the library's message", {
  expect_error(build(quote(SUM(x, code = 99))), "zel_expression_to_sexp: unkown op_type",
               fixed = TRUE)
  expect_error(build(quote(SIN(x, code = 99))), "zel_expression_to_sexp: unkown op_type",
               fixed = TRUE)
})

test_that("calls with named arguments keep the names and have their arguments simplified", {
  expect_identical(simplify(quote(dnorm(x + x, mean = 0, sd = 1))),
                   quote(dnorm(2 * x, mean = 0, sd = 1)))
  expect_identical(simplify(quote(f(x, sd = 2) - f(x, sd = 2))), 0)
  expect_identical(simplify(quote(f(x + x, sd = 2) - f(2 * x, sd = 2))), 0)
  expect_identical(simplify(quote(f(x, sd = 2) + f(x, sd = 2))), quote(2 * f(x, sd = 2)))
  # the same names in other places make another call
  expect_identical(simplify(quote(f(x, sd = 2) - f(sd = 2, x))),
                   quote(f(x, sd = 2) - f(sd = 2, x)))
  expect_identical(simplify(quote(f(x, sd = 2) + f(x, sd = 3) + y + y)),
                   quote(f(x, sd = 2) + f(x, sd = 3) + 2 * y))
  # a name that R would match partially is not guessed at
  expect_identical(simplify(quote(log(y, b = 2))), quote(log(y, b = 2)))
  # numbers that are not plain scalars come back as the same object
  v <- c(1, 2)
  e <- bquote(x * .(v))
  expect_identical(simplify(e)[[3]], v)
})

test_that("NA becomes an NA constant, not a number", {
  expect_identical(simplify(NA_integer_), NA_real_)
  expect_identical(simplify(NA_real_), NA_real_)
  expect_identical(simplify(quote(x + NA_integer_)), quote(x + NA_real_))
  expect_identical(simplify(quote(2 * NA_integer_ + 1)), NA_real_)
  expect_identical(simplify(NaN), NaN)
  expect_identical(simplify(quote(x + NaN)), quote(x + NaN))
})

test_that("R's elementary functions are operators that come back as the same call", {
  fns <- c("abs", "sign", "asin", "acos", "atan", "asinh", "acosh", "atanh",
           "log1p", "expm1", "log2", "log10")
  for (f in fns) {
    e <- call(f, quote(x))
    expect_identical(tarn::simplify(e), e, label = f)
    expect_identical(tarn::simplify(e, tidy = FALSE), e, label = paste(f, "untidy"))
    expect_identical(tarn::simplify(deparse(e)), deparse(e), label = paste(f, "as text"))
    # the engine knows the function: a constant argument folds to R's value
    arg <- if (f == "acosh") 1.5 else 0.5
    expect_equal(tarn::simplify(call(f, arg)), get(f)(arg), tolerance = 1e-14, label = f)
  }
  folds <- list(
    list(quote(log1p(0)), 0),
    list(quote(log2(8)), 3),
    list(quote(abs(-2.5)), 2.5),
    list(quote(sign(-3)), -1),
    list(quote(atan(1) * 4), pi)
  )
  for (case in folds) expect_equal(tarn::simplify(case[[1]]), case[[2]], label = text_of(case[[1]]))
  expect_identical(tarn::simplify(quote(atan(x) + atan(x))), quote(2 * atan(x)))
  expect_identical(tarn::simplify(quote(log10(x) - log10(x) + abs(y))), quote(abs(y)))
  expect_error(tarn::simplify(quote(asin(2) + x)), class = "tarn_domain_error")
})

test_that("a head is read by its name wherever it recurs, among many names", {
  # more distinct heads than the reader keeps at hand, the known functions
  # among them met again and again
  unknown <- lapply(1:60, function(i) call(paste0("g", i), quote(x)))
  known <- rep(list(quote(exp(log(y))), quote(-sin(-y)), quote((y)^2), quote(log(y, 2))), 15)
  e <- Reduce(function(a, b) call("+", a, b), c(rbind(unknown, known)))
  s <- tarn::simplify(e)
  env <- list2env(list(x = 0.7, y = 1.3))
  for (i in 1:60) assign(paste0("g", i), local({k <- i; function(x) k * x}), envir = env)
  expect_equal(eval(s, env), eval(e, env), tolerance = 1e-12)
  text <- paste(deparse(s), collapse = " ")
  for (i in 1:60) expect_match(text, paste0("g", i, "(x)"), fixed = TRUE)
  expect_false(grepl("exp(", text, fixed = TRUE))
  expect_true(grepl("15 * sin(y)", text, fixed = TRUE))
})
