// The expression builders: every case of + - * / ^, unary -, Log ... Sqrt and
// Other, checked for the shape of the result and for its value against the
// raw node over the same operands.  Each table runs through the copying and
// the linking builders, which follow the same rules.  Copying builders leave
// their operands unchanged and share no node with them.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <list>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "testing.h"

using namespace zel;
using zeltest::C;
using zeltest::L;
using zeltest::MathEval;
using zeltest::N;
using zeltest::V;

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();

using zeltest::Copy;

// Points over x1..x4, with negative values (where |x| and x differ) and zeros
// (where powers with negative or zero exponents are special).
const std::vector<std::vector<double>> kPoints = {{1.3, -0.7, 2.1, 0.4},   {-1.6, 0.9, -0.3, 1.7},
                                                  {0.45, 2.2, -1.1, -2.5}, {-0.8, -1.4, 0.6, 0.0},
                                                  {0.0, 0.0, 1.5, -0.9},   {2.7, 1.1, -1.9, 0.8}};

// Checks that built has the value of raw at every point where raw is finite,
// up to rounding relative to the largest value met inside raw.  Returns the
// number of such points.
int ExpectSameValue(Expression const& raw, Expression const& built, std::string const& what) {
  // Points where raw is infinite or NaN are left out, so a builder may widen the domain: (x^0.5)^2
  // becomes x, which has a value at x = -1.6 where the raw power has none. The reverse is caught,
  // because a NaN from built makes the comparison below false. The caller has to look at the
  // returned count, since zero points would pass without checking anything.
  int finite = 0;
  for (auto const& x : kPoints) {
    // Reset for each point, so that a large intermediate value at one point does not loosen the
    // check at the next. With a magnitude of 1e6 the allowed error is 1e-3; below a magnitude of 1
    // it stays at 1e-9. Cancellation in raw can leave a small result with the rounding error of
    // large terms, which is why the result itself is not the scale.
    double magnitude = 0;
    const double in = MathEval(*raw, x.data(), &magnitude);
    if (!std::isfinite(in)) continue;
    ++finite;
    const double out = MathEval(*built, x.data());
    EXPECT_LE(std::fabs(in - out), 1e-9 * std::fmax(1.0, magnitude))
        << what << ": " << raw->ToString() << " = " << in << " but " << built->ToString() << " = "
        << out << " at (" << x[0] << ", " << x[1] << ", " << x[2] << ", " << x[3] << ")";
  }
  return finite;
}

// Gathers node addresses, not node contents. A subtree that is reachable by two paths is walked
// twice but stored once.
void CollectNodes(Expression const& e, std::set<BasicExpression const*>& out) {
  out.insert(e.Get());
  for (auto const& ch : e->nodes) CollectNodes(ch, out);
}

// Compares by identity: two separate trees for x1 are equal under IsEqualTo and still share
// nothing here. Both trees are walked to the leaves, so a single reused leaf deep inside the
// result is enough to return true.
bool SharesNode(Expression const& result, Expression const& operand) {
  std::set<BasicExpression const*> r, o;
  CollectNodes(result, r);
  CollectNodes(operand, o);
  for (auto p : o)
    if (r.count(p) != 0) return true;
  return false;
}

// ---- binary builders -------------------------------------------------------

enum Op { kAdd, kSub, kMul, kDiv, kPow };

// Gives the operator code for the raw node that serves as the reference value. Subtraction maps to
// DIFFERENCE, the operator over a list of operands, while MINUS is the code for unary negation.
// The final return is reached only by a value outside the enumerators.
int RawCode(Op op) {
  switch (op) {
    case kAdd:
      return SUM;
    case kSub:
      return DIFFERENCE;
    case kMul:
      return PRODUCT;
    case kDiv:
      return FRACTION;
    case kPow:
      return POWER;
  }
  return OTHER;
}

// Takes the operands through handles, so the builder works on the caller's own nodes. That is what
// lets RunBinary notice a changed or shared operand afterwards.
Expression Copying(Op op, Expression a, Expression b) {
  switch (op) {
    case kAdd:
      return a + b;
    case kSub:
      return a - b;
    case kMul:
      return a * b;
    case kDiv:
      return a / b;
    case kPow:
      return a ^ b;
  }
  return Expression();
}

// Same choice as Copying, through the linking family. These builders may take over the nodes they
// are given, so callers pass trees that nobody else needs, as RunBinary does with Copy.
Expression Linking(Op op, Expression a, Expression b) {
  switch (op) {
    case kAdd:
      return SumLink(a, b);
    case kSub:
      return DifferenceLink(a, b);
    case kMul:
      return ProductLink(a, b);
    case kDiv:
      return FractionLink(a, b);
    case kPow:
      return PowerLink(a, b);
  }
  return Expression();
}

// One row of a builder table: the operands, and in want the exact tree expected, coefficients and
// exponents included. Rows that leave out defined demand at least one point with a finite value.
// Rows over labels such as f(x) set it to false, because a bare label has no value to compute, and
// for them the shape is the whole check.
struct BinaryCase {
  const char* what;
  Op op;
  Expression a, b, want;
  bool defined = true;  // false: the input has no finite value at any point
};

// Builds c through both families and checks the shape, the value, and that
// the copying builder left its operands alone and shares nothing with them.
void RunBinary(BinaryCase const& c) {
  // Adds the row's description to each failure message below, since the rows of a table all fail
  // on the same source lines.
  SCOPED_TRACE(c.what);
  // The reference tree and the snapshots a0 and b0 must be made before a builder runs. Taken
  // afterwards, a damaged operand would be compared with its own damaged state and the check would
  // pass.
  const Expression raw = N(RawCode(c.op), {Copy(c.a), Copy(c.b)});
  const Expression a0 = Copy(c.a), b0 = Copy(c.b);

  // The row's own operands go in here, not copies. With copies, the checks for a changed operand
  // and for shared nodes would have nothing to find.
  Expression copied = Copying(c.op, c.a, c.b);
  EXPECT_TRUE(copied->IsEqualTo(c.want))
      << "copying: got " << copied->ToString() << ", want " << c.want->ToString();
  EXPECT_TRUE(c.a->IsEqualTo(a0) && c.b->IsEqualTo(b0)) << "an operand changed";
  EXPECT_FALSE(SharesNode(copied, c.a) || SharesNode(copied, c.b)) << "result shares a node";
  // Runs even when the shape matched, because it also tests the table: a want that is
  // mathematically wrong agrees with a builder that makes the same mistake, but not with the raw
  // node.
  const int finite = ExpectSameValue(raw, copied, c.what);
  if (c.defined) {
    EXPECT_GT(finite, 0) << "no point to check the value at";
  }

  // Gets copies, because the linking builder may consume its operands while the row must stay
  // intact. Only the shape is checked: the same want was already matched against the copying
  // result, whose value was compared with raw.
  Expression linked = Linking(c.op, Copy(c.a), Copy(c.b));
  EXPECT_TRUE(linked->IsEqualTo(c.want))
      << "linking: got " << linked->ToString() << ", want " << c.want->ToString();
}

// A function rather than a constant, so each use in a table gets its own tree. A single shared sin
// x would make an operand and the expected result the same nodes.
Expression Sin1() { return N(SIN, {V(1)}); }

// Changes the node that e refers to and hands the same handle back, so it is meant for a tree made
// on the spot. The tables use it for labelled nodes, as in 2 f(x).
Expression Scaled(Expression e, double c) {
  e->SetCoeff(c);
  return e;
}

