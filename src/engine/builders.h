// Expression builders: arithmetic operators, elementary functions, and their
// linking (in-place) twins.
//
// A builder never just wraps its operands: it folds constants, drops neutral
// operands, merges like terms and factors, extends an existing sum or product
// and cancels common factors of quotients while it builds.  The copying
// builders (operators, the functions, Other) leave their operands' values
// unchanged and return results that share no node with them.  The linking
// builders (...Link) apply the same rules to the operands' own nodes and link
// them into the result: the caller gives its operands up.
//
// Implemented in builders_arith.cpp (both arithmetic families, one case list
// each) and builders_func.cpp (both function families).
#ifndef ZEL_ENGINE_BUILDERS_H
#define ZEL_ENGINE_BUILDERS_H

#include <list>
#include <memory>
#include <string>

#include "engine/basicexpression.h"

namespace zel {

// ---- copying arithmetic builders -------------------------------------------
Expression operator+(Expression a, Expression b);
Expression operator-(Expression a, Expression b);
Expression operator*(Expression a, Expression b);
Expression operator/(Expression a, Expression b);  // may throw ErrDivideByZero
Expression operator^(Expression a, Expression b);
Expression operator-(Expression a);

// ---- copying function builders ---------------------------------------------
// One copying and one linking builder per function of the operator table
// (operators.h), defined from the table in builders_func.cpp.  Functions with
// a restricted domain (Log, Log2, Log10, Log1p, Cot, Coth, Sqrt, Asin, Acos,
// Acosh, Atanh) test a constant argument against it and throw
// ErrNotPermitted when it lies outside.
Expression Log(Expression a);
Expression Exp(Expression a);
Expression Sin(Expression a);
Expression Cos(Expression a);
Expression Tan(Expression a);
Expression Cot(Expression a);
Expression Sinh(Expression a);
Expression Cosh(Expression a);
Expression Tanh(Expression a);
Expression Coth(Expression a);
Expression Sqrt(Expression a);
Expression Abs(Expression a);
Expression Sign(Expression a);
Expression Asin(Expression a);
Expression Acos(Expression a);
Expression Atan(Expression a);
Expression Asinh(Expression a);
Expression Acosh(Expression a);
Expression Atanh(Expression a);
Expression Log1p(Expression a);
Expression Expm1(Expression a);
Expression Log2(Expression a);
Expression Log10(Expression a);
// The copying and the linking builder of the function code op (IsFunction):
// CopyingBuilderOf(LOG) is Log, LinkingBuilderOf(LOG) is LogLink.  Any other
// code is an internal error (InternalError).
using FunctionBuilder = Expression (*)(Expression);
FunctionBuilder CopyingBuilderOf(int op);
FunctionBuilder LinkingBuilderOf(int op);
// An operator known only by its label, applied to args in order.
Expression Other(std::string label, std::list<Expression> args);

// ---- chains of copying builder calls ------------------------------------
// Chain c(a); c.Add(x1); c.Multiply(x2); ... c.Result() gives the tree that
// ((a + x1) * x2) ... gives, the copying builders applied one after the other,
// with the same terms, order and numbers.  While the tree is a sum (or a
// product) the chain keeps an index of its terms (factors), so that a chain of
// n steps costs about n where the builders called one by one would scan the
// growing sum once per step.  Operands are taken as the copying builders take
// them: a handle moved in (or a temporary) gives its node up, any other is
// copied.  Divide and Raise may throw as operator/ and operator^ do; the chain
// then holds what it held before the step.
class Chain {
 public:
  explicit Chain(Expression first);
  ~Chain();
  Chain(Chain const&) = delete;
  Chain& operator=(Chain const&) = delete;

  void Add(Expression b);                   // acc + b
  void Subtract(Expression b);              // acc - b
  void Multiply(Expression b);              // acc * b
  void Divide(Expression b);                // acc / b
  void Raise(Expression b);                 // acc ^ b
  void Negate();                            // -acc
  void Apply(Expression (*f)(Expression));  // f(acc), e.g. Apply(Log)

  // The tree built so far, to read; changing it would leave the index stale.
  Expression const& Current() const { return acc_; }
  // Hands the tree over; the chain holds the constant 0 afterwards.
  Expression Result();

 private:
  struct State;
  Expression acc_;
  std::unique_ptr<State> state_;
};

// ---- linking builders ------------------------------------------------------
Expression SumLink(Expression a, Expression b);
Expression DifferenceLink(Expression a, Expression b);
Expression ProductLink(Expression a, Expression b);
Expression FractionLink(Expression a, Expression b);  // may throw ErrDivideByZero
Expression PowerLink(Expression a, Expression b);
Expression MinusLink(Expression a);
Expression LogLink(Expression a);
Expression ExpLink(Expression a);
Expression SinLink(Expression a);
Expression CosLink(Expression a);
Expression TanLink(Expression a);
Expression CotLink(Expression a);
Expression SinhLink(Expression a);
Expression CoshLink(Expression a);
Expression TanhLink(Expression a);
Expression CothLink(Expression a);
Expression SqrtLink(Expression a);
Expression AbsLink(Expression a);
Expression SignLink(Expression a);
Expression AsinLink(Expression a);
Expression AcosLink(Expression a);
Expression AtanLink(Expression a);
Expression AsinhLink(Expression a);
Expression AcoshLink(Expression a);
Expression AtanhLink(Expression a);
Expression Log1pLink(Expression a);
Expression Expm1Link(Expression a);
Expression Log2Link(Expression a);
Expression Log10Link(Expression a);

}  // namespace zel

#endif  // ZEL_ENGINE_BUILDERS_H
