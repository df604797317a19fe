// Operator codes and Operand, the payload of every expression node.
//
// An Operand is what a node knows of its own: its operator code, the value of a
// constant, the index and name of a variable, a coefficient, an exponent, a
// label for operators known only by name, a pair of bounds written by interval
// evaluation, and optionally a dependency that reads the value, coefficient or
// exponent from an outside double.  A leaf denotes coeff * base^exponent; an
// operator node denotes coeff * (the operator applied to its children).
//
// The numeric constants and tests are in numeric.h.  This header knows nothing
// of children, handles or R.
#ifndef ZEL_ENGINE_OPERAND_H
#define ZEL_ENGINE_OPERAND_H

#include <string>

#include "engine/numeric.h"

namespace zel {

// The operator table: one line per kind.
//   X(name, code, R function name, infix separator, prefix)
// The separator is written between the children of a node with two or more
// children, the prefix before the single child of a node with at most one.
// An empty R name means the kind has no R form (leaves, OTHER uses its label).
#define ZEL_OPERATORS(X)                                   \
  X(SUM, 0, "+", "+", "UNKNOWNOP")                         \
  X(DIFFERENCE, 1, "-", "-", "UNKNOWNOP")                  \
  X(PRODUCT, 2, "*", "*", "UNKNOWNOP")                     \
  X(FRACTION, 3, "/", "/", "UNKNOWNOP")                    \
  X(POWER, 4, "^", "^", "UNKNOWNOP")                       \
  X(PLUS, 5, "+", "UNKNOWNOP", "")                         \
  X(MINUS, 6, "-", "UNKNOWNOP", "-")                       \
  X(LOG, 7, "log", "UNKNOWNOP", "log")                     \
  X(EXP, 8, "exp", "UNKNOWNOP", "exp")                     \
  X(SIN, 9, "sin", "UNKNOWNOP", "sin")                     \
  X(COS, 10, "cos", "UNKNOWNOP", "cos")                    \
  X(TAN, 11, "tan", "UNKNOWNOP", "tan")                    \
  X(COT, 12, "cot", "UNKNOWNOP", "cot")                    \
  X(SINH, 13, "sinh", "UNKNOWNOP", "sinh")                 \
  X(COSH, 14, "cosh", "UNKNOWNOP", "cosh")                 \
  X(TANH, 15, "tanh", "UNKNOWNOP", "tanh")                 \
  X(COTH, 16, "coth", "UNKNOWNOP", "coth")                 \
  X(SQRT, 17, "sqrt", "UNKNOWNOP", "sqrt")                 \
  X(VAR, 18, "", "UNKNOWNOP", "UNKNOWNOP")                 \
  X(CONST, 19, "", "UNKNOWNOP", "UNKNOWNOP")               \
  X(OTHER, 20, "", "UNKNOWNOP", "UNKNOWNOP")

#define ZEL_DECLARE_OPCODE(name, code, rname, sep, prefix) name = code,
enum OperatorCode : int { ZEL_OPERATORS(ZEL_DECLARE_OPCODE) };
#undef ZEL_DECLARE_OPCODE

// Names of an operator code; "UNKNOWNOP" (or "" for the R name) for codes
// outside the table.  OTHER nodes print their label instead.
const char* OperatorRName(int code);
const char* OperatorSeparator(int code);
const char* OperatorPrefix(int code);

class Operand {
 public:
  // The fields every pass reads (operator, dependency, variable index, the
  // numbers and their outside sources) fill the first 64 bytes, one cache
  // line; the names and bounds, read rarely, come after.
  int optype;
  int dependency;  // 0 none, 1 value, 2 coefficient, 3 exponent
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
    return (dependency == 2 && coeffsource != nullptr) ? *coeffsource : coeff;
  }
  void SetCoeff(double c) { coeff = c; }
  double GetExponent() const {
    return (dependency == 3 && exponentsource != nullptr) ? *exponentsource : exponent;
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

  // kind 0 binds the value, 1 the coefficient, 2 the exponent to *source.
  void SetDependencyOnOperand(int kind, double** source);
  void EnforceDependencyOnOperand();
  void ConsolidateValue();
  void SubstituteVariableWithConstant(int i, double c);

  bool operator==(Operand const& t) const;

  std::string ToString() const;
};

}  // namespace zel

#endif  // ZEL_ENGINE_OPERAND_H
