# R-level benchmarks: tarn::simplify beside Deriv::Simplify on the README
# example and a corpus of random expressions, and the scaling of
# tarn::simplify on long sums, products and chains.  Prints Markdown tables.
#
# Usage: Rscript bench/bench_r.R [corpus size]   (libraries from R_LIBS;
# a corpus size of 0 runs the scaling part only)
suppressPackageStartupMessages({
  library(tarn)
  library(Deriv)
  library(bench)
})

args <- commandArgs(trailingOnly = TRUE)
corpus_size <- if (length(args) > 0) as.integer(args[[1]]) else 200L

# ---- random expressions from a fixed generator --------------------------------
# Symbols x, y, z and small integers at the leaves; + - * / and integer powers,
# sin, cos, exp, log and sqrt inside.  log and sqrt get a non-constant
# argument, so that neither system meets log(-1).
random_expr <- function(depth) {
  leaf <- function() {
    if (runif(1) < 0.65) as.name(sample(c("x", "y", "z"), 1)) else sample(1:5, 1)
  }
  if (depth == 0 || runif(1) < 0.15) return(leaf())
  r <- runif(1)
  if (r < 0.55) {
    op <- sample(c("+", "-", "*", "/"), 1, prob = c(0.35, 0.2, 0.3, 0.15))
    return(call(op, random_expr(depth - 1), random_expr(depth - 1)))
  }
  if (r < 0.7) return(call("^", random_expr(depth - 1), sample(2:3, 1)))
  f <- sample(c("sin", "cos", "exp", "log", "sqrt"), 1)
  a <- random_expr(depth - 1)
  if (f %in% c("log", "sqrt") && !is.call(a) && !is.name(a)) a <- call("+", as.name("x"), a)
  call(f, a)
}

median_seconds <- function(m) as.numeric(m$median)

if (corpus_size > 0) {
set.seed(20261222)
corpus <- list()
while (length(corpus) < corpus_size) {
  e <- random_expr(5)
  if (!is.call(e)) next
  ok <- tryCatch({
    tarn::simplify(e)
    Deriv::Simplify(e)
    TRUE
  }, error = function(err) FALSE)
  if (ok) corpus[[length(corpus) + 1]] <- e
}

peer_times <- function(e) {
  m <- bench::mark(tarn = tarn::simplify(e), Deriv = Deriv::Simplify(e),
                   check = FALSE, min_time = 0.05, min_iterations = 5, filter_gc = FALSE)
  median_seconds(m)
}

readme <- quote(x*x + 2*(x*x) - log(1))
t_readme <- peer_times(readme)
t_corpus <- t(vapply(corpus, peer_times, numeric(2)))
ratios <- t_corpus[, 2] / t_corpus[, 1]

cat("## R: tarn::simplify beside Deriv::Simplify\n\n")
cat("| input | tarn median (us) | Deriv median (us) | Deriv / tarn |\n|---|---:|---:|---:|\n")
cat(sprintf("| README example `%s` | %.1f | %.1f | %.0f |\n", deparse(readme),
            1e6 * t_readme[1], 1e6 * t_readme[2], t_readme[2] / t_readme[1]))
cat(sprintf("| corpus of %d random expressions: median over expressions | %.1f | %.1f | %.0f |\n",
            length(corpus), 1e6 * median(t_corpus[, 1]), 1e6 * median(t_corpus[, 2]), median(ratios)))
cat(sprintf("| corpus: smallest and largest ratio | | | %.0f .. %.0f |\n\n", min(ratios), max(ratios)))
sizes <- vapply(corpus, function(e) length(all.names(e)), 0)
cat(sprintf("Corpus: %d expressions of %d to %d symbols, numbers and calls (median %d).\n\n",
            length(corpus), min(sizes), max(sizes), as.integer(median(sizes))))
}

# ---- scaling ------------------------------------------------------------------
# The cases of bench/scaling_cases.h, as R text parsed once per size.
case_text <- function(name, n) {
  if (name == "distinct") return(paste0("x", 1:n, collapse = " + "))
  if (name == "like") return(paste0("x", (0:(n - 1)) %% (n / 2) + 1, collapse = " + "))
  if (name == "product") return(paste0("x", 1:n, collapse = " * "))
  k <- n %/% 2
  v <- 2 * seq_len(k)
  terms <- ifelse(seq_len(k) %% 2 == 1, paste0(" + x", v, " * x", v + 1), paste0(" - x", v, " / x", v + 1))
  paste0("x1", paste0(terms, collapse = ""))
}

cat("## R: scaling of tarn::simplify\n\n")
# The fastest of 15 runs, each after a full garbage collection and including
# the collections it causes itself: on a shared machine a median moves by half
# from one run to the next, and how much of R's heap a collection during the
# run has to scan depends on what ran before it; both hide the growth being
# measured.
fastest <- function(f, runs = 15) {
  min(vapply(seq_len(runs), function(i) {
    gc(verbose = FALSE)
    t0 <- bench::hires_time()
    f()
    as.numeric(bench::hires_time() - t0)
  }, 0))
}
cat("| case | n | fastest (ms) | t(2n)/t(n) |\n|---|---:|---:|---:|\n")
ns <- c(1000, 10000, 20000, 40000)
for (name in c("distinct", "like", "product", "chain")) {
  t <- vapply(ns, function(n) {
    e <- str2lang(case_text(name, n))
    fastest(function() tarn::simplify(e))
  }, 0)
  for (i in seq_along(ns)) {
    r <- if (i %in% c(2, 3)) sprintf("%.2f", t[i + 1] / t[i]) else ""
    cat(sprintf("| %s | %d | %.2f | %s |\n", name, ns[i], 1e3 * t[i], r))
  }
}
cat("\n")