TEST(Sum, CaseList) {
  // The shorthand reads C(value, coefficient, exponent), V(index, coefficient, exponent) and
  // N(operator, children, coefficient); C(3, 2) is 6, so adding 1 gives 7. Variables with the same
  // exponent merge whatever their coefficients, as y^2 + 3y^2 gives 4y^2. Inside a sum, another
  // term merges only with an equal one: sin x joins sin x, but 2 sin x is appended. In 2(x + 1) +
  // 3 the 2 goes into the terms first, giving 2x and 2, and then 2 + 3 = 5.
  const std::vector<BinaryCase> cases = {
      {"0 + e -> e", kAdd, C(0), Sin1(), Sin1()},
      {"e + 0 -> e", kAdd, V(1, 2), C(0), V(1, 2)},
      {"near-zero constant dropped", kAdd, C(5e-11), V(2), V(2)},
      {"zero-coefficient term dropped", kAdd, V(1, 0), V(2), V(2)},
      {"2 + 3 -> 5", kAdd, C(2), C(3), C(5)},
      {"constants fold with their coefficients", kAdd, C(3, 2), C(1), C(7)},
      {"x + x -> 2x", kAdd, V(1), V(1), V(1, 2)},
      {"x + -x -> 0", kAdd, V(1), V(1, -1), C(0)},
      {"sin x + sin x -> 2 sin x", kAdd, Sin1(), Sin1(), N(SIN, {V(1)}, 2)},
      {"x^2 + x stays a sum", kAdd, V(1, 1, 2), V(1), N(SUM, {V(1, 1, 2), V(1)})},
      {"x + y -> SUM", kAdd, V(1), V(2), N(SUM, {V(1), V(2)})},
      {"(x + 1) + 2 -> x + 3", kAdd, N(SUM, {V(1), C(1)}), C(2), N(SUM, {V(1), C(3)})},
      {"(x + y) + x -> 2x + y", kAdd, N(SUM, {V(1), V(2)}), V(1), N(SUM, {V(1, 2), V(2)})},
      {"(x + y^2) + y appends", kAdd, N(SUM, {V(1), V(2, 1, 2)}), V(2),
       N(SUM, {V(1), V(2, 1, 2), V(2)})},
      {"(x + y^2) + 3y^2 merges", kAdd, N(SUM, {V(1), V(2, 1, 2)}), V(2, 3, 2),
       N(SUM, {V(1), V(2, 4, 2)})},
      {"(x + y) + z appends", kAdd, N(SUM, {V(1), V(2)}), V(3), N(SUM, {V(1), V(2), V(3)})},
      {"z + (x + y) -> x + y + z", kAdd, V(3), N(SUM, {V(1), V(2)}), N(SUM, {V(1), V(2), V(3)})},
      {"2(x + y) + z distributes", kAdd, N(SUM, {V(1), V(2)}, 2), V(3),
       N(SUM, {V(1, 2), V(2, 2), V(3)})},
      {"2(x + 1) + 3 merges into the scaled constant", kAdd, N(SUM, {V(1), C(1)}, 2), C(3),
       N(SUM, {V(1, 2), C(5)})},
      {"(sin x + y) + sin x merges", kAdd, N(SUM, {Sin1(), V(2)}), Sin1(),
       N(SUM, {N(SIN, {V(1)}, 2), V(2)})},
      {"(sin x + y) + 2 sin x appends", kAdd, N(SUM, {Sin1(), V(2)}), N(SIN, {V(1)}, 2),
       N(SUM, {Sin1(), V(2), N(SIN, {V(1)}, 2)})},
      {"(x + y) + (x + 2)", kAdd, N(SUM, {V(1), V(2)}), N(SUM, {V(1), C(2)}),
       N(SUM, {V(1, 2), V(2), C(2)})},
      {"(x + y) + 3(y + z)", kAdd, N(SUM, {V(1), V(2)}), N(SUM, {V(2), V(3)}, 3),
       N(SUM, {V(1), V(2, 4), V(3, 3)})},
      {"(x + y) - (x + y) as a sum -> 0", kAdd, N(SUM, {V(1), V(2)}), N(SUM, {V(1), V(2)}, -1),
       C(0)},
      {"f(x) + f(x) -> 2 f(x)", kAdd, L("f", {V(1)}), L("f", {V(1)}), Scaled(L("f", {V(1)}), 2),
       false},
      {"f(x) + g(x) -> SUM", kAdd, L("f", {V(1)}), L("g", {V(1)}),
       N(SUM, {L("f", {V(1)}), L("g", {V(1)})}), false},
  };
  // Each row goes through both families; a failing EXPECT does not stop the loop, so one run
  // reports all the rows that differ.
  for (auto const& c : cases) RunBinary(c);
}

TEST(Difference, CaseList) {
  // The expected trees follow from adding the negated second operand, so no DIFFERENCE node
  // appears in them. In x - (y + z) the -1 goes into the terms and x is appended last, which
  // explains the order -y, -z, x. A term that cancels within a longer sum stays as 0y, whereas x -
  // x on its own becomes the constant 0.
  const std::vector<BinaryCase> cases = {
      {"x - 0 -> x", kSub, V(1), C(0), V(1)},
      {"0 - x -> -x", kSub, C(0), V(1), V(1, -1)},
      {"x - x -> 0", kSub, V(1), V(1), C(0)},
      {"5 - 2 -> 3", kSub, C(5), C(2), C(3)},
      {"x - y -> x + (-y)", kSub, V(1), V(2), N(SUM, {V(1), V(2, -1)})},
      {"(x + y) - y keeps a zero term", kSub, N(SUM, {V(1), V(2)}), V(2), N(SUM, {V(1), V(2, 0)})},
      {"x - (y + z) -> x + (-y) + (-z)", kSub, V(1), N(SUM, {V(2), V(3)}),
       N(SUM, {V(2, -1), V(3, -1), V(1)})},
  };
  for (auto const& c : cases) RunBinary(c);
}

TEST(Product, CaseList) {
  // Equal powers add up: 3x * 2x gives coefficient 6 and exponent 2. In (2 x y) * 3x the new
  // factor merges into the x inside the product, giving 3x^2, while the outer 2 stays where it is,
  // for 6x^2 y in total. Two equal non-variable factors become a POWER with exponent 2, with their
  // coefficients 2 and 3 multiplied to 6 on that node. Note that x * x^-1 remains the variable x^0
  // and is not folded to 1.
  const std::vector<BinaryCase> cases = {
      {"e * 0 -> 0", kMul, Sin1(), C(0), C(0)},
      {"0 * e -> 0", kMul, C(0), Sin1(), C(0)},
      {"zero-coefficient factor -> 0", kMul, V(1), N(SUM, {V(1), V(2)}, 0), C(0)},
      {"e * 1 -> e", kMul, Sin1(), C(1), Sin1()},
      {"1 * e -> e", kMul, C(1), V(1, 3), V(1, 3)},
      {"2 * 3 -> 6", kMul, C(2), C(3), C(6)},
      {"x * x -> x^2", kMul, V(1), V(1), V(1, 1, 2)},
      {"3x * 2x -> 6x^2", kMul, V(1, 3), V(1, 2), V(1, 6, 2)},
      {"x^2 * x^2 -> x^4", kMul, V(1, 1, 2), V(1, 1, 2), V(1, 1, 4)},
      {"-x^3 * 2x^3 -> -2x^6", kMul, V(1, -1, 3), V(1, 2, 3), V(1, -2, 6)},
      {"x^2 * x^3 -> x^5", kMul, V(1, 1, 2), V(1, 1, 3), V(1, 1, 5)},
      {"x * x^-1 -> x^0", kMul, V(1), V(1, 1, -1), V(1, 1, 0)},
      {"x^0.5 * x^0.5 -> x", kMul, V(1, 1, 0.5), V(1, 1, 0.5), V(1, 1, 1)},
      {"2 sin x * 3 sin x -> 6 sin^2 x", kMul, N(SIN, {V(1)}, 2), N(SIN, {V(1)}, 3),
       N(POWER, {Sin1(), C(2)}, 6)},
      {"-(x + 1) * (x + 1) -> -(x + 1)^2", kMul, N(SUM, {V(1), C(1)}, -1), N(SUM, {V(1), C(1)}),
       N(POWER, {N(SUM, {V(1), C(1)}), C(2)}, -1)},
      {"3 * sin x -> 3 sin x", kMul, C(3), Sin1(), N(SIN, {V(1)}, 3)},
      {"(x + 1) * 2 distributes", kMul, N(SUM, {V(1), C(1)}), C(2), N(SUM, {V(1, 2), C(1, 2)})},
      {"x * y -> PRODUCT", kMul, V(1), V(2), N(PRODUCT, {V(1), V(2)})},
      {"(x y) * x -> x^2 y", kMul, N(PRODUCT, {V(1), V(2)}), V(1), N(PRODUCT, {V(1, 1, 2), V(2)})},
      {"(2 x y) * 3x -> 2 (3x^2) y", kMul, N(PRODUCT, {V(1), V(2)}, 2), V(1, 3),
       N(PRODUCT, {V(1, 3, 2), V(2)}, 2)},
      {"(x y) * sin x appends", kMul, N(PRODUCT, {V(1), V(2)}), Sin1(),
       N(PRODUCT, {V(1), V(2), Sin1()})},
      {"x * (y z) -> y z x", kMul, V(1), N(PRODUCT, {V(2), V(3)}), N(PRODUCT, {V(2), V(3), V(1)})},
      {"(x y) * (x z) -> x^2 y z", kMul, N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(3)}),
       N(PRODUCT, {V(1, 1, 2), V(2), V(3)})},
      {"(x y) * 3(z w) moves the 3 to z", kMul, N(PRODUCT, {V(1), V(2)}),
       N(PRODUCT, {V(3), V(4)}, 3), N(PRODUCT, {V(1), V(2), V(3, 3), V(4)})},
  };
  for (auto const& c : cases) RunBinary(c);
}

