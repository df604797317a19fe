# The structure of expressions: parts of a sum, linearity, quadratic terms,
# convexity, expansion and substitution.

points_of <- function(n) {
  data.frame(x = runif(n, -2, 2), y = runif(n, -2, 2), z = runif(n, -2, 2))
}

value <- function(e, p) suppressWarnings(rep_len(as.double(eval(e, p, baseenv())), nrow(p)))

# a equals b where b is finite, within rounding of the rewritten form.
close_where_finite <- function(a, b) {
  ok <- is.finite(b) & abs(b) < 1e8
  all(abs(a[ok] - b[ok]) <= 1e-8 * pmax(1, abs(b[ok])))
}

test_that("the parts add up to the expression", {
  set.seed(11)
  for (i in seq_len(300)) {
    e <- random_expression(sample(1:4, 1))
    p <- tryCatch(parts(e), tarn_error = function(err) NULL)
    if (is.null(p)) next
    pts <- points_of(20)
    total <- p$constant + value(p$nonlinear, pts)
    for (v in names(p$linear)) total <- total + p$linear[[v]] * pts[[v]]
    expect_true(close_where_finite(total, value(e, pts)),
                label = sprintf("%s: parts %s, %s, %s", deparse1(e), p$constant,
                                deparse1(p$linear), deparse1(p$nonlinear)))
  }
})

test_that("parts split constant, linear and nonlinear terms", {
  p <- parts(quote(x + 2 * y + y * z + 3))
  expect_identical(p$constant, 3)
  expect_identical(p$linear, c(x = 1, y = 2))
  expect_identical(simplify(p$nonlinear), simplify(quote(y * z)))
  p <- parts(~ 2 * (x - 3 * y) - 4)
  expect_identical(p$constant, -4)
  expect_identical(p$linear, c(x = 2, y = -6))
  expect_identical(p$nonlinear, ~0)
  p <- parts("sin(x)")
  expect_identical(p$linear, setNames(numeric(0), character(0)))
  expect_identical(p$nonlinear, "sin(x)")
})

test_that("is_linear and quadratic_terms read the simplified expression", {
  cases <- list(
    list(quote(2 * (x + y) - 3), TRUE), list(quote(x - x * 1 + y), TRUE), list(quote(x * x - x^2), TRUE),
    list(quote(x * y), FALSE), list(quote(-x), TRUE), list(quote(sin(x)), FALSE), list(7, TRUE),
    list(quote(x / 2), TRUE), list(quote(2 / x), FALSE)
  )
  for (case in cases) expect_identical(is_linear(case[[1]]), case[[2]], label = deparse1(case[[1]]))
  q <- quadratic_terms(quote(3 * x * y + x^2 - 2 * z^2 + x + sin(x) + x * y * z))
  q <- q[order(q$var1, q$var2), ]
  expect_identical(q$var1, c("x", "x", "z"))
  expect_identical(q$var2, c("x", "y", "z"))
  expect_identical(q$coef, c(1, 3, -2))
  expect_identical(nrow(quadratic_terms(quote(x + 1))), 0L)
})

# Convexity claims are checked by the midpoint test at sampled pairs.
midpoint_refutes <- function(e, shape, lo, hi, n = 200) {
  a <- as.data.frame(lapply(names(lo), function(v) runif(n, lo[[v]], hi[[v]])))
  b <- as.data.frame(lapply(names(lo), function(v) runif(n, lo[[v]], hi[[v]])))
  names(a) <- names(b) <- names(lo)
  m <- (a + b) / 2
  fa <- value(e, a)
  fb <- value(e, b)
  fm <- value(e, m)
  ok <- is.finite(fa) & is.finite(fb) & is.finite(fm)
  gap <- (fa + fb) / 2 - fm
  tol <- 1e-9 * pmax(1, abs(fa), abs(fb))
  switch(shape,
    convex = any(gap[ok] < -tol[ok]),
    concave = any(gap[ok] > tol[ok]),
    linear = any(abs(gap[ok]) > tol[ok]),
    FALSE)
}

