// Registration of the package's .Call routines.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "r/r_interface.h"
#include "r/r_numeric.h"

namespace {

// R calls each routine with its registered number of SEXP arguments; the
// generic pointer type void (*)(void) converts to and from any function type.
template <class F>
DL_FUNC Routine(F* f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)(void)>(f));
}

// clang-format off
const R_CallMethodDef kCallMethods[] = {
    {"simplify", Routine(&simplify), 1},
    {"simplify_tidy", Routine(&simplify_tidy), 1},
    {"convert_probe", Routine(&convert_probe), 1},
    {"build_probe", Routine(&build_probe), 1},
    {"unwind_probe", Routine(&unwind_probe), 2},
    {"tarn_evaluator", Routine(&tarn_evaluator), 2},
    {"tarn_evaluate", Routine(&tarn_evaluate), 5},
    {"tarn_bounds", Routine(&tarn_bounds), 4},
    {"tarn_tighten", Routine(&tarn_tighten), 5},
    {"tarn_convexity", Routine(&tarn_convexity), 3},
    {"tarn_parts", Routine(&tarn_parts), 1},
    {"tarn_nonlinear", Routine(&tarn_nonlinear), 1},
    {"tarn_expand", Routine(&tarn_expand), 1},
    {nullptr, nullptr, 0},
};
// clang-format on

}  // namespace

extern "C" void R_init_tarn(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
