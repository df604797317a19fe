# Hostile input: every object either comes back as a valid R object or is
# refused with a clear R error; nothing crashes, hangs or leaks.

unsupported <- "sexp_to_zel_expression: unsupported expression type"

# e <- f(e) applied n times to x.
nest <- function(n, f, ...) {
  e <- quote(x)
  for (i in seq_len(n)) e <- f(e, ...)
  e
}

test_that("calls whose function is no name keep the head and have their arguments simplified", {
  cases <- list(
    list(quote((f)(x)), quote((f)(x))),
    list(quote(f(x)(y + y)), quote(f(x)(2 * y))),
    list(quote(g()(1)), quote(g()(1))),
    list(as.call(list(1, quote(x + x))), as.call(list(1, quote(2 * x)))),
    # pkg::f(x + x, k = 1), built so that no package pkg is looked for
    list(as.call(list(call("::", quote(pkg), quote(f)), quote(x + x), k = 1)),
         as.call(list(call("::", quote(pkg), quote(f)), quote(2 * x), k = 1))),
    list(call("+"), call("+"))
  )
  for (case in cases) {
    for (tidy in c(TRUE, FALSE)) {
      expect_identical(simplify(case[[1]], tidy = tidy), case[[2]], label = text_of(case[[1]]))
    }
  }
})

test_that("objects the engine cannot represent come back as they are inside a call", {
  objects <- list(numeric(0), integer(0), TRUE, NA, 1i, "a", list(1), as.pairlist(list(1)),
                  new.env(), NULL, sum, function(x) x, as.raw(1), c(1, 2), factor("a"),
                  NA_character_, 3L)
  for (i in seq_along(objects)) {
    o <- objects[[i]]
    e <- call("f", quote(x + x), o)
    for (tidy in c(TRUE, FALSE)) {
      expect_identical(simplify(e, tidy = tidy), call("f", quote(2 * x), o),
                       label = paste("f(x + x, <", class(o)[1], ">)"))
    }
  }
  expect_error(simplify(numeric(0)), unsupported, fixed = TRUE)
  expect_error(simplify(as.pairlist(list(1))), "cannot simplify an object of class \"pairlist\"",
               fixed = TRUE)
})

test_that("ordinary R code is accepted and simplified inside, never refused", {
  d <- deriv(~ sin(x) * x, "x")
  cases <- list(
    # unchanged
    list(quote(x[, 1]), quote(x[, 1])),
    list(quote(x[2L]), quote(x[2L])),
    list(quote(a[["b"]]), quote(a[["b"]])),
    list(quote(f(a, b, )), quote(f(a, b, ))),
    list(quote(a || FALSE), quote(a || FALSE)),
    list(quote(x + 2i), quote(x + 2i)),
    list(call("+", quote(x), quote(expr = )), call("+", quote(x), quote(expr = ))),
    list(quote(quote(-2147483647L)), quote(quote(-2147483647L))),
    list(quote(quote(x + x)), quote(quote(x + x))),
    list(quote(sapply(v, function(i) i + i)), quote(sapply(v, function(i) i + i))),
    list(quote(lm(y ~ x + x, data = d)), quote(lm(y ~ x + x, data = d))),
    list(quote(x[i + i] <- z + z), quote(x[i + i] <- 2 * z)),
    list(quote(x * NA), quote(x * NA)),
    list(quote(TRUE * x * x), quote(x^2 * TRUE)),
    list(call("f", quote(x + x), quote(expr = )), call("f", quote(2 * x), quote(expr = ))),
    # simplified inside
    list(quote(a && x + x), quote(a && 2 * x)),
    list(quote(if (a) x + x else y * y), quote(if (a) 2 * x else y^2)),
    list(quote({y <- x + x; y * 1}), quote({y <- 2 * x; y})),
    list(quote(a$b + a$b), quote(2 * a$b)),
    list(quote(x[i + i]), quote(x[2 * i])),
    list(quote(dnorm(x + x, mean = 0, sd = 1)), quote(dnorm(2 * x, mean = 0, sd = 1)))
  )
  for (case in cases) {
    expect_identical(simplify(case[[1]]), case[[2]], label = text_of(case[[1]]))
  }
  # the output of deriv() keeps its value and gradient
  s <- simplify(d)
  expect_true(is.expression(s))
  expect_identical(eval(s[[1]], list(x = 0.3)), eval(d[[1]], list(x = 0.3)))
  # a function's body is simplified as a whole, its inner functions are not
  f <- function(v) sapply(v, function(i) i + i) + 0
  expect_identical(body(simplify(f)), quote(sapply(v, function(i) i + i)))
})