TEST(Quotient, CaseList) {
  // Coefficients are divided first and the ratio is kept outside: 4(x y) / 2x^3 has ratio 2, then
  // x cancels against x^3 and leaves x^2 below, giving 2 y / x^2. A product reduced to one factor
  // is replaced by that factor, and one with nothing left becomes 1. Between two products only
  // equal factors cancel, so x^2 over x stays. The shape also depends on the path: 6x / 3x is the
  // constant 1 with coefficient 2, not the constant 2.
  const std::vector<BinaryCase> cases = {
      {"0 / x -> 0", kDiv, C(0), V(1), C(0)},
      {"x / 1 -> x", kDiv, V(1, 2), C(1), V(1, 2)},
      {"6 / 3 -> 2", kDiv, C(6), C(3), C(2)},
      {"x / x -> 1", kDiv, V(1), V(1), C(1)},
      {"6x / 3x -> 1 with coefficient 2", kDiv, V(1, 6), V(1, 3), C(1, 2)},
      {"sin x / 2 sin x", kDiv, Sin1(), N(SIN, {V(1)}, 2), C(1, 0.5)},
      {"(x + y) / 2 distributes", kDiv, N(SUM, {V(1), V(2)}), C(2), N(SUM, {V(1, 0.5), V(2, 0.5)})},
      {"sin x / 4", kDiv, Sin1(), C(4), N(SIN, {V(1)}, 0.25)},
      {"x^3 / x^2 -> x", kDiv, V(1, 1, 3), V(1, 1, 2), V(1)},
      {"x / x^3 -> x^-2", kDiv, V(1, 4), V(1, 2, 3), V(1, 2, -2)},
      {"x^2 / x^(2 + 1e-11) -> a constant", kDiv, V(1, 3, 2), V(1, 1, 2 + 1e-11), C(3)},
      {"2x / 3y -> (2/3) x / y", kDiv, V(1, 2), V(2, 3), N(FRACTION, {V(1), V(2)}, 2.0 / 3)},
      {"2 / x", kDiv, C(2), V(1), N(FRACTION, {C(2), V(1)})},
      {"3 sin x / 2(x + y)", kDiv, N(SIN, {V(1)}, 3), N(SUM, {V(1), V(2)}, 2),
       N(FRACTION, {Sin1(), N(SUM, {V(1), V(2)})}, 1.5)},
      // variable over product
      {"x / (x y) -> 1 / y", kDiv, V(1), N(PRODUCT, {V(1), V(2)}), N(FRACTION, {C(1), V(2)})},
      {"6x / 2(x y) -> 3 / y", kDiv, V(1, 6), N(PRODUCT, {V(1), V(2)}, 2),
       N(FRACTION, {C(1), V(2)}, 3)},
      {"x^3 / (x y z) -> x^2 / (y z)", kDiv, V(1, 1, 3), N(PRODUCT, {V(1), V(2), V(3)}),
       N(FRACTION, {V(1, 1, 2), N(PRODUCT, {V(2), V(3)})})},
      {"x / (x^3 y) -> 1 / (x^2 y)", kDiv, V(1), N(PRODUCT, {V(1, 1, 3), V(2)}),
       N(FRACTION, {C(1), N(PRODUCT, {V(1, 1, 2), V(2)})})},
      {"x / (y z) keeps the product", kDiv, V(1), N(PRODUCT, {V(2), V(3)}),
       N(FRACTION, {V(1), N(PRODUCT, {V(2), V(3)})})},
      {"x / (x) with a one-factor product -> 1 / 1", kDiv, V(1), N(PRODUCT, {V(1)}),
       N(FRACTION, {C(1), C(1)})},
      // product over variable
      {"(x^2 y) / x -> (x y) / 1", kDiv, N(PRODUCT, {V(1, 1, 2), V(2)}), V(1),
       N(FRACTION, {N(PRODUCT, {V(1), V(2)}), C(1)})},
      {"(x y) / x -> y / 1", kDiv, N(PRODUCT, {V(1), V(2)}), V(1), N(FRACTION, {V(2), C(1)})},
      {"4(x y) / 2x^3 -> 2 y / x^2", kDiv, N(PRODUCT, {V(1), V(2)}, 4), V(1, 2, 3),
       N(FRACTION, {V(2), V(1, 1, 2)}, 2)},
      {"(x) / x with a one-factor product -> 1 / 1", kDiv, N(PRODUCT, {V(1)}), V(1),
       N(FRACTION, {C(1), C(1)})},
      // product over product
      {"6(x y z) / 2(x y) -> 3 (z)", kDiv, N(PRODUCT, {V(1), V(2), V(3)}, 6),
       N(PRODUCT, {V(1), V(2)}, 2), N(PRODUCT, {V(3)}, 3)},
      {"(x y) / (y x) -> 1", kDiv, N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(2), V(1)}), C(1)},
      {"(x y) / (x y z) -> 1 / z", kDiv, N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(2), V(3)}),
       N(FRACTION, {C(1), V(3)})},
      {"(x y) / (x z) -> y / z", kDiv, N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(1), V(3)}),
       N(FRACTION, {V(2), V(3)})},
      {"(x y) / 2(z w) keeps both", kDiv, N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(3), V(4)}, 2),
       N(FRACTION, {N(PRODUCT, {V(1), V(2)}), N(PRODUCT, {V(3), V(4)})}, 0.5)},
      {"(x^2 y) / (x y) cancels only equal factors", kDiv, N(PRODUCT, {V(1, 1, 2), V(2)}),
       N(PRODUCT, {V(1), V(2)}), N(FRACTION, {V(1, 1, 2), V(1)})},
      // a ratio of coefficients that would overflow stays on the operands:
      // (z - 1)/(x/DBL_MAX) is not inf (z - 1)/x
      {"(z - 1) / 5.6e-309 x keeps the coefficients", kDiv, N(SUM, {V(3), C(-1)}),
       V(1, 1 / 1.7976931348623157e308),
       N(FRACTION, {N(SUM, {V(3), C(-1)}), V(1, 1 / 1.7976931348623157e308)})},
  };
  for (auto const& c : cases) RunBinary(c);
}

TEST(Power, CaseList) {
  // Exponents multiply only where the value survives. (x^2)^0.5 merged to x would give -1.6 at x =
  // -1.6 instead of 1.6, so it stays a POWER, while (x^4)^0.5 may become x^2 because that is never
  // negative. A coefficient is raised along with the variable: (4x)^0.5 gives 2x^0.5. For -2 that
  // root does not exist, although (-2x)^0.5 has a value for negative x, so this row stays a POWER
  // too.
  const std::vector<BinaryCase> cases = {
      {"e ^ 0 -> 1", kPow, Sin1(), C(0), C(1)},
      {"0 ^ 0 -> 1", kPow, C(0), C(0), C(1)},
      {"(0x) ^ 0 -> 1", kPow, V(1, 0), C(0), C(1)},
      {"e ^ 1 -> e", kPow, N(SUM, {V(1), V(2)}, 2), C(1), N(SUM, {V(1), V(2)}, 2)},
      {"0 ^ 2 -> 0", kPow, C(0), C(2), C(0)},
      {"(0x) ^ 3 -> 0", kPow, V(1, 0), C(3), C(0)},
      {"0 ^ y stays a power (it is 1 at y = 0)", kPow, C(0), V(2), N(POWER, {C(0), V(2)})},
      {"1 ^ y -> 1", kPow, C(1), V(2), C(1)},
      {"2 ^ 3 -> 8", kPow, C(2), C(3), C(8)},
      {"2 ^ x stays a power", kPow, C(2), V(1), N(POWER, {C(2), V(1)})},
      {"x ^ y stays a power", kPow, V(1), V(2), N(POWER, {V(1), V(2)})},
      {"(x + 1) ^ 2 stays a power", kPow, N(SUM, {V(1), C(1)}), C(2),
       N(POWER, {N(SUM, {V(1), C(1)}), C(2)})},
      {"x ^ 2 -> x^2", kPow, V(1), C(2), V(1, 1, 2)},
      {"(x^2) ^ 3 -> x^6", kPow, V(1, 1, 2), C(3), V(1, 1, 6)},
      {"(3x) ^ 2 -> 9x^2", kPow, V(1, 3), C(2), V(1, 9, 2)},
      {"(-2x) ^ 3 -> -8x^3", kPow, V(1, -2), C(3), V(1, -8, 3)},
      {"(2x^-1) ^ -1 -> 0.5x", kPow, V(1, 2, -1), C(-1), V(1, 0.5, 1)},
      {"(x^0.5) ^ 2 -> x", kPow, V(1, 1, 0.5), C(2), V(1)},
      {"(x^4) ^ 0.5 -> x^2", kPow, V(1, 1, 4), C(0.5), V(1, 1, 2)},
      {"(x^2) ^ 0.5 stays a power (|x|)", kPow, V(1, 1, 2), C(0.5), N(POWER, {V(1, 1, 2), C(0.5)})},
      {"(x^2) ^ 1.5 stays a power (|x|^3)", kPow, V(1, 1, 2), C(1.5),
       N(POWER, {V(1, 1, 2), C(1.5)})},
      {"(x^-2) ^ -0.5 stays a power (1/|x|)", kPow, V(1, 1, -2), C(-0.5),
       N(POWER, {V(1, 1, -2), C(-0.5)})},
      {"(x^3) ^ 0.5 -> x^1.5 (both undefined for x < 0)", kPow, V(1, 1, 3), C(0.5), V(1, 1, 1.5)},
      {"(x^0.5) ^ 0.5 -> x^0.25", kPow, V(1, 1, 0.5), C(0.5), V(1, 1, 0.25)},
      {"(4x) ^ 0.5 -> 2x^0.5", kPow, V(1, 4), C(0.5), V(1, 2, 0.5)},
      {"(4x^2) ^ 0.5 stays a power", kPow, V(1, 4, 2), C(0.5), N(POWER, {V(1, 4, 2), C(0.5)})},
      {"(-2x) ^ 0.5 stays a power", kPow, V(1, -2), C(0.5), N(POWER, {V(1, -2), C(0.5)})},
      {"(x^0) ^ 0.5 -> x^0", kPow, V(1, 9, 0), C(0.5), V(1, 3, 0)},
      {"(1e300 x) ^ 2 stays a power (the coefficient would overflow)", kPow, V(1, 1e300), C(2),
       N(POWER, {V(1, 1e300), C(2)})},
  };
  // At points where the base is negative and the exponent is fractional, raw is NaN and is
  // skipped; each row still needs one finite point among the six.
  for (auto const& c : cases) RunBinary(c);
}

