# One result for every arrangement of sums and products, and simplify's result
# simplified again is itself, in both output forms.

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
    judged <- judged + expect_one_result(random_expression(sample(2:5, 1)))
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
    list(quote(k / lambda^2 / (k / lambda)), quote(1/lambda)),
    list(quote(log(K)^2 - 2 * log(K) * log(L) + log(L)^2), quote((log(L) - log(K))^2)),
    list(quote(x^2 + 2 * x + 1), quote((x + 1)^2)),
    list(quote(a * x^2 - a * 6 * x + 9 * a), quote(a * (x - 3)^2)),
    # a root of a sum beside a whole power of its negative: the quotient rule
    # on 1/sqrt(1 - x^2), a Lorentz factor
    list(quote(sqrt(1 - x) / (1 - x)), quote(1/sqrt(1 - x))),
    list(quote(x * sqrt(1 - x^2) / (1 - x^2)^2), quote(x/(1 - x^2)^1.5)),
    list(quote((1 - x)^3 * (1 - x)^0.5), quote((1 - x)^3.5)),
    # and beside a symbolic power of it: the derivative of a power law
    list(quote((a - x)^b / (x - a)), quote(-(a - x)^(b - 1))),
    list(quote((a - x)^b * (1/(a - x)) + b * (a - x)^(b - 1) * log(a - x)),
         quote((a - x)^(b - 1) * (log(a - x) * b + 1))),
    # a sum whose terms hold powers of a quotient takes in the quotient beside
    # it, as the second derivatives of densities in x/lambda leave it
    list(quote((a * (x/lambda)^(k - 2) - b * (x/lambda)^(2 * k - 2)) * x/lambda + 2 * (x/lambda)^(k - 1)),
         quote((a + 2) * (x/lambda)^(k - 1) - b * (x/lambda)^(2 * k - 1))),
    list(quote((a * (x/lambda)^k + b * (x/lambda)^0.5) * lambda/x),
         quote(a * (x/lambda)^(k - 1) + b/sqrt(x/lambda))),
    # polynomials in one variable, one dividing the other
    list(quote((x^2 - 1) / (x + 1)), quote(x - 1)),
    list(quote((x * (x + 2) + 1) / (x + 1)^2), 1),
    list(quote((x + 1) / (x^2 - 1)), quote(1/(x - 1))),
    list(quote(a * (x^3 - 8) / (x - 2)^2), quote(a * (x * (x + 2) + 4)/(x - 2))),
    list(quote((x^2 + 1) / (x + 1)), quote((x^2 + 1)/(x + 1))),
    list(quote((x^2 - 1) / (2 * x + 1)), quote((x^2 - 1)/(2 * x + 1))),
    # terms that make up a sum factor of another term join it, as the second
    # derivatives of logistic curves have them
    list(quote(x - y + a * (y - x)), quote((a - 1) * (y - x))),
    list(quote(2 * a - 2 * b + u * (a - b)), quote((a - b) * (u + 2))),
    list(quote(1 - (u + 2 * v * (k - u) / (v + 1) - k) / L),
         quote((u - k) * (2 * v/(v + 1) - 1)/L + 1))
  )
  for (case in cases) {
    out <- simplify(case[[1]])
    expect_identical(out, case[[2]], label = deparse1(case[[1]]))
    at <- list(x = 0.35, y = 1.2, mu = 0.4, sigma = 0.7, a = 1.3, b = 0.6, u = 2.1, v = 0.8,
               k = 1.5, lambda = 0.9, K = 2.5, L = 1.4)
    expect_equal(eval(out, at), eval(case[[1]], at), tolerance = 1e-14, label = deparse1(case[[1]]))
  }
  logistic <- quote(Asym / (1 + exp((xmid - input) / scal)))
  for (v in c("xmid", "scal")) expect_one_result(D(D(logistic, "xmid"), v))
  expect_identical(derivative(quote(1 / sqrt(1 - x^2)), "x"), quote(x/(1 - x^2)^1.5))
  expect_identical(derivative(quote((x^2 - 1) / (x + 1)), "x", order = 2), 0)
  expect_identical(derivative(quote(m * c^2 / sqrt(1 - v^2 / c^2)), "m"),
                   quote(c^2/sqrt(1 - (v/c)^2)))
})

