// Builds x*x + 2*sin(y)*x - log(1), simplifies it, differentiates it by x and
// evaluates the derivative at (x, y) = (3, 0.5), then f at two points in one
// batch.  Run by CTest as example_simplify.
#include <cstdio>
#include <vector>

#include "engine/expression.h"
#include "engine/fastexpression.h"

int main() {
  using namespace zel;
  Expression x = Expression::Adopt(new BasicExpression(1.0, 1, "x"));  // 1 * x, variable 1
  Expression y = Expression::Adopt(new BasicExpression(1.0, 2, "y"));
  Expression f = x * x + Expression(2.0) * Sin(y) * x - Log(Expression(1.0));
  Simplify(&f);
  Expression df = Diff(f, 1);  // d/dx
  double point[] = {3.0, 0.5};
  std::printf("%s\n%s\n%g\n", f->ToString().c_str(), df->ToString().c_str(), df->Eval(point, 2));
  std::vector<double> points = {3.0, 0.5, 1.0, 2.0};  // (x, y) = (3, 0.5), then (1, 2)
  std::vector<double> values(2), work;                // work: scratch kept between calls
  FastEvalBatch(f->GetFastEvalTree(), points.data(), 2, 2, values.data(), &work);
  std::printf("%g %g\n", values[0], values[1]);
}