// ---- unary builders --------------------------------------------------------

struct UnaryCase {
  // Shown through SCOPED_TRACE in RunUnary, where it identifies the failing row.
  const char* what;
  // Operator code of the raw node that supplies the reference value; it has to name the same
  // function as the two builders beside it, because nothing else ties them together.
  int rawcode;
  // Plain function pointers, so a builder fits here only if it takes one Expression and returns
  // one.
  Expression (*copying)(Expression);
  Expression (*linking)(Expression);
  // There is no flag for rows without a value as in BinaryCase: each row must have a finite value
  // at one or more of the points.
  Expression a, want;
};

// Gives unary minus the function type that UnaryCase asks for, so negation can run through the
// same table code as the named functions.
Expression Neg(Expression a) { return -a; }

// The one-operand counterpart of RunBinary, with the same order of steps: reference and snapshot
// first, then the copying builder on the row's own operand, then the linking builder on a copy.
// Swapping the last two, or dropping the Copy, would let the linking builder alter the operand
// that is being checked.
void RunUnary(UnaryCase const& c) {
  SCOPED_TRACE(c.what);
  const Expression raw = N(c.rawcode, {Copy(c.a)});
  const Expression a0 = Copy(c.a);
  Expression copied = c.copying(c.a);
  EXPECT_TRUE(copied->IsEqualTo(c.want))
      << "copying: got " << copied->ToString() << ", want " << c.want->ToString();
  EXPECT_TRUE(c.a->IsEqualTo(a0)) << "the operand changed";
  EXPECT_FALSE(SharesNode(copied, c.a)) << "result shares a node";
  EXPECT_GT(ExpectSameValue(raw, copied, c.what), 0);
  Expression linked = c.linking(Copy(c.a));
  EXPECT_TRUE(linked->IsEqualTo(c.want))
      << "linking: got " << linked->ToString() << ", want " << c.want->ToString();
}

TEST(UnaryMinus, CaseList) {
  // A constant is folded with its coefficient, 3 * 2 = 6 and then -6 as a plain value. For the
  // other rows the sign goes into the coefficient of the top node, and the children stay as they
  // were.
  const std::vector<UnaryCase> cases = {
      {"-(3 with coefficient 2) -> -6", MINUS, Neg, MinusLink, C(3, 2), C(-6)},
      {"-(2x) -> -2x", MINUS, Neg, MinusLink, V(1, 2), V(1, -2)},
      {"-sin x -> -1 sin x, the child untouched", MINUS, Neg, MinusLink, Sin1(),
       N(SIN, {V(1)}, -1)},
      {"-(x + y) -> -1 (x + y)", MINUS, Neg, MinusLink, N(SUM, {V(1), V(2)}),
       N(SUM, {V(1), V(2)}, -1)},
  };
  for (auto const& c : cases) RunUnary(c);
}

TEST(Functions, ConstantsFoldAndOtherArgumentsAreWrapped) {
  const double pi = std::acos(-1.0);
  volatile double runtime_half = 0.5;
  // Constants are evaluated with coefficient and exponent applied: C(0.25, -2) is -0.5 for acos,
  // and C(2, 1, 2) is 4 for cosh. Other arguments are wrapped unchanged, since sin 3x is not 3 sin
  // x. The rows at 1e-20 need the library's log1p and expm1: going through 1 + 1e-20, which rounds
  // to 1, would give 0.
  const std::vector<UnaryCase> cases = {
      {"sin 0 -> 0", SIN, Sin, SinLink, C(0), C(0)},
      {"cos 0 -> 1", COS, Cos, CosLink, C(0), C(1)},
      {"exp 0 -> 1", EXP, Exp, ExpLink, C(0), C(1)},
      {"log 1 -> 0", LOG, Log, LogLink, C(1), C(0)},
      {"log 2e-10", LOG, Log, LogLink, C(2e-10), C(std::log(2e-10))},
      {"sqrt 4 -> 2", SQRT, Sqrt, SqrtLink, C(4), C(2)},
      {"sqrt 0 -> 0", SQRT, Sqrt, SqrtLink, C(0), C(0)},
      {"sqrt of 3 with coefficient 2 -> sqrt 6", SQRT, Sqrt, SqrtLink, C(3, 2), C(std::sqrt(6.0))},
      {"tan 1", TAN, Tan, TanLink, C(1), C(std::tan(1.0))},
      {"cot pi/4", COT, Cot, CotLink, C(pi / 4), C(1 / std::tan(pi / 4))},
      {"sinh 1", SINH, Sinh, SinhLink, C(1), C(std::sinh(1.0))},
      {"cosh of 2 squared", COSH, Cosh, CoshLink, C(2, 1, 2), C(std::cosh(4.0))},
      {"tanh 1", TANH, Tanh, TanhLink, C(1), C(std::tanh(1.0))},
      {"coth 1", COTH, Coth, CothLink, C(1), C(1 / std::tanh(1.0))},
      {"sin 3x keeps the coefficient inside", SIN, Sin, SinLink, V(1, 3), N(SIN, {V(1, 3)})},
      {"log x is built for any x", LOG, Log, LogLink, V(1), N(LOG, {V(1)})},
      {"sqrt x", SQRT, Sqrt, SqrtLink, V(1), N(SQRT, {V(1)})},
      {"cot x", COT, Cot, CotLink, V(1), N(COT, {V(1)})},
      {"coth x", COTH, Coth, CothLink, V(1), N(COTH, {V(1)})},
      {"exp(x + y)", EXP, Exp, ExpLink, N(SUM, {V(1), V(2)}), N(EXP, {N(SUM, {V(1), V(2)})})},
      {"cos x", COS, Cos, CosLink, V(2), N(COS, {V(2)})},
      {"tan x", TAN, Tan, TanLink, V(2), N(TAN, {V(2)})},
      {"sinh x", SINH, Sinh, SinhLink, V(2), N(SINH, {V(2)})},
      {"cosh x", COSH, Cosh, CoshLink, V(2), N(COSH, {V(2)})},
      {"tanh x", TANH, Tanh, TanhLink, V(2), N(TANH, {V(2)})},
      {"abs -2.5", ABS, Abs, AbsLink, C(-2.5), C(2.5)},
      {"sign -3", SIGN, Sign, SignLink, C(-3), C(-1)},
      {"sign 0", SIGN, Sign, SignLink, C(0), C(0)},
      {"asin 0.5", ASIN, Asin, AsinLink, C(0.5), C(std::asin(0.5))},
      {"acos of 0.25 with coefficient -2", ACOS, Acos, AcosLink, C(0.25, -2), C(std::acos(-0.5))},
      {"atan 1", ATAN, Atan, AtanLink, C(1), C(std::atan(1.0))},
      {"asinh -2", ASINH, Asinh, AsinhLink, C(-2), C(std::asinh(-2.0))},
      {"acosh 1 -> 0", ACOSH, Acosh, AcoshLink, C(1), C(0)},
      // the library's value at run time, which compile-time folding may round otherwise
      {"atanh 0.5", ATANH, Atanh, AtanhLink, C(0.5), C(std::atanh(runtime_half))},
      {"log1p 0 -> 0", LOG1P, Log1p, Log1pLink, C(0), C(0)},
      {"log1p 1e-20 keeps its digits", LOG1P, Log1p, Log1pLink, C(1e-20), C(1e-20)},
      {"expm1 1e-20 keeps its digits", EXPM1, Expm1, Expm1Link, C(1e-20), C(1e-20)},
      {"log2 8 -> 3", LOG2, Log2, Log2Link, C(8), C(3)},
      {"log10 of 10 squared -> 2", LOG10, Log10, Log10Link, C(10, 1, 2), C(2)},
      {"abs x", ABS, Abs, AbsLink, V(1, -2), N(ABS, {V(1, -2)})},
      {"sign x", SIGN, Sign, SignLink, V(1), N(SIGN, {V(1)})},
      {"asin x", ASIN, Asin, AsinLink, V(1), N(ASIN, {V(1)})},
      {"acos x", ACOS, Acos, AcosLink, V(1), N(ACOS, {V(1)})},
      {"atan x", ATAN, Atan, AtanLink, V(1), N(ATAN, {V(1)})},
      {"asinh x", ASINH, Asinh, AsinhLink, V(1), N(ASINH, {V(1)})},
      {"acosh x", ACOSH, Acosh, AcoshLink, V(1), N(ACOSH, {V(1)})},
      {"atanh x", ATANH, Atanh, AtanhLink, V(1), N(ATANH, {V(1)})},
      {"log1p x", LOG1P, Log1p, Log1pLink, V(1), N(LOG1P, {V(1)})},
      {"expm1 x", EXPM1, Expm1, Expm1Link, V(1), N(EXPM1, {V(1)})},
      {"log2 x", LOG2, Log2, Log2Link, V(1), N(LOG2, {V(1)})},
      {"log10 x", LOG10, Log10, Log10Link, V(1), N(LOG10, {V(1)})},
  };
  for (auto const& c : cases) RunUnary(c);
}

