# The simplification of derivatives: tarn::simplify against Deriv::Simplify on
# the first and second D() derivatives of the formulas in derivative_corpus.R
# (node counts, values at five points, time), and over random expressions the
# results that are no fixed point or depend on the order of sums and products.
# Prints Markdown.  Run from the project's root with tarn and Deriv installed:
#   make bench (or R_LIBS=.Rlib:<a library with Deriv> Rscript bench/bench_canonical.R)
suppressPackageStartupMessages({
  library(tarn)
  library(Deriv)
})
source("bench/derivative_corpus.R")
source("tests/testthat/helper-random.R")
source("tests/testthat/helper-canonical.R")

cases <- derivative_cases()
time_of <- function(f) {
  # the median of batches of calls, per call, in microseconds
  reps <- 1
  repeat {
    t <- system.time(for (i in seq_len(reps)) f())[["elapsed"]]
    if (t > 0.02 || reps >= 4096) break
    reps <- reps * 4
  }
  times <- vapply(1:5, function(k) system.time(for (i in seq_len(reps)) f())[["elapsed"]], 0)
  1e6 * median(times) / reps
}

rows <- lapply(cases, function(case) {
  e <- case$expr
  t <- simplify(e)
  d <- Deriv::Simplify(e)
  pts <- derivative_points(e)
  kept_t <- kept_d <- TRUE
  judged <- 0
  for (p in pts) {
    v <- derivative_value(e, p)
    if (!is.finite(v)) next
    judged <- judged + 1
    near <- function(w) isTRUE(abs(w - v) <= 1e-8 * max(1, abs(v)))
    kept_t <- kept_t && near(derivative_value(t, p))
    kept_d <- kept_d && near(derivative_value(d, p))
  }
  data.frame(name = case$name, param = case$param, order = case$order,
             input = count_nodes(e), tarn = count_nodes(t), deriv = count_nodes(d),
             judged = judged, kept_tarn = kept_t, kept_deriv = kept_d,
             time_tarn = time_of(function() simplify(e)),
             time_deriv = time_of(function() Deriv::Simplify(e)),
             text_tarn = deparse1(t), text_deriv = deparse1(d))
})
r <- do.call(rbind, rows)

cat("## Derivatives of model formulas\n\n")
cat(sprintf("%d formulas, %d cases (first and second derivatives by each parameter).\n\n",
            length(derivative_formulas), nrow(r)))
cat("| figure | tarn | Deriv |\n| --- | --- | --- |\n")
cat(sprintf("| total nodes out/in | %.3f | %.3f |\n", sum(r$tarn) / sum(r$input), sum(r$deriv) / sum(r$input)))
for (o in 1:2) {
  s <- r[r$order == o, ]
  cat(sprintf("| median nodes out/in, order %d | %.3f | %.3f |\n", o,
              median(s$tarn / s$input), median(s$deriv / s$input)))
}
cat(sprintf("| cases whose value is kept at every point (of %d; points judged: %d) | %d | %d |\n",
            nrow(r), sum(r$judged), sum(r$kept_tarn), sum(r$kept_deriv)))
cat(sprintf("| median time per call, microseconds | %.1f | %.1f |\n",
            median(r$time_tarn), median(r$time_deriv)))
cat("\n")
cat(sprintf("tarn's result no larger than Deriv's: %d of %d cases (%.1f%%); smaller: %d; larger: %d.\n",
            sum(r$tarn <= r$deriv), nrow(r), 100 * mean(r$tarn <= r$deriv), sum(r$tarn < r$deriv),
            sum(r$tarn > r$deriv)))
cat(sprintf("Median speed-up over Deriv (per case, Deriv's time / tarn's): %.0fx.\n\n",
            median(r$time_deriv / r$time_tarn)))
worse <- r[r$tarn > r$deriv, ]
if (nrow(worse) > 0) {
  worse <- worse[order(worse$deriv - worse$tarn), ]
  cat("Cases where tarn's result is larger (nodes: D() / tarn / Deriv):\n\n")
  for (i in seq_len(min(12, nrow(worse)))) {
    w <- worse[i, ]
    cat(sprintf("- %s, d%s/d%s%s (%d / %d / %d): tarn `%s`; Deriv `%s`\n", w$name,
                if (w$order == 2) "^2" else "", w$param, if (w$order == 2) "^2" else "",
                w$input, w$tarn, w$deriv, w$text_tarn, w$text_deriv))
  }
  cat("\n")
}
lost <- r[!r$kept_tarn, ]
if (nrow(lost) > 0) cat("Values not kept by tarn:", paste(lost$name, lost$param, lost$order), "\n\n")

cat("## Random expressions\n\n")
set.seed(20261226)
n <- 10000
judged <- fixed <- ordered <- refused <- 0
for (i in seq_len(n)) {
  e <- random_expression(sample(2:5, 1))
  for (j in judged_forms(e, rearranged(e))) {
    if (is.null(j)) {
      refused <- refused + 1
      next
    }
    judged <- judged + 1
    if (!j$fixed) fixed <- fixed + 1
    if (!j$same) ordered <- ordered + 1
  }
}
cat(sprintf("%d random expressions, each in both output forms: %d results judged (%d refused with a domain error).\n\n",
            n, judged, refused))
cat(sprintf("| idempotence failures (simplify(s) differs from s) | %d |\n", fixed))
cat(sprintf("| order dependences (a rearrangement of + and * operands gives another result) | %d |\n", ordered))
