// The canonical stage: one normal form for every tree, whatever the order and
// grouping of its sums and products, and smaller where taking out common
// factors makes it smaller.
//
// The tree is read into a private representation in which every node is
// interned (equal subtrees are one object, so equality is a pointer test) and
// built only by constructors that normalise:
//   sum      c0 + k1 t1 + k2 t2 + ...   terms unique, sorted, no sum or number
//                                       among them; k sin(u)^2 + k cos(u)^2 -> k
//   product  b1^e1 b2^e2 ...            bases unique, sorted; a number only as
//                                       the base of a symbolic power (2^x); the
//                                       coefficient lives in the enclosing sum
//   function f(u), other f(u1, ...)
// A number times a product is the one-term sum k t; a number times a sum is
// distributed (as the builders do), and a sum among the factors of a product
// gives up its content: 2*(y - mu)/(2*s^2) -> (y - mu)/s^2.
//
// Rules, each keeping the value wherever the input is finite:
//   2*x*y + 3*y*x -> 5*x*y              like terms, coefficients anywhere
//   u^a * u^b -> u^(a+b)                like factors of any kind, x/x -> 1
//   (u^p)^n -> u^(p n)                  n integer, or p not even; for |p| > 1
//                                       only where |n| >= 0.1, as u^p may
//                                       underflow ((u^1e10)^1e-11 stays)
//   (x*y)^n -> x^n y^n                  n integer up to 64; non-integer only for factors
//                                       known to be >= 0
//   1^y -> 1, u^0 -> 1
//   exp(a) * exp(b) -> exp(a + b),      exp(a)^n -> exp(a n) for |n| >= 0.1,
//                                       as exp(a) may underflow or overflow
//                                       (exp(x)^1e-4 and exp(x)^y stay)
//   log(exp(u)) -> u,                   log(u^p) -> p log(u) for p not even
//   log(1 + u) -> log1p(u)
//   exp(log(u)) -> u,                   exp(k log(u)) -> u^k
//   sqrt(u) -> u^0.5                    one spelling, written sqrt(u) again
//   sqrt(u^2) -> abs(u), abs(u)^2 -> u^2, abs(u) -> u for u >= 0
//   f(-u) -> -f(u) for odd f,           f(-u) -> f(u) for even f
// Never: log(a*b) -> log(a) + log(b), (a^2)^y -> a^(2y), log(a^2) -> 2 log(a).
// The sign of a sum is chosen by its terms (most positive, ties by the last
// term) so that u and -u are told apart the same way everywhere.  inf and NaN
// are operands of their own, never folded into a coefficient.
//
// Squares: a A^2 + b A B + c B^2 -> a (A + b/(2a) B)^2 where c = b^2/(4a)
// and that is smaller.
//
// Common factors: a sum whose terms share factors becomes their product with
// the rest (a*a + b*a -> a*(a + b)), and failing that the factor shared by most
// terms is taken out of those (x*a + x*b + c -> x*(a + b) + c); the other way,
// a product is multiplied out over one of its sums (u*(1/u - t/u^2) -> 1 -
// t/u), alone or into the sum it is a term of.  Each only where the written
// result gets smaller, so no two of them undo each other.  Factoring is
// repeated until it changes nothing, so the result is its own normal form and
// simplifying it again gives it back.
//
// Numbers: sums and products of several numbers are taken in order of value,
// and a result within a few units in the last place of a fraction p/q (q up
// to 1000) becomes p/q, so that different roundings of one value meet.
//
// Where a number would overflow or underflow, the tree is deeper than the
// stage's recursion allows, or it holds two different operands known only by
// their label (whose order may count), the stage leaves Simplify's result.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/builder_support.h"
#include "engine/expression.h"
#include "engine/name_order.h"
#include "engine/power_rules.h"
#include "engine/small_vector.h"
#include "engine/term_index.h"

namespace zel {

namespace {

// Thrown inside the stage where it cannot keep the value; caught at its entry.
struct GiveUp {};

// Trees deeper than this are left to Simplify: the stage recurses a few
// frames per level.
constexpr int kMaxCanonicalDepth = 400;
// Sums of more terms keep their terms: taking factors out of them by groups
// would cost more than linear time.
constexpr int kMaxFactorTerms = 256;

enum Kind : unsigned char { kNum, kSym, kFun, kOther, kAdd, kMul };

struct CNode;
using Ref = const CNode*;

// The two kinds of input the stage reads, seen alike: a node of the engine's
// trees, and a node of a tree listed by a caller (StageInput).
struct EngineNode {
  BasicExpression const* p;
  int Op() const { return p->optype; }
  int Dependency() const { return p->dependency; }
  double Coeff() const { return p->GetCoeff(); }
  double Exponent() const { return p->GetExponent(); }
  double Value() const { return p->GetValue(); }
  int Size() const { return p->GetSize(); }
  EngineNode Kid(int i) const { return EngineNode{p->nodes[static_cast<size_t>(i)].Get()}; }
  std::string VarName() const { return p->varname.str(); }
  int VarIndex() const { return p->varindex; }
  std::string Label() const { return p->GetOpLabel(); }
};

struct ListedNode {
  StageInput const* in;
  int i;
  StageInput::Node const& Get() const { return in->nodes[static_cast<size_t>(i)]; }
  int Op() const { return Get().op; }
  int Dependency() const { return 0; }
  double Coeff() const { return 1; }
  double Exponent() const { return 1; }
  double Value() const { return Get().value; }
  int Size() const { return Get().count; }
  ListedNode Kid(int k) const {
    return ListedNode{in, in->kids[static_cast<size_t>(Get().first + k)]};
  }
  std::string VarName() const { return Get().name; }
  int VarIndex() const { return Get().varindex; }
  std::string Label() const { return Get().name; }
  bool Shared() const { return Get().shared; }
};

// A run of values read in place: the arrays of an interned node are kept in
// the stage's arena, those of a node being formed are the former's own.
template <class T>
class Run {
 public:
  Run() = default;
  Run(T const* p, size_t n) : p_(p), n_(n) {}
  explicit Run(std::vector<T> const& v) : p_(v.data()), n_(v.size()) {}
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T const& operator[](size_t i) const { return p_[i]; }
  T const* begin() const { return p_; }
  T const* end() const { return p_ + n_; }
  T const& back() const { return p_[n_ - 1]; }
  friend bool operator==(Run a, Run b) {
    return a.n_ == b.n_ && std::equal(a.begin(), a.end(), b.begin());
  }

 private:
  T const* p_ = nullptr;
  size_t n_ = 0;
};

struct CNode {
  Kind kind = kNum;
  int op = 0;                    // kFun: the operator code
  int varindex = 0;              // kSym
  double num = 0;                // kNum: the value; kAdd: the constant term
  std::string name;              // kSym: the variable's name; kOther: the label
  std::uint64_t nameprefix = 0;  // kSym: NamePrefix(name), which orders most names alone
  Run<Ref> kids;                 // kFun, kOther: arguments; kAdd: terms; kMul: bases
  Run<double> coeffs;            // kAdd: the coefficient of each term
  Run<Ref> exps;                 // kMul: the exponent of each base
  std::uint64_t hash = 0;
  mutable int size = -1;  // the written size, once computed
  // The stage's memos of the node, kept in it (a node belongs to one stage).
  mutable Ref factored = nullptr;        // what Factored made of it
  mutable Ref commonfactored = nullptr;  // what FactorSum made of it
  mutable Ref distributed = nullptr;     // what Distributed made of it
  mutable Ref absorbed = nullptr;        // what Absorbed made of it
  mutable Ref scaledof = nullptr;        // it is scaledby times scaledof (Remember)
  mutable double scaledby = 0;
  mutable bool scaledfrom = false;                   // it is the scaledof of another node
  mutable Expression emitted = Expression::Empty();  // the tree Emit made of it
};

// The arrays of the interned nodes, in blocks that stay until the stage ends.
class Arena {
 public:
  template <class T>
  Run<T> Keep(Run<T> r) {
    static_assert(sizeof(T) == sizeof(std::uint64_t) && std::is_trivially_copyable_v<T>);
    if (r.empty()) return r;
    const size_t n = r.size();
    if (used_ + n > size_) {
      const size_t size = std::max<size_t>(kBlock, n);
      // left as it comes: every entry handed out is written first
      blocks_.push_back(std::unique_ptr<std::uint64_t[]>(new std::uint64_t[size]));
      size_ = size;
      used_ = 0;
    }
    T* p = reinterpret_cast<T*>(blocks_.back().get() + used_);
    used_ += n;
    std::memcpy(p, r.begin(), n * sizeof(T));
    return Run<T>(p, n);
  }

 private:
  static constexpr size_t kBlock = 512;
  std::vector<std::unique_ptr<std::uint64_t[]>> blocks_;
  size_t used_ = 0, size_ = 0;
};

// The interned nodes, in blocks that stay until the stage ends (a node's
// address is its identity), growing from a small first block: most calls
// intern a few dozen nodes.
// A block holds raw room: only the nodes added are made, and destroyed.
class NodeStore {
 public:
  NodeStore() = default;
  NodeStore(NodeStore const&) = delete;
  NodeStore& operator=(NodeStore const&) = delete;
  ~NodeStore() {
    for (size_t b = 0; b < blocks_.size(); ++b) {
      const size_t n = b + 1 == blocks_.size() ? used_ : blocks_[b].size;
      for (size_t i = 0; i < n; ++i) blocks_[b].at(i)->~CNode();
    }
  }

  CNode const* Add(CNode&& n) {
    if (used_ == size_) {
      const size_t size = size_ == 0 ? 16 : std::min<size_t>(2 * size_, 512);
      // room for the entry first: the block's room is then never lost
      if (blocks_.size() == blocks_.capacity()) blocks_.reserve(2 * blocks_.size() + 4);
      blocks_.push_back(Block{std::allocator<CNode>().allocate(size), size});
      size_ = size;
      used_ = 0;
    }
    CNode* p = new (blocks_.back().at(used_)) CNode(std::move(n));
    ++used_;
    return p;
  }

 private:
  struct Block {
    CNode* room;
    size_t size;
    CNode* at(size_t i) const { return room + i; }
  };
  struct Blocks : std::vector<Block> {
    ~Blocks() {
      for (Block const& b : *this) std::allocator<CNode>().deallocate(b.room, b.size);
    }
  };
  Blocks blocks_;
  size_t used_ = 0, size_ = 0;
};

// Positions of nodes met by an accumulator: a short list searched in order
// while there are few, a hash map from 8 on (SmallMap).
class Positions {
 public:
  static constexpr size_t kNone = static_cast<size_t>(-1);
  size_t Find(Ref r) const {
    size_t const* at = map_.Find(r);
    return at == nullptr ? kNone : *at;
  }
  // Records r at i unless r is recorded already.
  void Add(Ref r, size_t i) {
    if (map_.Find(r) == nullptr) map_.Add(r, i);
  }
  void Clear() { map_.Clear(); }