TEST(Functions, ConstantsAtTheEdgeOfTheDomain) {
  // Read at run time, so the expected acosh value below comes from the library call and not from
  // folding by the compiler, which may round differently.
  volatile double runtime_one = 1;
  // Within the zero tolerance below 0, sqrt counts the constant as 0.
  for (auto f : {Sqrt, SqrtLink}) {
    // -5e-11 lies inside the tolerance and counts as 0. The error table has the other side of this
    // limit, where sqrt of -1e-9 is refused.
    Expression r = f(C(-5e-11));
    EXPECT_TRUE(r->IsEqualTo(C(0)));
  }
  // Within the tolerance outside the end of a closed domain, the end counts.
  EXPECT_TRUE(Asin(C(1 + 5e-11))->IsEqualTo(C(std::asin(1.0))));
  // Without moving the argument to the end of the domain, acos of a value below -1 would be NaN.
  // The linking builder is used here and the copying one for asin and acosh, so both families meet
  // this rule.
  EXPECT_TRUE(AcosLink(C(-1 - 5e-11))->IsEqualTo(C(std::acos(-1.0))));
  EXPECT_TRUE(Acosh(C(1 - 5e-11))->IsEqualTo(C(0)));
  // Inside the domain a value near the end is kept.
  volatile double inside = 1 - 5e-11;
  // The tolerance must not pull inner values to the end. Near 1 asin is steep: asin(1 - 5e-11)
  // lies about 1e-5 below asin(1), since sqrt(2 * 5e-11) = 1e-5. Replacing the argument by 1 would
  // therefore be a visible error, far larger than the tolerance itself.
  EXPECT_TRUE(Asin(C(inside))->IsEqualTo(C(std::asin(inside))));
  // The same distance on the other side: acosh(1 + 5e-11) is about 1e-5, while taking the end of
  // the domain would return 0.
  EXPECT_TRUE(Acosh(C(1 + 5e-11))->IsEqualTo(C(std::acosh(1 + 5e-11 * runtime_one))));
  // A NaN constant passes the domain tests and gives a NaN constant.
  for (auto f : {Log, LogLink, Sqrt, SqrtLink}) {
    // Comparisons with NaN are false, so tests such as value <= 0 or value < 0 do not trigger an
    // error for it.
    Expression r = f(C(kNaN));
    EXPECT_TRUE(r->IsConstant());
    // Tested with isnan, since a NaN is not equal to itself and a comparison with an expected
    // constant would say nothing useful.
    EXPECT_TRUE(std::isnan(r->GetValue()));
    // The result has to be a bare constant, not a function node still holding the NaN as its
    // child.
    EXPECT_EQ(r->GetSize(), 0);
  }
}

TEST(Functions, OtherWrapsCopiesOfItsArgumentsInOrder) {
  // The operands are kept in named handles, so that the result can be searched for their nodes
  // further down.
  Expression x = V(1), two = C(2), y = V(2);
  Expression r = Other("f", {x, two, y});
  Expression want = L("f", {V(1), C(2), V(2)});
  // Equality with want covers the order of the arguments as well, which matters here because f(x,
  // 2, y) and f(y, 2, x) are different calls.
  EXPECT_TRUE(r->IsEqualTo(want)) << r->ToString();
  EXPECT_EQ(r->GetOpLabel(), "f");
  EXPECT_FALSE(SharesNode(r, x) || SharesNode(r, two) || SharesNode(r, y));
  // The label is not matched against built-in names; nothing is folded.
  Expression s = Other("sin", {C(0)});
  // With the label "sin" the node still has the operator OTHER and keeps its argument 0. A builder
  // that recognised the name would have returned the constant 0, as Sin(C(0)) does.
  EXPECT_EQ(s->GetOpType(), OTHER);
  EXPECT_TRUE(s->GetNode(0)->IsEqualTo(C(0)));
  Expression e = Other("", {});
  EXPECT_EQ(e->GetOpType(), OTHER);
  EXPECT_EQ(e->GetSize(), 0);
}

// ---- errors ----------------------------------------------------------------

struct ErrorCase {
  const char* what;
  // The expression is built inside a function, so that the exception arises within the try block
  // of RunErrors and not while the table is being set up.
  std::function<void()> build;
  bool dividebyzero;  // ErrDivideByZero, else ErrDomain (an ErrNotPermitted)
  // In the tables this is 0 when the divisor is zero by its own value or coefficient, or for a
  // domain error. When a product's gathered coefficient is too small it is 22 for a variable as
  // dividend and 21 for a product as dividend.
  unsigned long code;
  const char* method;
  const char* condition;
  const char* description;
  // A null pointer means the printed form is not compared; rows that set it also fix how the
  // failing operation is written out, for example "(5)/(0)".
  const char* text = nullptr;  // the offending subexpression, when checked
};

// A product whose coefficient is bound to an outside number holding 1e-12:
// non-zero, but its gathered coefficient still reads 1e-12 after
// consolidation, below the zero tolerance.
double kTinySource = 1e-12;
// The expression keeps reading its coefficient from the bound number, so that number must live as
// long as any tree made here. A local variable in this function would be gone by the time the
// division reads it.
Expression BoundTinyProduct(std::initializer_list<Expression> factors) {
  Expression p = N(PRODUCT, factors);
  double* src = &kTinySource;
  p->SetDependencyOnOperand(1, &src);
  return p;
}

// The handlers differ in the flag they expect: a row that asks for a division by zero but gets a
// domain error fails on that flag, and the other way round. An exception of an unrelated type
// leaves this function and is reported by the test framework.
void RunErrors(std::vector<ErrorCase> const& cases) {
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    // Needed for the case where nothing is thrown: neither handler runs then, and without the
    // final check on this flag the row would pass silently.
    bool thrown = false;
    try {
      c.build();
    } catch (ErrDivideByZero const& e) {
      thrown = true;
      EXPECT_TRUE(c.dividebyzero);
      if (c.text != nullptr) {
        EXPECT_EQ(e.exprtext, c.text);
      }
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.classname, "Expression Building");
      EXPECT_EQ(e.method, c.method);
      EXPECT_EQ(e.condition, c.condition);
      EXPECT_EQ(e.description, c.description);
      EXPECT_EQ(e.contact, ZelContact);
    } catch (ErrDomain const& e) {
      thrown = true;
      EXPECT_FALSE(c.dividebyzero);
      if (c.text != nullptr) {
        EXPECT_EQ(e.exprtext, c.text);
      }
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.classname, "Expression Building");
      EXPECT_EQ(e.method, c.method);
      EXPECT_EQ(e.condition, c.condition);
      EXPECT_EQ(e.description, c.description);
      EXPECT_EQ(e.contact, ZelContact);
    }
    EXPECT_TRUE(thrown);
  }
}

const char* kDivisor = "division by zero";

