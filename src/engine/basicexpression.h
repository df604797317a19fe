// BasicExpression, the node of every expression tree.
//
// A node is an Operand (its own numbers and names) and a Tree (its ordered
// child handles), plus the fast-evaluation tree it may have compiled and owns.
// Nodes are always reached through Expression handles.  The members are
// grouped by subsystem; each group is implemented in its own source file:
//   model        node.cpp, equality.cpp, render.cpp
//   expansion    expand.cpp
//   analysis     classify.cpp, linear_parts.cpp, substitute.cpp,
//                standard_form.cpp
//   evaluation   eval.cpp, fastexpression.cpp, interval.cpp
// Neither the node nor its bases have virtual functions.
#ifndef ZEL_ENGINE_BASICEXPRESSION_H
#define ZEL_ENGINE_BASICEXPRESSION_H

#include <cstddef>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "engine/errors.h"
#include "engine/operand.h"
#include "engine/tree.h"

namespace zel {

class BasicExpression;
struct fevaltree;

using Expression = Pointer<BasicExpression>;

class BasicExpression : public Operand, public Tree<BasicExpression> {
 public:
  bool hasfastevaltree;  // the node owns a compiled fast tree (FastEvalTreeIfBuilt)
  // The counter of the handles that refer to this node: kept in the node, it
  // is freed with it and costs no allocation of its own, and a handle is a
  // single pointer.  Not copied with the node; only Pointer touches it.
  int handlecount;

  // ---- construction (node.cpp) --------------------------------------------
  BasicExpression();
  explicit BasicExpression(double v);
  explicit BasicExpression(int n);
  BasicExpression(int t, bool isvar);
  BasicExpression(double c, int i, std::string name);
  // Shallow copy: the operand fields (not lb, ub) and shared children.
  BasicExpression(BasicExpression const& e);
  // deep: children are deep copies; otherwise shared.
  BasicExpression(Expression const& t, bool deep);
  BasicExpression& operator=(BasicExpression const&) = delete;
  ~BasicExpression();
  // Nodes are carved from slabs of equal slots (node.cpp): no allocator
  // header per node, and a slab goes back when its last node does.
  static void* operator new(std::size_t n);
  static void operator delete(void* p, std::size_t n) noexcept;
  // The operand fields of o as the copies take them (not lb, ub), no
  // children.
  struct OperandOnly {};
  BasicExpression(Operand const& o, OperandOnly);

  // ---- in-place coefficient rewrites (node.cpp) ---------------------------
  void One();   // becomes the constant 1, children released
  void Zero();  // becomes the constant 0, children released
  // Becomes the variable c * x_vi named vn (exponent 1, no dependency),
  // children released.
  void BecomeVariable(int vi, std::string const& vn, double c = 1);
  void ConsolidateProductCoeffs();
  void DistributeCoeffOverSum();
  void DistributeCoeffOverProduct();
  void EnforceDependency();
  bool IsEqualByOperator(int op) const { return optype == op; }
  bool IsOptStandard() { return false; }
  void Debug() const {}

  // ---- structural equality (equality.cpp) ---------------------------------
  bool IsEqualTo(double x) const;  // a CONST whose value is exactly x
  bool IsEqualToNoCoeff(Expression const& t) const;
  bool IsEqualTo(Expression const& t) const;
  bool operator==(BasicExpression const& t) const;  // as IsEqualToNoCoeff

  // ---- text rendering (render.cpp) ----------------------------------------
  std::string ToString() const;
  std::string PrintTree(int indent, int step) const;

  // ---- expansion (expand.cpp) ---------------------------------------------
  bool DistributeProductsOverSums();
  // Multiplies out all products of sums and whole powers of sums, merging
  // like terms; in place, true when the tree changed.  With maxterms, throws
  // ErrNotPermitted rather than form a sum of more terms.
  bool Expand();
  bool Expand(std::size_t maxterms);

  // ---- structural classification (classify.cpp) ---------------------------
  bool IsLinear() const;
  bool IsQuadratic(int& kind) const;
  bool IsQuadratic() const;
  bool IsEqualBySchema(Expression const& schema) const;
  int NumberOfVariables(int& maxindex) const;
  int NumberOfVariables() const;
  bool DependsOnVariable(int vi) const;
  // 0: depends on vi nonlinearly, 1: linearly, 2: does not depend on vi.
  int DependsLinearlyOnVariable(int vi) const;
  void GetVarIndices(std::vector<int>& vi);
  void GetVarIndicesInSchema(std::vector<int>& vi, Expression schema);
  std::string FindVariableName(int vi);
  bool IsEvidentlyConvex();
  bool IsEvidentlyConcave();
  bool IsEvidentlyConvex(double lb, double ub);
  bool IsSmithStandard(double lb, double ub);
  bool IsSmithStandard();

