# One canonical result over random expressions: how many results of
# tarn::simplify are no fixed point (simplify(s) differs from s) and how many
# depend on the order and grouping of + and * operands, in both output forms.
# Prints Markdown.  Run from the project's root with tarn installed:
#   R_LIBS=.Rlib Rscript bench/bench_canonical_random.R [n] [seed] [scale]
suppressPackageStartupMessages(library(tarn))
source("tests/testthat/helper-canonical.R")
source("tests/testthat/helper-canonical-random.R")
args <- commandArgs(TRUE)
n <- if (length(args) >= 1) as.integer(args[1]) else 10000L
seed <- if (length(args) >= 2) as.integer(args[2]) else 20261225L
scale <- if (length(args) >= 3) as.numeric(args[3]) else 30  # numbers up to 10^scale and down to 10^-scale
set.seed(seed)
judged <- refused <- fixed <- ordered <- 0
shown <- character()
failures <- list()  # the failing inputs, saved where TARN_FAILURES names a file
for (i in seq_len(n)) {
  e <- user_expression(sample(2:5, 1), scale = scale)
  r <- rearranged(e)
  for (j in judged_forms(e, r)) {
    if (is.null(j)) {
      refused <- refused + 1
      next
    }
    judged <- judged + 1
    if (!j$fixed) {
      fixed <- fixed + 1
      failures[[length(failures) + 1]] <- list(kind = "fixed", tidy = j$tidy, e = e, r = r)
      shown <- c(shown, sprintf("fixed point, tidy = %s: `%s` -> `%s` -> `%s`", j$tidy, deparse1(e),
                                deparse1(j$s), deparse1(j$again)))
    }
    if (!j$same) {
      ordered <- ordered + 1
      failures[[length(failures) + 1]] <- list(kind = "order", tidy = j$tidy, e = e, r = r)
      shown <- c(shown, sprintf("order, tidy = %s: `%s` -> `%s`; `%s` -> `%s`", j$tidy, deparse1(e),
                                deparse1(j$s), deparse1(r), deparse1(j$other)))
    }
  }
}
cat(sprintf("%d random expressions (seed %d, numbers of magnitudes 10^-%g to 10^%g among them), each in both output forms: %d results judged, %d refused (a domain error).\n\n",
            n, seed, scale, scale, judged, refused))
cat("| figure | count |\n| --- | ---: |\n")
cat(sprintf("| idempotence failures (simplify(s) differs from s) | %d |\n", fixed))
cat(sprintf("| order dependences (a rearrangement of + and * operands gives another result) | %d |\n", ordered))
if (nzchar(Sys.getenv("TARN_FAILURES"))) saveRDS(failures, Sys.getenv("TARN_FAILURES"))
if (length(shown) > 0) {
  cat("\nFirst failures:\n\n")
  cat(paste0("- ", head(shown, 20), "\n"), sep = "")
}