test_that("derivatives of model formulas keep their values, are fixed points, and do not depend on shared calls", {
  corpus <- file.path(test_path(), "..", "..", "bench", "derivative_corpus.R")
  skip_if_not(file.exists(corpus), "the derivative corpus is in the source tree only")
  env <- new.env()
  sys.source(corpus, envir = env)
  cases <- env$derivative_cases()
  expect_gt(length(cases), 200)
  # D() builds its result with calls shared between places; a copy with
  # every call its own is the same formula
  unshare <- function(e) if (is.call(e)) as.call(lapply(as.list(e), unshare)) else e
  for (case in cases) {
    e <- case$expr
    s <- simplify(e)
    label <- paste0(case$name, ", order ", case$order, " by ", case$param, ": ", deparse1(s))
    expect_identical(simplify(s), s, label = label)
    expect_identical(simplify(unshare(e)), s, label = label)
    for (p in env$derivative_points(e)) {
      v <- env$derivative_value(e, p)
      if (!is.finite(v)) next
      expect_true(isTRUE(abs(env$derivative_value(s, p) - v) <= 1e-8 * max(1, abs(v))), label = label)
    }
  }
})

test_that("expressions as users write them: one result for every arrangement, and a fixed point", {
  # numbers over a wide range of magnitudes, folded in any grouping, agree to
  # the last digit
  set.seed(20261227)
  judged <- 0
  for (i in seq_len(300)) {
    judged <- judged + expect_one_result(user_expression(sample(2:5, 1)))
  }
  expect_gt(judged, 500)
})

test_that("numbers folded in different groupings, or read back, agree to the last digit", {
  # pairs of inputs that differ in the grouping of + and * only, then inputs
  # whose result read back once changed its last digits or its shape
  pairs <- list(
    list(quote(1L + (4^0.5 - (3.098 + mu))), quote(4^0.5 - (mu + 3.098) + 1L)),
    list(quote((sigma + 2 * x) * (atan(-2.536e-11) * (y + 2.809))),
         quote(atan(-2.536e-11) * ((sigma + 2 * x) * (2.809 + y)))),
    list(quote(1.394e-06 + 3.14159265358979 + (sigma - 1.8) + (-sigma + 2.33333333333333^mu)),
         quote(-sigma + (sigma - 1.8 + 1.394e-06 + (2.33333333333333^mu + 3.14159265358979)))),
    list(quote(mu * mu^-5.201e+21 / sinh(b)), quote(mu^-5.201e+21 * mu / sinh(b))),
    # a number too near overflow to go into the terms stays on the sum, with
    # the terms' common size taken in
    list(quote(1e306 * (0.3 * (sin(mu) - a * mu))), quote((sin(mu) - a * mu) * (1e306 * 0.3))),
    list(quote(1e306 * (0.3 * (1 - x))), quote((1 - x) * 0.3 * 1e306))
  )
  fixed <- list(
    quote(-(b + ((mu + 2.267e+22) / (5L * x) + (10L + 4.9)))),
    quote(-((a + -0.001786) * (mu / 6)) / (x + mu + (x - -1.919) + 5L)),
    quote((10L + sigma) * (-3.11 / y) + z),
    quote(-x^z / (y * y + 0.1^-2)),
    quote((b + b)^-8109000),
    quote(cosh(-(b * b) + (mu^1.2e+29 - (6.132e-05 + mu)))),
    quote(-(z / 0.6) - ((-7.179e+17 + sigma)^1.5)^(log2(2 / 3)))
  )
  for (tidy in c(TRUE, FALSE)) {
    for (p in pairs) {
      expect_identical(simplify(p[[2]], tidy = tidy), simplify(p[[1]], tidy = tidy),
                       label = paste(deparse1(p[[2]]), "tidy =", tidy))
    }
    for (e in fixed) {
      s <- simplify(e, tidy = tidy)
      expect_identical(simplify(s, tidy = tidy), s, label = paste(deparse1(s), "tidy =", tidy))
    }
  }
  # a quotient of numbers is one division, as R computes it
  expect_identical(simplify(quote(3.93658371209736e+238 / 4.23372093112586e+43)),
                   3.93658371209736e+238 / 4.23372093112586e+43)
})