test_that("calls of random generators are never merged, cancelled or reordered", {
  cases <- list(
    quote(runif(1) - runif(1)),
    quote(rnorm(1) + rnorm(1)),
    quote(runif(1) * runif(1)),
    quote(runif(1) / runif(1)),
    quote(rnorm(1) - runif(1) + rnorm(1)),
    quote(stats::rnorm(1) - stats::rnorm(1)),
    quote(sample(3, 1) + sample(3, 1)),
    quote(rexp(1)^2 - rexp(1) * rexp(1))
  )
  for (e in cases) {
    for (tidy in c(TRUE, FALSE)) {
      s <- simplify(e, tidy = tidy)
      expect_identical(all.names(s)[all.names(s) %in% all.names(e)[grepl("^r|^sample", all.names(e))]],
                       all.names(e)[grepl("^r|^sample", all.names(e))], label = text_of(e))
      # the same draws in the same order: the same value
      set.seed(1)
      before <- eval(e)
      set.seed(1)
      after <- eval(s)
      expect_equal(after, before, label = paste(text_of(e), "->", text_of(s)))
    }
  }
  expect_identical(simplify(quote(x + runif(1) - x)), quote(runif(1)))
  # one call object used twice is still two draws
  draw <- quote(rnorm(1))
  twice <- call("-", draw, draw)
  expect_identical(simplify(twice), twice)
})

test_that("non-finite numbers are constants like any other", {
  expect_identical(simplify(NaN), NaN)
  expect_identical(simplify(Inf), Inf)
  expect_identical(simplify(-Inf), -Inf)
  expect_identical(simplify(quote(x + Inf)), quote(x + Inf))
  expect_identical(simplify(call("*", quote(x), -Inf)), quote(-Inf * x))
  expect_identical(simplify(quote(x + NA_real_)), quote(x + NA_real_))
  expect_identical(simplify(quote(y * NaN + 1)), quote(NaN * y + 1))
  # a number scaling a product with an infinite factor goes into that factor
  # once: it used to be taken out and put in again without end
  expect_identical(simplify(quote(2 * (-Inf * x * (x + 1)^2) + y)),
                   simplify(quote(y - Inf * x * (x + 1)^2)))
  e <- quote(-6 * (-Inf * x^2 * (-Inf * x^2 - 1e-300 * x^-0.5)^2 *
                     (9 * ((-Inf * x) * (-Inf * x^2 - 1e-300 * x^-0.5))^2)) + cos(y))
  expect_true(is.call(simplify(e)))
})

test_that("symbols with long or non-ASCII names come back unchanged", {
  long <- as.name(strrep("v", 10000))
  expect_identical(simplify(call("+", long, long)), call("*", 2, long))
  for (name in c("\u00e9t\u00e9", "\u03b1\u03b2", "x y", "`", "\u4e2d")) {
    s <- as.name(name)
    expect_identical(simplify(call("*", s, s)), call("^", s, 2), label = name)
  }
  expect_identical(simplify("\u00e9 * \u00e9"), "\u00e9^2")
})

test_that("deep nesting gives a clear error or a result, never a crash", {
  too_deep <- "expression nested too deeply"
  # chains through first arguments are read without recursion
  expect_identical(simplify(nest(1e5, function(e) call("+", e, 1))), quote(x + 1e+05))
  expect_identical(simplify(nest(1e5, function(e) call("(", e))), quote(x))
  expect_identical(simplify(nest(1e5, function(e) call("-", e))), quote(x))
  expect_identical(simplify(nest(1e5 + 1, function(e) call("-", e))), quote(-x))
  # as R's parser nests a long sum
  sum_text <- paste(c("x", paste0("v", seq_len(2e4))), collapse = " + ")
  expect_length(all.vars(simplify(str2lang(sum_text))), 2e4 + 1)
  # trees that stay deep are refused
  deep <- list(
    nest(1e5, function(e) call("sin", e)),
    nest(1e5, function(e) call("f", e)),
    nest(1e5, function(e) call("+", 1, e)),
    nest(1e5, function(e) call("^", quote(y), e)),
    nest(1e5, function(e) call("log", e, 2)),
    nest(6000, function(e) call("sin", e))
  )
  for (e in deep) expect_error(simplify(e), too_deep, fixed = TRUE)
  expect_identical(simplify(nest(1000, function(e) call("sin", e))),
                   nest(1000, function(e) call("sin", e)))
})

