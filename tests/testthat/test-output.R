# What comes back reads back exactly: integers stay integers, strings carry
# every digit a double needs, fractions and logarithms are written as a person
# writes them, and a result is always a call, a symbol or a plain number.

test_that("an integer that comes back unchanged stays an integer", {
  cases <- list(
    list(2L, 2L),
    list(-7L, -7L),
    list(quote(x[2L]), quote(x[2L])),
    list(quote(f(3L, x + x)), quote(f(3L, 2 * x))),
    list(quote(seq_len(10L) + 0), quote(seq_len(10L))),
    # arithmetic on integers is the engine's: a double
    list(quote(1L + 1L), 2),
    list(quote(x * 2L), quote(2 * x))
  )
  for (case in cases) {
    for (tidy in c(TRUE, FALSE)) {
      expect_identical(simplify(case[[1]], tidy = tidy), case[[2]], label = text_of(case[[1]]))
    }
  }
})

test_that("strings carry the fewest digits that read back as the same double", {
  skip_if_reader_inexact()
  values <- c(1 / 3, exp(1), pi, 0.1, 1.2345678901234567e-9, .Machine$double.xmax,
              123456789.12345679, -2 / 7, 1 - 2^-52, 1e-300, 5e-324, 3 * 2^-1074, 5.56e-309)
  for (v in values) {
    for (tidy in c(TRUE, FALSE)) {
      out <- simplify(paste("y +", sprintf("%.17g", v)), tidy = tidy)
      expect_identical(eval(str2lang(out), list(y = 0)), v, label = paste(v, "->", out))
      # and no more digits than needed
      expect_false(grepl("[0-9]{18}", out), label = out)
    }
    # as a coefficient, which may be written over a decimal or a named constant
    out <- simplify(paste(sprintf("%.17g", v), "* y"))
    expect_equal(eval(str2lang(out), list(y = 1)), v, tolerance = 1e-15, label = paste(v, "->", out))
  }
  expect_identical(simplify("x + 0.1"), "x + 0.1")
  # a tiny coefficient is written, read and simplified again as itself
  tiny <- "log(5.56e-309 * u - 852024)"
  for (tidy in c(TRUE, FALSE)) {
    once <- simplify(tiny, tidy = tidy)
    expect_identical(simplify(once, tidy = tidy), once)
    expect_identical(simplify(once), tiny)
  }
  expect_identical(simplify("x + 1/3", tidy = FALSE), "0.3333333333333333 + x")
  expect_identical(simplify("exp(1)"), "2.718281828459045")
  expect_identical(simplify("f(NULL, , 1/3) + 0.1", tidy = FALSE),
                   "0.1 + f(NULL, , 0.3333333333333333)")
  # a string in the result that looks like the writer's own marks
  expect_identical(simplify("f(\"._n1_\") + x/3", tidy = FALSE),
                   "0.33333333333333331 * x + f(\"._n1_\")")
})

test_that("tidy output writes a coefficient that is a small ratio as a fraction", {
  skip_if_reader_inexact()
  cases <- c(
    "a/2" = "a/2",
    "0.5*a" = "a/2",
    "x/3" = "x/3",
    "2*x/3" = "2 * x/3",
    "1/(2*y)" = "1/(2 * y)",
    "x + 1/3" = "x + 1/3",
    "x + 0.5" = "x + 0.5",
    "x - 1/3" = "x - 1/3",
    "-a/2" = "-a/2",
    "x*0.1" = "x/10",
    "0.75*x*y" = "0.75 * x * y",
    "x*0.25" = "x/4",
    "2.5*x" = "2.5 * x",
    "a/2/b" = "a/(2 * b)",
    "x^(1/3)" = "x^(1/3)",
    # a denominator past 1000 is no fraction; its reciprocal is a short decimal
    "x/1001" = "x/1001",
    "x/1001 + 1/1001" = "x/1001 + 1/1001",
    "x*0.3" = "0.3 * x",
    "x^(3/4)" = "x^0.75",
    "x^0.5 * y" = "sqrt(x) * y"
  )
  for (input in names(cases)) {
    expect_identical(simplify(input), cases[[input]], label = input)
    expect_identical(str2lang(cases[[input]]), simplify(str2lang(input)), label = input)
  }
})

# Each input string (the names of cases) simplifies to its written result,
# with the same value at the point at, and the result simplifies to itself.
expect_written <- function(cases, at) {
  for (input in names(cases)) {
    out <- simplify(str2lang(input))
    expect_identical(deparse1(out), cases[[input]], label = input)
    expect_equal(eval(out, at), eval(str2lang(input), at), tolerance = 1e-15, label = input)
    expect_identical(simplify(out), out, label = input)
  }
}

