// Builds x*x + 2*sin(y)*x - log(1), simplifies it, differentiates it by x and
// evaluates the derivative at (x, y) = (3, 0.5).  Run by CTest as example_simplify.
#include <cstdio>

#include "engine/expression.h"

int main() {
  using namespace zel;
  Expression x = Expression::Adopt(new BasicExpression(1.0, 1, "x"));  // 1 * x, variable 1
  Expression y = Expression::Adopt(new BasicExpression(1.0, 2, "y"));
  Expression f = x * x + Expression(2.0) * Sin(y) * x - Log(Expression(1.0));
  Simplify(&f);
  Expression df = Diff(f, 1);  // d/dx
  double point[] = {3.0, 0.5};
  std::printf("%s\n%s\n%g\n", f->ToString().c_str(), df->ToString().c_str(), df->Eval(point, 2));
}
