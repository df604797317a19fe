# Derivatives from R: tarn::derivative beside Deriv::Deriv and stats::D
# followed by Deriv::Simplify, on first and second derivatives of the model
# formulas of bench/calculus_corpus.R (time per call, size of the result,
# value at the formula's point), and the time per call over input size.
# Prints Markdown tables.
#
# Usage: Rscript bench/bench_calculus.R [timings.csv]
#   (libraries from R_LIBS; with a file name, the scaling figures are also
#   written there: vignettes/deriv-timings.csv is what the vignette plots)
suppressPackageStartupMessages({
  library(tarn)
  library(Deriv)
  library(bench)
})

args <- commandArgs(trailingOnly = TRUE)
source(file.path(local({
  f <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(f)) dirname(f) else "bench"
}), "calculus_corpus.R"))

# Nodes of a call tree: symbols, numbers and calls, parentheses not counted
# (tidy output writes them as calls of `(` where R's parser would need them;
# other tools leave them to deparse).
nodes <- function(e) {
  if (!is.call(e)) return(1)
  if (identical(e[[1]], as.name("("))) return(nodes(e[[2]]))
  1 + sum(vapply(as.list(e)[-1], nodes, 0))
}

value_at <- function(e, p) {
  v <- suppressWarnings(tryCatch(eval(e, p, globalenv()), error = function(err) NA_real_))
  if (is.numeric(v) && length(v) == 1L) as.numeric(v) else NA_real_
}

# Central difference of e by v at p, the reference where stats::D cannot go.
central <- function(e, v, p) {
  h <- 1e-6 * max(1, abs(p[[v]]))
  up <- p
  down <- p
  up[[v]] <- p[[v]] + h
  down[[v]] <- p[[v]] - h
  (value_at(e, up) - value_at(e, down)) / (2 * h)
}

median_us <- function(expr_fun) {
  m <- bench::mark(expr_fun(), min_time = 0.03, min_iterations = 3, check = FALSE,
                   filter_gc = FALSE)
  as.numeric(m$median) * 1e6
}

tools <- list(
  tarn = function(e, v) tarn::derivative(e, v),
  # the expression tree, as tarn gives it, not a block of shared
  # subexpressions: its size is comparable
  Deriv = function(e, v) Deriv::Deriv(e, v, cache.exp = FALSE),
  `D + Simplify` = function(e, v) Deriv::Simplify(stats::D(e, v))
)

rows <- list()
for (name in names(calculus_corpus)) {
  f <- calculus_corpus[[name]]
  e <- f[[1]]
  pars <- f[[2]]
  point <- f[[3]]
  cases <- c(lapply(pars, function(v) c(v)),
             unlist(lapply(seq_along(pars), function(i) {
               lapply(i:length(pars), function(j) c(pars[i], pars[j]))
             }), recursive = FALSE))
  for (wrt in cases) {
    # the reference value: stats::D's unsimplified derivative, or a central
    # difference of it where stats::D lacks a rule
    ref_expr <- tryCatch(Reduce(function(a, v) stats::D(a, v), wrt, e), error = function(err) NULL)
    ref <- if (!is.null(ref_expr)) value_at(ref_expr, point) else {
      first <- tarn::derivative(e, wrt[1])
      if (length(wrt) == 1L) central(e, wrt[1], point) else central(first, wrt[2], point)
    }
    row <- list(formula = name, order = length(wrt), wrt = paste(wrt, collapse = ","),
                input_nodes = nodes(e))
    for (t in names(tools)) {
      run <- function() Reduce(function(a, v) tools[[t]](a, v), wrt, e)
      out <- tryCatch(run(), error = function(err) NULL)
      if (is.null(out)) {
        row[[paste0(t, "_us")]] <- NA_real_
        row[[paste0(t, "_nodes")]] <- NA_real_
        row[[paste0(t, "_ok")]] <- NA
        next
      }
      row[[paste0(t, "_us")]] <- median_us(run)
      row[[paste0(t, "_nodes")]] <- nodes(out)
      val <- value_at(out, point)
      row[[paste0(t, "_ok")]] <- is.finite(val) && is.finite(ref) &&
        abs(val - ref) <= 1e-6 * max(1, abs(ref))
    }
    rows[[length(rows) + 1L]] <- row
  }
}
res <- do.call(rbind, lapply(rows, function(r) data.frame(r, check.names = FALSE)))

cat("## R: derivatives of model formulas (bench/calculus_corpus.R)\n\n")
cat(sprintf("%d formulas, %d cases (%d first, %d second derivatives); values checked at each ",
            length(calculus_corpus), nrow(res), sum(res$order == 1), sum(res$order == 2)),
    "formula's point against stats::D (a central difference where D has no rule).\n\n", sep = "")
