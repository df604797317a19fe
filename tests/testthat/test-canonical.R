# One result for every arrangement of sums and products, and simplify's result
# simplified again is itself, in both output forms.

# e with the operands of every + and * call shuffled and regrouped, and the
# parentheses R keeps as ( calls dropped or added at random.
rearranged <- function(e) {
  if (!is.call(e)) return(e)
  args <- lapply(as.list(e)[-1], rearranged)
  op <- as.character(e[[1]])
  if (length(args) == 2 && op %in% c("+", "*")) {
    # flatten the chain of this operator, then rebuild it in a random shape
    chain <- function(x) {
      if (is.call(x) && identical(x[[1]], as.name(op)) && length(x) == 3) c(chain(x[[2]]), chain(x[[3]]))
      else if (is.call(x) && identical(x[[1]], as.name("("))) chain(x[[2]])
      else list(x)
    }
    operands <- sample(c(chain(args[[1]]), chain(args[[2]])))
    while (length(operands) > 1) {
      i <- sample.int(length(operands) - 1, 1)
      operands[[i]] <- call(op, operands[[i]], operands[[i + 1]])
      operands[[i + 1]] <- NULL
    }
    return(operands[[1]])
  }
  as.call(c(e[[1]], args))
}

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
    list(quote(k / lambda^2 / (k / lambda)), quote(1/lambda))
  )
  for (case in cases) expect_identical(simplify(case[[1]]), case[[2]], label = deparse1(case[[1]]))
})
