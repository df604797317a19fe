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
