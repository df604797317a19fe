# First derivatives of the formulas of bench/derivative_corpus_extra.R by
# every variable, from tarn::derivative and Deriv::Deriv: their sizes (R's
# nodes, parentheses not counted; Deriv's { .e1 <- ... } blocks counted as
# they stand), whether both agree at random points, and the results of tarn's
# that hold a number of more than 7 significant digits where the formula has
# none.  Prints Markdown.  Run from the root:
#   R_LIBS=<tarn's library>:.Rlib-bench Rscript bench/bench_deriv_extra.R
suppressPackageStartupMessages({
  library(tarn)
  library(Deriv)
})
source("bench/derivative_corpus_extra.R")

nodes <- function(e) {
  if (!is.call(e)) return(1)
  if (identical(e[[1]], as.name("("))) return(nodes(e[[2]]))
  1 + sum(vapply(as.list(e)[-1], nodes, 0))
}
long_number <- function(e) {
  if (is.numeric(e)) return(any(nchar(gsub("^0\\.|\\.|e.*$|-", "", format(e, digits = 15))) > 7))
  is.call(e) && any(vapply(as.list(e)[-1], long_number, NA))
}

set.seed(1)
rows <- list()
for (name in names(derivative_formulas_extra)) {
  f <- derivative_formulas_extra[[name]]
  vars <- setdiff(all.vars(f), "pi")
  for (v in vars) {
    a <- tryCatch(derivative(f, v), error = function(e) NULL)
    b <- tryCatch(Deriv(f, v), error = function(e) NULL)
    if (is.null(a) || is.null(b)) next
    agree <- TRUE
    for (k in 1:3) {
      at <- as.list(setNames(runif(length(all.vars(f)), 0.5, 2), all.vars(f)))
      va <- suppressWarnings(eval(a, at))
      vb <- suppressWarnings(eval(b, at))
      if (is.finite(vb) && !isTRUE(all.equal(va, vb, tolerance = 1e-9))) agree <- FALSE
    }
    rows[[length(rows) + 1]] <- data.frame(name = name, var = v, tarn = nodes(a), deriv = nodes(b),
                                           agree = agree, long = long_number(a) && !long_number(f),
                                           text = deparse1(a))
  }
}
r <- do.call(rbind, rows)
cat(sprintf("%d formulas, %d first derivatives.\n\n", length(derivative_formulas_extra), nrow(r)))
cat("| figure | tarn | Deriv |\n| --- | --- | --- |\n")
cat(sprintf("| total nodes | %d | %d |\n", sum(r$tarn), sum(r$deriv)))
cat(sprintf("| median nodes | %g | %g |\n", median(r$tarn), median(r$deriv)))
cat(sprintf("| cases larger than the other's | %d | %d |\n", sum(r$tarn > r$deriv),
            sum(r$deriv > r$tarn)))
cat(sprintf("| values that differ at a point where Deriv's is finite | %d | |\n", sum(!r$agree)))
cat(sprintf("| results with a number longer than any of the formula's | %d | |\n\n", sum(r$long)))
worst <- r[order(r$deriv - r$tarn), ][seq_len(min(10, sum(r$tarn > r$deriv))), ]
if (nrow(worst) > 0) {
  cat("Largest excess of tarn over Deriv (nodes tarn / Deriv):\n\n")
  for (i in seq_len(nrow(worst)))
    cat(sprintf("- %s, d/d%s (%d / %d): `%s`\n", worst$name[i], worst$var[i], worst$tarn[i],
                worst$deriv[i], worst$text[i]))
}
