# Long chains of + - * are converted through one index of the terms built so
# far.  Wrapping every link in parentheses makes the conversion start afresh
# at each link; both must give the same tree, term for term.

random_term <- function() {
  v <- as.name(sample(c("x", "y", "z", "w"), 1))
  switch(sample(6, 1),
    v,
    sample(c(1, 2, 0.5, -3), 1)[[1]],
    call("*", sample(2:4, 1), v),
    call("^", v, sample(2:3, 1)),
    call("sin", v),
    call("*", v, as.name(sample(c("x", "y"), 1)))
  )
}

random_chain <- function(n, paren) {
  e <- random_term()
  for (i in seq_len(n)) {
    e <- call(sample(c("+", "-", "*"), 1, prob = c(0.45, 0.35, 0.2)), e, random_term())
    if (paren) e <- call("(", e)
  }
  e
}

test_that("a chain gives the tree its links give one at a time", {
  for (seed in 1:40) {
    n <- sample(c(5, 50, 300), 1)
    set.seed(seed)
    whole <- random_chain(n, paren = FALSE)
    set.seed(seed)
    stepwise <- random_chain(n, paren = TRUE)
    expect_identical(simplify(whole, tidy = FALSE), simplify(stepwise, tidy = FALSE),
                     label = paste("chain of seed", seed))
  }
})

test_that("long sums and products of like terms merge through the index", {
  s <- str2lang(paste(rep(c("x", "2*y", "x^2"), 2000), collapse = " + "))
  expect_identical(simplify(s), quote(2000 * x * (x + 1) + 4000 * y))
  p <- str2lang(paste(rep(c("x", "y"), 1500), collapse = " * "))
  expect_identical(simplify(p), quote(x^1500 * y^1500))
  d <- str2lang(paste(c("x", rep("y", 3000)), collapse = " - "))
  expect_identical(simplify(d), quote(x - 3000 * y))
})