test_that("a number goes back into a sum whose decimals it was taken out of", {
  skip_if_reader_inexact()
  # the canonical form takes the content out of a sum, (2 * mu - 1)/2 for
  # mu - 0.5; the written form puts it back where that gives the decimals in
  # fewer nodes and no more digits
  cases <- c(
    "k * (T - 273.15)" = "(T - 273.15) * k",
    "tan(pi * (mu - 0.5))" = "tan((mu - 0.5) * pi)",
    "a * (x - 1.5)^2" = "a * (x - 1.5)^2",
    "(x - 0.5)^2" = "(x - 0.5)^2",
    "a / (x - 0.5)" = "a/(x - 0.5)",
    "y / (x - 0.5)^3" = "y/(x - 0.5)^3",
    "-(x - 0.5)^3 * y" = "-(x - 0.5)^3 * y",
    # several sums, each divided by its own coefficient
    "2 * (x - 0.5)^2" = "2 * (x - 0.5)^2",
    "y * (x - 0.5) * (z - 0.25)" = "(x - 0.5) * y * (z - 0.25)",
    "a * (x - 0.5) * (y + 1.5) / (z - 0.25)" = "a * (x - 0.5) * (y + 1.5)/(z - 0.25)",
    # only integers back: the content stays out
    "9 * (2 * x - 1) * y" = "9 * (2 * x - 1) * y",
    # the sum divided by a coefficient of its own, which the number takes
    "A * exp(-Ea / (8.314 * (T + 273.15)))" = "A * exp(-Ea/(8.314 * (T + 273.15)))",
    # squared, as in a second derivative: the number is the square of the decimal
    "A / (8.314 * (T + 273.15))^2" = "A/(69.122596 * (T + 273.15)^2)",
    # a coefficient whose last digits R rounds down, though ten times it is
    # rounded up to a half: written by its printed digits either way
    "(sigma - 8.1)^-2 / 1.653796e-12" = "1/(1.653796e-12 * (sigma - 8.1)^2)",
    "1 / (1.653796e-12 * (sigma - 8.1)^2)" = "1/(1.653796e-12 * (sigma - 8.1)^2)",
    "y * (x - 0.5) / 3.7" = "(x - 0.5) * y/3.7",
    "b * (temp - 20.5) / 10" = "b * (temp - 20.5)/10",
    "1.6 / (2 * x - 1)" = "0.8/(x - 0.5)",
    # a whole number over a sum: it keeps the whole number the decimals leave
    "3 / (x - 8.1)" = "3/(x - 8.1)", "7 / (y - 0.35)" = "7/(y - 0.35)",
    "5 / (x + 0.1)^2" = "5/(x + 0.1)^2", "4 / (x + 2 * y - 4.3)" = "4/(x + 2 * y - 4.3)",
    "10 / (cos(x) + 0.3)" = "10/(cos(x) + 0.3)",
    # and the number over such a sum where it is all there is above the line
    "(x + x + 1.9)^-1" = "1/(2 * x + 1.9)",
    # a reference temperature: the constant term over its decimal, the sum in
    # a term's divisor divided as well
    "exp(-Ea/8.314 * (1/T - 1/373.15))" = "exp(Ea * (1/373.15 - 1/T)/8.314)",
    "A * exp(Ea/8.314 * (1/298.15 - 1/(T + 273.15)))" =
      "A * exp(Ea * (1/298.15 - 1/(T + 273.15))/8.314)",
    # a short decimal no ratio, as fitted coefficients are
    "y * (0.06344 * T - 1.8192)" = "(0.06344 * T - 1.8192) * y",
    "(0.06344 * T - 1.8192) / V^0.84" = "(0.06344 * T - 1.8192)/V^0.84",
    "y / (0.06344 * T - 1.8192)" = "y/(0.06344 * T - 1.8192)",
    # more digits, a number left longer or a coefficient that would be a fraction
    "exp(0.3) * (2 * x + 7) * y" = "1.349858807576 * (2 * x + 7) * y",
    "3 * (2 * x + 1) * y" = "3 * (2 * x + 1) * y",
    "y * (0.5 * x + 0.25 * z + 0.125)" = "(2 * x + z + 0.5) * y/4",
    "y * (mu / 3 - 1)" = "(mu - 3) * y/3"
  )
  at <- list(k = 0.3, T = 301, mu = 0.2, a = 1.1, x = 2.9, y = 1.7, z = 0.4, A = 2, Ea = 5e3,
             b = 0.6, temp = 25, V = 1.3, sigma = 9.3)
  expect_written(cases, at)
  # numbers a rounding away from an integer or a fraction, and powers to a
  # fraction: the written result read again is written the same
  fixed <- list(quote(-(b * 2.18 * -z * (5L * 10L / (0.5 - y) * mu))),
                quote(((6.156 + x) / 0.1^-2)^-2), quote((a / -9.108 + mu * z) * ((mu + mu) * -1.2)),
                quote((y + (-4.377e-16 * mu + mu)) * ((2^b - z) / (8L * z))),
                quote(log(z * 2L * sigma^3) / (1e-08 * 8.73 / mu)^2), quote(sigma / expm1(-2.82e-16)),
                quote((-(z + -0.72)^-4L)^1.5 * log1p(b / z)), quote(((0.1 + (8L / sigma + mu))^-2)^3),
                quote((-1.618 + tanh(mu) / (0.5 + 9L)) * sqrt(b) / ((x^mu + 2)^2 - 1)))
  for (e in fixed) {
    once <- simplify(e)
    expect_identical(simplify(once), once, label = deparse1(e))
  }
  # the decimal is the double R reads for it, not 5463 times 0.05
  expect_identical(simplify(quote(k * (T - 273.15)))[[2]][[2]][[3]], 273.15)
})

