// Operand: constructors, effective numbers, numeric tests, dependencies and
// leaf text; the operator table's names; the numeric helpers of numeric.h.
#include "engine/operand.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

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
    if (op.kind == kFunction && op.rreads && op.rname[0] == name[0] &&
        std::strcmp(op.rname, name) == 0)
      return op.code;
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

// ---- the table of names ------------------------------------------------------
//
// A name's record is its length (4 bytes), its characters and a closing NUL,
// padded to 4 bytes, in blocks of 1 MB that are never moved or freed; a
// record longer than a block gets a block of its own.  The index of a name is
// (block << 18) | (offset / 4), so that reading a name needs no lock: the
// block's address is written before any index into it is handed out.
// Finding an existing name goes through an open-addressing hash table of
// indexes, used under the lock only.
namespace {

constexpr std::size_t kBlockBytes = std::size_t{1} << 20;
constexpr std::uint32_t kOffsetBits = 18;  // offsets in units of 4 bytes
constexpr std::size_t kMaxBlocks = std::size_t{1} << (32 - kOffsetBits);

struct NameTable {
  std::mutex lock;
  char* blocks[kMaxBlocks] = {};
  std::size_t nblocks = 0;
  std::size_t used = kBlockBytes;  // bytes used in the last block: none yet
  std::vector<std::uint32_t> slots = std::vector<std::uint32_t>(1024, 0);  // 0: free
  std::size_t count = 0;
};

NameTable& Names() {
  static NameTable* t = new NameTable();  // lives as long as the process
  return *t;
}

const char* Record(std::uint32_t id) {
  return Names().blocks[id >> kOffsetBits] + std::size_t{id & ((1u << kOffsetBits) - 1)} * 4;
}

std::uint32_t RecordSize(std::uint32_t id) {
  std::uint32_t n;
  std::memcpy(&n, Record(id), sizeof n);
  return n;
}

std::size_t Hash(const char* p, std::size_t n) {
  std::size_t h = 1469598103934665603ull;
  for (std::size_t i = 0; i < n; ++i) h = (h ^ static_cast<unsigned char>(p[i])) * 1099511628211ull;
  return h;
}

bool Same(std::uint32_t id, std::string const& s) {
  return RecordSize(id) == s.size() && std::memcmp(Record(id) + 4, s.data(), s.size()) == 0;
}

// Places the record of s and returns its index (the caller holds the lock).
std::uint32_t Store(NameTable& t, std::string const& s) {
  if (s.size() > 0xFFFFFFF0u) throw std::length_error("name too long");
  std::size_t const bytes = (4 + s.size() + 1 + 3) / 4 * 4;
  if (t.nblocks == 0) {
    t.blocks[0] = new char[kBlockBytes];
    t.nblocks = 1;
    t.used = 4;  // the index 0 means the empty name: no record starts there
  }
  if (t.used + bytes > kBlockBytes) {
    if (t.nblocks == kMaxBlocks) throw std::length_error("too many names");
    t.blocks[t.nblocks] = new char[std::max(bytes, kBlockBytes)];
    ++t.nblocks;
    t.used = 0;
  }
  std::size_t const block = t.nblocks - 1;
  char* p = t.blocks[block] + t.used;
  std::uint32_t const n = static_cast<std::uint32_t>(s.size());
  std::memcpy(p, &n, sizeof n);
  std::memcpy(p + 4, s.data(), s.size());
  p[4 + s.size()] = '\0';
  std::uint32_t const id = static_cast<std::uint32_t>((block << kOffsetBits) | (t.used / 4));
  // A record that filled a block of its own closes it.
  t.used = bytes > kBlockBytes ? kBlockBytes : t.used + bytes;
  return id;
}

void Grow(NameTable& t) {
  std::vector<std::uint32_t> bigger(t.slots.size() * 2, 0);
  std::size_t const mask = bigger.size() - 1;
  for (std::uint32_t id : t.slots) {
    if (id == 0) continue;
    std::size_t i = Hash(Record(id) + 4, RecordSize(id)) & mask;
    while (bigger[i] != 0) i = (i + 1) & mask;
    bigger[i] = id;
  }
  t.slots.swap(bigger);
}

}  // namespace