cat("| | tarn | Deriv | D + Simplify |\n|---|---:|---:|---:|\n")
fmt <- function(x) formatC(x, digits = 3, format = "g")
for (o in list(1, 2, c(1, 2))) {
  s <- res[res$order %in% o, ]
  label <- if (length(o) == 2) "all" else if (o == 1) "first" else "second"
  cat(sprintf("| median time per call, %s (us) | %s | %s | %s |\n", label,
              fmt(median(s$tarn_us, na.rm = TRUE)), fmt(median(s$Deriv_us, na.rm = TRUE)),
              fmt(median(s$`D + Simplify_us`, na.rm = TRUE))))
}
both <- !is.na(res$Deriv_nodes) & !is.na(res$tarn_nodes)
cat(sprintf("| median of per-case speed-up over Deriv | %s | 1 | %s |\n",
            fmt(median(res$Deriv_us[both] / res$tarn_us[both])),
            fmt(median(res$Deriv_us[both] / res$`D + Simplify_us`[both], na.rm = TRUE))))
cat(sprintf("| total nodes out / in | %s | %s | %s |\n",
            fmt(sum(res$tarn_nodes[both]) / sum(res$input_nodes[both])),
            fmt(sum(res$Deriv_nodes[both]) / sum(res$input_nodes[both])),
            fmt(sum(res$`D + Simplify_nodes`[both], na.rm = TRUE) / sum(res$input_nodes[both]))))
cat(sprintf("| cases no larger than Deriv's | %d of %d (%.0f%%) | | |\n",
            sum(res$tarn_nodes[both] <= res$Deriv_nodes[both]), sum(both),
            100 * mean(res$tarn_nodes[both] <= res$Deriv_nodes[both])))
cat(sprintf("| values right | %d of %d | %d of %d | %d of %d |\n",
            sum(res$tarn_ok, na.rm = TRUE), sum(!is.na(res$tarn_ok)),
            sum(res$Deriv_ok, na.rm = TRUE), sum(!is.na(res$Deriv_ok)),
            sum(res$`D + Simplify_ok`, na.rm = TRUE), sum(!is.na(res$`D + Simplify_ok`))))
cat(sprintf("| cases the tool cannot do | %d | %d | %d |\n\n", sum(is.na(res$tarn_ok)),
            sum(is.na(res$Deriv_ok)), sum(is.na(res$`D + Simplify_ok`))))
bad <- res[!is.na(res$tarn_ok) & !res$tarn_ok, c("formula", "wrt")]
if (nrow(bad)) {
  cat("tarn's value differs from the reference in:", paste(bad$formula, bad$wrt), "\n\n")
}
larger <- res[both & res$tarn_nodes > res$Deriv_nodes, c("formula", "wrt", "tarn_nodes",
                                                          "Deriv_nodes")]
if (nrow(larger)) {
  cat("Cases where tarn's result is larger than Deriv's (nodes tarn / Deriv):",
      paste0(larger$formula, " d/d(", larger$wrt, ") ", larger$tarn_nodes, "/",
             larger$Deriv_nodes, collapse = "; "), "\n\n")
}

# ---- time per call over input size ---------------------------------------------
# A sum of n damped oscillations a_i * exp(-b_i * t) * cos(w_i * t), its
# derivative by t.
cat("## R: time per derivative over input size\n\n")
cat("| terms | input nodes | tarn (us) | Deriv (us) | Deriv / tarn |\n|---:|---:|---:|---:|---:|\n")
scaling <- list()
for (n in c(1, 2, 5, 10, 20, 50)) {
  terms <- lapply(seq_len(n), function(i) {
    substitute(a * exp(-b * t) * cos(w * t), list(a = as.name(paste0("a", i)),
                                                  b = as.name(paste0("b", i)),
                                                  w = as.name(paste0("w", i))))
  })
  e <- Reduce(function(x, y) call("+", x, y), terms)
  tt <- median_us(function() tarn::derivative(e, "t"))
  td <- median_us(function() Deriv::Deriv(e, "t"))
  scaling[[length(scaling) + 1L]] <- data.frame(terms = n, nodes = nodes(e), tarn_us = tt,
                                                deriv_us = td)
  cat(sprintf("| %d | %d | %s | %s | %s |\n", n, nodes(e), fmt(tt), fmt(td), fmt(td / tt)))
}
scaling <- do.call(rbind, scaling)
if (length(args) >= 1) {
  utils::write.csv(scaling, args[[1]], row.names = FALSE)
  cat("\nScaling figures written to", args[[1]], "\n")
}
