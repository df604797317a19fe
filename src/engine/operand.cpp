// Operand: constructors, effective numbers, numeric tests, dependencies and
// leaf text; the operator table's names; the numeric helpers of numeric.h.
#include "engine/operand.h"

#include <cmath>
#include <cstring>
#include <sstream>

namespace zel {

namespace {

struct OperatorRow {
  int code;
  const char* rname;
  const char* separator;
  const char* prefix;
  OperatorKind kind;
  bool rreads;
};

#define ZEL_OPERATOR_ROW(name, code, rname, sep, prefix, kind, stem, rreads, shape) \
  {code, rname, sep, prefix, kind, rreads},
constexpr OperatorRow kOperators[] = {ZEL_OPERATORS(ZEL_OPERATOR_ROW)};
#undef ZEL_OPERATOR_ROW

const OperatorRow* FindOperator(int code) {
  for (auto const& op : kOperators)
    if (op.code == code) return &op;
  return nullptr;
}

// 2^31: magnitudes from here on do not fit the 32-bit int the integer tests
// truncate to.
constexpr double kIntRange = 2147483648.0;

}  // namespace

int FunctionFromRName(const char* name) {
  if (name == nullptr) return -1;
  for (auto const& op : kOperators)
    if (op.kind == kFunction && op.rreads && std::strcmp(op.rname, name) == 0) return op.code;
  return -1;
}

const char* OperatorRName(int code) {
  const OperatorRow* op = FindOperator(code);
  return op ? op->rname : "";
}
const char* OperatorSeparator(int code) {
  const OperatorRow* op = FindOperator(code);
  return op ? op->separator : "UNKNOWNOP";
}
const char* OperatorPrefix(int code) {
  const OperatorRow* op = FindOperator(code);
  return op ? op->prefix : "UNKNOWNOP";
}

namespace {
// The setting in force; only ScopedTolerance changes it, and always back.
Tolerance& Setting() {
  static Tolerance setting = Tolerance::Default();
  return setting;
}
}  // namespace

Tolerance CurrentTolerance() { return Setting(); }

ScopedTolerance::ScopedTolerance(Tolerance t) : previous_(Setting()) { Setting() = t; }
ScopedTolerance::~ScopedTolerance() { Setting() = previous_; }

double ZelNearZero() { return Setting().zero; }
double ZelInfinity() { return kInfinityStandIn; }

bool is_integer(double x) {
  double a = std::fabs(x);
  if (!(a < kIntRange)) return false;  // also NaN
  int n = static_cast<int>(std::floor(a));
  const double d = std::fabs(a - n);
  return d == 0 || d < Setting().integer;
}

// floor(x) of an integer-valued x with |x| < 2^31 fits an int (down to -2^31).
bool is_even(double x) {
  if (!is_integer(x)) return false;
  long long n = static_cast<long long>(std::floor(x));
  return (n & 1) == 0;
}

bool is_odd(double x) {
  if (!is_integer(x)) return false;
  long long n = static_cast<long long>(std::floor(x));
  return n % 2 == 1;  // the remainder takes the dividend's sign: -3 gives -1
}

Operand::Operand()
    : optype(CONST),
      dependency(kNoDependency),
      varindex(-1),
      value(0),
      coeff(1),
      exponent(1),
      valuesource(nullptr),
      coeffsource(nullptr),
      exponentsource(nullptr),
      lb(-kInfinityStandIn),
      ub(kInfinityStandIn) {}

Operand::Operand(double v) : Operand() { value = v; }

Operand::Operand(int n) : Operand() { value = static_cast<double>(n); }

Operand::Operand(int t, bool isvar) : Operand() {
  if (isvar) {
    optype = VAR;
    varindex = t;
  } else {
    optype = t;
  }
}

Operand::Operand(double c, int i, std::string name) : Operand() {
  optype = VAR;
  varindex = i;
  coeff = c;
  varname = std::move(name);
}

Operand::Operand(Operand const& t)
    : optype(t.optype),
      dependency(t.dependency),
      varindex(t.varindex),
      value(t.value),
      coeff(t.coeff),
      exponent(t.exponent),
      valuesource(t.valuesource),
      coeffsource(t.coeffsource),
      exponentsource(t.exponentsource),
      oplabel(t.oplabel),
      varname(t.varname),
      lb(-kInfinityStandIn),
      ub(kInfinityStandIn) {}

double Operand::GetValue() const {
  if (optype != CONST) return value;
  if (dependency == kValueDependency) return valuesource != nullptr ? *valuesource : value;
  if (dependency == kCoeffDependency || dependency == kExponentDependency) return value;
  if (exponent == 1) return coeff * value;
  if (exponent == 2) return coeff * value * value;
  return std::pow(value, exponent) * coeff;
}

double Operand::GetSimpleValue() const {
  return (dependency == kValueDependency && valuesource != nullptr) ? *valuesource : value;
}

void Operand::SetValue(double v) {
  value = v;
  optype = CONST;
}

void Operand::SetVarIndex(int i) {
  varindex = i;
  optype = VAR;
}

void Operand::SetVarName(std::string n) {
  varname = std::move(n);
  optype = VAR;
}

bool Operand::IsZero() const {
  if (optype != CONST) return false;
  return NearZero(GetValue());
}

bool Operand::HasValue(double x) const {
  if (optype != CONST) return false;
  return NearValue(GetValue(), x);
}

bool Operand::IsLessThan(double x) const {
  if (optype != CONST) return false;
  return AtMost(GetValue(), x);
}

bool Operand::IsGreaterThan(double x) const {
  if (optype != CONST) return false;
  return AtLeast(GetValue(), x);
}

void Operand::SetDependencyOnOperand(int kind, double** source) {
  dependency = kind + 1;
  switch (dependency) {
    case kValueDependency:
      valuesource = *source;
      break;
    case kCoeffDependency:
      coeffsource = *source;
      break;
    case kExponentDependency:
      exponentsource = *source;
      break;
    default:
      break;  // a kind outside 0 .. 2 binds no source
  }
}

void Operand::EnforceDependencyOnOperand() {
  switch (dependency) {
    case kValueDependency:
      if (valuesource != nullptr) value = *valuesource;
      break;
    case kCoeffDependency:
      if (coeffsource != nullptr) coeff = *coeffsource;
      break;
    case kExponentDependency:
      if (exponentsource != nullptr) exponent = *exponentsource;
      break;
    default:
      break;  // kNoDependency, or a number outside the enum: nothing is bound
  }
}

void Operand::ConsolidateValue() {
  value = GetValue();
  optype = CONST;
  coeff = 1;
  exponent = 1;
}

void Operand::SubstituteVariableWithConstant(int i, double c) {
  if (optype != VAR || varindex != i) return;
  double v = GetCoeff() * std::pow(c, GetExponent());
  optype = CONST;
  value = v;
  varindex = -1;
  coeff = 1;
  exponent = 1;
}

bool Operand::operator==(Operand const& t) const {
  if (this == &t) return true;
  return optype == t.optype && GetValue() == t.GetValue() && varindex == t.varindex;
}

namespace {
void WriteNumber(std::ostringstream& os, double d) { os << d; }
}  // namespace

std::string Operand::ToString() const {
  double c = GetCoeff();
  if (c == 0) return "0";
  std::ostringstream os;
  if (optype == CONST) {
    WriteNumber(os, GetValue());
    return os.str();
  }
  if (optype != VAR) return "";
  double e = GetExponent();
  const std::string name = varindex != -1 ? varname : std::string("_var_not_found_");
  if (c != 1) {
    WriteNumber(os, c);
    if (varindex == -1 && e == 1) {
      os << "*_" << name;
      return os.str();
    }
    os << "*";
  }
  os << name;
  if (e != 1) {
    os << "^";
    WriteNumber(os, e);
  }
  return os.str();
}

}  // namespace zel