 private:
  SmallMap<Ref, size_t, 8> map_;
};

bool IsNum(Ref n) { return n->kind == kNum && std::isfinite(n->num); }
// A number that is not finite (inf, NaN, as the input may hold them) is kept
// as an operand of its own, never folded into a coefficient.
bool IsAtom(Ref n) { return n->kind == kNum && !std::isfinite(n->num); }
bool IsNum(Ref n, double v) { return n->kind == kNum && n->num == v; }

void Check(bool ok) {
  if (!ok) throw GiveUp();
}

double Times(double a, double b) {
  Check(std::isfinite(a) && std::isfinite(b) && ProductKeepsScale(a, b));
  return a * b;
}

double Plus(double a, double b) {
  Check(std::isfinite(a) && std::isfinite(b) && SumKeepsScale(a, b));
  return a + b;
}

// v, or the fraction p/q (2 <= q <= 1000) within a few units in the last
// place of it: 10 * (1/11) -> 10/11 (an integer is never snapped to, so 1 -
// 2^-52 stays).  Numbers reached by different roundings of one
// value so become one number, and an input read back gives what it gave.
bool NearRatio(double a, double* ratio);

double Snap(double v) {
  const double a = std::fabs(v);
  if (!std::isfinite(v) || v == 0 || IsExactInteger(v) || a > 1e6 || a < 1e-6) return v;
  double r = 0;
  return NearRatio(a, &r) ? std::copysign(r, v) : v;
}

// Walks the convergents p/q of the continued fraction of the positive a with
// q <= 1000, first to last, until found(p, q) holds: that q, or 0.
template <class Found>
long long Convergent(double a, Found found) {
  double x = a;
  long long p0 = 0, q0 = 1, p1 = 1, q1 = 0;
  for (int i = 0; i < 40; ++i) {
    const double f = std::floor(x);
    const long long t = static_cast<long long>(f);
    const long long p2 = t * p1 + p0, q2 = t * q1 + q0;
    if (q2 > 1000) break;
    p0 = p1;
    q0 = q1;
    p1 = p2;
    q1 = q2;
    if (found(p1, q1)) return q1;
    if (x == f) break;
    x = 1 / (x - f);
  }
  return 0;
}

// Whether the positive a is within 4 units in the last place of a fraction
// p/q with 2 <= q <= 1000, *ratio then being p/q.
bool NearRatio(double a, double* ratio) {
  return Convergent(a, [&](long long p, long long q) {
           const double r = static_cast<double>(p) / static_cast<double>(q);
           if (q < 2 || std::fabs(r - a) > 4 * std::numeric_limits<double>::epsilon() * a)
             return false;
           *ratio = r;
           return true;
         }) != 0;
}

// Whether |c|^p is a number a person writes: an integer or a small fraction
// (sqrt(4 x) -> 2 sqrt(x), (x/4)^0.5 -> sqrt(x)/2), so that a root is taken
// out of a power only where it reads as simply as it did inside: sqrt(2 x)
// stays, rather than 1.4142135623731 sqrt(x).
bool PlainRoot(double c, double p) {
  // by |p|: the root of c under x^p and under 1/x^-p is one decision
  const double r = std::pow(std::fabs(c), std::fabs(p));
  double q = 0;
  if (!std::isfinite(r) || r == 0) return false;
  if (IsExactInteger(r) && r < 9007199254740992.0) return true;
  return r > 1e-6 && r < 1e6 && NearRatio(r, &q);
}

// The denominator q (1 <= q <= 1000) of the fraction p/q whose nearest
// double is |v|, or 0 where there is none.
long long Denominator(double v) {
  const double a = std::fabs(v);
  if (IsExactInteger(a) && a < 9007199254740992.0) return 1;
  if (!std::isfinite(v) || a > 1e6 || a < 1e-6) return 0;
  return Convergent(a, [a](long long p, long long q) {
    return q >= 2 && static_cast<double>(p) / static_cast<double>(q) == a;
  });
}

// A quotient of numbers that were products before (the builders multiply a
// number into the terms of a sum): within a few units in the last place of an
// integer it is that integer, as it was before the rounding of the product:
// 9.23 (9 - y) -> 83.07 - 9.23 y, and 83.07 / 9.23 -> 9, not 8.999999999999998.
double Rounded(double q) {
  const double r = std::round(q);
  if (r != 0 && std::isfinite(q) &&
      std::fabs(q - r) <= 4 * std::numeric_limits<double>::epsilon() * std::fabs(q))
    return r;
  return Snap(q);
}

// Sums and products of several numbers, taken in order of value, so that the
// result does not depend on the order in which the numbers were met (floating
// point addition and multiplication are not associative).
// Both sort the numbers in place.
double SortedSum(double* begin, double* end) {
  std::sort(begin, end);
  double t = 0;
  for (double* x = begin; x != end; ++x) t = Plus(t, *x);
  return Snap(t);
}

double SortedProduct(double* begin, double* end) {
  std::sort(begin, end);
  double t = 1;
  for (double* x = begin; x != end; ++x) t = Times(t, *x);
  return t;
}

double Power(double v, double p) {
  const double r = std::pow(v, p);
  Check(std::isfinite(r) && (r != 0 || v == 0));
  return r;
}

bool IsInt(double p) { return IsExactInteger(p); }

// Whether (x y)^p may become x^p y^p: p an integer of at most 64.  For a
// larger p the factors' powers overflow and underflow apart where the power
// of the product is finite: ((z - 2) (-z))^6e229 is 0 at z = 0.8, while
// z^6e229 (z - 2)^6e229 is 0 * inf there.
bool Distributes(double p) { return IsExactInteger(p) && std::fabs(p) <= 64; }

int KindRank(Kind k) {
  switch (k) {
    case kNum:
      return 0;
    case kSym:
      return 1;
    case kFun:
      return 2;
    case kOther:
      return 3;
    case kAdd:
      return 4;
    case kMul:
      return 5;
  }
  return 6;
}

// A total order of numbers: NaN after all others.
int Cmp(double a, double b) {
  const bool an = std::isnan(a), bn = std::isnan(b);
  if (an || bn) return an == bn ? 0 : (an ? 1 : -1);
  return a < b ? -1 : (a > b ? 1 : 0);
}

int Compare(Ref a, Ref b);

// The order of bases and of whole nodes of the same kind.
int CompareBase(Ref a, Ref b);

int CompareExp(Ref a, Ref b) {
  if (a == b) return 0;
  if (IsNum(a) && IsNum(b)) return Cmp(a->num, b->num);
  if (IsNum(a) != IsNum(b)) return IsNum(a) ? -1 : 1;
  return Compare(a, b);
}

// A node read as a product b1^e1 b2^e2 ...: a product its factors, anything
// else itself to the power 1.
int CompareFactors(Ref a, Ref b, Ref one) {
  const size_t na = a->kind == kMul ? a->kids.size() : 1;
  const size_t nb = b->kind == kMul ? b->kids.size() : 1;
  for (size_t i = 0; i < na && i < nb; ++i) {
    Ref ba = a->kind == kMul ? a->kids[i] : a;
    Ref bb = b->kind == kMul ? b->kids[i] : b;
    Ref ea = a->kind == kMul ? a->exps[i] : one;
    Ref eb = b->kind == kMul ? b->exps[i] : one;
    if (int c = CompareBase(ba, bb)) return c;
    if (int c = CompareExp(ea, eb)) return c;
  }
  return Cmp(static_cast<double>(na), static_cast<double>(nb));
}

Ref g_one = nullptr;  // the interned 1 of the running stage, for CompareFactors

// The canonical order: by names and shapes only, never by the order in which
// variables were met.  Products compare as lists of factors, so x < x*y < x^2.
int Compare(Ref a, Ref b) {
  if (a == b) return 0;
  if (a->kind == kMul || b->kind == kMul) return CompareFactors(a, b, g_one);
  return CompareBase(a, b);
}

int CompareBase(Ref a, Ref b) {
  if (a == b) return 0;
  const int ra = KindRank(a->kind), rb = KindRank(b->kind);
  if (ra != rb) return ra < rb ? -1 : 1;
  switch (a->kind) {
    case kNum:
      return Cmp(a->num, b->num);
    case kSym:
      if (a->nameprefix != b->nameprefix) return a->nameprefix < b->nameprefix ? -1 : 1;
      if (int c = a->name.compare(b->name)) return c < 0 ? -1 : 1;
      return Cmp(a->varindex, b->varindex);
    case kFun:
      if (a->op != b->op) return a->op < b->op ? -1 : 1;
      return Compare(a->kids[0], b->kids[0]);
    case kOther: {
      // labels by length first: a numbered label "#9" before "#10"
      if (a->name.size() != b->name.size()) return a->name.size() < b->name.size() ? -1 : 1;
      if (int c = a->name.compare(b->name)) return c < 0 ? -1 : 1;
      if (a->kids.size() != b->kids.size()) return a->kids.size() < b->kids.size() ? -1 : 1;
      for (size_t i = 0; i < a->kids.size(); ++i)
        if (int c = Compare(a->kids[i], b->kids[i])) return c;
      return 0;
    }
    case kAdd: {
      for (size_t i = 0; i < a->kids.size() && i < b->kids.size(); ++i) {
        if (int c = Compare(a->kids[i], b->kids[i])) return c;
        if (int c = Cmp(a->coeffs[i], b->coeffs[i])) return c;
      }
      if (a->kids.size() != b->kids.size()) return a->kids.size() < b->kids.size() ? -1 : 1;
      return Cmp(a->num, b->num);
    }
    case kMul:
      return CompareFactors(a, b, g_one);
  }
  return 0;
}

bool Before(Ref a, Ref b) { return Compare(a, b) < 0; }

// One step of the node's hash: cheap, the avalanche comes once at the end.
inline std::uint64_t HashStep(std::uint64_t h, std::uint64_t v) {
  return ((h << 23 | h >> 41) ^ v) * 0x9e3779b97f4a7c15ULL;
}

std::uint64_t HashOf(CNode const& n) {
  using termhash::Bits;
  std::uint64_t h = static_cast<std::uint64_t>(n.kind) << 56 ^
                    static_cast<std::uint64_t>(static_cast<std::uint32_t>(n.op)) << 32 ^
                    static_cast<std::uint32_t>(n.varindex);
  h = HashStep(h, Bits(n.num));
  if (!n.name.empty()) h = HashStep(h, std::hash<std::string>()(n.name));
  for (Ref k : n.kids) h = HashStep(h, k->hash);
  for (double c : n.coeffs) h = HashStep(h, Bits(c));
  for (Ref e : n.exps) h = HashStep(h, e->hash);
  return termhash::Mix(h, n.kids.size());
}

bool SameNumber(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

bool SameNode(CNode const& a, CNode const& b) {
  return a.kind == b.kind && a.op == b.op && a.varindex == b.varindex && SameNumber(a.num, b.num) &&
         a.name == b.name && a.kids == b.kids && a.coeffs == b.coeffs && a.exps == b.exps;
}

// The stage's state for one call: the interned nodes and the memos.
class Canon {
 public:
  Canon() {
    slots_.assign(128, nullptr);
    scratchrefs_.reserve(16);
    scratchexps_.reserve(16);
    one_ = Num(1);
    g_one = one_;
  }
  ~Canon() { g_one = nullptr; }
  Canon(Canon const&) = delete;
  Canon& operator=(Canon const&) = delete;

  // The one node equal to n: found in the table of the interned nodes (open
  // addressing by hash, at most half full), or n stored with its arrays.
  Ref Intern(CNode&& n) {
    n.hash = HashOf(n);
    if (2 * (interned_ + 1) > slots_.size()) Grow();
    const size_t mask = slots_.size() - 1;
    size_t i = static_cast<size_t>(n.hash) & mask;
    for (; slots_[i] != nullptr; i = (i + 1) & mask) {
      Ref r = slots_[i];
      if (r->hash == n.hash && SameNode(*r, n)) return r;
    }
    n.kids = arena_.Keep(n.kids);
    n.coeffs = arena_.Keep(n.coeffs);
    n.exps = arena_.Keep(n.exps);
    ++interned_;
    return slots_[i] = store_.Add(std::move(n));
  }

  void Grow() {
    std::vector<Ref> old(slots_.size() * 2, nullptr);
    old.swap(slots_);
    const size_t mask = slots_.size() - 1;
    for (Ref r : old) {
      if (r == nullptr) continue;
      size_t i = static_cast<size_t>(r->hash) & mask;
      while (slots_[i] != nullptr) i = (i + 1) & mask;
      slots_[i] = r;
    }
  }

  // The number node of v.  A few recent ones are remembered by v's bits (the
  // same exponents and coefficients are formed over and over).
  Ref Num(double v) {
    std::uint64_t bits = 0;
    std::memcpy(&bits, &v, sizeof bits);
    NumSlot& slot = numbers_[static_cast<size_t>((bits * 0x9e3779b97f4a7c15ULL) >> 59)];
    if (slot.node != nullptr && slot.bits == bits) return slot.node;
    v = Snap(v);
    CNode n;
    n.kind = kNum;
    n.num = v == 0 ? 0.0 : v;  // -0 is 0
    Ref r = Intern(std::move(n));
    slot = NumSlot{bits, r};
    return r;
  }
  Ref One() const { return one_; }

  Ref Sym(std::string const& name, int index) {
    CNode n;
    n.kind = kSym;
    n.name = name;
    n.nameprefix = NamePrefix(name);
    n.varindex = index;
    return Intern(std::move(n));
  }

  Ref Other(std::string const& label, std::vector<Ref> const& args) {
    CNode n;
    n.kind = kOther;
    n.name = label;
    n.kids = Run<Ref>(args);
    return Intern(std::move(n));
  }

  // ---- sums ------------------------------------------------------------------

  // The accumulating terms of a sum, in the order first met.
  struct SumAcc {
    Positions pos;
    SmallVec<Ref, 4> terms;
    // The coefficients met: each term's first, and (term, coefficient) for
    // those met again.
    SmallVec<double, 4> first;
    struct Again {
      size_t term;
      double coeff;
    };
    SmallVec<Again, 2> again;
    SmallVec<double, 4> constants;  // the constants met
    SmallVec<double, 4> coeffs;     // the sums of each term's coefficients, once taken
    double constant = 0;
    bool hasatom = false;
    double atom = 0;  // the sum of the terms that are not finite numbers
    // As made, keeping the room the lists have grown (for the pool).
    void Clear() {
      pos.Clear();
      terms.clear();
      first.clear();
      again.clear();
      constants.clear();
      coeffs.clear();
      constant = 0;
      hasatom = false;
      atom = 0;
    }
  };

  void AddTo(SumAcc& s, Ref t, double c) {
    if (c == 0) return;
    if (IsAtom(t)) {
      // inf and NaN terms gather into one: -inf + 2 x -> the term -inf
      s.atom = s.hasatom ? s.atom + c * t->num : c * t->num;
      s.hasatom = true;
      return;
    }
    if (t->kind == kNum) {
      s.constants.push_back(Times(c, t->num));
      return;
    }
    if (t->kind == kAdd) {
      // k (c0 + k1 t1 + ...) -> k c0 + k k1 t1 + ..., where no number leaves
      // scale: 1e308 (x + 1.48) is finite at x = -2.07, 1e308 x + 1.48e308
      // is -inf there
      if (c != 1) {
        Check(ScaleIntoSumTermKeepsValue(c, t->num));
        for (double k : t->coeffs) Check(ScaleIntoSumTermKeepsValue(c, k));
      }
      if (t->num != 0) s.constants.push_back(Times(c, t->num));
      for (size_t i = 0; i < t->kids.size(); ++i) AddTo(s, t->kids[i], Times(c, t->coeffs[i]));
      return;
    }
    if (c != 1 && t->kind == kMul && HasAtomFactor(t)) {
      // 2 * (NaN * z) -> NaN * z: the number goes into the first factor inf
      // or NaN, and the other factors stay as they are (taking the product
      // apart again could give another number to take in, without end)
      MulAcc m;
      bool taken = false;
      for (size_t i = 0; i < t->kids.size(); ++i) {
        Ref b = t->kids[i];
        if (!taken && IsAtom(b) && IsNum(t->exps[i], 1)) {
          b = Num(b->num * c);
          taken = true;
        }
        Raw(m, b, t->exps[i]);
      }
      AddTo(s, Finish(m), 1);
      return;
    }
    const size_t at = s.pos.Find(t);
    if (at == Positions::kNone) {
      s.pos.Add(t, s.terms.size());
      s.terms.push_back(t);
      s.first.push_back(c);
      return;
    }
    // 2 t + 3 t -> 5 t
    s.again.push_back({at, c});
  }

  static bool HasAtomFactor(Ref t) {
    for (size_t i = 0; i < t->kids.size(); ++i)
      if (IsAtom(t->kids[i]) && IsNum(t->exps[i], 1)) return true;
    return false;
  }

  Ref Sum(SumAcc& s) {
    if (s.hasatom) {
      s.hasatom = false;
      Ref a = Num(s.atom);
      if (std::isfinite(s.atom)) {
        s.constants.push_back(s.atom);
      } else {
        // inf or NaN plus a finite number is itself
        s.constants.clear();
        s.constant = 0;
        s.pos.Add(a, s.terms.size());
        s.terms.push_back(a);
        s.first.push_back(1);
      }
    }
    s.constant = Plus(s.constant, SortedSum(s.constants.begin(), s.constants.end()));
    s.constants.clear();
    TermCoefficients(s);
    SinCosIdentity(s);
    SmallVec<size_t, 8> idx;
    for (size_t i = 0; i < s.terms.size(); ++i)
      if (s.coeffs[i] != 0) idx.push_back(i);
    if (idx.empty()) return Num(s.constant);
    if (idx.size() == 1 && s.constant == 0 && s.coeffs[idx[0]] == 1) return s.terms[idx[0]];
    // terms formed from a sum in canonical order mostly come in that order
    auto before = [&](size_t a, size_t b) { return Before(s.terms[a], s.terms[b]); };
    if (!std::is_sorted(idx.begin(), idx.end(), before)) std::sort(idx.begin(), idx.end(), before);
    // the arrays are formed in the stage's scratch vectors (nothing below
    // forms another node before Intern has kept them)
    std::vector<Ref>& kids = scratchrefs_;
    std::vector<double>& coeffs = scratchnums_;
    kids.clear();
    coeffs.clear();
    for (size_t i : idx) {
      kids.push_back(s.terms[i]);
      coeffs.push_back(s.coeffs[i]);
    }
    CNode n;
    n.kind = kAdd;
    n.num = s.constant == 0 ? 0.0 : s.constant;
    n.kids = Run<Ref>(kids);
    n.coeffs = Run<double>(coeffs);
    return Intern(std::move(n));
  }

  // s.coeffs: the sum of the coefficients met of each term.
  static void TermCoefficients(SumAcc& s) {
    s.coeffs.clear();
    if (s.again.empty()) {
      for (double c : s.first) s.coeffs.push_back(SortedSum(&c, &c + 1));
      return;
    }
    SmallVec<SumAcc::Again, 2> again = s.again;
    std::sort(again.begin(), again.end(),
              [](SumAcc::Again const& a, SumAcc::Again const& b) { return a.term < b.term; });
    size_t k = 0;
    SmallVec<double, 8> met;
    for (size_t i = 0; i < s.first.size(); ++i) {
      met.clear();
      met.push_back(s.first[i]);
      for (; k < again.size() && again[k].term == i; ++k) met.push_back(again[k].coeff);
      s.coeffs.push_back(SortedSum(met.begin(), met.end()));
    }
  }

  // k sin(u)^2 + k cos(u)^2 -> k
  void SinCosIdentity(SumAcc& s) {
    for (size_t i = 0; i < s.terms.size(); ++i) {
      Ref t = s.terms[i];
      if (s.coeffs[i] == 0 || t->kind != kMul || t->kids.size() != 1 || !IsNum(t->exps[0], 2))
        continue;
      Ref f = t->kids[0];
      if (f->kind != kFun || f->op != SIN) continue;
      Ref partner = SquareOf(Fun(COS, f->kids[0]));
      const size_t at = s.pos.Find(partner);
      if (at == Positions::kNone || s.coeffs[at] != s.coeffs[i]) continue;
      s.constant = Plus(s.constant, s.coeffs[i]);
      s.coeffs[i] = 0;
      s.coeffs[at] = 0;
    }
  }

  Ref SquareOf(Ref f) {
    Ref const kid[1] = {f};
    Ref const exp[1] = {Num(2)};
    CNode n;
    n.kind = kMul;
    n.kids = Run<Ref>(kid, 1);
    n.exps = Run<Ref>(exp, 1);
    return Intern(std::move(n));
  }

  Ref Scale(Ref t, double c) {
    if (c == 1) return t;
    if (c == 0) return Num(0);
    SumAcc s;
    AddTo(s, t, c);
    Ref r = Sum(s);
    Remember(r, t, c);
    return r;
  }

  // Sums made by multiplying a sum of several terms by a number: r is c t.
  // Taking the number out of r again gives back c and t's own content, not
  // a content found anew in r's rounded numbers, so that 6 (x + 6.919) read
  // in any context is 6 times what x + 6.919 is alone.  Each entry names a
  // sum that was not itself made so: the links are one step long.
  void Remember(Ref r, Ref t, double c) {
    if (r == t || r->kind != kAdd || t->kind != kAdd || t->kids.size() + (t->num != 0) < 2) return;
    if (t->scaledof != nullptr) {
      c *= t->scaledby;
      t = t->scaledof;
      if (!std::isfinite(c) || c == 0 || r == t) return;
    }
    if (r->scaledfrom || r->scaledof != nullptr) return;
    r->scaledof = t;
    r->scaledby = c;
    t->scaledfrom = true;
  }

  Ref Add(Ref a, Ref b) {
    SumAcc s;
    AddTo(s, a, 1);
    AddTo(s, b, 1);
    return Sum(s);
  }

  // Whether the sum a counts as negative: more negative than positive terms,
  // or as many and a negative last term.  Exactly one of u and -u is.
  static bool NegativeSum(Ref a) {
    if (a->kind == kNum) return a->num < 0;
    if (a->kind != kAdd || a->kids.empty()) return false;
    int balance = 0;
    for (double c : a->coeffs) balance += c < 0 ? 1 : -1;
    if (balance != 0) return balance > 0;
    return a->coeffs.back() < 0;
  }

  // The number g with a = g a' where a' is the sum's canonical multiple.
  // Where every number is an integer after scaling by a power of two, g is
  // their greatest common divisor over that power (exact: 2 a + 4 b -> 2 (a +
  // 2 b), 0.5 a + b -> 0.5 (a + 2 b)); otherwise the first term's
  // coefficient, so that a sum and any multiple of it share one a'.  The sign
  // makes a' not negative unless `positive` asks for g > 0.
  static double Content(Ref a, bool positive) {
    // an inf or NaN term takes any multiple in, so it has no say
    SmallVec<double, 8> cs;
    for (size_t i = 0; i < a->kids.size(); ++i)
      if (!IsAtom(a->kids[i])) cs.push_back(a->coeffs[i]);
    if (a->num != 0) cs.push_back(a->num);
    if (cs.empty()) return 1;
    double g = std::fabs(cs[0]);
    bool found = false;
    for (double scale = 1; scale <= 1024 && !found; scale *= 2) {
      bool integers = true;
      for (double c : cs) {
        const double v = std::fabs(c) * scale;
        integers = integers && IsInt(v) && v < 9007199254740992.0;
      }
      if (!integers) continue;
      long long d = 0;
      for (double c : cs) d = std::gcd(d, static_cast<long long>(std::fabs(c) * scale));
      if (d == 0) break;
      // only where the integers stay small: 1e12 x + 1 is a multiple of
      // x + 1e-12, and both take the first coefficient (below)
      const double unit = static_cast<double>(d) / scale;
      found = true;
      for (double c : cs) found = found && std::fabs(c) / unit <= 1e6;
      if (found) g = unit;
      break;
    }
    // Otherwise the numbers in units of one of them (the first of the first
    // few for which all are fractions p/q): 1/tan(y) - 131/91 -> (91/tan(y) -
    // 131)/91, and a sum the builders multiplied by k gives what it gave
    // before.
    for (size_t u = 0; u < cs.size() && u < 8 && !found; ++u) {
      const double unit = std::fabs(cs[u]);
      std::vector<double> ratios;
      long long l = 1;
      for (double c : cs) {
        ratios.push_back(Rounded(std::fabs(c) / unit));
        const long long q = Denominator(ratios.back());
        if (q == 0 || (l = std::lcm(l, q)) > 1000000) {
          l = 0;
          break;
        }
      }
      if (l < 1 || !IntegerMultiples(ratios, static_cast<double>(l))) continue;
      long long d = 0;
      for (double r : ratios) d = std::gcd(d, static_cast<long long>(std::round(r * l)));
      if (d == 0) continue;
      g = Rounded(unit * static_cast<double>(d) / static_cast<double>(l));
      found = true;
    }
    // Else the first number, unless that would enlarge another term by more
    // than 2^53: then the largest, which enlarges none (taking 1e-257 out of
    // u - 1e-257 z would make u's coefficient 1e257, inf where u is large).
    // The test is on ratios, the same for every multiple of the sum.
    if (!found) {
      double largest = 0;
      for (double c : cs) largest = std::fmax(largest, std::fabs(c));
      if (largest / g > 9007199254740992.0) g = largest;
    }
    if (!(g > 0) || !std::isfinite(g)) g = 1;
    if (!positive && NegativeSum(a)) g = -g;
    return g;
  }

  // Whether every |c| scale is an integer, within a few units in the last
  // place, of at most 1e6 (so that x + 1e-12 keeps its numbers, not 1e12 x + 1).
  static bool IntegerMultiples(std::vector<double> const& cs, double scale) {
    for (double c : cs) {
      const double v = std::fabs(c) * scale;
      if (!(v <= 1e6) || Rounded(v) != std::round(v)) return false;
    }
    return true;
  }

  // The sum a with every number divided by g (exact where Content chose g).
  Ref Divided(Ref a, double g) {
    SumAcc s;
    Check(QuotientKeepsScale(a->num, g));
    if (a->num != 0) s.constants.push_back(Over(a->num, g));
    for (size_t i = 0; i < a->kids.size(); ++i) {
      Check(QuotientKeepsScale(a->coeffs[i], g));
      AddTo(s, a->kids[i], Over(a->coeffs[i], g));
    }
    return Sum(s);
  }

  // c / g as it was before a rounding (Rounded): 83.07 / 9.23 -> 9.  A
  // division by a power of 2 is exact and rounds nothing: 99.99999999999999
  // / -1 stays what it is.
  static double Over(double c, double g) {
    int e = 0;
    if (std::fabs(std::frexp(g, &e)) == 0.5) return c / g;
    return Rounded(c / g);
  }

  // ---- products ----------------------------------------------------------------

  struct MulAcc {
    SmallVec<double, 4> above, below;  // the coefficient's numbers, multiplied and divided
    bool zero = false;
    Positions pos;
    SmallVec<Ref, 4> bases;
    SmallVec<Ref, 4> exps;
    struct ExpPart {
      Ref u, e;
    };
    SmallVec<ExpPart, 2> exparts;  // exp(u)^n as (u, n), n a number
    bool apart = false;            // a base is met more than once (Raw)
    // As made, keeping the room the lists have grown (for the pool).
    void Clear() {
      above.clear();
      below.clear();
      zero = false;
      pos.Clear();
      bases.clear();
      exps.clear();
      exparts.clear();
      apart = false;
    }
  };

  // Accumulators for the recursive walks, on the heap rather than in their
  // frames: a free list of cleared ones, each lent for one scope.
  template <class Acc>
  class Pool {
   public:
    std::unique_ptr<Acc> Take() {
      if (free_.empty()) return std::make_unique<Acc>();
      std::unique_ptr<Acc> a = std::move(free_.back());
      free_.pop_back();
      a->Clear();
      return a;
    }
    void Give(std::unique_ptr<Acc> a) noexcept {
      try {
        free_.push_back(std::move(a));
      } catch (...) {
        // out of memory: the accumulator is released instead
      }
    }

    Pool() { free_.reserve(16); }  // deep enough for most walks without growing

   private:
    std::vector<std::unique_ptr<Acc>> free_;
  };

  template <class Acc>
  class Lease {
   public:
    explicit Lease(Pool<Acc>& pool) : pool_(pool), acc_(pool.Take()) {}
    ~Lease() { pool_.Give(std::move(acc_)); }
    Lease(Lease const&) = delete;
    Lease& operator=(Lease const&) = delete;
    Acc& operator*() const { return *acc_; }
    Acc* operator->() const { return acc_.get(); }

   private:
    Pool<Acc>& pool_;
    std::unique_ptr<Acc> acc_;
  };

  Ref ExpSum(Ref a, Ref b) {
    if (IsNum(a) && IsNum(b)) {
      Check(ExponentSumKeepsValue(a->num, b->num));
      return Num(a->num + b->num);
    }
    return Add(a, b);
  }

  // e p for an exponent e and a number p.
  Ref ExpTimes(Ref e, double p) {
    if (IsNum(e)) return Num(Times(e->num, p));
    return Scale(e, p);
  }

  void Raw(MulAcc& m, Ref base, Ref e) {
    const size_t at = m.pos.Find(base);
    if (at == Positions::kNone) {
      m.pos.Add(base, m.bases.size());
      m.bases.push_back(base);
      m.exps.push_back(e);
      return;
    }
    // u^a u^b -> u^(a+b), but u * u^-5.2e21 stays two factors: the sum of
    // the exponents is the larger one, and u^-5.2e21 alone is 1, not u * 1,
    // at u = -1 (Product orders and merges what it can of such factors)
    if (IsNum(m.exps[at]) && IsNum(e) && !ExponentSumKeepsValue(m.exps[at]->num, e->num)) {
      m.bases.push_back(base);
      m.exps.push_back(e);
      m.apart = true;
      return;
    }
    m.exps[at] = ExpSum(m.exps[at], e);
  }

  // The numeric exponents of each base met more than once (Raw), in order of
  // value, each merged into the one before it while that keeps the value:
  // the same factors whatever the order in which they were met.
  void Regroup(MulAcc& m) {
    m.apart = false;
    SmallVec<Ref, 4> bases;
    SmallVec<Ref, 4> exps;
    std::vector<bool> done(m.bases.size(), false);
    for (size_t i = 0; i < m.bases.size(); ++i) {
      if (done[i]) continue;
      done[i] = true;
      if (!IsNum(m.exps[i])) {
        bases.push_back(m.bases[i]);
        exps.push_back(m.exps[i]);
        continue;
      }
      SmallVec<double, 8> nums{m.exps[i]->num};
      for (size_t k = i + 1; k < m.bases.size(); ++k) {
        if (done[k] || m.bases[k] != m.bases[i] || !IsNum(m.exps[k])) continue;
        nums.push_back(m.exps[k]->num);
        done[k] = true;
      }
      std::sort(nums.begin(), nums.end());
      double acc = nums[0];
      for (size_t k = 1; k <= nums.size(); ++k) {
        if (k < nums.size() && ExponentSumKeepsValue(acc, nums[k])) {
          acc += nums[k];
          continue;
        }
        bases.push_back(m.bases[i]);
        exps.push_back(Num(acc));
        if (k < nums.size()) acc = nums[k];
      }
    }
    m.bases = std::move(bases);
    m.exps = std::move(exps);
    m.pos = Positions();
    for (size_t i = 0; i < m.bases.size(); ++i)
      if (m.pos.Find(m.bases[i]) == Positions::kNone) m.pos.Add(m.bases[i], i);
  }

  // Whether n is >= 0 wherever it is finite.
  bool NonNegative(Ref n) const {
    switch (n->kind) {
      case kNum:
        return n->num >= 0;
      case kFun:
        return n->op == EXP || n->op == COSH || n->op == ABS || n->op == ACOS || n->op == ACOSH;
      case kMul:
        for (size_t i = 0; i < n->kids.size(); ++i) {
          Ref e = n->exps[i];
          if (IsNum(e) && (IsEvenInteger(e->num) || !IsInt(e->num))) continue;
          if (NonNegative(n->kids[i])) continue;
          return false;
        }
        return true;
      case kSym:
      case kOther:
      case kAdd:
        return false;
    }
    return false;
  }

  // m's coefficient gets the factor v^p: a quotient for p = -1, so that
  // 10/11 is the quotient, not 10 times the rounded 1/11.
  static void Scalar(MulAcc& m, double v, double p) {
    if (p == 1)
      m.above.push_back(v);
    else if (p == -1)
      m.below.push_back(v);
    else
      m.above.push_back(Power(v, p));
  }

  static double Coefficient(MulAcc const& m) {
    SmallVec<double, 4> above = m.above, below = m.below;
    const double a = SortedProduct(above.begin(), above.end());
    const double b = SortedProduct(below.begin(), below.end());
    Check(b != 0 && QuotientKeepsScale(a, b));
    return Snap(a / b);
  }

  // m gets the factor base^e.
  void Factor(MulAcc& m, Ref base, Ref e) {
    if (IsNum(e, 0)) return;  // u^0 -> 1
    if (IsAtom(base) || IsAtom(e)) {
      // inf^-1 is 0, NaN^x stays NaN
      if (IsNum(e) && !IsNum(e, 1) && IsAtom(base))
        return Factor(m, Num(std::pow(base->num, e->num)), one_);
      // 10^NaN is NaN, 1^NaN is 1, 2^inf is inf
      if (base->kind == kNum && IsAtom(e) && base->num != 0)
        return Factor(m, Num(std::pow(base->num, e->num)), one_);
      Raw(m, base, e);
      return;
    }
    switch (base->kind) {
      case kNum: {
        const double v = base->num;
        if (IsNum(e)) {
          if (v == 0) {
            Check(e->num > 0);  // 0^-1 has no value
            m.zero = true;
            return;
          }
          const double r = std::pow(v, e->num);
          if (!std::isfinite(r)) {
            Raw(m, Num(r), one_);  // (-2)^0.5 is NaN
            return;
          }
          Scalar(m, v, e->num);
          return;
        }
        if (v == 1) return;  // 1^y -> 1
        Raw(m, base, e);
        return;
      }
      case kAdd:
        if (base->kids.size() == 1 && base->num == 0) {
          Ref t = base->kids[0];
          const double c = base->coeffs[0];
          if (!IsNum(e)) {
            Raw(m, base, e);
            return;
          }
          const double p = e->num;
          if (!PowerInScale(c, p) || (!IsInt(p) && !PlainRoot(c, p))) {
            // (z/10)^14.1 stays: 10^-14.1 would read back as 0; so does
            // sqrt(2 x)
            Raw(m, base, e);
            return;
          }
          if (IsInt(p) || c > 0) {
            // (c t)^p -> c^p t^p
            Scalar(m, c, p);
            Factor(m, t, e);
            return;
          }
          // (-2 t)^0.5 -> 2^0.5 (-t)^0.5
          Scalar(m, -c, p);
          Raw(m, Scale(t, -1), e);
          return;
        }
        if (IsNum(e)) {
          // (2 a + 2 b)^p -> 2^p (a + b)^p, the sign taken out only for an
          // integer p
          const bool positive = !IsInt(e->num);
          double g = 0;
          Ref reduced = nullptr;
          if (base->scaledof != nullptr && (base->scaledby > 0 || !positive)) {
            // base is k t: k times t's content, over t's primitive part
            Ref t = base->scaledof;
            const double gt = Content(t, positive);
            if (ProductKeepsScale(base->scaledby, gt)) {
              g = base->scaledby * gt;
              reduced = gt == 1 ? t : Divided(t, gt);
            }
          }
          if (reduced == nullptr) g = Content(base, positive);
          // (x - 7.183)^1e8 keeps its sum: 0.001^1e8 is 0; sqrt(2 a + 2 b)
          // keeps its 2
          if (g != 1 && PowerInScale(g, e->num) && (IsInt(e->num) || PlainRoot(g, e->num))) {
            if (reduced == nullptr) reduced = Divided(base, g);
            Scalar(m, g, e->num);
            Factor(m, reduced, e);
            return;
          }
        }
        Raw(m, base, e);
        return;
      case kMul:
        if (IsNum(e)) {
          const double p = e->num;
          // one factor splits nothing: (u^a)^n is u^(a n), which over- and
          // underflows where the power of the power does
          if ((Distributes(p) || Splits(base, p)) &&
              (base->kids.size() == 1 || SplitsInScale(base, p))) {
            // (x^a y)^n -> x^(a n) y^n
            for (size_t i = 0; i < base->kids.size(); ++i)
              Factor(m, base->kids[i], ExpTimes(base->exps[i], p));
            return;
          }
          if (base->kids.size() == 1 && IsNum(base->exps[0]) && IsEvenInteger(base->exps[0]->num) &&
              PowerFoldInScale(base->exps[0]->num, p)) {
            // (u^2)^0.5 -> abs(u), (u^2)^1.5 -> abs(u)^3
            Factor(m, Fun(ABS, base->kids[0]), Num(Times(base->exps[0]->num, p)));
            return;
          }
          Raw(m, base, e);
          return;
        }
        if (base->kids.size() == 1 && IsNum(base->exps[0]) && !IsEvenInteger(base->exps[0]->num) &&
            std::fabs(base->exps[0]->num) <= 1) {
          // (u^p)^y -> u^(p y) for p not even, and only for |p| <= 1: y may
          // be any number (PowerFoldInScale)
          Factor(m, base->kids[0], ExpTimes(e, base->exps[0]->num));
          return;
        }
        Raw(m, base, e);
        return;
      case kFun:
        if (base->op == ABS && IsNum(e) && IsEvenInteger(e->num)) {
          Factor(m, base->kids[0], e);  // abs(u)^2 -> u^2
          return;
        }
        if (base->op == EXP && IsNum(e) && std::fabs(e->num) >= 0.1) {
          // exp(u)^n -> exp(u n), gathered into one exp.  Where exp(u) is 0
          // or inf in long double as well as in double (|u| > 11356),
          // exp(u n) is 0 in double only for |n| > 0.066: exp(x)^1e-4 is 0 at
          // x = -20000, exp(-2) is not; nor can a symbolic exponent be bounded
          m.exparts.emplace_back(base->kids[0], e);
          return;
        }
        Raw(m, base, e);
        return;
      case kSym:
      case kOther:
        Raw(m, base, e);
        return;
    }
  }

  // Whether (b1^e1 b2^e2 ...)^p may become b1^(e1 p) b2^(e2 p) ... for a
  // non-integer p: every factor >= 0 (or the only one), and each power fold
  // keeps the value.
  bool Splits(Ref product, double p) const {
    const bool single = product->kids.size() == 1;
    // several factors under a large power over- and underflow apart where
    // the power is finite: (x^2 y^2)^1e10 is 1 at x = 2, y = 0.5, x^2e10
    // y^2e10 is inf times 0 (the bound of Distributes)
    if (!single && std::fabs(p) > 64) return false;
    for (size_t i = 0; i < product->kids.size(); ++i) {
      Ref e = product->exps[i];
      if (!IsNum(e) || !PowerFoldKeepsValue(1, e->num, p)) return false;
      const bool nonneg = IsEvenInteger(e->num) || !IsInt(e->num) || NonNegative(product->kids[i]);
      if (!single && !nonneg) return false;
    }
    return true;
  }

  // Whether a gathered factor base^e should be taken apart again: its exponents
  // merged into 0, or into an integer that a product or scaled base distributes.
  static bool Refactors(Ref base, Ref e) {
    if (IsNum(e, 0)) return true;
    if (!IsNum(e)) return false;
    if (base->kind == kMul) return Distributes(e->num) && SplitsInScale(base, e->num);
    if (base->kind == kAdd && base->kids.size() == 1 && base->num == 0)
      return IsInt(e->num) && PowerInScale(base->coeffs[0], e->num);
    return false;
  }

  // Whether each factor of the product base, raised to its share of the
  // power p, keeps its numbers in scale: ((y + 3e194) (1e-273/z))^2 is
  // finite, (y + 3e194)^2 (1e-273/z)^2 is inf times 0.  To the power 1 the
  // factors stand as they are, whatever their numbers: x (1 + 1e-308 x)
  // divided by x is 1 + 1e-308 x, not x^-1 x (1 + 1e-308 x), which is NaN
  // at x = 0.
  static bool SplitsInScale(Ref base, double p) {
    if (p == 1) return true;
    for (size_t i = 0; i < base->kids.size(); ++i) {
      Ref f = base->kids[i];
      if (f->kind != kAdd || !IsNum(base->exps[i])) continue;
      const double q = base->exps[i]->num * p;
      auto ok = [q](double c) { return c == 0 || std::isnormal(std::pow(std::fabs(c), q)); };
      if (!ok(f->num)) return false;
      for (double c : f->coeffs)
        if (!ok(c)) return false;
    }
    return true;
  }

  // Whether |c|^p may be taken out of a power as a coefficient: finite and
  // not 0, and under a zero tolerance within [1e-10, 1e10], so that it reads
  // back as itself (the builders then take a number below 1e-10 for 0).
  static bool PowerInScale(double c, double p) {
    const double r = std::fabs(std::pow(std::fabs(c), p));
    if (CurrentTolerance().IsExact()) return std::isfinite(r) && r != 0;
    return r >= 1e-10 && r <= 1e10;
  }

  Ref Product(MulAcc& m) {
    if (m.zero) return Num(0);
    if (!m.exparts.empty()) {
      SumAcc s;
      for (auto const& [u, e] : m.exparts)
        AddTo(s, Scale(u, e->num), 1);  // exp(u)^n for numbers n only
      m.exparts.clear();
      Ref arg = Sum(s);
      Ref f = Fun(EXP, arg);
      if (f->kind == kFun && f->op == EXP)
        Raw(m, f, one_);
      else
        Factor(m, f, one_);
      if (m.zero) return Num(0);
    }
    if (m.apart) Regroup(m);
    {
      MulAcc merged;
      if (MergeNegatedSums(m, &merged) || DivideSums(m, &merged)) return Product(merged);
    }
    for (size_t i = 0; i < m.bases.size(); ++i) {
      if (!Refactors(m.bases[i], m.exps[i])) continue;
      // merged exponents opened a factor up again: rebuild from the factors
      MulAcc again;
      again.above = m.above;
      again.below = m.below;
      for (size_t k = 0; k < m.bases.size(); ++k) Factor(again, m.bases[k], m.exps[k]);
      return Product(again);
    }
    // Factors inf or NaN to the power 1 gather into one, with the coefficient:
    // 2 * inf * x -> inf * x
    double atom = 1;
    int atoms = 0;
    for (size_t i = 0; i < m.bases.size(); ++i) {
      if (!IsAtom(m.bases[i]) || !IsNum(m.exps[i], 1)) continue;
      atom *= m.bases[i]->num;
      ++atoms;
    }
    const double coef = Coefficient(m);
    if (atoms > 1 || (atoms == 1 && coef != 1)) {
      MulAcc again;
      for (size_t k = 0; k < m.bases.size(); ++k)
        if (!IsAtom(m.bases[k]) || !IsNum(m.exps[k], 1)) Factor(again, m.bases[k], m.exps[k]);
      Raw(again, Num(atom * coef), one_);
      return Product(again);
    }
    return Finish(m);
  }

  // sqrt(1 - x)/(1 - x) -> 1/sqrt(1 - x), (x - a)^b/(a - x) -> -(x - a)^(b -
  // 1): a whole power of a sum has its sign taken out, (x - 1)^-1, where a
  // root or a symbolic power keeps it, so the two bases are negatives of each
  // other.  B^e (-B)^k = (-1)^k B^(e + k) wherever the left side is finite
  // (B >= 0 for e no integer).  Into *out, with the factors merged; false
  // where there are none such.
  bool MergeNegatedSums(MulAcc const& m, MulAcc* out) {
    if (m.bases.size() < 2) return false;
    for (size_t i = 0; i < m.bases.size(); ++i) {
      Ref b = m.bases[i];
      if (b->kind != kAdd || (IsNum(m.exps[i]) && IsInt(m.exps[i]->num))) continue;
      Ref negated = nullptr;
      for (size_t j = 0; j < m.bases.size(); ++j) {
        if (j == i || m.bases[j]->kind != kAdd || !IsNum(m.exps[j]) || !IsInt(m.exps[j]->num))
          continue;
        if (negated == nullptr) negated = Scale(b, -1);
        const double k = m.exps[j]->num;
        if (m.bases[j] != negated) continue;
        if (IsNum(m.exps[i]) && !ExponentSumKeepsValue(m.exps[i]->num, k)) continue;
        out->above = m.above;
        out->below = m.below;
        if (!IsEvenInteger(k)) Scalar(*out, -1, 1);
        for (size_t t = 0; t < m.bases.size(); ++t) {
          if (t == j) continue;
          Raw(*out, m.bases[t], t == i ? ExpSum(m.exps[i], m.exps[j]) : m.exps[t]);
        }
        return true;
      }
    }
    return false;
  }

  // ---- polynomials in one variable ---------------------------------------------

  // Coefficients of x^0, x^1, ..., each an integer well inside the doubles.
  using Poly = std::vector<double>;
  static constexpr double kPolyBound = 4503599627370496.0;  // 2^52
  static constexpr size_t kPolyDegree = 24;

  static void Trim(Poly* p) {
    while (!p->empty() && p->back() == 0) p->pop_back();
  }
  static bool PolyTimes(Poly const& a, Poly const& b, Poly* out) {
    if (a.empty() || b.empty()) {
      out->clear();
      return true;
    }
    if (a.size() + b.size() - 1 > kPolyDegree + 1) return false;
    Poly r(a.size() + b.size() - 1, 0);
    for (size_t i = 0; i < a.size(); ++i)
      for (size_t j = 0; j < b.size(); ++j) {
        r[i + j] += a[i] * b[j];
        if (!(std::fabs(r[i + j]) < kPolyBound)) return false;
      }
    *out = std::move(r);
    return true;
  }

  // n as a polynomial with integer coefficients in one variable, *x (set by
  // the first one met); false for anything else, or past `budget` nodes.
  bool ToPoly(Ref n, Ref* x, Poly* out, int* budget) const {
    if (--*budget < 0) return false;
    switch (n->kind) {
      case kNum:
        if (!IsNum(n) || !IsInt(n->num) || !(std::fabs(n->num) < kPolyBound)) return false;
        *out = Poly{n->num};
        Trim(out);
        return true;
      case kSym:
        if (*x != nullptr && *x != n) return false;
        *x = n;
        *out = Poly{0, 1};
        return true;
      case kAdd: {
        if (!IsInt(n->num) || !(std::fabs(n->num) < kPolyBound)) return false;
        Poly sum{n->num};
        for (size_t i = 0; i < n->kids.size(); ++i) {
          const double c = n->coeffs[i];
          Poly t;
          if (!IsInt(c) || !(std::fabs(c) < kPolyBound) || !ToPoly(n->kids[i], x, &t, budget))
            return false;
          if (t.size() > sum.size()) sum.resize(t.size(), 0);
          for (size_t k = 0; k < t.size(); ++k) {
            sum[k] += c * t[k];
            if (!(std::fabs(sum[k]) < kPolyBound)) return false;
          }
        }
        Trim(&sum);
        *out = std::move(sum);
        return true;
      }
      case kMul: {
        Poly prod{1};
        for (size_t i = 0; i < n->kids.size(); ++i) {
          Ref e = n->exps[i];
          if (!IsNum(e) || !IsInt(e->num) || e->num < 1 || e->num > kPolyDegree) return false;
          Poly b;
          if (!ToPoly(n->kids[i], x, &b, budget)) return false;
          for (int k = 0; k < static_cast<int>(e->num); ++k)
            if (!PolyTimes(prod, b, &prod)) return false;
        }
        *out = std::move(prod);
        return true;
      }
      default:
        return false;
    }
  }

  // q with p = d q exactly, in integers; false where d does not divide p.
  static bool PolyDivides(Poly const& p, Poly const& d, Poly* q) {
    if (d.empty() || p.size() < d.size()) return false;
    Poly r = p;
    Poly out(p.size() - d.size() + 1, 0);
    const double lead = d.back();
    for (size_t k = out.size(); k-- > 0;) {
      const double top = r[k + d.size() - 1];
      const double c = top / lead;
      if (!IsInt(c)) return false;
      out[k] = c;
      for (size_t j = 0; j < d.size(); ++j) {
        r[k + j] -= c * d[j];
        if (!(std::fabs(r[k + j]) < kPolyBound)) return false;
      }
    }
    for (double v : r)
      if (v != 0) return false;
    Trim(&out);
    *q = std::move(out);
    return true;
  }

  // The polynomial p in x as a sum: c0 + c1 x + c2 x^2 + ...
  Ref FromPoly(Poly const& p, Ref x) {
    SumAcc s;
    for (size_t k = 0; k < p.size(); ++k) {
      if (p[k] == 0) continue;
      if (k == 0) {
        AddTo(s, Num(p[k]), 1);
        continue;
      }
      MulAcc m;
      Raw(m, x, Num(static_cast<double>(k)));
      AddTo(s, Product(m), p[k]);
    }
    return Sum(s);
  }

  // (x^2 - 1)/(x + 1) -> x - 1, (x (x + 2) + 1)/(x + 1)^2 -> 1: a whole power
  // of a sum divided by one of another, both polynomials in one variable with
  // integer coefficients, where one divides the other exactly.  P^a Q^-b =
  // R^a Q^(a - b) for P = Q R, and P^(a - b) R^-b for Q = P R, wherever the
  // left side is finite (Q is not 0 there).  Into *out; false where there are
  // none such.
  bool DivideSums(MulAcc const& m, MulAcc* out) {
    if (m.bases.size() < 2) return false;
    auto whole = [&](size_t i, bool positive) {
      Ref e = m.exps[i];
      return m.bases[i]->kind == kAdd && IsNum(e) && IsInt(e->num) &&
             (positive ? e->num >= 1 : e->num <= -1) && std::fabs(e->num) <= kPolyDegree &&
             m.bases[i]->kids.size() <= 16;
    };
    for (size_t i = 0; i < m.bases.size(); ++i) {
      if (!whole(i, true)) continue;
      for (size_t j = 0; j < m.bases.size(); ++j) {
        if (j == i || !whole(j, false)) continue;
        Ref x = nullptr;
        Poly p, q, r;
        int budget = 256;
        if (!ToPoly(m.bases[i], &x, &p, &budget) || !ToPoly(m.bases[j], &x, &q, &budget)) continue;
        if (x == nullptr || p.size() < 2 || q.size() < 2) continue;
        const double a = m.exps[i]->num;
        const double b = -m.exps[j]->num;
        const bool numerator = PolyDivides(p, q, &r);  // P = Q R
        if (!numerator && !PolyDivides(q, p, &r)) continue;
        Ref rest = r.empty() ? Num(0) : FromPoly(r, x);
        out->above = m.above;
        out->below = m.below;
        for (size_t t = 0; t < m.bases.size(); ++t)
          if (t != i && t != j) Raw(*out, m.bases[t], m.exps[t]);
        if (numerator) {
          Factor(*out, rest, Num(a));
          Factor(*out, m.bases[j], Num(a - b));
        } else {
          Factor(*out, m.bases[i], Num(a - b));
          Factor(*out, rest, Num(-b));
        }
        return true;
      }
    }
    return false;
  }

  // (x/l)^e * x/l -> (x/l)^(e + 1) and (x/l)^e * l/x -> (x/l)^(e - 1): a
  // power of a product that stays whole (its exponent no integer) takes in
  // its base's own factors where they all stand beside it with the base's
  // exponents, or all with their negatives, as a derivative's u^(p-1) * u'
  // or a quotient rule's u^p / u leave them.  u^e u^k = u^(e+k) wherever
  // the left side is finite.  A base with a number, 2 pi in (2 pi)^0.5, takes
  // it from the product's number *coef, only where that leaves a coefficient
  // of magnitude 1 with no rounding: 0.5 (2 pi)^0.5 / pi -> (2 pi)^-0.5.
  // The powers are tried in canonical order, so that two that share a
  // factor take it the same way whatever the order of the input; and only in
  // the finished tree (Absorbed), where no product is taken apart into a
  // larger one any more.  True when a power took its base's factors in.
  [[gnu::noinline]] bool Absorb(MulAcc& m, double* coef) {  // out of the frames of the deep walk
    SmallVec<size_t, 4> powers;
    for (size_t i = 0; i < m.bases.size(); ++i)
      if (ScaledBase(m.bases[i]) != nullptr && !IsNum(m.exps[i], 0)) powers.push_back(i);
    if (powers.empty()) return false;
    std::sort(powers.begin(), powers.end(), [&](size_t a, size_t b) {
      if (int c = CompareBase(m.bases[a], m.bases[b])) return c < 0;
      return CompareExp(m.exps[a], m.exps[b]) < 0;
    });
    SmallVec<size_t, 8> at;
    bool changed = false;
    for (size_t i : powers) {
      Ref b = m.bases[i];
      Ref t = ScaledBase(b);  // b is c t
      const double c = b->kind == kAdd ? b->coeffs[0] : 1;
      for (int k : {1, -1}) {
        // the factor u^e of t, found beside the power as u^(k e)
        auto find = [&](Ref u, Ref e) { return Beside(m, i, u, e, k); };
        at.clear();
        if (t->kind == kMul) {
          for (size_t j = 0; j < t->kids.size(); ++j) {
            const size_t f = find(t->kids[j], t->exps[j]);
            if (f == Positions::kNone) break;
            at.push_back(f);
          }
          if (at.size() != t->kids.size()) continue;
        } else {
          const size_t f = find(t, one_);
          if (f == Positions::kNone) continue;
          at.push_back(f);
        }
        double left = *coef;
        if (c != 1) {
          left = k == 1 ? *coef / c : *coef * c;
          if (std::fabs(left) != 1 || (k == 1 ? left * c : left / c) != *coef) continue;
        }
        for (size_t f : at) m.exps[f] = Num(0);
        m.exps[i] = ExpSum(m.exps[i], k == 1 ? one_ : Num(-1));
        *coef = left;
        changed = true;
        break;
      }
    }
    return changed;
  }

  // The position of u^(k e) among m's factors other than the i-th (k is 1
  // or -1, and e a number for -1), or kNone.
  static size_t Beside(MulAcc const& m, size_t i, Ref u, Ref e, int k) {
    const size_t j = m.pos.Find(u);
    if (j == Positions::kNone || j == i) return Positions::kNone;
    if (k == 1) return m.exps[j] == e ? j : Positions::kNone;
    return IsNum(e) && IsNum(m.exps[j], -e->num) ? j : Positions::kNone;
  }

  // t where b is a product t or a number times one, c t (as 2 pi): the base
  // whose factors Absorb looks for; null for any other base.
  static Ref ScaledBase(Ref b) {
    if (b->kind == kMul) return b;
    if (b->kind == kAdd && b->num == 0 && b->kids.size() == 1) return b->kids[0];
    return nullptr;
  }

  // Whether a factor of product n is a power of a number times one (2 pi)^e,
  // which the product's own number may go into (Absorb).
  static bool HasScaledPower(Ref n) {
    for (size_t i = 0; i < n->kids.size(); ++i) {
      Ref b = n->kids[i];
      if (b->kind == kAdd && b->num == 0 && b->kids.size() == 1 && b->coeffs[0] != 1 &&
          !IsNum(n->exps[i], 0))
        return true;
    }
    return false;
  }

  // The finished tree: n with Absorb applied to every product; where that
  // changed it, the common factors found again (-k u - u -> -(k + 1) u once
  // u^(k-1) x/l is u) and the products formed on the way absorbed in turn.
  Ref Finished(Ref n, bool factor) {
    Ref a = Absorbed(n);
    if (a == n || !factor) return a;
    return Absorbed(Canonical(a));
  }

  // n with Absorb applied to every product, from the leaves up.
  Ref Absorbed(Ref n) {
    if (n->kind == kNum || n->kind == kSym) return n;
    if (n->absorbed != nullptr) return n->absorbed;
    Ref r = n;
    bool changed = false;
    switch (n->kind) {
      case kFun: {
        Ref a = Absorbed(n->kids[0]);
        if (a != n->kids[0]) r = Fun(n->op, a);
        break;
      }
      case kOther: {
        std::vector<Ref> args;
        for (Ref k : n->kids) {
          args.push_back(Absorbed(k));
          changed = changed || args.back() != k;
        }
        if (changed) r = Other(n->name, args);
        break;
      }
      case kAdd: {
        // the accumulators on the heap: the walk goes as deep as the tree
        Lease<SumAcc> s(sums_);
        if (n->num != 0) AddTo(*s, Num(n->num), 1);
        for (size_t i = 0; i < n->kids.size(); ++i) {
          Ref k = n->kids[i];
          double c = n->coeffs[i];
          // a term's number may go into a power of its product (Absorb)
          Ref t = k->kind == kMul && HasScaledPower(k) ? AbsorbedProduct(k, &c) : Absorbed(k);
          changed = changed || t != k || c != n->coeffs[i];
          AddTo(*s, t, c);
        }
        if (changed) r = Sum(*s);
        break;
      }
      case kMul: {
        double c = 1;
        r = AbsorbedProduct(n, &c);
        r = Scale(r, c);
        break;
      }
      default:
        break;
    }
    n->absorbed = r;
    return r;
  }

  // Product n with Absorb applied, its factors absorbed first; *coef is the
  // number that multiplies it, which Absorb may change.
  Ref AbsorbedProduct(Ref n, double* coef) {
    Lease<MulAcc> m(muls_);
    bool changed = false;
    for (size_t i = 0; i < n->kids.size(); ++i) {
      Ref k = Absorbed(n->kids[i]), e = Absorbed(n->exps[i]);
      changed = changed || k != n->kids[i] || e != n->exps[i];
      Raw(*m, k, e);
    }
    if (Absorb(*m, coef) || changed) {
      AbsorbIntoSum(*m);
      return Finish(*m);
    }
    if (!AbsorbIntoSum(*m)) return n;
    return Finish(*m);
  }

  // (a (x/l)^e + b (x/l)^f) x/l -> a (x/l)^(e + 1) + b (x/l)^(f + 1): a
  // sum factor whose every term holds a power of a product that stays whole
  // takes in that product's own factors standing beside it (all with the
  // base's exponents, or all with their negatives), as Absorb does for a
  // power beside them, where the product gets smaller.  The second
  // derivative of a density in x/l leaves such factors.  True when a sum
  // took them in.
  [[gnu::noinline]] bool AbsorbIntoSum(MulAcc& m) {
    for (size_t i = 0; i < m.bases.size(); ++i) {
      Ref sum = m.bases[i];
      if (sum->kind != kAdd || sum->num != 0 || !IsNum(m.exps[i], 1) || sum->kids.size() > 8)
        continue;
      // the product bases of the first term, each a candidate
      Ref first = sum->kids[0];
      if (first->kind != kMul) continue;
      for (size_t b = 0; b < first->kids.size(); ++b) {
        Ref base = first->kids[b];
        if (base->kind != kMul) continue;
        for (int k : {1, -1}) {
          SmallVec<size_t, 4> at;
          for (size_t j = 0; j < base->kids.size(); ++j) {
            const size_t f = Beside(m, i, base->kids[j], base->exps[j], k);
            if (f == Positions::kNone) break;
            at.push_back(f);
          }
          if (at.size() != base->kids.size()) continue;
          // every term holds the base, to an exponent that may take k
          SmallVec<size_t, 8> where;
          for (Ref t : sum->kids) {
            size_t w = Positions::kNone;
            if (t->kind == kMul)
              for (size_t j = 0; j < t->kids.size() && w == Positions::kNone; ++j)
                if (t->kids[j] == base) w = j;
            if (w == Positions::kNone) break;
            if (IsNum(t->exps[w]) &&
                (IsNum(t->exps[w], -k) || !ExponentSumKeepsValue(t->exps[w]->num, k)))
              break;
            where.push_back(w);
          }
          if (where.size() != sum->kids.size()) continue;
          Lease<SumAcc> acc(sums_);
          for (size_t t = 0; t < sum->kids.size(); ++t) {
            Ref term = sum->kids[t];
            Lease<MulAcc> tm(muls_);
            for (size_t j = 0; j < term->kids.size(); ++j)
              Raw(*tm, term->kids[j],
                  j == where[t] ? ExpSum(term->exps[j], Num(k)) : term->exps[j]);
            AddTo(*acc, Finish(*tm), sum->coeffs[t]);
          }
          // (its terms stay apart: like terms had merged before)
          Ref taken = Sum(*acc);
          if (taken->kind != kAdd) continue;
          // the factors' slots and the sum against the new sum
          int before = Size(sum);
          for (size_t f : at)
            before += Size(m.bases[f]) + (IsNum(m.exps[f], 1) ? 0 : Size(m.exps[f]) + 1);
          if (Size(taken) >= before) continue;
          for (size_t f : at) m.exps[f] = Num(0);
          m.bases[i] = taken;
          return true;
        }
      }
    }
    return false;
  }

  Ref Finish(MulAcc& m) {
    SmallVec<size_t, 8> idx;
    for (size_t i = 0; i < m.bases.size(); ++i)
      if (!IsNum(m.exps[i], 0)) idx.push_back(i);
    const double coef = Coefficient(m);
    if (idx.empty()) return Num(coef);
    Ref r = nullptr;
    if (idx.size() == 1 && IsNum(m.exps[idx[0]], 1)) {
      r = m.bases[idx[0]];
    } else {
      auto before = [&](size_t a, size_t b) {
        if (int c = CompareBase(m.bases[a], m.bases[b])) return c < 0;
        return CompareExp(m.exps[a], m.exps[b]) < 0;  // x * x^-5.2e21
      };
      // factors formed from a product in canonical order mostly come in order
      if (!std::is_sorted(idx.begin(), idx.end(), before))
        std::sort(idx.begin(), idx.end(), before);
      std::vector<Ref>& kids = scratchrefs_;
      std::vector<Ref>& exps = scratchexps_;
      kids.clear();
      exps.clear();
      for (size_t i : idx) {
        kids.push_back(m.bases[i]);
        exps.push_back(m.exps[i]);
      }
      CNode n;
      n.kind = kMul;
      n.kids = Run<Ref>(kids);
      n.exps = Run<Ref>(exps);
      r = Intern(std::move(n));
    }
    return Scale(r, coef);
  }

  Ref Mul(Ref a, Ref b) {
    MulAcc m;
    Factor(m, a, one_);
    Factor(m, b, one_);
    return Product(m);
  }

  Ref Pow(Ref a, Ref e) {
    MulAcc m;
    Factor(m, a, e);
    return Product(m);
  }

  // ---- functions -----------------------------------------------------------

  static bool Odd(int op) {
    return op == SIN || op == TAN || op == COT || op == SINH || op == TANH || op == COTH ||
           op == SIGN || op == ASIN || op == ATAN || op == ASINH || op == ATANH;
  }
  static bool Even(int op) { return op == COS || op == COSH || op == ABS; }
  static bool Logarithm(int op) { return op == LOG || op == LOG2 || op == LOG10; }

  // A function of a number, by the rule every evaluator and the builders
  // use: a number outside the domain is the engine's domain error, e.g.
  // log(-1), cot(0).
  static double Apply(int op, double v) { return FoldConstantFunction(op, v, "SimplifyCanonical"); }

  Ref Fun(int op, Ref a) {
    // a number that overflows (exp(1000)) is the inf it gives
    if (a->kind == kNum) return Num(Apply(op, a->num));
    // log(exp(u)) -> u
    if (op == LOG && a->kind == kFun && a->op == EXP) return a->kids[0];
    // log(u^p) -> p log(u), p not even (log(u^2) is finite for u < 0)
    if (Logarithm(op) && a->kind == kMul && a->kids.size() == 1 && IsNum(a->exps[0]) &&
        !IsEvenInteger(a->exps[0]->num))
      return Scale(Fun(op, a->kids[0]), a->exps[0]->num);
    // log(1 + u) -> log1p(u), the same value and no rounding of 1 + u
    if (op == LOG && a->kind == kAdd && a->num == 1) {
      SumAcc s;
      for (size_t i = 0; i < a->kids.size(); ++i) AddTo(s, a->kids[i], a->coeffs[i]);
      return Fun(LOG1P, Sum(s));
    }
    if (op == ABS) {
      // abs(u) -> u for u >= 0, e.g. abs(exp(x)), abs(abs(x)), abs(x^2)
      if (NonNegative(a)) return a;
      // abs(-2 u) -> 2 abs(u)
      if (a->kind == kAdd && a->kids.size() == 1 && a->num == 0)
        return Scale(Fun(ABS, a->kids[0]), std::fabs(a->coeffs[0]));
    }
    if (op == EXP) {
      // exp(log(u)) -> u, exp(k log(u)) -> u^k
      if (a->kind == kFun && a->op == LOG) return a->kids[0];
      if (a->kind == kAdd && a->kids.size() == 1 && a->num == 0 && a->kids[0]->kind == kFun &&
          a->kids[0]->op == LOG)
        return Pow(a->kids[0]->kids[0], Num(a->coeffs[0]));
    }
    if (Odd(op) && NegativeSum(a)) return Scale(Fun(op, Scale(a, -1)), -1);  // sin(-u) -> -sin(u)
    if (Even(op) && NegativeSum(a)) return Fun(op, Scale(a, -1));            // cos(-u) -> cos(u)
    Ref const kid[1] = {a};
    CNode n;
    n.kind = kFun;
    n.op = op;
    n.kids = Run<Ref>(kid, 1);
    return Intern(std::move(n));
  }

  // ---- from and to the engine's trees ----------------------------------------

  // A node held at several places is read once (one held at one place is
  // met once).
  Ref From(BasicExpression const& n) {
    if (n.handlecount < 2) return FromNode(EngineNode{&n});
    auto it = from_.find(&n);
    if (it != from_.end()) return it->second;
    Ref r = FromNode(EngineNode{&n});
    from_.emplace(&n, r);
    return r;
  }
  Ref From(EngineNode n) { return From(*n.p); }
  Ref From(ListedNode n) {
    if (!n.Shared()) return FromNode(n);
    Ref& r = listed_[static_cast<size_t>(n.i)];
    if (r == nullptr) r = FromNode(n);
    return r;
  }

  // Whether n, an operand of a sum or product, is one of op's plain nodes
  // (no coefficient, exponent 1) whose operands join those of its parent.
  template <class N>
  static bool Opens(N n, std::initializer_list<int> ops) {
    if (n.Dependency() != 0 || n.Coeff() != 1 || n.Exponent() != 1) return false;
    for (int op : ops)
      if (n.Op() == op) return true;
    return false;
  }

  // The operands of the sum (difference, negation) n, times sign, into s.
  // Nested sums are opened, so that all the constants of a sum written with
  // parentheses anywhere are added in one order of value: 1 + (2 - (3.098 +
  // mu)) and 2 - (mu + 3.098) + 1 give one number.
  template <class N>
  void Terms(SumAcc& s, N n, double sign) {
    const int size = n.Size();
    for (int i = 0; i < size; ++i) {
      const double k = (n.Op() == DIFFERENCE && i > 0) || n.Op() == MINUS ? -sign : sign;
      N t = n.Kid(i);
      if (Opens(t, {SUM, DIFFERENCE, MINUS, PLUS})) {
        Terms(s, t, k);
      } else {
        AddTo(s, From(t), k);
      }
    }
  }

  // The factors of the product n into m, nested products opened, so that
  // all the numbers of a product are multiplied in one order of value.
  template <class N>
  void Factors(MulAcc& m, N n) {
    const int size = n.Size();
    for (int i = 0; i < size; ++i) {
      N f = n.Kid(i);
      if (Opens(f, {PRODUCT})) {
        Factors(m, f);
      } else {
        Factor(m, From(f), one_);
      }
    }
  }

  template <class N>
  Ref FromNode(N n) {
    Check(n.Dependency() == 0);
    if (n.Op() == CONST) return Num(n.Value());
    const double c = n.Coeff();
    const double e = n.Exponent();
    Ref body = nullptr;
    auto kid = [&](int i) { return From(n.Kid(i)); };
    const int size = n.Size();
    switch (static_cast<OperatorCode>(n.Op())) {
      case VAR:
        body = Sym(n.VarName(), n.VarIndex());
        break;
      case SUM:
      case DIFFERENCE: {
        // pooled accumulators keep this recursion's frames small
        Lease<SumAcc> s(sums_);
        Terms(*s, n, 1);
        body = Sum(*s);
        break;
      }
      case PRODUCT: {
        Lease<MulAcc> m(muls_);
        Factors(*m, n);
        body = Product(*m);
        break;
      }
      case FRACTION: {
        // the divisor's numbers go below the line of one coefficient: a / b
        // is one division, not a times the rounded 1 / b
        Check(size == 2);
        Lease<MulAcc> m(muls_);
        Factor(*m, kid(0), one_);
        Factor(*m, kid(1), Num(-1));
        body = Product(*m);
        break;
      }
      case POWER:
        Check(size == 2);
        body = Pow(kid(0), kid(1));
        break;
      case PLUS:
        Check(size == 1);
        body = kid(0);
        break;
      case MINUS:
        Check(size == 1);
        body = Scale(kid(0), -1);
        break;
        ZEL_FUNCTIONS(ZEL_CASE_OF)
        Check(size == 1);
        if (n.Op() == SQRT) {
          // sqrt(u) -> u^0.5; the square root of a negative number is the
          // domain error it is everywhere, not NaN
          Ref u = kid(0);
          body = u->kind == kNum ? Num(Apply(SQRT, u->num)) : Pow(u, Num(0.5));
        } else {
          body = Fun(n.Op(), kid(0));
        }
        break;
      case OTHER: {
        std::vector<Ref> args;
        for (int i = 0; i < size; ++i) args.push_back(kid(i));
        body = Other(n.Label(), std::move(args));
        break;
      }
      case CONST:
        break;
    }
    Check(body != nullptr);
    return WithCoefficient(body, c, e);
  }

  // Reads the listed tree in: its nodes' memos sized to it.
  Ref FromList(StageInput const& in) {
    listed_.assign(in.nodes.size(), nullptr);
    return From(ListedNode{&in, in.root});
  }

  // c body^e, out of line (FromNode's frame is one level of its recursion).
  [[gnu::noinline]] Ref WithCoefficient(Ref body, double c, double e) {
    if (e != 1) body = Pow(body, Num(e));
    if (!std::isfinite(c)) return Mul(Num(c), body);  // an inf or NaN coefficient is a factor
    return Scale(body, c);
  }

  Expression Emit(Ref n) {
    if (n->emitted.IsEmpty()) n->emitted = EmitNode(n);
    return n->emitted;
  }

  // A handle to a node of e's value times k: e itself for k = 1, otherwise a
  // shallow copy with the coefficient scaled (the emitted nodes are shared).
  static Expression Scaled(Expression const& e, double k) {
    if (k == 1) return e;
    if (e->IsConstant()) return Expression(e->GetValue() * k);
    Expression r = Expression::Adopt(new BasicExpression(*e));
    r->SetCoeff(e->GetCoeff() * k);
    return r;
  }

  static Expression OpNode(int op, std::initializer_list<Expression> kids) {
    Expression r;
    r->SetOpType(op);
    for (auto const& k : kids) r->AddNode(k);
    return r;
  }

  Expression EmitFactor(Ref base, Ref e) {
    if (IsNum(e, 1)) return Emit(base);
    if (IsNum(e, 0.5)) return OpNode(SQRT, {Emit(base)});  // u^0.5 -> sqrt(u)
    if (IsNum(e, -0.5)) return OpNode(POWER, {OpNode(SQRT, {Emit(base)}), Expression(-1.0)});
    if (IsNum(e) && base->kind == kSym) {
      Expression v = Expression::Adopt(new BasicExpression(1.0, base->varindex, base->name));
      v->SetExponent(e->num);
      return v;
    }
    return OpNode(POWER, {Emit(base), Emit(e)});
  }

  // The term t times k.  -1 times a product with a sum to an odd power is
  // written with that sum negated instead: -(y - x)/z -> (x - y)/z.  Read
  // back, the sum gives its sign up again, so the tree is the same.
  Expression EmitTerm(Ref t, double k) {
    if (k != -1 || t->kind != kMul) return Scaled(Emit(t), k);
    for (size_t i = 0; i < t->kids.size(); ++i) {
      Ref b = t->kids[i];
      Ref e = t->exps[i];
      if (b->kind != kAdd || !IsNum(e) || !IsInt(e->num) || IsEvenInteger(e->num)) continue;
      Expression r;
      r->SetOpType(PRODUCT);
      for (size_t j = 0; j < t->kids.size(); ++j)
        r->AddNode(j == i ? EmitFactor(Scale(b, -1), e) : EmitFactor(t->kids[j], t->exps[j]));
      return r;
    }
    return Scaled(Emit(t), k);
  }

  Expression EmitNode(Ref n) {
    switch (n->kind) {
      case kNum:
        return Expression(n->num);
      case kSym:
        return Expression::Adopt(new BasicExpression(1.0, n->varindex, n->name));
      case kFun:
        return OpNode(n->op, {Emit(n->kids[0])});
      case kOther: {
        Expression r;
        r->SetOpType(OTHER);
        r->SetOpLabel(n->name);
        r->nodes.reserve(n->kids.size());
        for (Ref k : n->kids) r->AddNode(Emit(k));
        return r;
      }
      case kAdd: {
        // k t alone is the term with coefficient k
        if (n->kids.size() == 1 && n->num == 0) return EmitTerm(n->kids[0], n->coeffs[0]);
        Expression r;
        r->SetOpType(SUM);
        r->nodes.reserve(n->kids.size() + (n->num != 0 ? 1 : 0));
        if (n->num != 0) r->AddNode(Expression(n->num));
        for (size_t i = 0; i < n->kids.size(); ++i)
          r->AddNode(Scaled(Emit(n->kids[i]), n->coeffs[i]));
        return r;
      }
      case kMul: {
        if (n->kids.size() == 1) return EmitFactor(n->kids[0], n->exps[0]);
        Expression r;
        r->SetOpType(PRODUCT);
        r->nodes.reserve(n->kids.size());
        for (size_t i = 0; i < n->kids.size(); ++i) r->AddNode(EmitFactor(n->kids[i], n->exps[i]));
        return r;
      }
    }
    throw GiveUp();
  }

  // ---- written size and common factors ---------------------------------------

  // The number of nodes of the written form, roughly as R shows it: a
  // coefficient of 1 or -1 and an exponent of 1 or -1 cost nothing, a
  // product with nothing above the line costs the 1 of 1/u.
  int Size(Ref n) const {
    if (n->size >= 0) return n->size;
    int s = 1;
    switch (n->kind) {
      case kNum:
      case kSym:
        s = 1;
        break;
      case kFun:
        s = 1 + Size(n->kids[0]);
        break;
      case kOther:
        for (Ref k : n->kids) s += Size(k);
        break;
      case kAdd:
        s = static_cast<int>(n->kids.size()) - 1 + (n->num != 0 ? 2 : 0);
        for (size_t i = 0; i < n->kids.size(); ++i) {
          // c/u takes the place of the 1 of 1/u
          const bool one = std::fabs(n->coeffs[i]) == 1;
          s += Size(n->kids[i]) + (one ? 0 : Reciprocal(n->kids[i]) ? 0 : 2);
        }
        break;
      case kMul:
        s = static_cast<int>(n->kids.size()) - 1;
        for (size_t i = 0; i < n->kids.size(); ++i) {
          Ref e = n->exps[i];
          s += Size(n->kids[i]);
          if (IsNum(e, 1) || IsNum(e, -1)) continue;
          if (IsNum(e, 0.5) || IsNum(e, -0.5))
            s += 1;
          else if (IsNum(e))
            s += 2;
          else
            s += 1 + Size(e);
        }
        // nothing above the line: 1/u
        if (Reciprocal(n)) s += 2;
        break;
    }
    n->size = s;
    return s;
  }

  // Whether n is a product with every factor below the line, written 1/u.
  static bool Reciprocal(Ref n) {
    if (n->kind != kMul) return false;
    for (Ref e : n->exps)
      if (!(IsNum(e) && e->num < 0)) return false;
    return true;
  }

  // The factors of a term: a product's, or the term itself to the power 1.
  // An exp is read as the product of the exps of its argument's terms, so
  // that exp(a - b) and exp(2 a - b) share exp(a - b): exp(c0 + k1 t1 + ...)
  // gives exp(t1)^k1 ... (the constant c0 is no factor to share).
  // A factor base^exp.
  struct BaseExp {
    Ref base, exp;
  };
  using Powers = SmallVec<BaseExp, 4>;

  void FactorsOf(Ref t, Powers* out) {
    out->clear();
    auto add = [&](Ref b, Ref e) {
      if (b->kind != kFun || b->op != EXP || !IsNum(e, 1)) {
        out->emplace_back(b, e);
        return;
      }
      Ref a = b->kids[0];
      if (a->kind != kAdd) {
        out->emplace_back(b, e);
        return;
      }
      for (size_t i = 0; i < a->kids.size(); ++i)
        out->emplace_back(Fun(EXP, a->kids[i]), Num(a->coeffs[i]));
    };
    if (t->kind == kMul) {
      for (size_t i = 0; i < t->kids.size(); ++i) add(t->kids[i], t->exps[i]);
    } else {
      add(t, one_);
    }
  }

  // t divided by the factors `common` (base and exponent each); null where a
  // factor does not cancel against t's own: x^-1 x^1e308 kept apart, or an
  // x^-1 beside a t that holds x out of reach, is NaN at x = 0 where t is 0.
  Ref DivideOut(Ref t, Powers const& common) {
    MulAcc m;
    Factor(m, t, one_);
    if (m.apart) return nullptr;
    for (auto const& [b, e] : common) {
      // exps gather into one exp of a sum, where they always cancel
      const bool gathered = b->kind == kFun && b->op == EXP;
      if (!gathered && m.pos.Find(b) == Positions::kNone) return nullptr;
      Factor(m, b, ExpTimes(e, -1));
      if (m.apart) return nullptr;
    }
    return Product(m);
  }

  // The exponent that a base shared by several terms can be taken out with:
  // the smallest of numeric exponents of one sign, or one symbolic exponent
  // met in every term; null when there is none.
  static Ref SharedExponent(SmallVec<Ref, 4> const& es, Canon& c) {
    if (es.empty()) return nullptr;
    if (!IsNum(es[0])) {
      for (Ref e : es)
        if (e != es[0]) return nullptr;
      return es[0];
    }
    const bool positive = es[0]->num > 0;
    double best = es[0]->num;
    for (Ref e : es) {
      if (!IsNum(e) || (e->num > 0) != positive) return nullptr;
      best = positive ? std::min(best, e->num) : std::max(best, e->num);
    }
    return c.Num(best);
  }

  Ref Factored(Ref n) {
    if (n->factored != nullptr) return n->factored;
    Ref r = FactoredNode(n);
    if (n->factored == nullptr) n->factored = r;
    return n->factored;
  }

  Ref FactoredNode(Ref n) {
    switch (n->kind) {
      case kNum:
      case kSym:
        return n;
      case kFun:
        return Fun(n->op, Factored(n->kids[0]));
      case kOther: {
        std::vector<Ref> args;
        for (Ref k : n->kids) args.push_back(Factored(k));
        return Other(n->name, std::move(args));
      }
      case kMul: {
        // the accumulators of a node whose children are walked come from the
        // pools, and what follows the walk is out of line, so that a level
        // of this recursion takes a small frame
        Lease<MulAcc> m(muls_);
        for (size_t i = 0; i < n->kids.size(); ++i)
          Factor(*m, Factored(n->kids[i]), Factored(n->exps[i]));
        return FactoredProduct(*m);
      }
      case kAdd: {
        Lease<SumAcc> s(sums_);
        s->constant = n->num;
        for (size_t i = 0; i < n->kids.size(); ++i) AddTo(*s, Factored(n->kids[i]), n->coeffs[i]);
        return FactoredSum(*s);
      }
    }
    return n;
  }

  [[gnu::noinline]] Ref FactoredProduct(MulAcc& m) { return Distributed(Product(m)); }

  [[gnu::noinline]] Ref FactoredSum(SumAcc& s) {
    Ref r = Sum(s);
    if (r->kind == kAdd) r = MergedOut(r);
    return r->kind == kAdd ? FactorSum(r) : r;
  }

  // 1/u - (u - k)/u^2 -> k/u^2: a term that is a product with a sum among
  // its factors multiplied out into the sum it is a term of, where like terms
  // then merge and the sum gets smaller.  Tried for the first few such terms
  // of sums of at most kMaxFactorTerms terms.
  // n rewritten by rewrite(), or n itself where the rewrite cannot keep
  // the value (a number out of scale): the stage goes on without it.
  template <class Rewrite>
  static Ref Tried(Ref n, Rewrite&& rewrite) {
    try {
      return rewrite();
    } catch (GiveUp const&) {
      return n;
    }
  }

  Ref MergedOut(Ref s) {
    return Tried(s, [&] { return MergedOutOf(s); });
  }

  Ref MergedOutOf(Ref s) {
    if (s->kids.size() > static_cast<size_t>(kMaxFactorTerms)) return s;
    int tries = 0;
    for (size_t i = 0; i < s->kids.size() && tries < 8; ++i) {
      Ref t = s->kids[i];
      if (t->kind != kMul) continue;
      size_t k = 0;
      while (k < t->kids.size() && !(t->kids[k]->kind == kAdd && IsNum(t->exps[k], 1))) ++k;
      if (k == t->kids.size()) continue;
      ++tries;
      if (!scan_ && !MayMergeOut(s, i, k)) continue;
      MulAcc rest;
      for (size_t j = 0; j < t->kids.size(); ++j)
        if (j != k) Factor(rest, t->kids[j], t->exps[j]);
      Ref others = Product(rest);
      Ref sum = t->kids[k];
      SumAcc acc;
      acc.constant = s->num;
      for (size_t j = 0; j < s->kids.size(); ++j)
        if (j != i) AddTo(acc, s->kids[j], s->coeffs[j]);
      if (sum->num != 0) AddTo(acc, others, Times(s->coeffs[i], sum->num));
      for (size_t j = 0; j < sum->kids.size(); ++j)
        AddTo(acc, Mul(others, sum->kids[j]), Times(s->coeffs[i], sum->coeffs[j]));
      Ref d = Sum(acc);
      // accepted only where terms merged: fewer terms than before
      const size_t before = s->kids.size() + (s->num != 0 ? 1 : 0);
      const size_t after = d->kind == kAdd ? d->kids.size() + (d->num != 0 ? 1 : 0) : 1;
      if (after < before && Size(d) < Size(s)) {
        if (d->kind != kAdd) return d;
        s = d;
        i = static_cast<size_t>(-1);  // the terms moved: from the first again
      }
    }
    return s;
  }

  // Whether multiplying term i of the sum s out over its k-th factor (a
  // sum) can give a term like another of s.  Where nothing merges inside
  // the products (MayMergeInto), each new term holds all of the term's other
  // factors, so another term of s can be like it only if it holds them too.
  bool MayMergeOut(Ref s, size_t i, size_t k) const {
    Ref t = s->kids[i];
    if (MayMergeInto(t, k)) return true;
    for (size_t l = 0; l < s->kids.size(); ++l) {
      if (l == i) continue;
      Ref u = s->kids[l];
      auto holds = [&](Ref b, Ref e) {
        if (u->kind != kMul) return u == b && e == one_;
        for (size_t j = 0; j < u->kids.size(); ++j)
          if (u->kids[j] == b && u->exps[j] == e) return true;
        return false;
      };
      bool all = true;
      for (size_t j = 0; j < t->kids.size() && all; ++j)
        if (j != k && !holds(t->kids[j], t->exps[j])) all = false;
      if (all) return true;
    }
    return false;
  }

  // u (1/u - t/u^2) -> 1 - t/u: a product multiplied out over one of its
  // sums where the result, its factors taken out again, gets smaller.
  // DistributedOf is a function of the product alone: met again (the next
  // round rebuilds the products it left as they were), a product gives the
  // result it gave.
  Ref Distributed(Ref p) {
    if (p->distributed == nullptr) p->distributed = Tried(p, [&] { return DistributedOf(p); });
    return p->distributed;
  }

  // Whether multiplying the factors of p other than its k-th (a sum) into
  // that sum's terms can merge anything: a factor of a term that is one of
  // those factors, or exps on both sides (they gather into one).  Where
  // nothing merges, each term is the plain product of the others and itself,
  // and taking the others out again gives p back: the distribution is not
  // tried.  Numbers, sums and products among the factors are not judged
  // here: they may.
  bool MayMergeInto(Ref p, size_t k) const {
    bool pexp = false;
    for (size_t j = 0; j < p->kids.size(); ++j) {
      if (j == k) continue;
      if (p->kids[j]->kind == kNum) return true;  // inf or NaN, or a number to a power
      if (p->kids[j]->kind == kFun && p->kids[j]->op == EXP) pexp = true;
    }
    auto merges = [&](Ref f) {
      if (f->kind == kNum) return true;
      if (pexp && f->kind == kFun && f->op == EXP) return true;
      for (size_t j = 0; j < p->kids.size(); ++j)
        if (j != k && p->kids[j] == f) return true;
      return false;
    };
    for (Ref t : p->kids[k]->kids) {
      if (t->kind != kMul) {
        if (merges(t)) return true;
        continue;
      }
      for (Ref f : t->kids)
        if (merges(f)) return true;
    }
    return false;
  }

  Ref DistributedOf(Ref p) {
    if (p->kind != kMul || p->kids.size() < 2) return p;
    Ref best = p;
    int size = Size(p);
    for (size_t k = 0; k < p->kids.size(); ++k) {
      Ref sum = p->kids[k];
      if (sum->kind != kAdd || !IsNum(p->exps[k], 1)) continue;
      if (!scan_ && !MayMergeInto(p, k)) continue;
      MulAcc rest;
      for (size_t j = 0; j < p->kids.size(); ++j)
        if (j != k) Factor(rest, p->kids[j], p->exps[j]);
      Ref others = Product(rest);
      SumAcc s;
      if (sum->num != 0) AddTo(s, others, sum->num);
      for (size_t i = 0; i < sum->kids.size(); ++i)
        AddTo(s, Mul(others, sum->kids[i]), sum->coeffs[i]);
      Ref d = Sum(s);
      if (d->kind == kAdd) d = FactorSum(d);
      if (Size(d) < size) {
        best = d;
        size = Size(d);
      }
    }
    return best;
  }

  // The kind of exponent a factor is taken out with: numeric positive (1),
  // numeric negative (-1), or one symbolic exponent (the node).
  static std::uintptr_t ExponentClass(Ref e) {
    if (IsNum(e)) return e->num > 0 ? 1 : 2;
    return reinterpret_cast<std::uintptr_t>(e);
  }

  // a*a + b*a -> a*(a + b); x*a + x*b + c -> x*(a + b) + c; only where the
  // written form gets smaller.
  // The square root of a term t whose exponents are all even numbers (and
  // of the constant 1), or null: x^2 y^4 -> x y^2.
  Ref SquareRoot(Ref t) {
    if (IsNum(t, 1)) return t;
    if (t->kind != kMul) return nullptr;
    MulAcc m;
    for (size_t i = 0; i < t->kids.size(); ++i) {
      Ref e = t->exps[i];
      if (!IsNum(e) || !IsEvenInteger(e->num)) return nullptr;
      Factor(m, t->kids[i], Num(e->num / 2));
    }
    return Product(m);
  }

  // a A^2 + b A B + c B^2 -> a (A + b/(2a) B)^2 where c = b^2/(4a), e.g.
  // log(K)^2 - 2 log(K) log(L) + log(L)^2 -> (log(K) - log(L))^2, where that
  // is smaller.  The constant term counts as B^2 with B = 1.
  Ref SquaredSum(Ref s) {
    SmallVec<Ref, 4> terms;
    SmallVec<double, 4> cs;
    for (Ref k : s->kids) terms.push_back(k);
    for (double c : s->coeffs) cs.push_back(c);
    if (s->num != 0) {
      terms.push_back(one_);
      cs.push_back(s->num);
    }
    if (terms.size() != 3) return s;
    for (size_t i = 0; i < 3; ++i) {
      for (size_t j = i + 1; j < 3; ++j) {
        const size_t k = 3 - i - j;  // the cross term
        Ref a = SquareRoot(terms[i]);
        Ref b = SquareRoot(terms[j]);
        if (a == nullptr || b == nullptr || (cs[i] > 0) != (cs[j] > 0)) continue;
        if (Mul(a, b) != terms[k]) continue;
        const double beta = cs[k] / (2 * cs[i]);
        const double c = cs[i] * beta * beta;
        if (!std::isfinite(beta) || !std::isfinite(c) ||
            std::fabs(c - cs[j]) > 4 * std::numeric_limits<double>::epsilon() * std::fabs(cs[j]))
          continue;
        SumAcc inner;
        AddTo(inner, a, 1);
        AddTo(inner, b, beta);
        Ref r = Scale(Pow(Sum(inner), Num(2)), cs[i]);
        if (Size(r) < Size(s)) return r;
      }
    }
    return s;
  }

  // FactorSumOf is a function of the sum alone: met again (from several
  // products multiplied out, or in the next round), a sum gives the result
  // it gave.
  Ref FactorSum(Ref s) {
    if (s->commonfactored == nullptr) s->commonfactored = Tried(s, [&] { return FactorSumOf(s); });
    return s->commonfactored;
  }

  // Whether some factor (base and exponent class) of a term of s is met in
  // another term too: only such a factor can be taken out of terms.  Most
  // sums share none, and are told so by one sort of their factors.
  // *sumfactor is set where some factor is a sum.
  bool SharesAFactor(Ref s, Powers* fs, bool* sumfactor) {
    struct Met {
      Ref base;
      std::uintptr_t cls;
      size_t term;
    };
    SmallVec<Met, 16> met;
    for (size_t i = 0; i < s->kids.size(); ++i) {
      FactorsOf(s->kids[i], fs);
      for (auto const& [b, e] : *fs) {
        if (!IsAtom(b) && !IsAtom(e)) met.push_back(Met{b, ExponentClass(e), i});
        if (b->kind == kAdd) *sumfactor = true;
      }
    }
    auto key = [](Met const& m) {
      return std::make_pair(reinterpret_cast<std::uintptr_t>(m.base), m.cls);
    };
    std::sort(met.begin(), met.end(), [&](Met const& a, Met const& b) {
      return key(a) < key(b) || (key(a) == key(b) && a.term < b.term);
    });
    for (size_t j = 1; j < met.size(); ++j)
      if (key(met[j]) == key(met[j - 1]) && met[j].term != met[j - 1].term) return true;
    return false;
  }

  // Whether a term of s has a sum factor whose first term is a term of s
  // (which SumFactorMet may join to it).
  bool HoldsTheTermsOfASumFactor(Ref s, Powers* fs) {
    Positions terms;
    for (size_t i = 0; i < s->kids.size(); ++i) terms.Add(s->kids[i], i);
    for (size_t i = 0; i < s->kids.size(); ++i) {
      FactorsOf(s->kids[i], fs);
      for (auto const& [b, e] : *fs)
        if (b->kind == kAdd && !b->kids.empty() && terms.Find(b->kids[0]) != Positions::kNone)
          return true;
    }
    return false;
  }

  Ref FactorSumOf(Ref s) {
    const size_t nt = s->kids.size();
    const size_t all = nt + (s->num != 0 ? 1 : 0);
    if (all < 2 || nt > static_cast<size_t>(kMaxFactorTerms)) return s;
    if (all == 3) {
      Ref q = SquaredSum(s);
      if (q != s) return q;
    }
    Powers fs;
    bool sumfactor = false;
    if (!scan_ && !SharesAFactor(s, &fs, &sumfactor) &&
        !(sumfactor && HoldsTheTermsOfASumFactor(s, &fs)))
      return s;
    const int size = Size(s);
    // The exponents of each (base, exponent class), by the terms it is in.
    struct Seen {
      Ref base;
      std::uintptr_t cls;
      size_t next;  // the next entry of the same base, or Positions::kNone
      SmallVec<size_t, 4> terms;
      SmallVec<Ref, 4> exps;
    };
    std::vector<Seen> seen;
    seen.reserve(16);
    Positions bybase;  // the first entry in seen of each base
    for (size_t i = 0; i < nt; ++i) {
      FactorsOf(s->kids[i], &fs);
      for (auto const& [b, e] : fs) {
        if (IsAtom(b) || IsAtom(e)) continue;  // inf and NaN are not taken out
        const std::uintptr_t cls = ExponentClass(e);
        size_t k = bybase.Find(b);
        size_t last = Positions::kNone;
        while (k != Positions::kNone && seen[k].cls != cls) {
          last = k;
          k = seen[k].next;
        }
        if (k == Positions::kNone) {
          k = seen.size();
          seen.push_back(Seen{b, cls, Positions::kNone, {}, {}});
          if (last == Positions::kNone)
            bybase.Add(b, k);
          else
            seen[last].next = k;
        }
        Seen& x = seen[k];
        if (!x.terms.empty() && x.terms.back() == i) continue;  // met twice in one term
        x.terms.push_back(i);
        x.exps.push_back(e);
      }
    }
    // The order of the candidates: by base, then class, never by position.
    SmallVec<size_t, 8> order;
    for (size_t k = 0; k < seen.size(); ++k) order.push_back(k);
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
      if (int c = CompareBase(seen[a].base, seen[b].base)) return c < 0;
      Ref ea = seen[a].exps[0], eb = seen[b].exps[0];
      return CompareExp(ea, eb) < 0;
    });
    // Factors every term shares.
    if (s->num == 0) {
      Powers common;
      for (size_t k : order) {
        if (seen[k].terms.size() != nt) continue;
        if (Ref e = SharedExponent(seen[k].exps, *this)) common.emplace_back(seen[k].base, e);
      }
      SumAcc inner;
      bool divides = !common.empty();
      for (size_t i = 0; i < nt && divides; ++i) {
        Ref q = DivideOut(s->kids[i], common);
        if (q == nullptr)
          divides = false;
        else
          AddTo(inner, q, s->coeffs[i]);
      }
      if (divides) {
        Ref rest = Sum(inner);
        // Each step makes the sum smaller, which bounds the recursion.
        if (Size(rest) >= size) return s;
        if (rest->kind == kAdd) rest = FactorSum(rest);
        MulAcc m;
        for (auto const& [b, e] : common) Factor(m, b, e);
        Factor(m, rest, one_);
        Ref cand = Product(m);
        if (Size(cand) < size) return cand;
      }
    }
    // A sum factor F of some terms whose own terms are also terms of s, all
    // times one number k: they join the others as k F,
    // x - y + t (y - x) -> (t - 1) (y - x).  The first such F (by base) that
    // makes s smaller; s where none does.
    Ref met = s;
    for (size_t o = 0; o < order.size() && met == s; ++o) {
      Seen const& x = seen[order[o]];
      Ref f = x.base;
      if (f->kind != kAdd || f->kids.empty()) continue;
      Ref e = SharedExponent(x.exps, *this);
      if (e == nullptr || !IsNum(e, 1)) continue;
      met = SumFactorMet(s, f, x.terms, size);
    }
    // The factor most terms share, taken out of those.
    const Seen* best = nullptr;
    for (size_t k : order) {
      Seen const& x = seen[k];
      if (x.terms.size() < 2 || x.terms.size() >= all) continue;
      if (best == nullptr || x.terms.size() > best->terms.size()) best = &x;
    }
    if (best == nullptr) return met;
    Ref e = SharedExponent(best->exps, *this);
    if (e == nullptr) return met;
    Powers common{{best->base, e}};
    std::vector<bool> in(nt, false);
    SumAcc inner, rest;
    for (size_t i : best->terms) {
      in[i] = true;
      Ref q = DivideOut(s->kids[i], common);
      if (q == nullptr) return met;
      AddTo(inner, q, s->coeffs[i]);
    }
    rest.constant = s->num;
    for (size_t i = 0; i < nt; ++i)
      if (!in[i]) AddTo(rest, s->kids[i], s->coeffs[i]);
    Ref cand = Regrouped(inner, rest, best->base, e, size);
    return cand != nullptr && Size(cand) < Size(met) ? cand : met;
  }

