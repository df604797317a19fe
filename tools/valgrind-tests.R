# The R tests, for a run under valgrind:
#   R -d "valgrind --leak-check=full" --vanilla -f tools/valgrind-tests.R
library(testthat)
library(tarn)
res <- as.data.frame(test_dir("tests/testthat", reporter = "summary", stop_on_failure = FALSE))
if (any(res$failed > 0 | res$error)) quit(status = 1)
