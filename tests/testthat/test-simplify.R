# The R front end: the kinds of input it takes, what it gives back, its
# errors, and the tidy form of its results.

test_that("the example of the package simplifies to 3 * x^2", {
  expect_identical(simplify(quote(x * x + 2 * (x * x) - log(1))), quote(3 * x^2))
  expect_identical(simplify(quote(x * x + 2 * (x * x) - log(1)), tidy = FALSE), quote(3 * x^2))
})

test_that("calls, symbols and numbers come back as calls, symbols and numbers", {
  expect_identical(simplify(quote(x + x)), quote(2 * x))
  expect_identical(simplify(quote(x)), quote(x))
  expect_identical(simplify(3), 3)
  expect_identical(simplify(2L), 2L)
  expect_identical(simplify(quote(2 + 3)), 5)
  expect_identical(simplify(quote(x - x)), 0)
  expect_identical(simplify(quote((x * y) / y)), quote(x))
  expect_identical(simplify(-Inf), -Inf)
  expect_identical(simplify(quote(2 - 5)), -3)
  expect_identical(simplify(quote(-3)), -3)
})

test_that("an expression vector is simplified element by element", {
  out <- simplify(expression(a + a, b * b, 7, z))
  expect_true(is.expression(out))
  expect_identical(out, expression(2 * a, b^2, 7, z))
  expect_identical(simplify(expression()), expression())
})

test_that("strings are parsed, simplified and deparsed back", {
  expect_identical(simplify("x*x + 2*(x*x) - log(1)"), "3 * x^2")
  expect_identical(simplify(c(a = "x + x", b = "y * y / y")), c(a = "2 * x", b = "y"))
  expect_identical(simplify(character()), character())
  expect_identical(simplify("x + x", tidy = FALSE), "2 * x")
  expect_error(simplify("x +"), "cannot parse \"x +\": ", fixed = TRUE)
  expect_error(simplify("x; y"), "a string must hold exactly one expression, not 2: \"x; y\"",
               fixed = TRUE)
  expect_error(simplify(""), "a string must hold exactly one expression, not 0: \"\"", fixed = TRUE)
  expect_error(simplify(NA_character_), "cannot simplify NA_character_", fixed = TRUE)
})

test_that("a formula keeps its left side, class and environment", {
  env <- new.env()
  f <- local(y ~ x + x, env)
  out <- simplify(f)
  expect_identical(out[[2]], quote(y))
  expect_identical(out[[3]], quote(2 * x))
  expect_s3_class(out, "formula")
  expect_identical(environment(out), env)
  one <- simplify(~ x * x)
  expect_identical(one[[2]], quote(x^2))
  expect_length(one, 2L)
})

test_that("a function keeps its arguments and environment and gets a simpler body", {
  env <- new.env()
  f <- local(function(x, y = 2) x * x * y / y, env)
  g <- simplify(f)
  expect_identical(body(g), quote(x^2))
  expect_identical(formals(g), formals(f))
  expect_identical(environment(g), env)
  expect_identical(g(3), 9)
})

test_that("anything else is refused with an error naming what was given", {
  expected <- paste0("; expected a call, a symbol, a number, an expression vector, ",
                     "a character string, a formula or a function")
  cases <- list(
    list(TRUE, "cannot simplify an object of class \"logical\""),
    list(NA, "cannot simplify an object of class \"logical\""),
    list(1i, "cannot simplify an object of class \"complex\""),
    list(list(quote(x)), "cannot simplify an object of class \"list\""),
    list(NULL, "cannot simplify NULL"),
    list(new.env(), "cannot simplify an object of class \"environment\""),
    list(factor("a"), "cannot simplify an object of class \"factor\""),
    list(as.Date("2020-01-01"), "cannot simplify an object of class \"Date\""),
    list(as.raw(1), "cannot simplify an object of class \"raw\"")
  )
  for (case in cases) {
    expect_error(simplify(case[[1]]), paste0(case[[2]], expected), fixed = TRUE)
  }
  expect_error(simplify(sum), "cannot simplify a primitive function, which has no body",
               fixed = TRUE)
})