  // base^e (inner) + rest, each sum factored in turn: null where either sum
  // is no smaller than `size`, or the whole is not.
  Ref Regrouped(SumAcc& inner, SumAcc& rest, Ref base, Ref e, int size) {
    Ref a = Sum(inner);
    Ref r = Sum(rest);
    if (Size(a) >= size || Size(r) >= size) return nullptr;
    if (a->kind == kAdd) a = FactorSum(a);
    if (r->kind == kAdd) r = FactorSum(r);
    MulAcc m;
    Factor(m, base, e);
    Factor(m, a, one_);
    SumAcc whole;
    AddTo(whole, Product(m), 1);
    AddTo(whole, r, 1);
    Ref cand = Sum(whole);
    return Size(cand) < size ? cand : nullptr;
  }

  // s with the terms of its sum factor f (met in the terms `with`, to a
  // power of at least 1) joined to those terms: where s holds every term of
  // f times one number k (exactly, and f's constant within s's),
  // k f + sum of t_i f -> (k + sum of t_i) f.  s itself unless the result is
  // smaller than `size`.
  Ref SumFactorMet(Ref s, Ref f, SmallVec<size_t, 4> const& with, int size) {
    const size_t nt = s->kids.size();
    SmallVec<size_t, 8> at;  // where each term of f is in s
    double k = 0;
    for (size_t j = 0; j < f->kids.size(); ++j) {
      size_t found = nt;
      for (size_t i = 0; i < nt && found == nt; ++i)
        if (s->kids[i] == f->kids[j] && std::find(with.begin(), with.end(), i) == with.end())
          found = i;
      if (found == nt) return s;
      if (j == 0) k = s->coeffs[found] / f->coeffs[0];
      if (!std::isfinite(k) || k == 0 || k * f->coeffs[j] != s->coeffs[found]) return s;
      at.push_back(found);
    }
    // s's constant less k times f's, exactly
    const double kc = k * f->num;
    const double left = s->num - kc;
    if (!std::isfinite(kc) || left + kc != s->num || left - s->num != -kc) return s;
    Powers common{{f, one_}};
    SumAcc inner, rest;
    AddTo(inner, one_, k);
    for (size_t i : with) {
      Ref q = DivideOut(s->kids[i], common);
      if (q == nullptr) return s;
      AddTo(inner, q, s->coeffs[i]);
    }
    rest.constant = left;
    for (size_t i = 0; i < nt; ++i)
      if (std::find(with.begin(), with.end(), i) == with.end() &&
          std::find(at.begin(), at.end(), i) == at.end())
        AddTo(rest, s->kids[i], s->coeffs[i]);
    Ref cand = Regrouped(inner, rest, f, one_, size);
    return cand != nullptr ? cand : s;
  }