test_that("a coefficient whose reciprocal is a short decimal divides by it, or a named constant", {
  skip_if_reader_inexact()
  cases <- c("x/8.314" = "x/8.314", "x/3.7" = "x/3.7", "x*10/37" = "x/3.7", "2*x/3" = "2 * x/3",
             # the constants that derivatives fold, as calls
             "x*exp(-1)" = "x/exp(1)", "x/sqrt(2)" = "x/sqrt(2)", "x*sqrt(2)" = "sqrt(2) * x",
             "x*sqrt(27)" = "3 * sqrt(3) * x", "0.0592*x/log(10)" = "0.0592 * x/log(10)",
             # the square of a short decimal, as written or as a square leaves it
             "x/69.122596" = "x/69.122596", "x/(8.314 * y)^2" = "x/(69.122596 * y^2)",
             # a constant term alike
             "x - 1/373.15" = "x - 1/373.15", "x + sqrt(2)" = "x + sqrt(2)", "x - log(2)" = "x - log(2)",
             # a number of all its digits stays as it is
             "x*0.120279047398605" = "0.120279047398605 * x", "x*exp(-2)" = "0.135335283236613 * x")
  expect_written(cases, list(x = 1.3, y = 0.7))
  # a sum below the line whose one term is over a short decimal stays so,
  # whether the decimal is the double R reads for it or one rounding away
  expect_written(c("1/(a + b/6.487e-20)" = "1/(a + b/6.487e-20)",
                   "y/(sqrt(a) + a^3/6.487e-20 - z)" = "y/(sqrt(a) + a^3/6.487e-20 - z)"),
                 list(a = 0.7, b = 1e-20, y = 2, z = 0.3))
  e <- substitute(y/(a^3/c + (sqrt(a) - z)), list(c = 6.4870000000000009e-20))
  expect_identical(deparse1(simplify(e)), "y/(sqrt(a) + a^3/6.487e-20 - z)")
  expect_identical(simplify(simplify(e)), simplify(e))
})

