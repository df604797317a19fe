// The node: constructors, copies, destruction and the in-place coefficient
// rewrites.
#include <cmath>
#include <utility>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/fastexpression.h"
#include "engine/power_rules.h"

namespace zel {

BasicExpression::BasicExpression() : Operand(), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(double v) : Operand(v), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(int n) : Operand(n), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(int t, bool isvar)
    : Operand(t, isvar), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(double c, int i, std::string name)
    : Operand(c, i, std::move(name)), hasfastevaltree(false), handlecount(0) {}

// Shallow: the children are shared (each counter rises by one).
BasicExpression::BasicExpression(BasicExpression const& e)
    : Operand(e), Tree<BasicExpression>(e), hasfastevaltree(false), handlecount(0) {}

BasicExpression::BasicExpression(Operand const& o, OperandOnly)
    : Operand(o), hasfastevaltree(false), handlecount(0) {}

// A deep copy is made without recursion, so that a tree of any depth can be
// copied: a list of (source, copy) pairs whose children are still to be
// copied.  Should an allocation fail, the nodes copied so far are already
// children of the copy and are released with it.
BasicExpression::BasicExpression(Expression const& t, bool deep)
    : Operand(*t.object), hasfastevaltree(false), handlecount(0) {
  if (!deep) {
    nodes = t->nodes;  // shared
    return;
  }
  std::vector<std::pair<BasicExpression const*, BasicExpression*>> todo{{t.Get(), this}};
  while (!todo.empty()) {
    auto [from, to] = todo.back();
    todo.pop_back();
    to->nodes.reserve(from->nodes.size());
    for (auto const& child : from->nodes) {
      to->nodes.push_back(Expression::Adopt(new BasicExpression(*child.object, OperandOnly{})));
      if (!child->nodes.empty()) todo.emplace_back(child.Get(), to->nodes.back().Get());
    }
  }
}

BasicExpression::~BasicExpression() {
  if (hasfastevaltree) DeleteFastEvalTree();
  // The Tree base then releases the children, first to last.
}

namespace {
void BecomeConstant(BasicExpression& n, double v) {
  n.nodes.clear();
  n.optype = CONST;
  n.value = v;
  n.coeff = 1;
  n.exponent = 1;
}
}  // namespace

void BasicExpression::One() { BecomeConstant(*this, 1); }
void BasicExpression::Zero() { BecomeConstant(*this, 0); }

void BasicExpression::BecomeVariable(int vi, std::string const& vn, double c) {
  nodes.clear();
  optype = VAR;
  varindex = vi;
  varname = vn;
  coeff = c;
  exponent = 1;
  dependency = kNoDependency;
}

// c * (c1 f1) * (c2 f2) ... -> (c c1 c2 ...) * f1 * f2 ...; a gathered
// coefficient that counts as 0 makes the product the constant 0, and one
// out of scale leaves the coefficients where they are (GatherCoeffs).
void BasicExpression::ConsolidateProductCoeffs() {
  if (optype != PRODUCT) return;
  double c = 1;
  switch (GatherCoeffs(*this, &c)) {
    case Gathering::kZero:
      Zero();
      return;
    case Gathering::kLeave:
      return;
    case Gathering::kGather:
      break;
  }
  for (auto& f : nodes) f->SetCoeff(1);
  coeff = c;
}

// c * (t1 + t2 + ...) -> c t1 + c t2 + ..., recursively through sums nested
// directly in sums.
void BasicExpression::DistributeCoeffOverSum() {
  if (optype != SUM) return;
  double c = GetCoeff();
  if (c == 1) return;
  coeff = 1;
  for (auto& t : nodes) {
    t->SetCoeff(c * t->GetCoeff());
    t->DistributeCoeffOverSum();
  }
}

// c * (f1 * f2 ...) -> (c f1) * f2 ..., then the same inside every factor that
// is itself a product.  A product without factors keeps its coefficient, since
// there is nowhere to put it.
void BasicExpression::DistributeCoeffOverProduct() {
  if (optype != PRODUCT) return;
  double c = GetCoeff();
  if (c == 1 || nodes.empty()) return;
  coeff = 1;
  nodes[0]->SetCoeff(c * nodes[0]->GetCoeff());
  for (auto& f : nodes) f->DistributeCoeffOverProduct();
}

void BasicExpression::EnforceDependency() {
  if (IsLeaf()) {
    EnforceDependencyOnOperand();
    return;
  }
  for (auto& child : nodes) child->EnforceDependency();
}

// Releasing the handle frees every node below that no one else holds; a
// shared node is only released and stays intact, with everything below it,
// for its other owners.  The release does not recurse (Pointer::FreeNode), so
// this works at any depth.
void RecursiveDestroy(Expression* a) { a->Destroy(); }

}  // namespace zel
