# Cases measured on earlier versions, where a number was lost, a zero divisor
# was handled in several ways, or ordinary R was refused.  Each row: the input,
# then what comes back (a call, symbol or number, identical), the class of the
# error, or NULL where only the value is checked; and optionally a point at
# which the result must have the input's value as R computes it.

at <- function(...) list(...)

expect_row <- function(input, expected, point = NULL) {
  label <- paste(deparse(input), collapse = " ")
  if (is.character(expected) && length(expected) == 1L && startsWith(expected, "tarn_")) {
    expect_error(simplify(input), class = expected, label = label)
    return(invisible())
  }
  result <- simplify(input)
  if (!is.null(expected)) expect_identical(result, expected, label = label)
  if (!is.null(point)) {
    env <- list2env(point)
    want <- eval(input, env)
    got <- eval(result, env)
    expect_true(is.finite(want), label = paste(label, "is finite at the point"))
    expect_equal(got, want, tolerance = 1e-12, label = label)
  }
}

test_that("no nonzero number is lost and no two numbers are taken as one", {
  rows <- list(
    list(quote(6.62607015e-34 * nu), quote(6.62607015e-34 * nu), at(nu = 5e14)),
    list(quote(1.380649e-23 * T / m), quote(1.380649e-23 * T / m), at(T = 300, m = 4.8e-26)),
    list(quote(1e-11 * x), quote(1e-11 * x), at(x = 3)),
    list(quote(exp(1e-11 * x)), quote(exp(1e-11 * x)), at(x = 3e10)),
    list(quote(sqrt(1e-11 * x)), NULL, at(x = 3)),
    list(quote(x + 1e-12), quote(x + 1e-12), at(x = 0)),
    list(quote(x / (x + 1e-12)), quote(x / (x + 1e-12)), at(x = 1e-12)),
    list(quote(1e-20 * x + y), quote(1e-20 * x + y), at(x = 1e20, y = 1)),
    list(quote(x^(1 + 1e-11)), quote(x^1.00000000001), at(x = 1e12)),
    list(quote(1e-11 * x * 1e11), NULL, at(x = 7)),
    list(quote(1e-6 * (1e-6 * x)), quote(1e-12 * x), at(x = 2))
  )
  for (r in rows) expect_row(r[[1]], r[[2]], r[[3]])
  # the true value is 0.1; R's own evaluation cancels digits away
  expect_identical(simplify(quote(1e10 * (x + 1e-11) - 1e10 * x)), 0.1)
})

test_that("a zero divisor, however found, is one classed error; sqrt(0) is 0", {
  rows <- list(
    list(quote(0 / 0), "tarn_divide_by_zero"),
    list(quote(x / (sin(y)^2 + cos(y)^2 - 1)), "tarn_divide_by_zero"),
    list(quote((sin(y)^2 + cos(y)^2 - 1)^-1), "tarn_divide_by_zero"),
    list(quote(((sin(z)^2 + cos(z)^2 - 1) / y)^x), "tarn_divide_by_zero"),
    list(quote(1 / (2 * (sin(y)^2 + cos(y)^2 - 1))), "tarn_divide_by_zero"),
    list(quote(x / (x - x)), "tarn_divide_by_zero"),
    # 1/(inf u) is 0, however the reciprocal is written
    list(quote(s / (1 / (Inf * u))), "tarn_divide_by_zero"),
    list(quote(s / (u * Inf)^-1), "tarn_divide_by_zero"),
    list(quote(s / (atan(u) * Inf)^-1), "tarn_divide_by_zero"),
    list(quote((atan(u) * Inf)^-2), 0),
    list(quote(log(0)), "tarn_domain_error"),
    list(quote(log(-1)), "tarn_domain_error"),
    list(quote(sqrt(-1)), "tarn_domain_error"),
    # a 0^y written so is kept, and becomes the power it is once y is a number
    list(quote(0^x), quote(0^x)),
    list(quote(0^(x - x - 1.5)), "tarn_divide_by_zero"),
    list(quote(y + 0^(sin(y)^2 + cos(y)^2)), quote(y)),
    list(quote(sqrt(sin(x)^2 + cos(x)^2 - 1)), 0),
    list(quote(sqrt(x - x)), 0)
  )
  for (r in rows) expect_row(r[[1]], r[[2]])
})

test_that("ordinary R code passes through, simplified inside where it can be", {
  d <- deriv(~ x^2, "x")
  rows <- list(
    list(quote(x[, 1]), quote(x[, 1])),
    list(quote(a[["b"]]), quote(a[["b"]])),
    list(quote(TRUE + x), quote(x + TRUE)),
    list(quote(x * NA), quote(x * NA)),
    list(quote(NULL + x), quote(x + NULL)),
    list(quote(a || FALSE), quote(a || FALSE)),
    list(quote(f(a, b, )), quote(f(a, b, ))),
    list(quote(sapply(v, function(i) i + i)), quote(sapply(v, function(i) i + i))),
    list(quote(x + 2i), quote(x + 2i)),
    list(quote(quote(-2147483647L)), quote(quote(-2147483647L))),
    list(quote(dnorm(x + x, mean = 0, sd = 1)), quote(dnorm(2 * x, mean = 0, sd = 1))),
    list(quote(runif(1) - runif(1)), quote(runif(1) - runif(1))),
    list(quote(rnorm(1) + rnorm(1)), quote(rnorm(1) + rnorm(1))),
    list(quote(x[2L]), quote(x[2L]))
  )
  for (r in rows) expect_row(r[[1]], r[[2]])
  expect_identical(simplify(d), d)
  expect_error(simplify(structure(list(), class = "formula")), class = "tarn_input_error")
})

