# Rearrangements of R calls, for the tests of one canonical result (and for
# bench/bench_canonical.R, which reads this file too).

# e with the operands of every + and * call shuffled and regrouped, and the
# parentheses R keeps as ( calls inside such chains dropped.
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

# e and a rearrangement r of it, simplified in both output forms: per form,
# NULL where e is refused (a domain error), else the result s, s simplified
# again, and r's result, with whether s is a fixed point and r gives s too.
judged_forms <- function(e, r) {
  lapply(c(TRUE, FALSE), function(tidy) {
    s <- tryCatch(simplify(e, tidy = tidy), error = function(err) NULL)
    if (is.null(s)) return(NULL)
    again <- tryCatch(simplify(s, tidy = tidy), error = function(err) NULL)
    other <- tryCatch(simplify(r, tidy = tidy), error = function(err) NULL)
    list(tidy = tidy, s = s, again = again, other = other,
         fixed = identical(again, s), same = identical(other, s))
  })
}

# Expects e, in both output forms, to simplify to a fixed point that a
# rearrangement of e simplifies to as well; the number of forms judged (a
# form whose input is refused with a domain error is not).
expect_one_result <- function(e) {
  r <- rearranged(e)
  judged <- 0
  for (tidy in c(TRUE, FALSE)) {
    s <- tryCatch(simplify(e, tidy = tidy), error = function(err) NULL)
    if (is.null(s)) next
    judged <- judged + 1
    expect_identical(simplify(s, tidy = tidy), s,
                     label = paste(deparse1(e), "->", deparse1(s), "tidy =", tidy))
    expect_identical(simplify(r, tidy = tidy), s,
                     label = paste(deparse1(e), "rearranged as", deparse1(r), "tidy =", tidy))
  }
  judged
}
