# The cost of one call from R on the smallest inputs: what the front end, the
# .Call boundary and the conversions add to the engine's work.  Prints a
# Markdown table of bench::mark figures.
#   Rscript tools/bench-call.R      (with the package installed)
suppressPackageStartupMessages({
  library(tarn)
  library(bench)
})

x <- quote(x)
xx <- quote(x + x)
m <- bench::mark(
  "simplify(quote(x))" = simplify(x),
  "simplify(quote(x), tidy = FALSE)" = simplify(x, tidy = FALSE),
  "simplify(quote(x + x))" = simplify(xx),
  "simplify(\"x + x\")" = simplify("x + x"),
  ".Call(C_simplify_tidy, quote(x))" = .Call(tarn:::C_simplify_tidy, x),
  ".Call(C_simplify, quote(x))" = .Call(tarn:::C_simplify, x),
  min_iterations = 20000, check = FALSE
)
cat("| call | min | median |\n| --- | --- | --- |\n")
labels <- as.character(m$expression)
for (i in seq_len(nrow(m))) {
  cat(sprintf("| `%s` | %s | %s |\n", labels[i], format(m$min[i]), format(m$median[i])))
}