test_that("sums whose numbers are multiples of one another take one content", {
  cases <- list(
    list(quote(abs(8 + mu) * ((9 - y) * 9.23)), quote((9 - y) * (9.23 * abs(8 + mu)))),
    list(quote(182 / 131 * (1 / tan(y) - 131 / 91) * z), quote(z * (2 / 131) * (91 / tan(y) - 131))),
    list(quote(5.568 * (5 / a + y + z) * mu^2), quote(27.84 * (1 / a + y / 5 + z / 5) * mu^2)),
    list(quote(0.1 / (a - 8.2)), quote(1 / (10 * a - 82)))
  )
  for (case in cases) {
    for (tidy in c(TRUE, FALSE)) {
      a <- simplify(case[[1]], tidy = tidy)
      expect_identical(simplify(case[[2]], tidy = tidy), a, label = deparse1(case[[2]]))
      expect_identical(simplify(a, tidy = tidy), a, label = deparse1(a))
      p <- list(a = 0.7, mu = 1.3, y = 0.4, z = 2.1)
      expect_equal(eval(a, p), eval(case[[1]], p), tolerance = 1e-12)
    }
  }
  expect_identical(simplify(quote(log(1 + x) - log(y + 1))), quote(log1p(x) - log1p(y)))
})

test_that("operands kept whole that are values order by what they are, calls keep their order", {
  # integers kept as written, in either order of the factors
  expect_identical(simplify(quote(x[3L] * x[2L])), simplify(quote(x[2L] * x[3L])))
  # a body with several assignments is simplified as a whole and is its own fixed point
  body <- quote({
    a <- s + 1
    b <- 2 * (s * n + 1)
    f(1 / s / s)
  })
  once <- simplify(body)
  expect_identical(once[[4]], quote(f(1 / s^2)))
  expect_identical(simplify(once), once)
  # values of several kinds in one sum: one result for every order
  expect_identical(simplify(quote(TRUE + x + NULL + "a")), simplify(quote("a" + NULL + x + TRUE)))
  # random draws stay in the order they were written
  expect_identical(simplify(quote(rnorm(1) - x * runif(1) + rnorm(2))),
                   quote(rnorm(1) - x * runif(1) + rnorm(2)))
})

test_that("code the canonical stage leaves alone merges like terms up to their coefficients", {
  # two different calls kept whole (a function, a formula) keep the body out
  # of the stage; its sums still merge like terms once, so the result is a
  # fixed point
  e <- quote({
    f <- function(x) x
    g <- y ~ x
    sm[n] <- med3i(y[n], sm[n_1], sm[n_1] - 2L * (sm[n_2] - sm[n_1]))
  })
  s <- simplify(e)
  expect_identical(s[[4]], quote(sm[n] <- med3i(y[n], sm[n_1], 3 * sm[n_1] - 2 * sm[n_2])))
  expect_identical(simplify(s), s)
  expect_identical(s[[2]], e[[2]])
})

test_that("results the stage cannot take do not depend on where a name first stands", {
  # a number too large to go into the sum's terms keeps the stage out; the
  # engine orders factors by variable, and variables are numbered as they
  # are met, so a * b once came back as b * a and that as a * b
  cases <- list(quote(1e305 * (sin(mu) - a * b)), quote(1e305 * (sin(mu) - a * b * c)),
                quote(sinh(log2(1e-08)^2) * (abs(tan(-1.085e+10)) * (sin(mu) - a * mu))))
  for (e in cases) for (draw in 1:5) expect_equal(expect_one_result(e), 2)
  # (the written sum, without the number, which R's reader may round)
  expect_identical(simplify(quote(1e305 * (sin(mu) - b * a)), tidy = FALSE)[[3]],
                   call("+", quote(sin(mu)), call("-", quote(a * b))))
})

test_that("a large power of a product is not split over its factors", {
  # x^2e10 * y^2e10 would be inf times 0 where (x^2 * y^2)^1e10 is 1
  e <- quote(y / (x * (x^2 * y^2)^1e10))
  s <- simplify(e)
  p <- list(x = 2, y = 0.5)
  expect_identical(eval(s, p), eval(e, p))
})

