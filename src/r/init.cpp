// Registration of the package's .Call routines.
#include <R.h>
#include <R_ext/Rdynload.h>
#include <Rinternals.h>

#include "r/r_numeric.h"
#include "r/r_routine.h"

// r_calculus.cpp
extern "C" SEXP derivatives(SEXP e, SEXP wrt, SEXP order, SEXP hessian, SEXP rules, SEXP tidy,
                            SEXP call);

namespace {

// One row per routine: its name in R (C_name in the package), the function
// and its number of arguments.  New routines are declared in r_routine.h.
//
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
    {"simplify_call", Routine(&simplify_call), 2},
    {"convert_probe", Routine(&convert_probe), 1},
    {"build_probe", Routine(&build_probe), 1},
    {"unwind_probe", Routine(&unwind_probe), 2},
    {"stage_probe", Routine(&stage_probe), 1},
    {"derivatives", Routine(&derivatives), 7},
    {"tarn_evaluator", Routine(&tarn_evaluator), 3},
    {"tarn_evaluate", Routine(&tarn_evaluate), 6},
    {"tarn_bounds", Routine(&tarn_bounds), 5},
    {"tarn_tighten", Routine(&tarn_tighten), 6},
    {"tarn_convexity", Routine(&tarn_convexity), 4},
    {"tarn_parts", Routine(&tarn_parts), 2},
    {"tarn_nonlinear", Routine(&tarn_nonlinear), 2},
    {"tarn_expand", Routine(&tarn_expand), 2},
    {nullptr, nullptr, 0},
};
// clang-format on

}  // namespace

extern "C" void R_init_tarn(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, kCallMethods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
}