test_that("wide calls and input built from shared parts are handled", {
  wide <- as.call(c(as.name("f"), rep(list(quote(x)), 1e5)))
  out <- simplify(wide)
  expect_length(out, 1e5 + 1)
  expect_identical(out, wide)
  wide_sum <- as.call(c(as.name("+"), 1, 2, 3))
  expect_identical(simplify(wide_sum), wide_sum)
  # e + e doubled 60 times: 2^60 leaves in R's view, one node each way here
  expect_identical(simplify(nest(60, function(e) call("+", e, e))), call("*", 2^60, quote(x)))
  expect_identical(simplify(nest(60, function(e) call("*", e, e))), call("^", quote(x), 2^60))
  expect_error(simplify(nest(60, function(e) call("f", e, e))), "expression too large",
               fixed = TRUE)
  # a variable met only after the shared part, in reading order too
  late <- call("+", nest(60, function(e) call("+", e, e)), quote(y))
  expect_identical(simplify(late), call("+", call("*", 2^60, quote(x)), quote(y)))
  expect_error(simplify(call("g", nest(60, function(e) call("f", e, e)), k = 1)),
               "expression too large", fixed = TRUE)
})

test_that("other kinds of function bodies and formulas are handled", {
  f <- function(x) {
    y <- x + x
    y * 1
  }
  expect_identical(body(simplify(f)), quote({
    y <- 2 * x
    y
  }))
  expect_identical(body(simplify(function(x) x + TRUE)), quote(x + TRUE))
  expect_identical(body(simplify(function() NULL)), NULL)
  expect_identical(simplify(y ~ x + "a")[[3]], quote(x + "a"))
  expect_identical(simplify(expression(x + x, NULL)[1]), expression(2 * x))
  expect_identical(simplify(expression(x + x, NULL, TRUE, "a")), expression(2 * x, NULL, TRUE, "a"))
  expect_error(simplify(structure(list(), class = "formula")),
               "cannot simplify an object of class \"formula\", which is no formula call",
               fixed = TRUE, class = "tarn_input_error")
})

# Resident memory of this process in kB, or NA where /proc is not there.
resident_kb <- function() {
  status <- "/proc/self/status"
  if (!file.exists(status)) return(NA_real_)
  line <- grep("^VmRSS:", readLines(status), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

test_that("repeated failing calls do not grow memory", {
  skip_if(is.na(resident_kb()), "no /proc/self/status")
  deep <- nest(6000, function(e) call("sin", call("+", e, quote(y))))
  failing <- list(quote(x * y + x / 0), TRUE, quote(x + TRUE), deep, quote(log(0) + z),
                  call("+", quote(x), list()))
  run <- function(times) {
    for (i in seq_len(times)) for (e in failing) try(simplify(e), silent = TRUE)
  }
  run(20)
  gc()
  before <- resident_kb()
  run(200)
  gc()
  after <- resident_kb()
  # each round converts several thousand nodes; a leak of them would show
  # as hundreds of megabytes
  expect_lt(after - before, 20000)
})

# The output of an R script of these lines run by Rscript with a C stack of
# kb kilobytes, its messages included.
run_on_stack <- function(lines, kb) {
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script))
  writeLines(lines, script)
  rscript <- file.path(R.home("bin"), "Rscript")
  libs <- paste(.libPaths(), collapse = ":")
  system(sprintf("ulimit -s %d && R_LIBS='%s' '%s' --vanilla '%s' 2>&1", kb, libs, rscript, script),
         intern = TRUE)
}

test_that("trees as deep as the canonical stage takes, on small C stacks, never crash", {
  skip_on_cran()
  skip_on_os("windows")
  lines <- c(
    "shapes <- list(",
    "  function(d) { e <- quote(x); for (i in 1:d) e <- call('^', quote(y), e); e },",
    "  function(d) { e <- quote(x); for (i in 1:d) e <- if (i %% 2) call('*', quote(z),",
    "    call('+', e, quote(w))) else call('+', quote(v), e); e },",
    "  function(d) { e <- quote(x); for (i in 1:d) e <- call(if (i %% 2) 'exp' else 'log',",
    "    call('+', e, 1)); e })",
    "for (shape in shapes) for (d in c(190, 390))",
    "  cat(tryCatch({tarn::simplify(shape(d)); 'simplified'}, error = conditionMessage), '\\n')")
  for (kb in c(1024, 640, 400)) {
    out <- grep("^(simplified|C stack usage)", run_on_stack(lines, kb), value = TRUE)
    expect_length(out, 6L)
    expect_true(all(grepl("^simplified|^C stack usage +[0-9]+ is too close to the limit", out)),
                label = paste(kb, "kB:", paste(out, collapse = "; ")))
  }
})

test_that("a deep expression on a small C stack gives R's stack error, not a crash", {
  skip_on_cran()
  skip_on_os("windows")
  out <- run_on_stack(c(
    "e <- quote(x)",
    "for (i in 1:4990) e <- call('^', quote(y), e)",
    "for (tidy in c(TRUE, FALSE))",
    "  cat(tryCatch({tarn::simplify(e, tidy); 'simplified'}, error = conditionMessage), '\\n')"
  ), 1024)
  expect_length(out, 2L)
  expect_match(out, "^C stack usage +[0-9]+ is too close to the limit")
})
