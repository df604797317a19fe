// Operator codes and Operand, the payload of every expression node.
//
// An Operand is what a node knows of its own: its operator code, the value of a
// constant, the index and name of a variable, a coefficient, an exponent, a
// label for operators known only by name, a pair of bounds written by interval
// evaluation, and optionally a dependency that reads the value, coefficient or
// exponent from an outside double.
//
// What a node denotes (stated here once for the whole engine): a leaf denotes
// coeff * base^exponent, the base being the constant's value or the
// variable; an operator node denotes coeff * (the operator applied to its
// children).  The exponent field of an operator node is not part of its
// value: the builders make operator nodes of exponent 1 and the evaluators
// (Eval, FastEval, FastEvalBatch, Interval) never read it.
//
// The operator table is in operators.h, the numeric constants and tests in
// numeric.h.  This header knows nothing of children, handles or R.
#ifndef ZEL_ENGINE_OPERAND_H
#define ZEL_ENGINE_OPERAND_H

#include <string>

#include "engine/numeric.h"
#include "engine/operators.h"

namespace zel {

// Which of a node's numbers is read from an outside double: the values of
// the field Operand::dependency.  The numbers are part of the interface.
enum Dependency : int {
  kNoDependency = 0,
  kValueDependency = 1,
  kCoeffDependency = 2,
  kExponentDependency = 3,
};

class Operand {
 public:
  // The fields every pass reads (operator, dependency, variable index, the
  // numbers and their outside sources) fill the first 64 bytes, one cache
  // line; the names and bounds, read rarely, come after.
  int optype;
  int dependency;  // a Dependency: 0 none, 1 value, 2 coefficient, 3 exponent
  int varindex;
  double value;
  double coeff;
  double exponent;
  double* valuesource;     // borrowed
  double* coeffsource;     // borrowed
  double* exponentsource;  // borrowed
  std::string oplabel;
  std::string varname;
  double lb;
  double ub;

  Operand();
  explicit Operand(double v);
  explicit Operand(int n);
  Operand(int t, bool isvar);
  Operand(double c, int i, std::string name);
  Operand(Operand const& t);
  Operand& operator=(Operand const& t) = default;
  ~Operand() = default;

  int GetOpType() const { return optype; }
  void SetOpType(int t) { optype = t; }
  std::string GetOpLabel() const { return oplabel; }
  void SetOpLabel(std::string l) { oplabel = std::move(l); }

  // Effective value: for a CONST, coeff * value^exponent (or the outside value
  // when the value is bound); for other nodes the stored value.
  double GetValue() const;
  double GetSimpleValue() const;
  void SetValue(double v);  // also makes the node a CONST

  int GetVarIndex() const { return varindex; }
  void SetVarIndex(int i);  // also makes the node a VAR
  std::string GetVarName() const { return varname; }
  void SetVarName(std::string n);  // also makes the node a VAR

  double GetCoeff() const {
    return (dependency == kCoeffDependency && coeffsource != nullptr) ? *coeffsource : coeff;
  }
  void SetCoeff(double c) { coeff = c; }
  double GetExponent() const {
    return (dependency == kExponentDependency && exponentsource != nullptr) ? *exponentsource
                                                                            : exponent;
  }
  void SetExponent(double e) { exponent = e; }

  double GetLB() const { return lb; }
  double GetUB() const { return ub; }
  void SetLB(double b) { lb = b; }
  void SetUB(double b) { ub = b; }

  bool IsConstant() const { return optype == CONST; }
  bool IsVariable() const { return optype == VAR; }
  bool IsLeaf() const { return optype == CONST || optype == VAR; }

  // Numeric tests with the zero tolerance; false for anything but a CONST.
  bool IsZero() const;
  bool HasValue(double x) const;
  bool IsLessThan(double x) const;
  bool IsGreaterThan(double x) const;

  // kind 0 binds the value, 1 the coefficient, 2 the exponent to *source
  // (the field dependency becomes kind + 1); the second form names the
  // number: SetDependencyOnOperand(kCoeffDependency, &p) is kind 1.
  void SetDependencyOnOperand(int kind, double** source);
  void SetDependencyOnOperand(Dependency which, double** source) {
    SetDependencyOnOperand(static_cast<int>(which) - 1, source);
  }
  void EnforceDependencyOnOperand();
  void ConsolidateValue();
  void SubstituteVariableWithConstant(int i, double c);

  bool operator==(Operand const& t) const;

  std::string ToString() const;
};

}  // namespace zel

#endif  // ZEL_ENGINE_OPERAND_H