test_that("results read back as written: integers, digits, fractions, bases", {
  rows <- list(
    list(2L, 2L),
    list(quote(a / 2), quote(a / 2)),
    list(quote(x / 3), quote(x / 3)),
    list(quote(2 * x / 3), quote(2 * x / 3)),
    list(quote(1 / (2 * y)), quote(1 / (2 * y))),
    list(quote(log(x, 2)), quote(log2(x))),
    list(quote(log(x, base = 10)), quote(log10(x))),
    # a root comes out of a power only where it is a plain number
    list(quote(sqrt(2 * x)), quote(sqrt(2 * x))),
    list(quote(exp(-x^2 / 2) / sqrt(2 * pi)), quote(exp(-x^2 / 2) / sqrt(2 * pi))),
    list(quote(sqrt(4 * x)), quote(2 * sqrt(x))),
    list(quote(sqrt(x / 4)), quote(sqrt(x) / 2))
  )
  for (r in rows) expect_row(r[[1]], r[[2]])
  expect_identical(simplify("x + 1/3"), "x + 1/3")
  expect_identical(as.numeric(simplify("exp(1)")), exp(1))
  expect_identical(simplify("`x y` + 0"), "`x y`")
  expect_identical(simplify("(`TRUE`)"), "`TRUE`")
  # a negative base is written in parentheses on the plain string path too
  for (s in c("(2L * -2.5)^(-3L %% -3L)", "-0.82^identity(4)")) {
    out <- simplify(s, tidy = FALSE)
    expect_identical(eval(str2lang(out)), eval(str2lang(s)), label = s)
  }
})

test_that("no fold or distribution turns a finite value infinite", {
  rows <- list(
    list(quote((x + 1.48) * 1e308), NULL, at(x = -2.07)),
    # the largest double put in as a number, not read from text (R's reader
    # is inexact where long double is emulated)
    list(call("/", quote(z - 1), call("/", quote(x), .Machine$double.xmax)), NULL,
         at(z = 1.2, x = 0.5)),
    list(quote(tanh((w + v) * 0.5^-2000)), NULL, at(w = -2, v = 1)),
    list(quote(x + 1e308 + 1e308), NULL, at(x = -1e308)),
    list(quote(2 * (x + 1e308) + y), NULL, at(x = -1e308, y = 1)),
    # a power split over factors whose numbers leave scale: inf times 0
    list(quote((0.03 * (-4.49e-273 / z * (-3.1e194 - y)))^2L), NULL, at(y = 0.55, z = 2.45)),
    # a sum's content taken out so that another term grows by 1e257
    list(quote((sqrt(5.9e183 / x) - z * 4.77e-257 / 3) * (3 * (x + 1) - 0.6)), NULL,
         at(x = 1.99, z = 0.35))
  )
  for (r in rows) expect_row(r[[1]], r[[2]], r[[3]])
})

test_that("a factor taken out of a sum leaves no x/x behind", {
  # the division of x (1 + 1e-308 x) by x kept x^-1 x (1 + 1e-308 x), and that of
  # x^1e308 by x kept x^-1 x^1e308 (the exponents cannot merge): NaN at x = 0
  rows <- list(
    list(quote(7 * x + x^2 + x^1e308 * y + x * exp(-x) * sin(x) * z), NULL,
         at(x = 0, y = -1, z = 1)),
    list(quote(9 * x + (-0.570796 * x) * (-1e-300 * x - 1e8) - 3 * x * (x + 1.5708)), NULL,
         at(x = 0)),
    list(quote(x * y + x * (x + 1e-160)^2), quote(x * ((x + 1e-160)^2 + y)), at(x = 0, y = 2)),
    list(quote(x * y + x * z * (1e-310 + x)), NULL, at(x = 0, y = 2, z = 3))
  )
  for (r in rows) expect_row(r[[1]], r[[2]], r[[3]])
})

test_that("a power of a power keeps its value where the inner power under- or overflows", {
  # 0.7^1e10 is 0, and so is its power; abs(x)^0.1 is not
  rows <- list(
    list(quote((x^1e10)^1e-11), NULL, at(x = 0.7)),
    list(quote((x^400)^0.01), NULL, at(x = 0.1)),
    list(quote((x^1000)^0.001), NULL, at(x = 0.2)),
    list(quote((x^3)^y), NULL, at(x = 1e-110, y = 0.01)),
    list(quote(2 * x + (x^-1000)^-0.002), NULL, at(x = 0.3)),
    # exp(x) is 0 or inf there in long double too; exp(x y) is not
    list(quote(exp(x)^1e-4), NULL, at(x = -20000)),
    list(quote(exp(x)^y), NULL, at(x = -20000, y = 1e-4)),
    list(quote(exp(2 * x)^-0.01), NULL, at(x = 6000)),
    # where the power cannot leave scale, or its value is past caring, the
    # fold stays
    list(quote((x^2)^0.5), quote(abs(x)), at(x = -3)),
    list(quote((x^4)^0.25), quote(abs(x)), at(x = -3)),
    list(quote((x^400)^0.5), quote(x^200), at(x = 0.9)),
    list(quote((x^0.5)^y), quote(x^(y / 2)), at(x = 2, y = 3)),
    list(quote(exp(x)^0.5), quote(exp(x / 2)), at(x = -3)),
    list(quote(exp(x)^-2), quote(exp(-2 * x)), at(x = 3))
  )
  for (r in rows) expect_row(r[[1]], r[[2]], r[[3]])
})
