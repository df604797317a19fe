# tarn::evaluator beside base R's eval() on the benchmark formulas of
# bench/formula_gen.h (written in postfix form by gen_formulas), at 10^3 and 10^6
# points drawn from [0.5, 1.5].  Prints a Markdown table, and with a second
# argument writes the figures as CSV (the plot in vignettes/numbers.Rmd reads
# vignettes/evaluator-timings.csv).
#
# Usage: Rscript bench/bench_evaluator.R FORMULAS.tsv [OUT.csv]
suppressPackageStartupMessages({
  library(tarn)
  library(bench)
})

args <- commandArgs(trailingOnly = TRUE)
# A call from the postfix tokens of formula_gen.h's ToPostfix.
from_postfix <- function(text) {
  stack <- list()
  for (tok in strsplit(text, " ", fixed = TRUE)[[1]]) {
    part <- strsplit(tok, ":", fixed = TRUE)[[1]]
    if (part[1] == "n") {
      stack[[length(stack) + 1]] <- as.numeric(part[2])
    } else if (part[1] == "v") {
      stack[[length(stack) + 1]] <- as.name(part[2])
    } else {
      k <- as.integer(part[3])
      top <- (length(stack) - k + 1):length(stack)
      value <- as.call(c(as.name(part[2]), stack[top]))
      stack <- stack[-top]
      stack[[length(stack) + 1]] <- value
    }
  }
  stack[[1]]
}
lines <- readLines(args[[1]])
formulas <- lapply(strsplit(lines, "\t", fixed = TRUE), function(f) list(name = f[1], e = from_postfix(f[2])))

# Levels of operations: the rows of 256 doubles the compiled tree's scratch
# holds per thread (an upper bound: variable leaves need no row).
depth <- function(e) if (is.call(e)) 1L + max(0L, vapply(as.list(e)[-1], depth, 0L)) else 0L

set.seed(1)
rows <- list()
for (n in c(1e3, 1e6)) {
  env <- list(x = runif(n, 0.5, 1.5), y = runif(n, 0.5, 1.5), z = runif(n, 0.5, 1.5))
  for (f in formulas) {
    one <- evaluator(f$e, c("x", "y", "z"), threads = 1)
    four <- evaluator(f$e, c("x", "y", "z"), threads = 4)
    stopifnot(identical(one(env$x, env$y, env$z), eval(f$e, env, baseenv())))
    m <- bench::mark(
      eval = eval(f$e, env, baseenv()),
      evaluator = one(env$x, env$y, env$z),
      evaluator_4 = four(env$x, env$y, env$z),
      check = FALSE, min_iterations = if (n > 1e4) 5 else 50, filter_gc = FALSE
    )
    rows[[length(rows) + 1]] <- data.frame(
      formula = f$name, points = n, method = as.character(m$expression),
      median_s = as.numeric(m$median), mem_bytes = as.numeric(m$mem_alloc),
      scratch_bytes = c(0, 1, 4) * depth(f$e) * 256 * 8
    )
  }
}
res <- do.call(rbind, rows)

cat("## R: tarn::evaluator beside eval()\n\n")
cat("| formula | points | eval() (ms) | evaluator, 1 thread (ms) | 4 threads (ms) | eval / 1 thread | eval / 4 threads | R memory: eval() | evaluator | C++ scratch, 4 threads |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|\n")
mb <- function(b) if (b >= 2^20) sprintf("%.1f MB", b / 2^20) else sprintf("%.0f kB", b / 2^10)
for (key in unique(paste(res$formula, res$points))) {
  r <- res[paste(res$formula, res$points) == key, ]
  t <- setNames(r$median_s, r$method)
  mem <- setNames(r$mem_bytes, r$method)
  scratch <- setNames(r$scratch_bytes, r$method)
  cat(sprintf("| %s | %.0e | %.3f | %.3f | %.3f | %.1f | %.1f | %s | %s | %s |\n", r$formula[1], r$points[1],
              1e3 * t[["eval"]], 1e3 * t[["evaluator"]], 1e3 * t[["evaluator_4"]],
              t[["eval"]] / t[["evaluator"]], t[["eval"]] / t[["evaluator_4"]],
              mb(mem[["eval"]]), mb(mem[["evaluator"]]), mb(scratch[["evaluator_4"]])))
}
cat("\n")
if (length(args) > 1) write.csv(res, args[[2]], row.names = FALSE)
