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

#include <cstddef>
#include <cstdint>
#include <ostream>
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

struct fevaltree;

// A name kept once per process: equal texts share one index into a table
// that only grows (names are few beside the nodes that carry them, and a
// node then holds 4 bytes instead of a string).  It reads like the string it
// stands for: it converts to std::string, compares with strings and with
// other names, and c_str() stays valid for the life of the process.  The
// table may be read from several threads; adding to it takes a lock.
class Name {
 public:
  Name() : id_(0) {}
  Name(std::string const& s) : id_(Intern(s)) {}        // NOLINT: implicit on purpose
  Name(const char* s) : id_(Intern(std::string(s))) {}  // NOLINT: implicit on purpose
  Name& operator=(std::string const& s) {
    id_ = Intern(s);
    return *this;
  }
  Name& operator=(const char* s) {
    id_ = Intern(std::string(s));
    return *this;
  }

  std::string str() const { return std::string(c_str(), size()); }
  operator std::string() const { return str(); }  // NOLINT: implicit on purpose
  const char* c_str() const;
  std::size_t size() const;
  bool empty() const { return id_ == 0; }

  friend bool operator==(Name a, Name b) { return a.id_ == b.id_; }
  friend bool operator!=(Name a, Name b) { return a.id_ != b.id_; }
  friend bool operator==(Name a, std::string const& b) {
    return a.size() == b.size() && b.compare(0, b.size(), a.c_str(), a.size()) == 0;
  }
  friend bool operator==(std::string const& b, Name a) { return a == b; }
  friend bool operator!=(Name a, std::string const& b) { return !(a == b); }
  friend bool operator!=(std::string const& b, Name a) { return !(a == b); }
  friend bool operator==(Name a, const char* b) { return a == std::string(b); }
  friend bool operator!=(Name a, const char* b) { return !(a == std::string(b)); }
  friend bool operator==(const char* b, Name a) { return a == std::string(b); }
  friend bool operator!=(const char* b, Name a) { return !(a == std::string(b)); }
  friend std::ostream& operator<<(std::ostream& os, Name a) {
    return os.write(a.c_str(), static_cast<std::streamsize>(a.size()));
  }

 private:
  static std::uint32_t Intern(std::string const& s);
  std::uint32_t id_;  // 0: the empty name
};

class Operand {
 public:
  // The fields every pass reads are in the node; the outside sources of a
  // dependency, the bounds, the operator label and the node's compiled fast
  // tree, which few nodes have, are in a record allocated on first use.
  int optype;
  int dependency;  // a Dependency: 0 none, 1 value, 2 coefficient, 3 exponent
  int varindex;
  Name varname;
  double value;
  double coeff;
  double exponent;

  Operand();
  explicit Operand(double v);
  explicit Operand(int n);
  Operand(int t, bool isvar);
  Operand(double c, int i, std::string name);
  // Copies take the numbers, names, label and dependency; not the bounds.
  Operand(Operand const& t);
  // Assignment takes the bounds too, and leaves the node's fast tree alone.
  Operand& operator=(Operand const& t);
  ~Operand();

  int GetOpType() const { return optype; }
  void SetOpType(int t) { optype = t; }
  std::string GetOpLabel() const {
    return extra_ != nullptr ? extra_->oplabel.str() : std::string();
  }
  void SetOpLabel(std::string const& l) {
    if (extra_ != nullptr || !l.empty()) Extra().oplabel = l;
  }
  // The label as an interned name (cheap to compare).
  Name OpLabel() const { return extra_ != nullptr ? extra_->oplabel : Name(); }

  // The outside doubles a dependency reads (borrowed; null when unset).  Only
  // the one the field dependency names is read.
  double* GetValueSource() const { return extra_ != nullptr ? extra_->valuesource : nullptr; }
  double* GetCoeffSource() const { return extra_ != nullptr ? extra_->coeffsource : nullptr; }
  double* GetExponentSource() const { return extra_ != nullptr ? extra_->exponentsource : nullptr; }

  // Effective value: for a CONST, coeff * value^exponent (or the outside value
  // when the value is bound); for other nodes the stored value.
  double GetValue() const;
  double GetSimpleValue() const;
  void SetValue(double v);  // also makes the node a CONST

  int GetVarIndex() const { return varindex; }
  void SetVarIndex(int i);  // also makes the node a VAR
  std::string GetVarName() const { return varname.str(); }
  void SetVarName(std::string n);  // also makes the node a VAR

  double GetCoeff() const {
    return (dependency == kCoeffDependency && extra_ != nullptr && extra_->coeffsource != nullptr)
               ? *extra_->coeffsource
               : coeff;
  }
  void SetCoeff(double c) { coeff = c; }
  double GetExponent() const {
    return (dependency == kExponentDependency && extra_ != nullptr &&
            extra_->exponentsource != nullptr)
               ? *extra_->exponentsource
               : exponent;
  }
  void SetExponent(double e) { exponent = e; }

  // Bounds written by interval evaluation; (-inf, inf) standing in until set.
  double GetLB() const { return extra_ != nullptr ? extra_->lb : -kInfinityStandIn; }
  double GetUB() const { return extra_ != nullptr ? extra_->ub : kInfinityStandIn; }
  // Setting a bound to its stand-in allocates no record.
  void SetLB(double b) {
    if (extra_ != nullptr || b != -kInfinityStandIn) Extra().lb = b;
  }
  void SetUB(double b) {
    if (extra_ != nullptr || b != kInfinityStandIn) Extra().ub = b;
  }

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

 protected:
  // The node's compiled fast tree, kept in the out-of-line record; copies and
  // assignments of the operand never touch it.
  fevaltree* FastTreeSlot() const { return extra_ != nullptr ? extra_->fastevaltree : nullptr; }
  void SetFastTreeSlot(fevaltree* f) {
    if (extra_ != nullptr || f != nullptr) Extra().fastevaltree = f;
  }

 private:
  struct Rare {
    double* valuesource = nullptr;     // borrowed
    double* coeffsource = nullptr;     // borrowed
    double* exponentsource = nullptr;  // borrowed
    double lb = -kInfinityStandIn;
    double ub = kInfinityStandIn;
    fevaltree* fastevaltree = nullptr;  // owned by the node, not by the operand
    Name oplabel;
  };
  Rare& Extra() {
    if (extra_ == nullptr) extra_ = new Rare();
    return *extra_;
  }
  Rare* extra_;
};

}  // namespace zel

#endif  // ZEL_ENGINE_OPERAND_H
