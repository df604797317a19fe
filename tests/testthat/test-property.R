# Value preservation: wherever a random expression evaluates to a finite
# number, its simplified form (tidy or not) evaluates to the same number.

test_that("simplify keeps the value of random expressions", {
  set.seed(20261222)
  # The engine refuses constant subexpressions outside their domain (x/0,
  # 0^-1, log(0), sqrt(-1)); R calls them infinite or NaN.
  n <- 3000
  refused <- 0
  compared <- 0
  for (i in seq_len(n)) {
    e <- random_expression(sample(2:5, 1))
    for (tidy in c(TRUE, FALSE)) {
      s <- tryCatch(simplify(e, tidy = tidy), error = function(err) err)
      if (inherits(s, "error")) {
        expect_true(inherits(s, c("tarn_divide_by_zero", "tarn_domain_error")),
                    label = paste(deparse1(e), "fails with", conditionMessage(s)))
        refused <- refused + tidy
        next
      }
      for (p in value_points) {
        before <- value_at(e, p)
        if (!is.finite(before)) next
        after <- value_at(s, p)
        compared <- compared + 1
        if (!isTRUE(abs(after - before) <= 1e-9 * max(1, abs(before)))) {
          fail(sprintf("%s -> %s (tidy = %s) at x = %g, y = %g, z = %g: %.17g, not %.17g",
                       deparse1(e), deparse1(s), tidy, p$x, p$y, p$z, after, before))
        }
      }
    }
  }
  expect_lt(refused, n / 10)
  expect_gt(compared, 10000)
})

# Constants across the whole double range: no tiny number may be taken for 0
# and no huge one may overflow a result that R computes as finite.  Points
# where the input is ill-conditioned (a relative move of 1e-9 of the point
# moves its value by more than 1e-6) are not judged.
test_that("simplify keeps the value of expressions with constants from 1e-300 to 1e300", {
  set.seed(20261225)
  functions <- c("log", "exp", "sin", "cos", "tan", "sinh", "cosh", "tanh", "sqrt", "abs",
                 "sign", "asin", "acos", "atan", "asinh", "acosh", "atanh", "log1p", "expm1",
                 "log2", "log10")
  constant <- function() {
    switch(sample(3, 1),
      sample(-3:5, 1) + 0.25,
      sign(runif(1) - 0.5) * 10^runif(1, -300, 300),
      round(runif(1, -5, 5), 2)
    )
  }
  wide <- function(depth) {
    if (depth == 0 || runif(1) < 0.25) {
      return(if (runif(1) < 0.55) as.name(sample(c("x", "y", "z"), 1)) else constant())
    }
    sub <- function() wide(depth - 1)
    switch(sample(6, 1),
      call(sample(c("+", "-", "*", "/"), 1), sub(), sub()),
      call(sample(c("+", "-", "*", "/"), 1), sub(), sub()),
      call("^", sub(), sample(c(-2, -1, 2, 3, 0.5), 1)),
      call("-", sub()),
      call(sample(functions, 1), sub()),
      call("*", constant(), sub())
    )
  }
  compared <- 0
  for (i in seq_len(1500)) {
    e <- wide(sample(2:4, 1))
    s <- tryCatch(simplify(e), error = function(err) err)
    if (inherits(s, "error")) {
      expect_true(inherits(s, c("tarn_divide_by_zero", "tarn_domain_error")),
                  label = paste(deparse1(e), "fails with", conditionMessage(s)))
      next
    }
    for (p in value_points) {
      before <- value_at(e, p)
      if (!is.finite(before)) next
      near <- value_at(e, lapply(p, function(v) v * (1 + 1e-9)))
      if (!isTRUE(abs(near - before) <= 1e-6 * max(1, abs(before)))) next
      after <- value_at(s, p)
      compared <- compared + 1
      if (!isTRUE(abs(after - before) <= 1e-7 * max(1, abs(before)))) {
        fail(sprintf("%s -> %s at x = %g, y = %g, z = %g: %.17g, not %.17g",
                     deparse1(e, control = "digits17"), deparse1(s, control = "digits17"),
                     p$x, p$y, p$z, after, before))
      }
    }
  }
  expect_gt(compared, 1500)
})
