// Writes formulas.h: every benchmark formula of formula_gen.h as a plain C++
// function, Compiled<I>(x) for the I-th entry of Cases().  Run by the build.
// With a second file name, also writes the formulas in postfix form, one
// "name<TAB>tokens" line each, for the R benchmark of tarn::evaluator.
#include <cstdio>
#include <fstream>
#include <iostream>

#include "formula_gen.h"

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: gen_formulas OUTPUT [R-OUTPUT]\n";
    return 2;
  }
  if (argc == 3) {
    std::ofstream r(argv[2]);
    for (auto const& c : zelbench::Cases())
      r << zelbench::FunctionName(c) << "\t" << zelbench::ToPostfix(zelbench::Formula(c)) << "\n";
    if (!r) return 1;
  }
  std::ofstream out(argv[1]);
  out << "// Generated at build time by gen_formulas from formula_gen.h; do not edit.\n"
         "#ifndef ZEL_BENCH_FORMULAS_H\n#define ZEL_BENCH_FORMULAS_H\n\n#include <cmath>\n\n"
         "namespace zelbench {\n\ntemplate <int I>\ndouble Compiled(const double* x);\n\n";
  auto cases = zelbench::Cases();
  for (size_t i = 0; i < cases.size(); ++i) {
    zelbench::Desc d = zelbench::Formula(cases[i]);
    out << "// " << zelbench::FunctionName(cases[i]) << ": " << zelbench::CountNodes(d)
        << " nodes\ntemplate <>\ninline double Compiled<" << i << ">(const double* x) {\n  return "
        << zelbench::ToCxx(d) << ";\n}\n\n";
  }
  out << "}  // namespace zelbench\n\n#endif  // ZEL_BENCH_FORMULAS_H\n";
  return out ? 0 : 1;
}
