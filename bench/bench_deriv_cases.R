# Deriv's own simplification test cases (its tests/testthat/test_Simplify.R),
# those of plain arithmetic and elementary functions, simplified by
# tarn::simplify and by Deriv::Simplify: node counts and values.  Cases of
# blocks, indexing, logical operators, missing arguments and calls of
# unknown functions are left out.  Prints Markdown.  Run from the project's
# root with tarn and Deriv installed:
#   R_LIBS=.Rlib:<a library with Deriv> Rscript bench/bench_deriv_cases.R
suppressPackageStartupMessages({
  library(tarn)
  library(Deriv)
})
source("bench/derivative_corpus.R")  # count_nodes

cases <- alist(
  # rational simplifications
  a * b, a / 2, a * 2, a / a, 2 / 2, a * b / (b * a), a / (b * a^x), a^x / (b * a), a / (b * a),
  -a / (b * a), 2 / (b * 2), -2 / (b * 2), (a * b) / b, (a * b) / -b, (a * 2) / 2, (a * 2) / -2,
  a * c / (c * b * a), a * -c / (c * b * a), (a * c * b) / (c * a), (-a * c * b) / (c * a),
  # logarithms
  log(a), log(a * b), log(exp(a)), log(a^n), log(sqrt(a)), log(1 + x),
  # square roots and abs
  sqrt(a), sqrt(a * a), sqrt(a^4), sqrt(exp(a)), sqrt(a^n), sqrt(sqrt(a)), abs(a), abs(a * a),
  # factorizations
  a + b, 3 - 5 * x, a * a + b * a, a^2 + b * a^3, a^2 / c^5 + b * a^3 / d / c^3, a + 1 - a, 1 + x - 1,
  # term order
  1 + a, a + 1,
  # big integers in fractions
  x / 1e9, x / 1e10, 2 * x / 1e10, 5 * x / 1e10, x * 1e9, x * 1e10, x / 2 * 1e10, x / 5 * 1e10
)

# Points with every variable in (0.2, 0.9); values compared where the input's
# value is finite.
set.seed(5)
points <- replicate(4, as.list(setNames(runif(7, 0.2, 0.9), c("a", "b", "c", "d", "n", "x", "y"))),
                    simplify = FALSE)
value <- function(e, p) suppressWarnings(tryCatch(eval(e, p), error = function(err) NaN))
kept <- function(e, s) {
  all(vapply(points, function(p) {
    v <- value(e, p)
    !is.finite(v) || isTRUE(abs(value(s, p) - v) <= 1e-12 * max(1, abs(v)))
  }, TRUE))
}

rows <- lapply(cases, function(e) {
  t <- simplify(e)
  d <- Deriv::Simplify(e)
  data.frame(input = deparse1(e), tarn = deparse1(t), deriv = deparse1(d),
             n_input = count_nodes(e), n_tarn = count_nodes(t), n_deriv = count_nodes(d),
             kept_tarn = kept(e, t), kept_deriv = kept(e, d))
})
r <- do.call(rbind, rows)
cat(sprintf("%d cases of Deriv's simplification tests.\n\n", nrow(r)))
cat("| input | tarn | Deriv | nodes in / tarn / Deriv | values kept (tarn, Deriv) |\n")
cat("| --- | --- | --- | --- | --- |\n")
for (i in seq_len(nrow(r))) {
  w <- r[i, ]
  cat(sprintf("| `%s` | `%s` | `%s` | %d / %d / %d%s | %s, %s |\n", w$input, w$tarn, w$deriv, w$n_input,
              w$n_tarn, w$n_deriv, if (w$n_tarn > w$n_deriv) " (larger)" else "",
              if (w$kept_tarn) "yes" else "NO", if (w$kept_deriv) "yes" else "NO"))
}
cat(sprintf("\ntarn's result no larger than Deriv's: %d of %d; smaller: %d; larger: %d. Values kept: tarn %d, Deriv %d.\n",
            sum(r$n_tarn <= r$n_deriv), nrow(r), sum(r$n_tarn < r$n_deriv), sum(r$n_tarn > r$n_deriv),
            sum(r$kept_tarn), sum(r$kept_deriv)))