  Ref Canonical(Ref n) {
    for (int i = 0; i < 16; ++i) {
      Ref f = Factored(n);
      if (f == n) return n;
      n = f;
    }
    return n;
  }

 private:
  // With UseScanningPaths every rewrite is tried, the shortcuts that tell
  // where one cannot help left out (the differential tests compare both).
  const bool scan_ = UseScanningPaths();
  NodeStore store_;
  Arena arena_;
  std::vector<Ref> slots_;  // the table of the interned nodes
  size_t interned_ = 0;
  std::vector<Ref> scratchrefs_, scratchexps_;  // the arrays of a node being formed
  std::vector<double> scratchnums_;
  struct NumSlot {
    std::uint64_t bits;
    Ref node;
  };
  NumSlot numbers_[32] = {};  // recent numbers by the bits of their value (Num)
  Pool<SumAcc> sums_;
  Pool<MulAcc> muls_;
  std::unordered_map<BasicExpression const*, Ref> from_;
  std::vector<Ref> listed_;  // what the shared nodes of a listed tree were read as
  Ref one_ = nullptr;
};

// Whether the stage may rebuild the tree under n: at most `limit` deep, and
// at most one kind of operand known only by its label that `pure` does not
// call a value.  Two or more such operands keep the order they have (they
// may be calls with side effects, whose order of evaluation counts), which
// the stage's sorting would not.
bool Rebuildable(BasicExpression const& n, int limit, PureOperand pure, void* puredata) {
  std::vector<std::pair<BasicExpression const*, int>> todo{{&n, 1}};
  todo.reserve(64);
  std::unordered_set<BasicExpression const*> read;  // the shared nodes read
  std::optional<Name> opaque;
  while (!todo.empty()) {
    auto [p, d] = todo.back();
    todo.pop_back();
    if (d > limit) return false;
    if (p->handlecount > 1 && !read.insert(p).second) continue;
    if (p->optype == OTHER && p->nodes.empty() &&
        (pure == nullptr || !pure(p->GetOpLabel(), puredata))) {
      if (opaque && *opaque != p->OpLabel()) return false;
      opaque = p->OpLabel();
    }
    for (auto const& k : p->nodes) todo.emplace_back(k.Get(), d + 1);
  }
  return true;
}

}  // namespace