TEST(Errors, DivisionByZero) {
  // Each divisor here is zero by value, by coefficient, or only after its factors are multiplied
  // out. The operator and the Link function report the same condition and differ in the method
  // name, so a row copied between families needs that field changed.
  RunErrors({
      {"5 / 0", [] { C(5) / C(0); }, true, 0, "operator/", "t.GetValue()==0", kDivisor, "(5)/(0)"},
      // 0/0 is no number: a division by zero, not 0
      {"0 / 0", [] { C(0) / C(0); }, true, 0, "operator/", "t.GetValue()==0", kDivisor, "(0)/(0)"},
      {"0 / 0x", [] { C(0) / V(1, 0); }, true, 0, "operator/", "t.GetCoeff()==0", kDivisor},
      // a divisor whose coefficients gather to 0 under the tolerance
      {"x / (1e-6 y * 1e-5 z)",
       [] {
         // Neither factor is zero by itself. The product of their coefficients is 1e-6 * 1e-5 =
         // 1e-11, which falls under the tolerance, and the message then prints the divisor as 0.
         V(1) / N(PRODUCT, {V(2, 1e-6), V(3, 1e-5)});
       },
       true, 22, "operator/", "t->GetCoeff()", kDivisor, "(x1)/(0)"},
      {"(x w) / (1e-6 y * 1e-5 z)",
       [] {
         // The same divisor under a product as dividend; this goes through the product over
         // product case, hence the different code.
         N(PRODUCT, {V(1), V(4)}) / N(PRODUCT, {V(2, 1e-6), V(3, 1e-5)});
       },
       true, 21, "operator/", "t->GetCoeff()", kDivisor},
      {"5 / (0 with coefficient 3)", [] { C(5) / C(0, 3); }, true, 0, "operator/",
       "t.GetValue()==0", kDivisor},
      {"x / 0y", [] { V(1) / V(2, 0); }, true, 0, "operator/", "t.GetCoeff()==0", kDivisor},
      {"x / 0", [] { V(1) / C(0); }, true, 0, "operator/", "t.GetValue()==0", kDivisor},
      {"(x + y) / 0",
       [] {
         N(SUM, {V(1), V(2)}) / C(0);
       },
       true, 0, "operator/", "t.GetValue()==0", kDivisor},
      {"x / (bound 1e-12) y z",
       [] {
         // The variable over product path again, but the small coefficient comes from the binding
         // and not from the factors, whose own coefficients are 1.
         V(1) / BoundTinyProduct({V(2), V(3)});
       },
       true, 22, "operator/", "t->GetCoeff()", kDivisor},
      {"(x y) / (bound 1e-12) z w",
       [] {
         N(PRODUCT, {V(1), V(2)}) / BoundTinyProduct({V(3), V(4)});
       },
       true, 21, "operator/", "t->GetCoeff()", kDivisor},
      {"FractionLink: 5 / 0", [] { FractionLink(C(5), C(0)); }, true, 0, "FractionLink",
       "t.GetValue()==0", kDivisor},
      {"FractionLink: x / 0y", [] { FractionLink(V(1), V(2, 0)); }, true, 0, "FractionLink",
       "t.GetCoeff()==0", kDivisor},
      {"FractionLink: x / 0", [] { FractionLink(V(1), C(0)); }, true, 0, "FractionLink",
       "t.GetValue()==0", kDivisor},
      {"FractionLink: x / (bound 1e-12) y z",
       [] {
         FractionLink(V(1), BoundTinyProduct({V(2), V(3)}));
       },
       true, 22, "FractionLink", "t->GetCoeff()", kDivisor},
      {"FractionLink: (x y) / (bound 1e-12) z w",
       [] {
         FractionLink(N(PRODUCT, {V(1), V(2)}), BoundTinyProduct({V(3), V(4)}));
       },
       true, 21, "FractionLink", "t->GetCoeff()", kDivisor},
      // 0^-k is 1/0^k: folding it to 0 turned 1/0^-1 = 0 into a division by
      // zero and x/(1 - 0^-2) = 0 into the finite non-zero x
      {"0 ^ -1", [] { C(0) ^ C(-1); }, true, 0, "operator^", "base==0 && exponent<0", kDivisor},
      {"0 ^ -0.5", [] { C(0) ^ C(-0.5); }, true, 0, "operator^", "base==0 && exponent<0", kDivisor},
      {"(0 x) ^ -2", [] { V(1, 0) ^ C(-2); }, true, 0, "operator^", "base==0 && exponent<0",
       kDivisor},
      {"PowerLink: 0 ^ -2", [] { PowerLink(C(0), C(-2)); }, true, 0, "PowerLink",
       "base==0 && exponent<0", kDivisor},
  });
}

TEST(Errors, FunctionDomains) {
  // log0 and logneg hold the same text, as zero and negative arguments share one description. The
  // two names only tell in the rows which side of the limit is meant.
  const char* log0 = kLogOfNonPositive;
  const char* logneg = kLogOfNonPositive;
  const char* sqrtneg = kSqrtOfNegative;
  const char* pole = kAtPole;
  // Zero is judged with the tolerance, so log of 5e-11 is refused although it is positive, while
  // the table of constants above accepts 2e-10. For atanh the ends and the outside are separate
  // cases: 1 and -1 are poles, 3 is outside the domain. The printed text uses the function's name,
  // so Log10Link still reports log10(-1).
  RunErrors({
      {"log 0", [] { Log(C(0)); }, false, 0, "Log", "value <= 0", log0, "log(0)"},
      {"log 5e-11", [] { Log(C(5e-11)); }, false, 0, "Log", "value <= 0", log0},
      {"log -1", [] { Log(C(-1)); }, false, 0, "Log", "value <= 0", logneg, "log(-1)"},
      {"log of 1 with coefficient -2", [] { Log(C(1, -2)); }, false, 0, "Log", "value <= 0",
       logneg},
      {"cot 0", [] { Cot(C(0)); }, false, 0, "Cot", "IsZero()", pole, "cot(0)"},
      {"coth 1e-11", [] { Coth(C(1e-11)); }, false, 0, "Coth", "IsZero()", pole},
      {"sqrt -1", [] { Sqrt(C(-1)); }, false, 0, "Sqrt", "value < 0", sqrtneg, "sqrt(-1)"},
      {"sqrt -1e-9", [] { Sqrt(C(-1e-9)); }, false, 0, "Sqrt", "value < 0", sqrtneg},
      {"LogLink 0", [] { LogLink(C(0)); }, false, 0, "LogLink", "value <= 0", log0},
      {"LogLink -1", [] { LogLink(C(-1)); }, false, 0, "LogLink", "value <= 0", logneg},
      {"CotLink 0", [] { CotLink(C(0)); }, false, 0, "CotLink", "IsZero()", pole},
      {"CothLink 0", [] { CothLink(C(0)); }, false, 0, "CothLink", "IsZero()", pole},
      {"SqrtLink -1", [] { SqrtLink(C(-1)); }, false, 0, "SqrtLink", "value < 0", sqrtneg},
      {"log2 0", [] { Log2(C(0)); }, false, 0, "Log2", "value <= 0", log0, "log2(0)"},
      {"log10 -1", [] { Log10Link(C(-1)); }, false, 0, "Log10Link", "value <= 0", logneg,
       "log10(-1)"},
      {"log1p -1", [] { Log1p(C(-1)); }, false, 0, "Log1p", "value <= -1", log0, "log1p(-1)"},
      {"log1p -2", [] { Log1p(C(-2)); }, false, 0, "Log1p", "value <= -1", logneg},
      {"asin 2", [] { Asin(C(2)); }, false, 0, "Asin", "|value| > 1", kOutsideDomain, "asin(2)"},
      {"acos -1.5", [] { AcosLink(C(-1.5)); }, false, 0, "AcosLink", "|value| > 1", kOutsideDomain},
      {"acosh 0.5", [] { Acosh(C(0.5)); }, false, 0, "Acosh", "value < 1", kOutsideDomain},
      {"atanh 1", [] { Atanh(C(1)); }, false, 0, "Atanh", "|value| == 1", pole, "atanh(1)"},
      {"atanh -1", [] { AtanhLink(C(-1)); }, false, 0, "AtanhLink", "|value| == 1", pole},
      {"atanh 3", [] { Atanh(C(3)); }, false, 0, "Atanh", "|value| > 1", kOutsideDomain},
  });
}

TEST(Errors, CopyingBuildersLeaveOperandsAloneOnError) {
  // q has a factor 3y on purpose: gathering coefficients would pull the 3 out of that factor, so a
  // consolidation done on the operand itself would show in its first node.
  Expression x = V(1, 2), zero = C(0), q = BoundTinyProduct({V(2, 3), V(3)});
  const Expression x0 = Copy(x), q0 = Copy(q);
  EXPECT_THROW(x / zero, ErrDivideByZero);
  // The division by q fails later than the one by zero: the coefficients have to be gathered
  // before the divisor is seen to be too small. This is the error that could leave an operand half
  // changed.
  EXPECT_THROW(x / q, ErrDivideByZero);
  EXPECT_TRUE(x->IsEqualTo(x0));
  EXPECT_TRUE(zero->IsEqualTo(C(0)));
  // q's factors keep their coefficients: the consolidation happened on a copy.
  EXPECT_TRUE(q->GetNode(0)->IsEqualTo(q0->GetNode(0)));
  Expression m = C(-1);
  EXPECT_THROW(Log(m), ErrNotPermitted);
  EXPECT_TRUE(m->IsEqualTo(C(-1)));
}

