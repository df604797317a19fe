# bounds() and tighten(): enclosures of R's values over a box, and bound
# tightening that never cuts off a feasible point.

# Points of the box lo..hi, its corners and ends included.
box_points <- function(lo, hi, n) {
  pts <- lapply(names(lo), function(v) {
    c(lo[[v]], hi[[v]], runif(n - 2, lo[[v]], hi[[v]]))
  })
  names(pts) <- names(lo)
  corners <- expand.grid(lapply(names(lo), function(v) c(lo[[v]], hi[[v]])))
  names(corners) <- names(lo)
  rbind(as.data.frame(pts), corners)
}

random_box <- function() {
  lo <- c(x = 0, y = 0, z = 0)
  hi <- lo
  for (v in names(lo)) {
    ends <- sort(sample(c(-3, -1.5, -0.5, 0, 0.25, 1, 2, 4), 2))
    if (ends[1] == ends[2]) ends[2] <- ends[2] + 1
    lo[[v]] <- ends[1]
    hi[[v]] <- ends[2]
  }
  list(lo = lo, hi = hi)
}

test_that("every value eval() takes in the box lies inside bounds()", {
  set.seed(31)
  checked <- 0
  for (i in seq_len(600)) {
    e <- random_expression(sample(1:5, 1))
    box <- random_box()
    pts <- box_points(box$lo, box$hi, 40)
    values <- suppressWarnings(eval(e, pts, baseenv()))
    values <- rep_len(as.double(values), nrow(pts))
    for (simplified in c(FALSE, TRUE)) {
      b <- tryCatch(bounds(e, box$lo, box$hi, simplify = simplified), tarn_error = function(err) NULL)
      if (is.null(b)) next  # the simplifier refuses a constant outside its domain
      defined <- !is.nan(values)
      if (!any(defined)) next
      if (!simplified) {
        inside <- values[defined] >= b[["lower"]] & values[defined] <= b[["upper"]]
        if (!isTRUE(all(inside))) {
          k <- which(!inside)[1]
          fail(sprintf("%s on [%s]: value %.17g outside [%.17g, %.17g]", deparse1(e),
                       paste(box$lo, box$hi, collapse = "; "), values[defined][k],
                       b[["lower"]], b[["upper"]]))
        }
      } else {
        # the simplified expression's enclosure holds the exact values:
        # allow for R's rounding of the unsimplified form
        slack <- 1e-9 * pmax(1, abs(values[defined]))
        expect_true(all(values[defined] >= b[["lower"]] - slack & values[defined] <= b[["upper"]] + slack),
                    label = paste(deparse1(e), "simplified"))
      }
      checked <- checked + 1
    }
  }
  expect_gt(checked, 800)
})

test_that("infinite ends are infinities, not a large stand-in", {
  cases <- list(
    list(quote(1 / x), c(x = 1e-20), c(x = 1), c(1, 1e20)),
    list(quote(x^3), c(x = -2e5), c(x = -1.5e5), c(-8e15, -3.375e15)),
    list(quote(x^2), c(x = 2e5), c(x = 3e5), c(4e10, 9e10)),
    list(quote(exp(-x)), c(x = -Inf), c(x = Inf), c(0, Inf)),
    list(quote(1 / x), c(x = -Inf), c(x = -1), c(-1, 0)),
    list(quote(x + y), c(x = 0, y = -Inf), c(x = 1, y = 0), c(-Inf, 1)),
    list(quote(log(x)), c(x = 0), c(x = 1), c(-Inf, 0))
  )
  for (case in cases) {
    b <- bounds(case[[1]], case[[2]], case[[3]])
    want <- case[[4]]
    expect_true(b[["lower"]] <= want[1] && b[["upper"]] >= want[2], label = deparse1(case[[1]]))
    expect_equal(unname(b), want, tolerance = 1e-12, label = deparse1(case[[1]]))
  }
})

test_that("bounds() of the simplified form is tighter where terms cancel", {
  expect_identical(bounds(quote(x - x), c(x = 0), c(x = 1)), c(lower = -1, upper = 1))
  expect_identical(bounds(quote(x - x), c(x = 0), c(x = 1), simplify = TRUE), c(lower = 0, upper = 0))
  expect_identical(bounds(quote(sqrt(x)), c(x = -2), c(x = -1)), c(lower = NA_real_, upper = NA_real_))
  b <- bounds(~ sin(x) + 2, c(x = 0), c(x = 1))
  expect_true(b[["lower"]] <= 2 && b[["lower"]] > 2 - 1e-12 && b[["upper"]] >= sin(1) + 2)
  # a variable without bounds is unbounded
  expect_identical(bounds(quote(x + y), c(x = 0), c(x = 1)), c(lower = -Inf, upper = Inf))
})

