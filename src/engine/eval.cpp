// Direct evaluation: the value of an expression at a point, by a recursive
// walk of the tree.
//
// Evaluation is total on the arithmetic side: a zero divisor uses kZeroStandIn
// (numeric.h), the functions follow EvalFunction (operators.h), and infinities
// or NaNs from the library functions are returned as they come.
// Powers go through EvalPower (fastexpression.h), shared with the fast
// evaluator so that both compute the same numbers.
// What cannot be evaluated at all (a variable without a position, an operator
// without operands, an operator known only by its label) is an error, never a
// made-up value.
#include <cmath>
#include <map>
#include <string>

#include "engine/basicexpression.h"
#include "engine/fastexpression.h"
#include "engine/nesting.h"

namespace zel {

namespace {

[[noreturn]] void ThrowEval(unsigned long code, const char* condition, std::string description) {
  throw ErrNotPermitted(code, "BasicExpression", "Eval", condition, std::move(description),
                        ZelContact);
}

std::string CannotEvaluateLabel(std::string const& label) {
  if (label.empty()) return "cannot evaluate an unlabelled operator";
  return "cannot evaluate operator '" + label + "'";
}

// Where variable i is found in x (1-based).  The short form reads x[i - 1]
// directly, which is what the identity map {1->1, ..., vsize->vsize} gives for
// every index that passed the range tests, without building the map.
struct IdentityPositions {
  int operator()(int i) const { return i; }
};

// A missing key is not inserted: it has no position, and the walk reports it.
struct MappedPositions {
  std::map<int, int> const* varmap;
  int operator()(int i) const {
    auto it = varmap->find(i);
    return it == varmap->end() ? 0 : it->second;
  }
};

// depth counts the levels above n, so that a tree nested deeper than
// kMaxNesting is refused before the recursion exhausts the stack.
template <class Positions>
double EvalNode(BasicExpression const& n, double* x, Positions const& position, int vsize,
                int depth = 1) {
  if (n.optype == CONST) return n.GetValue();
  if (n.optype == VAR) {
    int i = n.varindex;
    if (i > vsize) ThrowEval(0, "varindex > vsize", "varindex should be <= vsize");
    if (i <= 0) ThrowEval(1, "varindex <= 0", "varindex should be > 0");
    int p = position(i);
    if (p <= 0)
      ThrowEval(2, "varmap[varindex] <= 0", "varmap should map varindex to a position > 0");
    double v = x[p - 1];
    double e = n.GetExponent();
    return n.GetCoeff() * EvalPower(v, e);
  }
  if (n.nodes.empty()) ThrowEval(5, "GetSize()==0", "non-leaf expressions without subnodes");
  if (depth >= kMaxNesting)
    ThrowEval(8, "nesting > kMaxNesting",
              "expression nested more than " + std::to_string(kMaxNesting) + " levels deep");

  // Children by reference: no handle copies, no counter updates.
  auto const& k = n.nodes;
  auto y = [&](size_t i) { return EvalNode(*k[i].object, x, position, vsize, depth + 1); };
  size_t const size = k.size();
  double const c = n.GetCoeff();
  switch (static_cast<OperatorCode>(n.optype)) {
    case SUM: {
      double s = y(0);
      for (size_t i = 1; i < size; ++i) s += y(i);
      return c * s;
    }
    case DIFFERENCE: {
      double s = y(0);
      for (size_t i = 1; i < size; ++i) s -= y(i);
      return c * s;
    }
    case PRODUCT: {
      double p = y(0);
      for (size_t i = 1; i < size; ++i) p *= y(i);
      return c * p;
    }
    case FRACTION: {
      double q = y(0);
      for (size_t i = 1; i < size; ++i) {
        double d = y(i);
        q /= (d == 0 ? kZeroStandIn : d);
      }
      return c * q;
    }
    case POWER: {
      double p = y(0);
      for (size_t i = 1; i < size; ++i) p = EvalPower(p, y(i));
      return c * p;
    }
    case PLUS:
      return c * y(0);
    case MINUS:
      return -c * y(0);
#define ZEL_EVAL_FUNCTION(name, ...) \
  case name:                         \
    return EvalFunction(name, c, y(0));
      ZEL_FUNCTIONS(ZEL_EVAL_FUNCTION)
#undef ZEL_EVAL_FUNCTION
    case OTHER:
      // An operator known only by its label has no numeric meaning here.
      ThrowEval(6, "optype==OTHER", CannotEvaluateLabel(n.OpLabel()));
    case VAR:
    case CONST:
      break;  // leaves are handled above
  }
  ThrowEval(7, "optype is not an operator code",
            "cannot evaluate operator code " + std::to_string(n.optype));
}

}  // namespace

double BasicExpression::Eval(double* x, std::map<int, int>& varmap, int vsize) const {
  return EvalNode(*this, x, MappedPositions{&varmap}, vsize);
}

double BasicExpression::Eval(double* x, int vsize) const {
  return EvalNode(*this, x, IdentityPositions{}, vsize);
}

}  // namespace zel