TEST(Errors, EmptyHandlesAreRefusedAsInternalErrors) {
  // A handle without a node, which is different from an expression of value 0. It is tried on
  // either side of a binary builder, in both families, and inside an argument list, because each
  // of these places has to refuse it before following the handle.
  Expression empty = Expression::Empty();
  EXPECT_THROW(empty + V(1), InternalError);
  EXPECT_THROW(V(1) * empty, InternalError);
  EXPECT_THROW(SumLink(V(1), empty), InternalError);
  EXPECT_THROW(Sin(empty), InternalError);
  EXPECT_THROW(SqrtLink(empty), InternalError);
  EXPECT_THROW(Other("f", {V(1), empty}), InternalError);
}

// ---- properties ------------------------------------------------------------

// Builds each operator over random raw operands (fixed seed) and checks that
// the result has the raw node's value wherever that is finite, that the
// operands are unchanged and that nothing is shared with them.
TEST(Properties, BuildersKeepTheValueOfRandomOperands) {
  // With a fixed seed a failure can be repeated, and the case number in the message is enough to
  // find it. Adding or removing a draw from rng anywhere in the loop changes all the later cases.
  std::mt19937 rng(20240611);
  zeltest::RandomTreeOptions o;
  // The points have four coordinates, so this number must not exceed 4; otherwise the evaluation
  // would read past the end of a point.
  o.nvars = 3;
  o.maxdepth = 3;
  const double exponents[] = {2, 3, -1, 0.5, 1.5, -0.5, 0.25, 4, 1.0 / 3};
  int built = 0, checked = 0;
  for (int n = 0; n < 3000; ++n) {
    const Op op = static_cast<Op>(n % 5);
    // The operator repeats every 5 cases and this setting every 3. As 3 and 5 have no common
    // factor, each operator is met with and without the additional functions.
    o.morefunctions = n % 3 == 2;
    Expression a = zeltest::RandomTree(rng, o);
    // For a power, about half of the cases take an exponent from the list, which reaches the
    // merging rules for constant exponents; a random tree would seldom be such a constant. The
    // extra draws happen only for kPow, because the left side of the condition is tested first.
    Expression b =
        (op == kPow && rng() % 2 == 0) ? C(exponents[rng() % 9]) : zeltest::RandomTree(rng, o);
    const Expression a0 = Copy(a), b0 = Copy(b);
    // A placeholder, needed because the result is used after the try block that assigns it.
    Expression r = Expression::Empty();
    try {
      r = Copying(op, a, b);
    } catch (ErrBase const&) {
      continue;  // a division by a constant zero
    }
    ++built;
    const std::string what = "random case " + std::to_string(n);
    // The reference is built from the snapshots and not from a and b, so it stays right even if
    // the builder has altered its operands.
    checked += ExpectSameValue(N(RawCode(op), {a0, b0}), r, what);
    ASSERT_TRUE(a->IsEqualTo(a0) && b->IsEqualTo(b0)) << what << ": an operand changed";
    ASSERT_FALSE(SharesNode(r, a) || SharesNode(r, b)) << what << ": shares a node";
  }
  // Guards against a test that checks almost nothing: of the 3000 cases fewer than 500 may end in
  // an exception. The next line does the same for the points, of which there can be at most 3000 *
  // 6 = 18000.
  EXPECT_GT(built, 2500);
  EXPECT_GT(checked, 10000) << "too few points with a finite value";
}

// Rebuilds random raw trees bottom-up with the builders, as a reader of
// outside expressions does, and compares the values.
Expression Rebuild(Expression const& e) {
  // Works from the leaves upwards: the children are rebuilt first, then joined by the builder for
  // this operator, and the node's own coefficient is multiplied in at the end. An operator node
  // needs at least one child, two for FRACTION and POWER, because the cases below index k
  // directly.
  const int op = e->GetOpType();
  if (e->IsLeaf()) return Copy(e);
  std::vector<Expression> k;
  for (auto const& ch : e->nodes) k.push_back(Rebuild(ch));
  Expression r = Expression::Empty();
  switch (op) {
    case SUM:
      // Folds from the left, so a sum of three terms is built as (k0 + k1) + k2. This sends partly
      // simplified sums back into the builder, which the tables do only for chosen shapes.
      r = k[0];
      for (size_t i = 1; i < k.size(); ++i) r = r + k[i];
      break;
    case DIFFERENCE:
      r = k[0];
      for (size_t i = 1; i < k.size(); ++i) r = r - k[i];
      break;
    case PRODUCT:
      r = k[0];
      for (size_t i = 1; i < k.size(); ++i) r = r * k[i];
      break;
    case FRACTION:
      r = k[0] / k[1];
      break;
    case POWER:
      r = k[0] ^ k[1];
      break;
    case PLUS:
      // Unary plus does not change the value, so the rebuilt child stands for the whole node.
      r = k[0];
      break;
    case MINUS:
      r = -k[0];
      break;
    default:
      if (IsFunction(op)) {
        r = CopyingBuilderOf(op)(k[0]);
        break;
      }
      // This records a failure but does not leave the function, so a usable expression is still
      // returned to the caller.
      ADD_FAILURE() << "unexpected operator " << op;
      return Copy(e);
  }
  // The builders above saw only the children, so the coefficient of this node is still missing.
  // Leaves do not get here, as their copy already includes it. The exponent is not restored, so an
  // operator node passed in has to have exponent 1.
  return Expression(e->GetCoeff()) * r;
}

// x * x^1e300 was built as x^1e300, and x / x^1e300 as x^-1e300: the
// exponents' rounded sum is even, so the value at x = -1 changed sign.  Such
// factors now stay apart, in both families, also inside a product.
TEST(Properties, PowersOfAVariableMergeOnlyWhereTheExponentSumIsExact) {
  using Op = std::function<Expression(Expression, Expression)>;
  // Within this test Op is the function type declared just above, which hides the enum of the same
  // name used by the tables.
  const Op copying_times = [](Expression a, Expression b) { return a * b; };
  const Op linking_times = [](Expression a, Expression b) { return ProductLink(a, b); };
  const Op copying_over = [](Expression a, Expression b) { return a / b; };
  const Op linking_over = [](Expression a, Expression b) { return FractionLink(a, b); };
  // The operands are given as functions because each pass needs new trees twice, for raw and for
  // the builder, and a linking builder may take over what it receives.
  struct Case {
    const char* what;
    std::function<Expression()> a, b;
    int op;  // PRODUCT or FRACTION
  };
  const std::vector<Case> cases = {
      {"x * x^1e300", [] { return V(1); }, [] { return V(1, 1, 1e300); }, PRODUCT},
      {"x^-1e300 * x", [] { return V(1, 1, -1e300); }, [] { return V(1); }, PRODUCT},
      {"(x y) * x^1e300",
       [] {
         return N(PRODUCT, {V(1), V(2)});
       },
       [] { return V(1, 1, 1e300); }, PRODUCT},
      {"x / x^1e300", [] { return V(1); }, [] { return V(1, 1, 1e300); }, FRACTION},
      {"x / (x^1e300 y)", [] { return V(1); },
       [] {
         return N(PRODUCT, {V(1, 1, 1e300), V(2)});
       },
       FRACTION},
      {"(x^1e300 y) / x",
       [] {
         return N(PRODUCT, {V(1, 1, 1e300), V(2)});
       },
       [] { return V(1); }, FRACTION},
  };
  for (auto const& c : cases) {
    for (bool linking : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (linking ? " (linking)" : " (copying)"));
      Expression raw = N(c.op, {c.a(), c.b()});
      Op const& build = c.op == PRODUCT ? (linking ? linking_times : copying_times)
                                        : (linking ? linking_over : copying_over);
      Expression r = build(c.a(), c.b());
      // Only 1 and -1 can be used: any other base raised to 1e300 overflows or vanishes. At -1,
      // x^1e300 is 1, as 1e300 is an even number, so x * x^1e300 is -1 where the merged power
      // would give 1.
      for (double x1 : {-1.0, 1.0}) {
        const double x[] = {x1, 1.5};
        // Compared exactly, without a tolerance, since the powers are 1 or -1 at these points and
        // add no rounding.
        EXPECT_EQ(MathEval(*r, x), MathEval(*raw, x)) << r->ToString();
      }
    }
  }
}