bool SimplifyCanonical(Expression* a) { return SimplifyCanonical(a, nullptr, nullptr); }

namespace {

bool Rebuild(Expression* a, SimplifyCheck check, void* data, bool factor, PureOperand pure,
             void* puredata) {
  if (TrySimplifyCanonical(a, check, data, pure, puredata, factor)) return true;
  return Simplify(a, check, data);
}

// Whether the stage may rebuild the listed tree: well formed (operands in
// range, each listed before its node, names given), at most `limit` deep
// (one pass in list order finds each height), with no operand known only
// by its label.
bool ListedRebuildable(StageInput const& in, int limit) {
  std::vector<int> height(in.nodes.size(), 1);
  for (size_t i = 0; i < in.nodes.size(); ++i) {
    StageInput::Node const& n = in.nodes[i];
    if (n.first < 0 || n.count < 0 || static_cast<size_t>(n.first) > in.kids.size() ||
        static_cast<size_t>(n.count) > in.kids.size() - static_cast<size_t>(n.first))
      return false;
    if ((n.op == VAR || n.op == OTHER) && n.name == nullptr) return false;
    if (n.op == OTHER && n.count == 0) return false;
    for (int k = 0; k < n.count; ++k) {
      const int kid = in.kids[static_cast<size_t>(n.first + k)];
      if (kid < 0 || static_cast<size_t>(kid) >= i) return false;
      height[i] = std::max(height[i], height[static_cast<size_t>(kid)] + 1);
    }
    if (height[i] > limit) return false;
  }
  return true;
}

}  // namespace