test_that("errors are classed conditions with their message and the user's call", {
  cases <- list(
    list(quote(x / 0), "division by zero: (x)/(0)", "tarn_divide_by_zero"),
    list(quote(x / (y - y)), "division by zero: (x)/(0)", "tarn_divide_by_zero"),
    list(quote(0 / 0), "division by zero: (0)/(0)", "tarn_divide_by_zero"),
    list(quote(x / (sin(y)^2 + cos(y)^2 - 1)), "division by zero: (x)/(0)", "tarn_divide_by_zero"),
    # a zero base found under an exponent that is not a number divides by zero
    # where the exponent is negative: never written out as 0^x
    list(quote(((sin(z)^2 + cos(z)^2 - 1) / y)^x), "division by zero: (0)^(x)",
         "tarn_divide_by_zero"),
    list(quote((x - x)^y), "division by zero: (0)^(y)", "tarn_divide_by_zero"),
    list(quote(0^-1), "division by zero: (0)^(-1)", "tarn_divide_by_zero"),
    list(quote(log(0)), "logarithm of a number that is not positive: log(0)", "tarn_domain_error"),
    list(quote(sqrt(-1) + x), "square root of a negative number: sqrt(-1)", "tarn_domain_error"),
    list(quote(log(sin(y)^2 + cos(y)^2 - 2)), "logarithm of a number that is not positive: log(-1)",
         "tarn_domain_error"),
    # the engine's text would lack the operand kept whole: the message names none
    list(quote(f(TRUE, x) / (y - y)), "division by zero", "tarn_divide_by_zero"),
    list(TRUE, NULL, "tarn_input_error"),
    list(as.pairlist(list(1)), NULL, "tarn_input_error"),
    list("x +", NULL, "tarn_input_error"),
    list("f(1/sin(0), )", "division by zero: (1)/(0)", "tarn_divide_by_zero")
  )
  for (case in cases) {
    # an error and nothing else: no warning on the way
    err <- expect_no_warning(expect_error(simplify(case[[1]]), class = case[[3]]))
    expect_s3_class(err, c(case[[3]], "tarn_error", "error", "condition"), exact = TRUE)
    if (!is.null(case[[2]])) expect_identical(conditionMessage(err), case[[2]])
    expect_identical(conditionCall(err)[[1]], quote(simplify))
  }
  # the classes reach the compiled routine's callers too
  expect_error(.Call(tarn:::C_simplify, quote(x / 0)), class = "tarn_divide_by_zero")
  expect_error(.Call(tarn:::C_simplify_tidy, TRUE), class = "tarn_input_error")
  expect_error(simplify(quote(x), tidy = NA), "'tidy' must be TRUE or FALSE", fixed = TRUE,
               class = "tarn_input_error")
  expect_error(simplify(quote(x), tidy = c(TRUE, FALSE)), "'tidy' must be TRUE or FALSE",
               fixed = TRUE)
})

test_that("the library routine raises the specified errors itself", {
  routine <- function(e) .Call(tarn:::C_simplify, e)
  expect_error(routine(TRUE), "sexp_to_zel_expression: unsupported expression type", fixed = TRUE)
  expect_error(routine(NULL), "sexp_to_zel_expression: unsupported expression type", fixed = TRUE)
  expect_error(routine("a"), "sexp_to_zel_expression: unsupported expression type", fixed = TRUE)
  expect_error(routine(quote(x / 0)), "division by zero", fixed = TRUE)
  expect_identical(routine(quote(y + x)), quote(x + y))
  expect_identical(routine(3), 3)
  expect_identical(routine(quote(x)), quote(x))
})

test_that("tidy = FALSE returns exactly what the library routine returns", {
  for (e in list(quote(a - b - c), quote(x + -2 * y), quote(x * y^-2), quote(3 * (x + y)))) {
    expect_identical(simplify(e, tidy = FALSE), .Call(tarn:::C_simplify, e))
  }
  expect_identical(text_of(simplify(quote(c + b + a), tidy = FALSE)), "a + (b + c)")
})

test_that("tidy output reads the way a person writes it", {
  cases <- c(
    "a + b + c" = "a + b + c",
    "c + b + a" = "a + b + c",
    "x + -2*y" = "x - 2 * y",
    "-y + x" = "x - y",
    "x - y" = "x - y",
    "1 + x" = "x + 1",
    "x - 2*y + 3" = "x - 2 * y + 3",
    "x - (y - z)" = "x - y + z",
    "-x - y" = "-x - y",
    "-(x + y)" = "-x - y",
    "-(x^2) + 3" = "3 - x^2",
    "2*(x - 1)" = "2 * x - 2",
    "3*(x + y)" = "3 * x + 3 * y",
    "x^-1" = "1/x",
    "x*y^-2" = "x/y^2",
    "1/(x*y)" = "1/(x * y)",
    "x/y/z" = "x/(y * z)",
    "a*b/(c*d)" = "a * b/(c * d)",
    "2*x*3*y" = "6 * x * y",
    "exp(x)*2" = "2 * exp(x)",
    "-2*x" = "-2 * x",
    "x * -y" = "-x * y",
    "-(x*y)" = "-x * y",
    "-x^2" = "-x^2",
    "(x + y)^2" = "(x + y)^2",
    "x^(y + 1)" = "x^(y + 1)",
    "(x - y)/(x + y)" = "(x - y)/(x + y)",
    "exp(-x)" = "exp(-x)",
    "f(x, y) + f(x, y)" = "2 * f(x, y)",
    "sin(x)^2 + cos(x)^2 + y" = "y + 1",
    "0^x" = "0^x",
    "y * (x - x)^2" = "0"
  )
  for (input in names(cases)) {
    expect_identical(simplify(input), cases[[input]], label = input)
    # the text parses back to the very object returned
    expect_identical(str2lang(cases[[input]]), simplify(str2lang(input)), label = input)
  }
})
