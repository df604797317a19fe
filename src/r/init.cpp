// Registration of the package's .Call routines.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

extern "C" void R_init_tarn(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, nullptr, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