test_that("convexity never claims a shape that the midpoint test refutes", {
  set.seed(23)
  claims <- 0
  for (i in seq_len(800)) {
    e <- random_expression(sample(1:4, 1))
    lo <- c(x = sample(c(-2, -1, 0, 0.5, 1), 1), y = sample(c(-2, 0, 0.5), 1), z = -1)
    hi <- lo + c(x = sample(c(0.5, 1, 3), 1), y = 2, z = 2)
    shape <- tryCatch(convexity(e, lo, hi), tarn_error = function(err) "unknown")
    if (shape == "unknown") next
    claims <- claims + 1
    expect_false(midpoint_refutes(e, shape, lo, hi), label = paste(deparse1(e), "called", shape))
  }
  expect_gt(claims, 150)
})

test_that("convexity reads shapes through compositions and the box", {
  cases <- list(
    list(quote(x^2 + y^2), "convex"), list(quote(-x^2), "concave"), list(quote(-(x^2)), "concave"),
    list(quote(exp(x)), "convex"), list(quote(-exp(x)), "concave"), list(quote(exp(x^2)), "convex"),
    list(quote(log(x)), "unknown"), list(quote(x * y), "unknown"), list(quote(sin(x)^2), "unknown"),
    list(quote(3 * x - 2 * y + 1), "linear"), list(quote(x^3), "unknown"), list(quote(abs(x)), "convex"),
    list(quote(sqrt(x^2 + 1)), "unknown")
  )
  for (case in cases) {
    expect_identical(convexity(case[[1]], c(x = -1, y = -1), c(x = 1, y = 1)), case[[2]],
                     label = deparse1(case[[1]]))
  }
  boxed <- list(
    list(quote(x^3), 0, 2, "convex"), list(quote(x^3), -2, 0, "concave"),
    list(quote(log(x)), 1, 2, "concave"), list(quote(-log(x)), 0.5, Inf, "convex"),
    list(quote(1 / x), 1, 2, "convex"), list(quote(1 / x), -2, -1, "concave"),
    list(quote(sqrt(x)), 0, 4, "concave"), list(quote(sin(x)), 0.1, 3, "concave"),
    list(quote(sin(x)), 3.2, 6, "convex"), list(quote(x^0.5), 0, 1, "concave"),
    list(quote(x^1.5), -1, 1, "unknown"), list(quote(1 / x), -1, 1, "unknown")
  )
  for (case in boxed) {
    expect_identical(convexity(case[[1]], c(x = case[[2]]), c(x = case[[3]])), case[[4]],
                     label = paste(deparse1(case[[1]]), "on", case[[2]], case[[3]]))
  }
})

# The terms of a sum, each with its sign, in the simplifier's one normal
# form and sorted: equal for sums of the same terms in any order.
terms_of <- function(e) {
  out <- character(0)
  walk <- function(e, sign) {
    if (is.call(e) && identical(e[[1]], as.name("+")) && length(e) == 3) {
      walk(e[[2]], sign)
      walk(e[[3]], sign)
    } else if (is.call(e) && identical(e[[1]], as.name("-")) && length(e) == 3) {
      walk(e[[2]], sign)
      walk(e[[3]], -sign)
    } else {
      out[[length(out) + 1L]] <<- deparse1(simplify(if (sign < 0) call("-", e) else e))
    }
  }
  walk(e, 1)
  sort(out)
}

# No `*` with a sum among its factors, and no integer power of a sum.
fully_expanded <- function(e) {
  if (!is.call(e)) return(TRUE)
  is_sum <- function(a) {
    while (is.call(a) && identical(a[[1]], as.name("("))) a <- a[[2]]
    is.call(a) && (identical(a[[1]], as.name("+")) || identical(a[[1]], as.name("-"))) && length(a) == 3
  }
  head <- as.character(e[[1]])
  if (head %in% c("*", "/") && is_sum(e[[2]])) return(FALSE)
  if (head == "*" && is_sum(e[[3]])) return(FALSE)
  if (head == "^" && is_sum(e[[2]]) && is.numeric(e[[3]]) && e[[3]] == round(e[[3]]) && e[[3]] > 1) {
    return(FALSE)
  }
  all(vapply(as.list(e)[-1], fully_expanded, NA))
}