std::uint32_t Name::Intern(std::string const& s) {
  if (s.empty()) return 0;
  NameTable& t = Names();
  std::lock_guard<std::mutex> guard(t.lock);
  if (2 * (t.count + 1) > t.slots.size()) Grow(t);
  std::size_t const mask = t.slots.size() - 1;
  std::size_t i = Hash(s.data(), s.size()) & mask;
  while (t.slots[i] != 0) {
    if (Same(t.slots[i], s)) return t.slots[i];
    i = (i + 1) & mask;
  }
  std::uint32_t const id = Store(t, s);
  t.slots[i] = id;
  ++t.count;
  return id;
}

const char* Name::c_str() const { return id_ == 0 ? "" : Record(id_) + 4; }
std::size_t Name::size() const { return id_ == 0 ? 0 : RecordSize(id_); }

// ---- operands -------------------------------------------------------------------

Operand::Operand()
    : optype(CONST),
      dependency(kNoDependency),
      varindex(-1),
      value(0),
      coeff(1),
      exponent(1),
      extra_(nullptr) {}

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
  varname = name;
}

Operand::Operand(Operand const& t)
    : optype(t.optype),
      dependency(t.dependency),
      varindex(t.varindex),
      varname(t.varname),
      value(t.value),
      coeff(t.coeff),
      exponent(t.exponent),
      extra_(nullptr) {
  Rare const* r = t.extra_;
  if (r != nullptr && (r->valuesource != nullptr || r->coeffsource != nullptr ||
                       r->exponentsource != nullptr || !r->oplabel.empty())) {
    Rare& mine = Extra();
    mine.valuesource = r->valuesource;
    mine.coeffsource = r->coeffsource;
    mine.exponentsource = r->exponentsource;
    mine.oplabel = r->oplabel;
  }
}

Operand& Operand::operator=(Operand const& t) {
  if (this == &t) return *this;
  optype = t.optype;
  dependency = t.dependency;
  varindex = t.varindex;
  varname = t.varname;
  value = t.value;
  coeff = t.coeff;
  exponent = t.exponent;
  Rare const* r = t.extra_;
  if (r == nullptr) {
    if (extra_ != nullptr) {
      fevaltree* kept = extra_->fastevaltree;
      *extra_ = Rare();
      extra_->fastevaltree = kept;
    }
    return *this;
  }
  Rare& mine = Extra();
  mine.valuesource = r->valuesource;
  mine.coeffsource = r->coeffsource;
  mine.exponentsource = r->exponentsource;
  mine.lb = r->lb;
  mine.ub = r->ub;
  mine.oplabel = r->oplabel;
  return *this;
}

Operand::~Operand() { delete extra_; }

double Operand::GetValue() const {
  if (optype != CONST) return value;
  if (dependency == kValueDependency) {
    double const* src = GetValueSource();
    return src != nullptr ? *src : value;
  }
  if (dependency == kCoeffDependency || dependency == kExponentDependency) return value;
  if (exponent == 1) return coeff * value;
  if (exponent == 2) return coeff * value * value;
  return std::pow(value, exponent) * coeff;
}

double Operand::GetSimpleValue() const {
  double const* src = dependency == kValueDependency ? GetValueSource() : nullptr;
  return src != nullptr ? *src : value;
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
  varname = n;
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
      Extra().valuesource = *source;
      break;
    case kCoeffDependency:
      Extra().coeffsource = *source;
      break;
    case kExponentDependency:
      Extra().exponentsource = *source;
      break;
    default:
      break;  // a kind outside 0 .. 2 binds no source
  }
}

void Operand::EnforceDependencyOnOperand() {
  switch (dependency) {
    case kValueDependency:
      if (GetValueSource() != nullptr) value = *GetValueSource();
      break;
    case kCoeffDependency:
      if (GetCoeffSource() != nullptr) coeff = *GetCoeffSource();
      break;
    case kExponentDependency:
      if (GetExponentSource() != nullptr) exponent = *GetExponentSource();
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
  const std::string name = varindex != -1 ? varname.str() : std::string("_var_not_found_");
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
