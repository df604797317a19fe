# tarn::evaluator beside base R's eval() on the benchmark formulas of
# bench/formula_gen.h (written as R text by gen_formulas), at 10^3 and 10^6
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
lines <- readLines(args[[1]])
formulas <- lapply(strsplit(lines, "\t", fixed = TRUE), function(f) list(name = f[1], e = str2lang(f[2])))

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
      median_s = as.numeric(m$median), mem_bytes = as.numeric(m$mem_alloc)
    )
  }
}
res <- do.call(rbind, rows)

cat("## R: tarn::evaluator beside eval()\n\n")
cat("| formula | points | eval() (ms) | evaluator, 1 thread (ms) | 4 threads (ms) | eval / 1 thread | eval / 4 threads | R memory: eval() | evaluator |\n")
cat("|---|---:|---:|---:|---:|---:|---:|---:|---:|\n")
mb <- function(b) if (b >= 2^20) sprintf("%.1f MB", b / 2^20) else sprintf("%.0f kB", b / 2^10)
for (key in unique(paste(res$formula, res$points))) {
  r <- res[paste(res$formula, res$points) == key, ]
  t <- setNames(r$median_s, r$method)
  mem <- setNames(r$mem_bytes, r$method)
  cat(sprintf("| %s | %.0e | %.3f | %.3f | %.3f | %.1f | %.1f | %s | %s |\n", r$formula[1], r$points[1],
              1e3 * t[["eval"]], 1e3 * t[["evaluator"]], 1e3 * t[["evaluator_4"]],
              t[["eval"]] / t[["evaluator"]], t[["eval"]] / t[["evaluator_4"]],
              mb(mem[["eval"]]), mb(mem[["evaluator"]])))
}
cat("\n")
if (length(args) > 1) write.csv(res, args[[2]], row.names = FALSE)
