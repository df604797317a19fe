// Standard-form reformulation: new variables for subexpressions, with their
// defining expressions, and new variables for products of a binary and a
// continuous variable, with the linear relations that tie them.
//
// Both rewrite in place and keep the value: wherever the new variables take
// the values their definitions (or relations) give them, the rewritten
// expression has the value of the original.
#include <algorithm>

#include "engine/basicexpression.h"
#include "engine/builders.h"
#include "engine/nesting.h"
#include "engine/power_rules.h"
#include "engine/simplify.h"

namespace zel {

namespace {

Expression NewVariable(int vi, std::string const& vn) {
  return Expression::Adopt(new BasicExpression(1.0, vi, vn));
}

// The node's payload (coefficient and exponent included) with its children
// shared: the new variable stands for the whole node.
Expression PayloadCopy(BasicExpression const& n) {
  return Expression::Adopt(new BasicExpression(n));
}

bool IsBinary(int v, std::map<int, bool>& integrality, std::map<int, double>& vlb,
              std::map<int, double>& vub) {
  return integrality[v] && vlb[v] == 0 && vub[v] == 1;
}

}  // namespace

void BasicExpression::SmithStandardForm(int defvarindex, std::string defvarname,
                                        std::vector<int>& oplist, std::vector<Expression>& schemata,
                                        std::vector<Expression>& defcons) {
  defcons.clear();
  SmithStandardFormRecursive(defvarindex, defvarname, oplist, schemata, defcons);
}

// Post-order: the children are rewritten first, each using the indices after
// those its predecessors took.  Then, at this node:
//   matches a schema      n      -> w,  definition n
//   code in oplist        n      -> w,  definition n
//   PRODUCT in oplist     c*f0*f1*...*fk (k >= 2)
//                                -> w_j, definitions  f_k*f_(k-1)      (w_0)
//                                                     f_(k-2)*w_0      (w_1)
//                                                     ...
//                                                     c*(f0*w_(j-1))   (w_j)
// A schema wins over a code; the first definition appended defines the
// variable with the index the call was given, each further one the next.
// Every definition carries the coefficient of what it replaces, so each new
// variable stands for the whole node.  A product with an exponent other than
// 1 is not split: its definition is a copy of it, exponent included.
void BasicExpression::SmithStandardFormRecursive(int defvarindex, std::string defvarname,
                                                 std::vector<int>& oplist,
                                                 std::vector<Expression>& schemata,
                                                 std::vector<Expression>& defcons) {
  NestingGuard level("SmithStandardForm");
  int n = GetSize();
  if (!IsLeaf() && n > 0) {
    for (int i = 0; i < n; ++i) {
      size_t before = defcons.size();
      nodes[static_cast<size_t>(i)]->SmithStandardFormRecursive(defvarindex, defvarname, oplist,
                                                                schemata, defcons);
      defvarindex += static_cast<int>(defcons.size() - before);
    }
  }
  for (auto const& schema : schemata) {
    if (!IsEqualBySchema(schema)) continue;
    defcons.push_back(PayloadCopy(*this));
    BecomeVariable(defvarindex, defvarname, 1);
    return;
  }
  if (std::find(oplist.begin(), oplist.end(), GetOpType()) == oplist.end()) return;
  if (GetOpType() == PRODUCT && n > 2 && GetExponent() == 1) {
    // c*f0*...*f(n-1): the last two factors first, then one factor at a time
    // onto the variable defined before.
    defcons.push_back(nodes[static_cast<size_t>(n - 1)] * nodes[static_cast<size_t>(n - 2)]);
    for (int k = n - 3; k >= 0; --k) {
      Expression d = nodes[static_cast<size_t>(k)] * NewVariable(defvarindex, defvarname);
      if (k == 0) d = Expression(GetCoeff()) * d;
      defcons.push_back(d);
      ++defvarindex;
    }
  } else {
    defcons.push_back(PayloadCopy(*this));
  }
  BecomeVariable(defvarindex, defvarname, 1);
}

int BasicExpression::ProdBinCont(int prodbincontindex, std::string prodbincontname,
                                 std::map<int, bool>& integrality, std::map<int, double>& vlb,
                                 std::map<int, double>& vub,
                                 std::map<int, std::pair<double, double>>& addedvarbounds,
                                 std::vector<Expression>& addedcons) {
  addedcons.clear();
  addedvarbounds.clear();
  return ProdBinContRecursive(prodbincontindex, prodbincontname, integrality, vlb, vub,
                              addedvarbounds, addedcons);
}

// Post-order; each replaced product takes the next index.  At this node:
//   c * (cx*x) * (cy*y), x binary (flagged, bounds exactly 0 and 1), y with
//   bounds [L, U], the exponents of both factors and of the product 1
//     -> (c*cx*cy) * w,  with the relations (each read as <= 0)
//          w - U*x,   L*x - w,   w - y + L - L*x,   y - U + U*x - w
//   which for x in {0, 1} and y in [L, U] hold exactly when w = x*y.  The
//   range of w is the hull of {0} and [L, U], intersected with a range
//   already recorded for its index.  When both factors are binary, the first
//   is taken as x.  The bounds of y are those of the input maps, or, for a
//   variable made by an earlier replacement, its recorded range.
int BasicExpression::ProdBinContRecursive(int prodbincontindex, std::string prodbincontname,
                                          std::map<int, bool>& integrality,
                                          std::map<int, double>& vlb, std::map<int, double>& vub,
                                          std::map<int, std::pair<double, double>>& addedvarbounds,
                                          std::vector<Expression>& addedcons) {
  NestingGuard level("ProdBinCont");
  if (IsLeaf()) return 0;
  int count = 0;
  for (auto& child : nodes)
    count += child->ProdBinContRecursive(prodbincontindex + count, prodbincontname, integrality,
                                         vlb, vub, addedvarbounds, addedcons);
  int index = prodbincontindex + count;
  if (GetOpType() != PRODUCT || GetSize() != 2 || GetExponent() != 1) return count;
  BasicExpression const& f0 = *nodes[0];
  BasicExpression const& f1 = *nodes[1];
  if (!f0.IsVariable() || !f1.IsVariable()) return count;
  // x^2*y or x*y^0.5 is not x*y: only plain factors are replaced.
  if (f0.GetExponent() != 1 || f1.GetExponent() != 1) return count;
  int b, y;
  if (IsBinary(f0.GetVarIndex(), integrality, vlb, vub)) {
    b = f0.GetVarIndex();
    y = f1.GetVarIndex();
  } else if (IsBinary(f1.GetVarIndex(), integrality, vlb, vub)) {
    b = f1.GetVarIndex();
    y = f0.GetVarIndex();
  } else {
    return count;
  }
  // The three coefficients move onto w: a product that over- or underflows
  // (1e300 * 1e150) would change the value, so such a node stays as it is.
  const double c0 = GetCoeff() * f0.GetCoeff();
  if (!ProductKeepsScale(GetCoeff(), f0.GetCoeff()) || !ProductKeepsScale(c0, f1.GetCoeff()))
    return count;
  const double c = c0 * f1.GetCoeff();
  // A factor that is itself a variable made by this reformulation (a product
  // inside a product) has its range recorded with the new variables.
  auto made = addedvarbounds.find(y);
  double L = made != addedvarbounds.end() ? made->second.first : vlb[y];
  double U = made != addedvarbounds.end() ? made->second.second : vub[y];
  std::pair<double, double> range(std::min(0.0, L), std::max(0.0, U));
  auto known = addedvarbounds.find(index);
  if (known != addedvarbounds.end()) {
    range.first = std::max(known->second.first, range.first);
    range.second = std::min(known->second.second, range.second);
  }
  addedvarbounds[index] = range;

  Expression w = NewVariable(index, prodbincontname);
  Expression x = Expression::Adopt(new BasicExpression(1.0, b, "x"));
  Expression yv = Expression::Adopt(new BasicExpression(1.0, y, "y"));
  Expression Lc(L);
  Expression Uc(U);
  Expression r[4] = {
      w - Uc * x,                // w <= U x
      Lc * x - w,                // w >= L x
      ((w - yv) + Lc) - Lc * x,  // w <= y - L (1 - x)
      ((yv - Uc) + Uc * x) - w,  // w >= y - U (1 - x)
  };
  for (auto& rel : r) {
    Simplify(&rel);
    addedcons.push_back(rel);
  }
  BecomeVariable(index, prodbincontname, c);
  return count + 1;
}

}  // namespace zel