test_that("bad boxes fail with a tarn_error", {
  expect_error(bounds(quote(x), c(x = 2), c(x = 1)), "lower bound above upper bound for 'x'",
               fixed = TRUE, class = "tarn_error")
  expect_error(bounds(quote(x), c(0), c(x = 1)), "named by its variable", class = "tarn_error")
  expect_error(bounds(quote(x), c(x = NA_real_), c(x = 1)), "must not contain NA", class = "tarn_error")
  expect_error(bounds(quote(x), "a"), "named numeric vector", class = "tarn_error")
  expect_error(bounds(quote(f(x)), c(x = 0), c(x = 1)), NA)  # an unknown call: unbounded
  expect_identical(bounds(quote(f(x)), c(x = 0), c(x = 1)), c(lower = -Inf, upper = Inf))
})

# A random constraint over x, y: g(x, y) <op> b with g from the random
# expressions.
random_constraint <- function() {
  g <- random_expression(sample(1:3, 1))
  b <- sample(c(-2, -0.5, 0, 0.5, 1, 3), 1)
  call(sample(c("<=", ">=", "=="), 1, prob = c(0.45, 0.45, 0.1)), g, b)
}

test_that("tighten() never cuts off a feasible sampled point", {
  set.seed(77)
  tightened <- 0
  for (i in seq_len(400)) {
    cons <- replicate(sample(1:3, 1), random_constraint(), simplify = FALSE)
    box <- random_box()
    r <- tighten(cons, box$lo, box$hi)
    pts <- box_points(box$lo, box$hi, 300)
    feasible <- rep(TRUE, nrow(pts))
    for (con in cons) {
      op <- as.character(con[[1]])
      lhs <- rep_len(suppressWarnings(as.double(eval(con[[2]], pts, baseenv()))), nrow(pts))
      rhs <- con[[3]]
      # equality constraints hold at sampled points only by chance: allow rounding
      ok <- switch(op, "<=" = lhs <= rhs, ">=" = lhs >= rhs,
                   "==" = abs(lhs - rhs) <= 1e-12 * max(1, abs(rhs)))
      feasible <- feasible & !is.na(ok) & ok
    }
    if (r$infeasible) {
      expect_false(any(feasible), label = paste(sapply(cons, deparse1), collapse = ", "))
      next
    }
    if (!any(feasible)) next
    kept <- TRUE
    for (v in c("x", "y", "z")) {
      kept <- kept & pts[[v]][feasible] >= r$lower[[v]] & pts[[v]][feasible] <= r$upper[[v]]
    }
    if (!all(kept)) {
      k <- which(!kept)[1]
      fail(sprintf("%s cuts off (%g, %g, %g)", paste(sapply(cons, deparse1), collapse = ", "),
                   pts$x[feasible][k], pts$y[feasible][k], pts$z[feasible][k]))
    }
    tightened <- tightened + any(r$lower > box$lo[names(r$lower)] | r$upper < box$hi[names(r$upper)])
  }
  expect_gt(tightened, 40)
})

test_that("tighten() narrows boxes and proves infeasibility", {
  r <- tighten(list(~ x + y <= 1), c(x = 0, y = 0), c(x = 10, y = 10))
  expect_equal(r$upper, c(x = 1, y = 1), tolerance = 1e-10)
  expect_false(r$infeasible)
  r <- tighten(list("x * y >= 2"), c(x = 0, y = 0), c(x = 10, y = 1))
  expect_equal(r$lower, c(x = 2, y = 0.2), tolerance = 1e-10)
  r <- tighten(list(quote(x + y <= 1), quote(x * y >= 0.5)), c(x = 0, y = 0), c(x = 10, y = 10))
  expect_true(r$infeasible)
  r <- tighten(quote(exp(x) <= 1), c(x = -Inf), c(x = Inf))
  expect_equal(r$upper[["x"]], 0, tolerance = 1e-10)
  expect_identical(r$lower[["x"]], -Inf)
  r <- tighten(list(quote(x^2 == 4), quote(x >= 0)), c(x = -10), c(x = 10))
  expect_equal(c(r$lower[["x"]], r$upper[["x"]]), c(2, 2), tolerance = 1e-10)
  # a variable only the constraints name joins the box, unbounded
  r <- tighten(list(quote(z - x <= 0)), c(x = 0), c(x = 1))
  expect_equal(r$upper, c(x = 1, z = 1), tolerance = 1e-10)
  expect_identical(r$lower[["z"]], -Inf)
})

test_that("constraints that are no comparison fail with a tarn_error", {
  expect_error(tighten(list(quote(x + y)), c(x = 0), c(x = 1)), "must compare two expressions",
               class = "tarn_error")
  expect_error(tighten(42), "must be a list", class = "tarn_error")
  expect_error(tighten(list(quote(foo(x) <= 1)), c(x = 0), c(x = 1)), NA)
})
