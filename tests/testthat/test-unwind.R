# R errors and interrupts that arrive while C++ objects are alive: the C++
# side unwinds first, then R goes on as it wanted to.

test_that("an R error while the result is built runs the C++ destructors first", {
  flag <- 0L
  flag <- c(flag)  # a private, non-shared integer vector the probe writes into
  err <- expect_error(.Call(tarn:::C_unwind_probe, quote(x * y + sin(z)), flag))
  expect_match(conditionMessage(err), "variable names are limited to 10000 bytes", fixed = TRUE)
  expect_identical(flag, 1L)
  # and the package works on afterwards
  expect_identical(simplify(quote(x + x)), quote(2 * x))
})

test_that("a user interrupt stops a long simplification and reaches R's handlers", {
  skip_on_cran()
  skip_on_os("windows")
  skip_if(Sys.which("kill") == "" || Sys.which("sleep") == "", "no kill or sleep")
  # long enough to take seconds: the sum of the sines of 500000 variables
  e <- str2lang(paste(paste0("sin(v", seq_len(5e5), ")"), collapse = " + "))
  seen <- FALSE
  res <- tryCatch(withCallingHandlers({
    system(paste0("(sleep 0.5; kill -INT ", Sys.getpid(), ")"), wait = FALSE)
    simplify(e)
    "finished"
  }, interrupt = function(cond) {
    # runs while the interrupted simplification is still on the C stack
    seen <<- identical(simplify(quote(y + y)), quote(2 * y))
  }), interrupt = function(cond) "interrupted")
  if (identical(res, "finished")) skip("the simplification ended before the interrupt came")
  expect_identical(res, "interrupted")
  expect_true(seen)
  expect_identical(simplify(quote(x + x)), quote(2 * x))
})
