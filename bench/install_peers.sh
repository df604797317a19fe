#!/usr/bin/env bash
# Installs what the benchmarks compare against and measure with, for the
# benchmarks only (none of it is a dependency of the package):
#   Debian: libginac-dev, libbenchmark-dev, pkg-config
#   R (into the library given as $1): bench, Deriv (and Deriv's Rcpp)
# Current Deriv needs R >= 4.5; on an older R its source is installed with
# two small compatibility definitions (R_getVarEx, Rf_allocLang), which is
# what the figures in bench/README.md were taken with.
set -euo pipefail
lib="$1"
mkdir -p "$lib"
cran="https://cloud.r-project.org"

missing=()
for p in libginac-dev libbenchmark-dev pkg-config; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  apt-get update -qq && apt-get install -y -qq "${missing[@]}" >/dev/null
fi

export R_LIBS="$lib${R_LIBS:+:$R_LIBS}"
Rscript -e "for (p in c('bench', 'Rcpp')) if (!requireNamespace(p, quietly = TRUE))
  install.packages(p, lib = '$lib', repos = '$cran', quiet = TRUE)"
if Rscript -e "quit(status = !requireNamespace('Deriv', quietly = TRUE))"; then exit 0; fi
Rscript -e "try(install.packages('Deriv', lib = '$lib', repos = '$cran', quiet = TRUE))" || true
if Rscript -e "quit(status = !requireNamespace('Deriv', quietly = TRUE))"; then exit 0; fi

work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
Rscript -e "a <- available.packages(repos = '$cran', type = 'source', filters = list());
  download.packages('Deriv', destdir = '$work', available = a, repos = '$cran', type = 'source', quiet = TRUE)" >/dev/null
tar -xzf "$work"/Deriv_*.tar.gz -C "$work"
sed -i 's/R (>= 4\.5)/R (>= 4.0)/' "$work/Deriv/DESCRIPTION"
python3 - "$work/Deriv/src/derive_simplif.cpp" <<'PY'
import sys
p = sys.argv[1]
s = open(p).read()
shim = '''#include <Rcpp.h>
#if R_VERSION < R_Version(4, 5, 0)
static SEXP R_getVarEx(SEXP sym, SEXP rho, Rboolean inherits, SEXP ifnfound) {
  SEXP v = inherits ? Rf_findVar(sym, rho) : Rf_findVarInFrame(rho, sym);
  if (v == R_UnboundValue) return ifnfound;
  if (TYPEOF(v) == PROMSXP) {
    PROTECT(v);
    v = Rf_eval(v, rho);
    UNPROTECT(1);
  }
  return v;
}
static SEXP Rf_allocLang(int n) {
  SEXP x = Rf_allocList(n);
  SET_TYPEOF(x, LANGSXP);
  return x;
}
#endif
'''
if 'R_getVarEx(SEXP sym' not in s:
    s = s.replace('#include <Rcpp.h>\n', shim, 1)
open(p, 'w').write(s)
PY
R CMD INSTALL --library="$lib" "$work/Deriv" >/dev/null
