// Expansion of products over sums.
#include "engine/basicexpression.h"
#include "engine/builders.h"
#include "engine/power_rules.h"

namespace zel {

// Multiplies each product out over its first sum factor, children first:
//   c * f1 * ... * (cs * (u1 + u2 + ...)) * ... * fn
//     -> t*u1 + t*u2 + ...,   t = (c * cs) * f1 * ... * fn  (the other factors)
// built with the arithmetic builders, so like terms and factors merge as they
// are built.  The node's content is replaced by the expansion.  One call
// distributes each product over one sum; a product with several sum factors
// needs repeated calls, e.g. x*(a + b)*(c + d) -> x*(c + d)*a + x*(c + d)*b.
// Only products and sums whose exponent is 1 take part, and only where the
// two coefficients multiply without overflow or underflow, and go into every
// term of the sum in scale (ScaleIntoSumTermKeepsValue).
bool BasicExpression::DistributeProductsOverSums() {
  if (IsLeaf() || nodes.empty()) return false;
  bool changed = false;
  for (auto& child : nodes) changed |= child->DistributeProductsOverSums();
  // A power of a product or of a sum, (x*(a + b))^e or x*(a + b)^e, is not
  // multiplied out.
  if (GetOpType() != PRODUCT || GetExponent() != 1) return changed;
  size_t k = 0;
  while (k < nodes.size() && !(nodes[k]->GetOpType() == SUM && nodes[k]->GetExponent() == 1)) ++k;
  if (k == nodes.size()) return changed;
  Expression s = nodes[k];
  // The coefficients of the product and of the sum stay with the other
  // factors, so the expansion keeps the value; where their product overflows
  // or underflows (1e308 * (2 (u + v))), the product is left as it is.
  if (!ProductKeepsScale(GetCoeff(), s->GetCoeff())) return changed;
  // Each term t*u carries the two coefficients times u's number; where one of
  // them would leave scale, 1e308 * (x + tan(x)) * ..., the sum of the terms
  // could be inf or NaN where the product is finite.
  const double c = GetCoeff() * s->GetCoeff();
  for (auto const& u : s->nodes)
    if (!ScaleIntoSumTermKeepsValue(c, u->IsConstant() ? u->GetValue() : u->GetCoeff())) return changed;
  Expression t(c);
  for (size_t i = 0; i < nodes.size(); ++i)
    if (i != k) t = std::move(t) * nodes[i];
  // The terms are added through a Chain: the same sum as adding them one by
  // one, without a scan of the terms so far at every step.
  Chain acc(Expression(0.0));
  for (auto const& u : s->nodes) acc.Add(t * u);
  ReplaceWithExpression(acc.Result());
  return true;
}

}  // namespace zel