  // ---- linear and nonlinear parts (linear_parts.cpp) ----------------------
  double GetConstantPart();
  double RemoveAdditiveConstant();
  bool GetLinearInfo(std::vector<double>& lincoeff, std::vector<int>& linvi,
                     std::vector<std::string>& linvn, double& c);
  bool GetPureLinearInfo(std::vector<double>& lincoeff, std::vector<int>& linvi,
                         std::vector<std::string>& linvn, double& c);
  Expression GetLinearPart();
  Expression GetPureLinearPart();
  Expression GetNonlinearPart();
  Expression GetPureNonlinearPart();

  // ---- substitution and rewriting (substitute.cpp) ------------------------
  void VariableToConstant(int vi, double c);
  void ResetVarNames(std::string name, int lid, int uid);
  void ReplaceVariable(int vi1, int vi2, std::string vn2);
  void ReplaceVariable(int vi1, int vi2, std::string vn2, double c2);
  Expression ReplaceByOperatorRecursive(int vi, std::string vn, int optype);
  Expression ReplaceByOperator(int vi, std::string vn, int optype);
  Expression ReplaceBySchemaRecursive(int vi, std::string vn, Expression schema);
  Expression ReplaceBySchema(int vi, std::string vn, Expression schema);
  void ReplaceWithExpression(Expression r);
  int ReplaceSubexpression(Expression needle, Expression r);

  // ---- standard-form reformulation (standard_form.cpp) --------------------
  void SmithStandardForm(int defvarindex, std::string defvarname, std::vector<int>& oplist,
                         std::vector<Expression>& schemata, std::vector<Expression>& defcons);
  void SmithStandardFormRecursive(int defvarindex, std::string defvarname, std::vector<int>& oplist,
                                  std::vector<Expression>& schemata,
                                  std::vector<Expression>& defcons);
  int ProdBinCont(int prodbincontindex, std::string prodbincontname,
                  std::map<int, bool>& integrality, std::map<int, double>& vlb,
                  std::map<int, double>& vub,
                  std::map<int, std::pair<double, double>>& addedvarbounds,
                  std::vector<Expression>& addedcons);
  int ProdBinContRecursive(int prodbincontindex, std::string prodbincontname,
                           std::map<int, bool>& integrality, std::map<int, double>& vlb,
                           std::map<int, double>& vub,
                           std::map<int, std::pair<double, double>>& addedvarbounds,
                           std::vector<Expression>& addedcons);

  // ---- direct evaluation (eval.cpp) ---------------------------------------
  double Eval(double* x, std::map<int, int>& varmap, int vsize) const;
  double Eval(double* x, int vsize) const;

  // ---- fast-evaluation trees (fastexpression.cpp) -------------------------
  void CreateFastEvalTreeRecursive(fevaltree* fet);
  void CreateFastEvalTree();
  fevaltree* GetFastEvalTree();
  // The compiled fast tree the node owns, or null; builds nothing.
  fevaltree* FastEvalTreeIfBuilt() const { return hasfastevaltree ? FastTreeSlot() : nullptr; }
  void DeleteFastEvalTreeRecursive(fevaltree* fet);
  void DeleteFastEvalTree();
  double FastEvalRecursive(fevaltree* fet, double* x, std::map<int, int>* varmap, int vsize);
  double FastEval(fevaltree* fet, double* x, std::map<int, int>& varmap, int vsize);
  double FastEval(fevaltree* fet, double* x, int vsize);
  double FastEval(double* x, std::map<int, int>& varmap, int vsize);
  double FastEval(double* x, int vsize);

  // ---- interval evaluation and bound tightening (interval.cpp) ------------
  void Interval(std::map<int, double>& vlb, std::map<int, double>& vub, double& expmin,
                double& expmax);
  void FBBTUpDown(std::map<int, double>& vlb, std::map<int, double>& vub, double L, double U);
  void FBBTDown(double L, double U);
};

// Releases the tree *a refers to, children before parents; shared subtrees
// stay intact for their other owners.  *a is empty afterwards.
void RecursiveDestroy(Expression* a);

// Canonical orders of product factors and sum terms (equality.cpp).
class NodeOrder {
 public:
  bool operator()(Expression const& a, Expression const& b) const;
};
class NodeOrderSum {
 public:
  bool operator()(Expression const& a, Expression const& b) const;
};

}  // namespace zel

#endif  // ZEL_ENGINE_BASICEXPRESSION_H