test_that("R read straight into the stage's nodes gives what the engine's nodes give", {
  stage <- function(e) .Call(tarn:::C_stage_probe, e)
  corpus <- file.path(test_path(), "..", "..", "bench", "derivative_corpus.R")
  inputs <- list()
  if (file.exists(corpus)) {
    env <- new.env()
    sys.source(corpus, envir = env)
    inputs <- lapply(env$derivative_cases(), function(case) case$expr)
  }
  set.seed(20261226)
  inputs <- c(inputs, replicate(400, random_expression(4), simplify = FALSE))
  # parentheses, unary signs and runs of + - * across them; calls of other
  # functions, shared calls
  shared <- quote(exp(-k * t))
  inputs <- c(inputs, list(
    quote((a + b) + c - (d - e)), quote(-(-(x)) * +(y) * (2 * z)), quote(a - -b + (c * d) * e),
    quote(1 + (2 - (3.098 + mu))), quote(dnorm(x, 0, 1) * pnorm(x) / gamma(a + 1)),
    call("+", call("*", shared, quote(a)), call("/", shared, quote(b))),
    quote(x / y / z / 2), quote(2^x^y), quote(sqrt(x^2) - abs(x))
  ))
  read <- 0
  for (e in inputs) {
    r <- stage(e)
    expect_true(r$same_numbering, label = deparse1(e))
    if (r$listed == "not read") next
    read <- read + 1
    expect_identical(r$listed, r$engine, label = deparse1(e))
  }
  # the straight reading takes nearly everything here: the comparison is not empty
  expect_gt(read, 0.95 * length(inputs))
  # what it gives up on is left to the engine's reading, which numbers the
  # variables met before as it would have
  gives_up <- list(
    quote(a + b * f(x, sd = 1) + c), quote(a + x[2L] + b), quote(a * NA + b), quote(y + 0^x),
    quote(a + log(x, 2) + b), quote(a + f() + b), quote(a + (b <- 2) + c), quote(a + rnorm(1)),
    quote(a + "text" + b), quote(a + f(x, ) + b), call("+", quote(u), c(1, 2))
  )
  for (e in gives_up) {
    r <- stage(e)
    expect_identical(r$listed, "not read", label = deparse1(e))
    expect_true(r$same_numbering, label = deparse1(e))
  }
  # a domain error reads the same both ways
  r <- stage(quote(x + log(-1)))
  expect_match(r$listed, "^error")
  expect_identical(r$listed, r$engine)
})

test_that("a power of a quotient takes in its base beside it, whatever the grouping", {
  # {input, result}: the shape u^(p-1) * u' that derivatives leave
  rows <- list(
    list(quote((x / l)^(k - 1) * x / l), quote((x / l)^k)),
    list(quote(k * ((x / l)^(k - 1) * x / l - 1) / l), quote(k * ((x / l)^k - 1) / l)),
    list(quote((x * y)^0.5 * x * y), quote((x * y)^1.5)),
    # the base divided out: u^e / u, as a quotient rule leaves it
    list(quote((x / l)^e * l / x), quote((x / l)^(e - 1))),
    # a base with a number takes it from the coefficient where that leaves 1:
    # the normal density's 1/sqrt(2 pi) in its derivatives
    list(quote(x * (2 * pi)^0.5 / (2 * pi)), quote(x / sqrt(2 * pi))),
    list(quote(a - x * sqrt(2 * y) / (2 * y)), quote(a - x / sqrt(2 * y))),
    list(quote(2 * y * sqrt(2 * y)), quote((2 * y)^1.5)),
    # any other coefficient stays outside
    list(quote(3 * x * sqrt(2 * y) / y), quote(3 * x * sqrt(2 * y) / y)),
    # only the whole base: x alone, or l^2, stays beside the power
    list(quote((x / l)^(k - 1) * x), quote((x / l)^(k - 1) * x))
  )
  for (r in rows) {
    out <- simplify(r[[1]])
    expect_identical(out, r[[2]], label = deparse1(r[[1]]))
    at <- list(x = 1.7, l = 0.6, k = 2.3, e = 0.4, a = 0.9, y = 1.3)
    expect_equal(eval(out, at), eval(r[[1]], at), tolerance = 1e-14, label = deparse1(r[[1]]))
  }
  expect_identical(derivative(quote(exp(-x^2 / 2) / sqrt(2 * pi)), "x"),
                   quote(-x * exp(-x^2 / 2) / sqrt(2 * pi)))
  # two powers that could take the same factor: one result for every grouping
  forms <- list(quote((x / a)^p * (x / b)^q * x / (a * b)), quote(x / a * (x / b)^q / b * (x / a)^p),
                quote((x / b)^q * (x * (x / a)^p / (b * a))), quote(x / (a * b) * (x / b)^q * (x / a)^p))
  results <- lapply(forms, simplify)
  for (r in results[-1]) expect_identical(r, results[[1]])
  at <- list(x = 1.7, a = 0.6, b = 2.3, p = 0.4, q = -1.3)
  expect_equal(eval(results[[1]], at), eval(forms[[1]], at), tolerance = 1e-14)
})