// (-1e300 x^2) * (1e300 x^2) was built as -inf x^4, 1e300 * (1e300 x) as
// inf x, and a product times 1e300 ((-1e300 x) y) put 1e300 into -1e300 x:
// NaN at x = 0, where the product is 0.  Coefficients that would
// overflow or underflow stay on their operands, in both families.
TEST(Properties, ProductsKeepCoefficientsThatWouldOverflow) {
  struct Case {
    const char* what;
    std::function<Expression()> a, b;
  };
  // The rows vary where the large coefficients sit: on two variables, on a constant, on a factor
  // inside a product, and on the product itself. In the last two rows the builder has to notice
  // that one particular factor cannot take the coefficient, although another place for it exists.
  const std::vector<Case> cases = {
      {"(-1e300 x^2) (1e300 x^2)", [] { return V(1, -1e300, 2); }, [] { return V(1, 1e300, 2); }},
      {"1e300 (1e300 x)", [] { return C(1e300); }, [] { return V(1, 1e300); }},
      {"(1e-300 x) (1e-300 y)", [] { return V(1, 1e-300); }, [] { return V(2, 1e-300); }},
      {"(x y) (1e300 x) with 1e300 on x",
       [] {
         return N(PRODUCT, {V(1, 1e300), V(2)});
       },
       [] { return V(1, 1e300); }},
      {"(y x) (1e300 ((-1e300 x) y)): 1e300 cannot go into -1e300 x",
       [] {
         return N(PRODUCT, {V(2), V(1)});
       },
       [] {
         return N(PRODUCT, {V(1, -1e300), V(2)}, 1e300);
       }},
      {"(-1e300 (x y)) ((-1e300) x): the constant factor cannot go into -1e300",
       [] {
         return N(PRODUCT, {V(1), V(2)}, -1e300);
       },
       [] {
         return N(PRODUCT, {C(-1e300), V(1)});
       }},
  };
  for (auto const& c : cases) {
    for (bool linking : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (linking ? " (linking)" : " (copying)"));
      Expression raw = N(PRODUCT, {c.a(), c.b()});
      Expression r = linking ? ProductLink(c.a(), c.b()) : c.a() * c.b();
      // Zero exposes an infinite coefficient, as inf * 0 is NaN. The tiny value shows a finite
      // result that merging would lose: with both at 1e-200, (1e300 x * y) * (1e300 x) is 1e100 *
      // 1e-200 * 1e100 = 1, although the coefficients multiplied together would be 1e600.
      for (double x1 : {0.0, 1e-200}) {
        const double x[] = {x1, 1e-200};
        const double want = MathEval(*raw, x);
        const double got = MathEval(*r, x);
        EXPECT_TRUE(zeltest::Near(want, got)) << r->ToString() << ": " << want << " vs " << got;
      }
    }
  }
}

// 2 (1e308 x + y) had 2 pushed into its terms, giving inf x: NaN at x = 0;
// and 1e308 f + 1e308 f was merged into inf f.
// A sum coefficient that would overflow a term's stays on the sum, in
// products and quotients by a constant and when more terms are added, and a
// coefficient bound to an outside number stays bound (it was multiplied into
// the terms and read again from outside).
TEST(Properties, SumsKeepCoefficientsThatWouldOverflow) {
  // These are functions so that each use makes a new tree. The coefficients are chosen close to
  // the largest double, about 1.8e308: doubling 1e308 is already too much, so one careless
  // multiplication or merge gives inf.
  auto big = [] { return N(SUM, {V(1, 1e308), V(2)}); };
  auto bigscaled = [] { return N(SUM, {V(1, 1e308), V(2)}, 2); };
  auto bigsin = [] { return N(SIN, {V(1)}, 1e308); };
  auto bigsum = [] { return N(SUM, {V(1), V(2)}, 1e308); };
  struct Case {
    const char* what;
    // The reference and the two families are written out separately for each row, since the rows
    // mix sums, products and quotients and no single operator code would fit them.
    std::function<Expression()> raw, copying, linking;
  };
  const std::vector<Case> cases = {
      {"2 (1e308 x + y)",
       [&] {
         return N(PRODUCT, {C(2), big()});
       },
       [&] { return C(2) * big(); }, [&] { return ProductLink(C(2), big()); }},
      {"(1e308 x + y) / 0.5",
       [&] {
         return N(FRACTION, {big(), C(0.5)});
       },
       [&] { return big() / C(0.5); }, [&] { return FractionLink(big(), C(0.5)); }},
      {"(1e308 x) / 1e-5: the coefficient would overflow",
       [&] {
         return N(FRACTION, {V(1, 1e308), C(1e-5)});
       },
       [&] { return V(1, 1e308) / C(1e-5); }, [&] { return FractionLink(V(1, 1e308), C(1e-5)); }},
      {"2 (1e308 x + y) + y",
       [&] {
         return N(SUM, {bigscaled(), V(2)});
       },
       [&] { return bigscaled() + V(2); }, [&] { return SumLink(bigscaled(), V(2)); }},
      {"(y + 1) + 2 (1e308 x + y)",
       [&] {
         return N(SUM, {N(SUM, {V(2), C(1)}), bigscaled()});
       },
       [&] {
         return N(SUM, {V(2), C(1)}) + bigscaled();
       },
       [&] {
         return SumLink(N(SUM, {V(2), C(1)}), bigscaled());
       }},
      // like terms whose coefficients add up to inf stay apart
      {"1e308 sin x + 1e308 sin x",
       [&] {
         return N(SUM, {bigsin(), bigsin()});
       },
       [&] { return bigsin() + bigsin(); }, [&] { return SumLink(bigsin(), bigsin()); }},
      {"(1e308 x + y) + 1e308 x",
       [&] {
         return N(SUM, {big(), V(1, 1e308)});
       },
       [&] { return big() + V(1, 1e308); }, [&] { return SumLink(big(), V(1, 1e308)); }},
      {"(y + 1e308 sin x) + 1e308 sin x",
       [&] {
         return N(SUM, {N(SUM, {V(2), bigsin()}), bigsin()});
       },
       [&] {
         return N(SUM, {V(2), bigsin()}) + bigsin();
       },
       [&] {
         return SumLink(N(SUM, {V(2), bigsin()}), bigsin());
       }},
      {"1e308 (x + y) + 1e308 (x + y)",
       [&] {
         return N(SUM, {bigsum(), bigsum()});
       },
       [&] { return bigsum() + bigsum(); }, [&] { return SumLink(bigsum(), bigsum()); }},
  };
  for (auto const& c : cases) {
    for (bool linking : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (linking ? " (linking)" : " (copying)"));
      Expression raw = c.raw();
      Expression r = linking ? c.linking() : c.copying();
      // At 1e-300 the term 1e308 x is 1e8, so the original expression is an ordinary number there,
      // while an infinite coefficient would make it inf; at 0 it would make it NaN.
      for (double x1 : {0.0, 1e-300}) {
        // The second value is less than 1 for a reason: 1e308 (x + y) taken twice is 1.5e308 here,
        // just within the range. With y = 1 the reference itself would overflow.
        const double x[] = {x1, 0.75};
        const double want = MathEval(*raw, x);
        // Without this, a new row whose reference overflows would no longer test what it is meant
        // to test.
        ASSERT_TRUE(std::isfinite(want));
        EXPECT_TRUE(zeltest::Near(want, MathEval(*r, x))) << r->ToString();
      }
    }
  }
  double outside = 3;
  double* src = &outside;
  Expression bound = N(SUM, {V(1), V(2)});
  bound->SetDependencyOnOperand(1, &src);
  // The sum is built while the outside number is 3 and evaluated after it becomes 5. A binding
  // that is kept gives 5 * (1 + 2) + 4 = 19; a coefficient frozen at building time would give 3 *
  // 3 + 4 = 13. The variable outside has to stay alive until that evaluation.
  Expression r = bound + V(3);
  outside = 5;
  const double x[] = {1, 2, 4};
  EXPECT_EQ(MathEval(*r, x), 5 * (1 + 2) + 4) << r->ToString();
}

TEST(Properties, RebuildingRandomTreesKeepsTheirValue) {
  std::mt19937 rng(7);
  zeltest::RandomTreeOptions o;
  // Deeper than in the test above, because here each level is passed through a builder again and
  // the simplifications act on results of earlier ones.
  o.maxdepth = 5;
  int built = 0, checked = 0;
  for (int n = 0; n < 1500; ++n) {
    o.morefunctions = n % 2 == 1;
    Expression raw = zeltest::RandomTree(rng, o);
    Expression r = Expression::Empty();
    try {
      // One refused constant anywhere in the tree abandons the whole rebuild, so deep trees are
      // skipped more easily than single operators.
      r = Rebuild(raw);
    } catch (ErrBase const&) {
      continue;  // a constant outside a function's domain, or a zero divisor
    }
    ++built;
    checked += ExpectSameValue(raw, r, "random tree " + std::to_string(n));
  }
  // Keeps the skipped trees below a third of the 1500. The limit on points is out of at most 1500
  // * 6 = 9000, so more than half of them must have a finite value.
  EXPECT_GT(built, 1000);
  EXPECT_GT(checked, 5000) << "too few points with a finite value";
}

}  // namespace
