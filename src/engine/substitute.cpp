// Substitution and rewriting in place: fixing variables to numbers, renaming
// and renumbering variables, cutting a subexpression out and putting a new
// variable in its place, overwriting a node with another expression, and
// replacing every occurrence of a subexpression.
//
// Every operation keeps the identity of the nodes it rewrites, so every
// handle to a rewritten node sees the change.
#include <cmath>
#include <functional>

#include "engine/basicexpression.h"
#include "engine/nesting.h"

namespace zel {

namespace {

Expression NewVariable(int vi, std::string const& vn) {
  return Expression::Adopt(new BasicExpression(1.0, vi, vn));
}

// A constant reading 0 is never cut out, so that the answer "constant 0"
// always means that the tree was left unchanged.
bool IsCuttable(BasicExpression const& n) { return !(n.IsConstant() && NearZero(n.GetValue())); }

using Matcher = std::function<bool(BasicExpression const&)>;

// Post-order search below n (n itself is not tested): the first operator
// child is searched before it is tested itself, earlier children before
// later ones.  The first match is moved out into *piece and its slot holds
// the new variable; returns whether something was cut.
bool CutBelow(BasicExpression& n, int vi, std::string const& vn, Matcher const& match,
              Expression* piece, const char* method) {
  NestingGuard level(method);
  for (auto& child : n.nodes) {
    if (!child->IsLeaf() && CutBelow(*child, vi, vn, match, piece, method)) return true;
    if (match(*child) && IsCuttable(*child)) {
      *piece = child;
      child = NewVariable(vi, vn);
      return true;
    }
  }
  return false;
}

// As CutBelow, and if nothing below matches, this node itself is tested: its
// deep copy is the piece and the node becomes the new variable.
Expression CutFirst(BasicExpression& n, int vi, std::string const& vn, Matcher const& match,
                    const char* method) {
  Expression piece(0.0);
  if (CutBelow(n, vi, vn, match, &piece, method)) return piece;
  if (!match(n) || !IsCuttable(n)) return piece;
  Expression shallow = Expression::Adopt(new BasicExpression(n));
  piece.SetToCopyOf(shallow);
  n.BecomeVariable(vi, vn);
  return piece;
}

// Whether the node target occurs in the tree below (and including) r.
bool Contains(BasicExpression const& r, BasicExpression const* target) {
  NestingGuard level("ReplaceWithExpression");
  if (&r == target) return true;
  for (auto const& child : r.nodes)
    if (Contains(*child, target)) return true;
  return false;
}

}  // namespace

void BasicExpression::VariableToConstant(int vi, double c) {
  if (IsLeaf()) {
    SubstituteVariableWithConstant(vi, c);
    return;
  }
  for (auto& child : nodes) child->VariableToConstant(vi, c);
}

void BasicExpression::ResetVarNames(std::string name, int lid, int uid) {
  NestingGuard level("ResetVarNames");
  switch (GetOpType()) {
    case VAR:
      if (lid <= varindex && varindex <= uid) varname = name;
      return;
    case CONST:
      return;
    default:
      for (auto& child : nodes) child->ResetVarNames(name, lid, uid);
  }
}

void BasicExpression::ReplaceVariable(int vi1, int vi2, std::string vn2) {
  if (!DependsOnVariable(vi1)) return;
  if (IsVariable()) {
    varindex = vi2;
    varname = vn2;
    return;
  }
  for (auto& child : nodes) child->ReplaceVariable(vi1, vi2, vn2);
}

void BasicExpression::ReplaceVariable(int vi1, int vi2, std::string vn2, double c2) {
  if (!DependsOnVariable(vi1)) return;
  if (IsVariable()) {
    varindex = vi2;
    varname = vn2;
    double c = GetCoeff() * c2;
    if (dependency == kCoeffDependency)
      dependency = kNoDependency;  // the scaled coefficient is the one read
    coeff = c;
    return;
  }
  for (auto& child : nodes) child->ReplaceVariable(vi1, vi2, vn2, c2);
}

// Cutting operations.  The piece that is cut out is returned and a new
// variable (index vi, name vn, coefficient 1, exponent 1) stands in its
// place, so the variable stands for the piece with its coefficient and
// exponent.  Only one piece is cut per call.  The constant 0 is the answer
// when nothing was cut; a constant reading 0 never matches, so that answer is
// never ambiguous.
Expression BasicExpression::ReplaceByOperatorRecursive(int vi, std::string vn, int optype) {
  Expression piece(0.0);
  CutBelow(
      *this, vi, vn, [optype](BasicExpression const& n) { return n.GetOpType() == optype; }, &piece,
      "ReplaceByOperatorRecursive");
  return piece;
}

Expression BasicExpression::ReplaceByOperator(int vi, std::string vn, int optype) {
  return CutFirst(
      *this, vi, vn, [optype](BasicExpression const& n) { return n.GetOpType() == optype; },
      "ReplaceByOperator");
}

Expression BasicExpression::ReplaceBySchemaRecursive(int vi, std::string vn, Expression schema) {
  Expression piece(0.0);
  CutBelow(
      *this, vi, vn, [&schema](BasicExpression const& n) { return n.IsEqualBySchema(schema); },
      &piece, "ReplaceBySchemaRecursive");
  return piece;
}

Expression BasicExpression::ReplaceBySchema(int vi, std::string vn, Expression schema) {
  return CutFirst(
      *this, vi, vn, [&schema](BasicExpression const& n) { return n.IsEqualBySchema(schema); },
      "ReplaceBySchema");
}

// This node takes r's content and keeps its identity:
//   VAR    index, name, coefficient and exponent of r
//   CONST  r's value (its coefficient and exponent applied), coefficient 1
//   other  r's code, label, coefficient and exponent
// and r's children, shared.  The numbers are read through r's getters and
// this node's dependency is dropped, so the node reads what was written.  If
// this node occurs inside r, a deep copy of r is taken first, so the node
// reads r as it was and no cycle forms.
void BasicExpression::ReplaceWithExpression(Expression r) {
  if (r.Get() == this) return;
  if (Contains(*r, this)) r = r.DeepCopy();
  nodes.clear();
  dependency = kNoDependency;
  switch (r->GetOpType()) {
    case VAR:
      optype = VAR;
      varindex = r->GetVarIndex();
      varname = r->GetVarName();
      coeff = r->GetCoeff();
      exponent = r->GetExponent();
      break;
    case CONST:
      optype = CONST;
      value = r->GetValue();
      coeff = 1;
      exponent = 1;
      break;
    default:
      optype = r->GetOpType();
      if (optype == OTHER) SetOpLabel(r->GetOpLabel());
      coeff = r->GetCoeff();
      exponent = r->GetExponent();
  }
  for (auto const& child : r->nodes) AddNode(child);
}

// Every node equal to needle (coefficients and exponents included) takes r's
// content, in post-order; a replaced node is not searched again.
int BasicExpression::ReplaceSubexpression(Expression needle, Expression r) {
  NestingGuard level("ReplaceSubexpression");
  int count = 0;
  if (!IsLeaf())
    for (auto& child : nodes) count += child->ReplaceSubexpression(needle, r);
  if (IsEqualTo(needle)) {
    ReplaceWithExpression(r);
    ++count;
  }
  return count;
}

}  // namespace zel