bool TrySimplifyCanonical(StageInput const& in, Expression* out, SimplifyCheck check, void* data,
                          bool factor) {
  if (in.root < 0 || static_cast<size_t>(in.root) >= in.nodes.size()) return false;
  Expression result = Expression::Empty();
  try {
    if (!ListedRebuildable(in, kMaxCanonicalDepth)) return false;
    if (check != nullptr) check(data);
    Canon c;
    Ref n = c.FromList(in);
    if (factor) n = c.Canonical(n);
    result = c.Emit(c.Finished(n, factor));
  } catch (GiveUp const&) {
    return false;
  }
  *out = std::move(result);
  return true;
}

bool TrySimplifyCanonical(Expression* a, SimplifyCheck check, void* data, PureOperand pure,
                          void* puredata, bool factor) {
  if (!Rebuildable(**a, kMaxCanonicalDepth, pure, puredata)) return false;
  if (check != nullptr) check(data);
  Expression result = Expression::Empty();
  try {
    Canon c;
    Ref n = c.From(**a);
    if (factor) n = c.Canonical(n);
    result = c.Emit(c.Finished(n, factor));
  } catch (GiveUp const&) {
    return false;
  }
  *a = std::move(result);
  return true;
}

bool SimplifyCanonical(Expression* a, SimplifyCheck check, void* data) {
  return Rebuild(a, check, data, true, nullptr, nullptr);
}

