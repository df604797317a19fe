# R's own code through simplify(): every function of the base and recommended
# packages installed here, as a user could hand it over.  Counts the functions
# refused or failed (by condition class) and those whose simplified body is no
# fixed point of simplify(), and times the whole pass.  Prints Markdown.
# Run from the project's root with tarn installed:
#   R_LIBS=.Rlib Rscript bench/r_code_corpus.R
suppressPackageStartupMessages(library(tarn))

packages <- c("base", "stats", "utils", "graphics", "grDevices", "methods", "tools",
              "MASS", "nlme", "Matrix", "mgcv", "survival", "lattice")
functions <- list()
for (p in packages) {
  ns <- tryCatch(asNamespace(p), error = function(e) NULL)
  if (is.null(ns)) next
  for (name in ls(ns, all.names = TRUE)) {
    f <- get(name, envir = ns)
    if (is.function(f) && !is.primitive(f)) functions[[paste0(p, "::", name)]] <- f
  }
}

failures <- character()
classes <- character()
moved <- character()
elapsed <- system.time({
  for (name in names(functions)) {
    r <- tryCatch(simplify(functions[[name]]), error = function(e) e)
    if (inherits(r, "error")) {
      failures <- c(failures, name)
      classes <- c(classes, class(r)[1])
      next
    }
    again <- tryCatch(simplify(r), error = function(e) e)
    if (inherits(again, "error") || !identical(body(again), body(r))) moved <- c(moved, name)
  }
})[["elapsed"]]

cat("## R's own code\n\n")
cat(sprintf("%d functions of %d packages (%s), each simplified and its result simplified again.\n\n",
            length(functions), sum(vapply(packages, requireNamespace, TRUE, quietly = TRUE)),
            paste(packages, collapse = ", ")))
cat("| figure | count |\n| --- | --- |\n")
cat(sprintf("| refused or failed | %d |\n", length(failures)))
for (k in sort(unique(classes))) cat(sprintf("| of these, class %s | %d |\n", k, sum(classes == k)))
cat(sprintf("| simplified body no fixed point | %d |\n", length(moved)))
cat(sprintf("| time for the pass (both calls per function), seconds | %.1f |\n\n", elapsed))
if (length(failures) > 0) cat("Failed:", paste(head(failures, 20), collapse = ", "), "\n\n")
if (length(moved) > 0) cat("No fixed point:", paste(head(moved, 30), collapse = ", "), "\n\n")