random_polynomial <- function(depth) {
  if (depth == 0 || runif(1) < 0.25) {
    return(if (runif(1) < 0.7) as.name(sample(c("x", "y", "z"), 1)) else sample(c(1, 2, -3, 0.5), 1))
  }
  switch(sample(c("+", "-", "*", "*", "^"), 1),
    "+" = call("+", random_polynomial(depth - 1), random_polynomial(depth - 1)),
    "-" = call("-", random_polynomial(depth - 1), random_polynomial(depth - 1)),
    "*" = call("*", random_polynomial(depth - 1), random_polynomial(depth - 1)),
    "^" = call("^", call("(", random_polynomial(depth - 1)), sample(2:3, 1))
  )
}

test_that("expand multiplies out products and integer powers of sums, keeping the value", {
  set.seed(5)
  for (i in seq_len(150)) {
    e <- random_polynomial(sample(2:4, 1))
    x <- expand(e)
    pts <- points_of(10)
    expect_true(close_where_finite(value(x, pts), value(e, pts)),
                label = paste(deparse1(e), "->", deparse1(x)))
    expect_true(fully_expanded(x), label = paste(deparse1(e), "->", deparse1(x)))
  }
  expect_identical(terms_of(expand(quote((a + b) * (c + d)))), terms_of(quote(a * c + a * d + b * c + b * d)))
  f <- expand(~ (x + 1)^2)
  expect_s3_class(f, "formula")
  expect_identical(terms_of(f[[2]]), terms_of(quote(x^2 + 2 * x + 1)))
  s <- expand("(x - 1) * (x + 1)")
  expect_type(s, "character")
  expect_identical(terms_of(str2lang(s)), terms_of(quote(x^2 - 1)))
  # a product inside a function is expanded in place
  e <- expand(quote(sin(x * (a + b))))
  expect_identical(e[[1]], as.name("sin"))
  expect_identical(terms_of(e[[2]]), terms_of(quote(a * x + b * x)))
})

test_that("subst replaces variables by expressions and keeps the value", {
  set.seed(8)
  for (i in seq_len(150)) {
    e <- random_expression(sample(1:4, 1))
    g <- random_expression(2)
    s <- tryCatch(subst(e, x = g), tarn_error = function(err) NULL)
    if (is.null(s)) next
    pts <- points_of(10)
    moved <- pts
    moved$x <- value(g, pts)
    expect_true(close_where_finite(value(s, pts), value(e, moved)),
                label = paste(deparse1(e), "with x =", deparse1(g), "->", deparse1(s)))
  }
  expect_identical(subst(quote(x^2 + y), x = quote(a + b), y = 2), quote((a + b)^2 + 2))
  # simultaneous: a swap
  expect_identical(subst(quote(x - 2 * y), x = quote(y), y = quote(x)), quote(y - 2 * x))
  expect_identical(subst(~ x * x, x = "t + 1"), ~(t + 1)^2)
  expect_identical(subst(function(x) x + x, x = 3), function(x) 6, ignore_function_env = TRUE)
})

test_that("structural functions fail with a tarn_error on bad input", {
  expect_error(parts(list()), "cannot use", class = "tarn_error")
  expect_error(parts(expression(x, y)), "expected one expression", class = "tarn_error")
  expect_error(expand(quote(1 / 0)), class = "tarn_error")
  expect_error(subst(quote(x), quote(y)), "named by the variable", class = "tarn_error")
  expect_error(convexity(quote(x), c(x = 1), c(x = 0)), "lower bound above upper bound",
               class = "tarn_error")
  expect_error(is_linear("x +"), "cannot parse", class = "tarn_error")
})