bool SimplifyCanonical(Expression* a, SimplifyCheck check, void* data, PureOperand pure,
                       void* puredata) {
  return Rebuild(a, check, data, true, pure, puredata);
}

bool SimplifyCanonicalTerms(Expression* a, SimplifyCheck check, void* data) {
  return Rebuild(a, check, data, false, nullptr, nullptr);
}

bool SimplifyCanonicalTerms(Expression* a, SimplifyCheck check, void* data, PureOperand pure,
                            void* puredata) {
  return Rebuild(a, check, data, false, pure, puredata);
}

std::vector<int> VariableRanks(Expression const& e, std::size_t n) {
  std::vector<int> ranks(n, INT_MAX);
  int next = 0;
  std::vector<BasicExpression const*> todo{e.Get()};
  std::unordered_set<BasicExpression const*> read;  // a shared node is read once
  while (!todo.empty()) {
    BasicExpression const* p = todo.back();
    todo.pop_back();
    if (!read.insert(p).second) continue;
    if (p->IsVariable()) {
      if (p->varindex >= 0 && static_cast<std::size_t>(p->varindex) < n &&
          ranks[static_cast<std::size_t>(p->varindex)] == INT_MAX)
        ranks[static_cast<std::size_t>(p->varindex)] = next++;
      continue;
    }
    for (auto it = p->nodes.rbegin(); it != p->nodes.rend(); ++it) todo.push_back(it->Get());
  }
  return ranks;
}

}  // namespace zel