test_that("powers share their number across the line; signs go where they cost nothing", {
  cases <- c(
    "x^2/y^2" = "(x/y)^2", "x^3/(y^3 * z^2)" = "(x/y)^3/z^2", "2 * x^2/(3 * y^2)" = "2 * (x/y)^2/3",
    "(x - 1)^2/(y + 1)^2" = "((x - 1)/(y + 1))^2", "sqrt(1 + (r/delta)^2)" = "sqrt((r/delta)^2 + 1)",
    # nothing below the line to share with
    "x^2 * y^2" = "x^2 * y^2",
    # b^-e below the line where something is above it, and a power alone stays
    "A * K^alpha * L^-alpha" = "A * K^alpha/L^alpha", "y * x^(-1/r - 1)" = "y/x^(1/r + 1)",
    "L^-a" = "L^-a", "x^-a * y^-b" = "x^-a * y^-b",
    # a negative product takes its sign into a sum where a term then leads
    # it without one, and a sum of signed terms gives its sign to the product
    "-(x - 1) * y" = "(1 - x) * y", "-(x - 1)/(y + 1)" = "(1 - x)/(y + 1)",
    "exp(-(a - b) * x)" = "exp((b - a) * x)", "-(x + y) * z" = "-(x + y) * z",
    "w - (x + y) * z" = "w - (x + y) * z",
    # so does one under a whole power, below the line or above it; an even
    # power drops the sign
    "a/(-x - y)" = "-a/(x + y)", "-a/(x + y)" = "-a/(x + y)", "a * (-x - y)^3" = "-a * (x + y)^3",
    "a/(-x - y)^2" = "a/(x + y)^2", "exp(-x - y)" = "exp(-x - y)"
  )
  expect_written(cases, list(x = 1.7, y = 0.6, z = 2.2, r = 1.3, delta = 0.4, A = 2, K = 3,
                             L = 1.9, alpha = 0.35, a = 0.8, b = 1.2, w = 0.3))
  expect_identical(derivative(quote(De * (1 - exp(-a * (r - re)))^2), "r"),
                   quote(2 * De * a * exp(a * (re - r)) * (1 - exp(a * (re - r)))))
  # the derivatives of models written so
  expect_identical(derivative(quote(4 * eps * ((sigma/r)^12 - (sigma/r)^6)), "eps"),
                   quote(4 * (sigma/r)^12 - 4 * (sigma/r)^6))
  expect_identical(derivative(quote(A * K^alpha * L^(1 - alpha)), "L"),
                   quote(A * K^alpha * (1 - alpha)/L^alpha))
  expect_identical(simplify(D(quote(conc^n/(EC50^n + conc^n)), "n")),
                   quote((log(conc) - (EC50^n * log(EC50) + conc^n * log(conc))/(EC50^n + conc^n)) *
                           conc^n/(EC50^n + conc^n)))
})

test_that("a logarithm to a base comes back as a logarithm to that base", {
  cases <- list(
    list(quote(log(x, 2)), quote(log2(x))),
    list(quote(log(x, base = 10)), quote(log10(x))),
    list(quote(log(x, 3)), quote(log(x, 3))),
    list(quote(log(x, base = 0.5)), quote(log(x, 0.5))),
    list(quote(log2(x) + log(x, 2)), quote(2 * log2(x))),
    list(quote(log(x, b)), quote(log(x, b))),
    list(quote(log(x + x, b * b)), quote(log(2 * x, b^2))),
    list(quote(log(x, 3) + log(x, 3)), quote(2 * log(x, 3))),
    list(quote(log(x, exp(1))), quote(log(x))),
    list(quote(log(8, 2)), 3),
    list(quote(log(1000, 10)), 3)
  )
  for (case in cases) {
    expect_identical(simplify(case[[1]]), case[[2]], label = text_of(case[[1]]))
  }
})

test_that("the string of a result reads back as the result", {
  cases <- list(
    # a bare symbol keeps its backquotes
    list("`x y` + 0", "`x y`"),
    list("(`TRUE`)", "`TRUE`"),
    list("`if` * 1", "`if`")
  )
  for (case in cases) {
    for (tidy in c(TRUE, FALSE)) {
      expect_identical(simplify(case[[1]], tidy = tidy), case[[2]], label = case[[1]])
    }
  }
  # a negative number as the base of a power is parenthesised
  for (input in c("(2L * -2.5)^(-3L %% -3L)", "(-0.82)^identity(4)", "(0 - 3)^y")) {
    out <- simplify(input, tidy = FALSE)
    expect_identical(eval(str2lang(out), list(y = 3)), eval(str2lang(input), list(y = 3)),
                     label = paste(input, "->", out))
  }
})

test_that("a result is a call, a symbol or a plain number, never an object of the input", {
  f <- structure(1L, class = "factor", levels = "a")
  for (e in list(bquote(-(sin(0L) - .(f))), bquote(.(f) + x - x), bquote((.(TRUE))),
                 call("+", NULL, 0))) {
    for (tidy in c(TRUE, FALSE)) {
      s <- simplify(e, tidy = tidy)
      expect_true(is.call(s) || is.name(s) || (is.numeric(s) && !is.object(s)),
                  label = text_of(e))
      expect_identical(s, e)
    }
  }
})

test_that("the string of a random expression reads back as the same value", {
  skip_if_reader_inexact()
  set.seed(20261225)
  for (i in seq_len(400)) {
    e <- str2lang(deparse1(random_expression(sample(2:4, 1))))
    for (tidy in c(TRUE, FALSE)) {
      s <- tryCatch(simplify(e, tidy = tidy), tarn_error = function(err) NULL)
      if (is.null(s)) next
      text <- simplify(deparse1(e), tidy = tidy)
      back <- str2lang(text)
      for (p in value_points) {
        expect_identical(value_at(back, p), value_at(s, p),
                         label = paste(deparse1(e), "->", text))
      }
      # and simplifying it again works
      expect_error(simplify(text, tidy = tidy), NA)
    }
  }
})
