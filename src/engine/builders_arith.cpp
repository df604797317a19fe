// Arithmetic builders: + - * / ^ and unary -, copying and linking.
//
// Each case list is written once, in the class Rules below, and acts on the
// operands' own nodes: it changes them, links them into new nodes and returns
// one of them or a new node.  The linking builders (SumLink ...) hand the
// caller's operands straight to it.  The copying operators hand it operands
// that are their own: the operand's node itself when the handle they were
// given is its only owner (a temporary, or a handle moved in), a private deep
// copy otherwise.  In that mode a node below an operand that something else
// also holds is deep-copied before the rules change it, so the copying
// operators never change what another holder sees.
//
// The linking builders require operands that share no node with each other
// (the caller gives both up; an operand inside the other could end up linked
// below itself).
//
// Merging into a long sum or product looks its terms up in a TermIndex where
// one call merges many terms (a sum plus a sum, a product times a product, a
// Chain); a single term is merged by scanning, which costs no more than
// building the index would.  Both find the same first matching child.
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/builders.h"
#include "engine/power_rules.h"
#include "engine/term_index.h"

namespace zel {

namespace {

// ---- node tests and small rewrites --------------------------------------

bool IsConstNearZero(Expression const& a) { return a->IsConstant() && NearZero(a->GetValue()); }
bool IsConstNearOne(Expression const& a) { return a->IsConstant() && NearOne(a->GetValue()); }
// The value is 0: a zero coefficient, or a constant within the tolerance of zero.
bool IsZeroOperand(Expression const& a) { return a->GetCoeff() == 0.0 || IsConstNearZero(a); }
bool Is(Expression const& a, int op) { return a->GetOpType() == op; }
// The number a product builder multiplies: a constant's value, otherwise the
// coefficient.
double ScaleOf(Expression const& a) { return Is(a, CONST) ? a->GetValue() : a->GetCoeff(); }
bool SameVariable(Expression const& a, Expression const& b) {
  return Is(a, VAR) && Is(b, VAR) && a->GetVarIndex() == b->GetVarIndex();
}

// The node becomes the constant v with coefficient 1 and exponent 1.
void MakeConstant(Expression const& n, double v) {
  n->SetValue(v);
  n->SetCoeff(1);
  n->SetExponent(1);
}

Expression NewConstant(double v, double coeff = 1) {
  Expression r(v);
  r->SetCoeff(coeff);
  return r;
}

// A new op node over a and b (linked, not copied) with the given coefficient.
Expression NewNode(int op, Expression a, Expression b, double coeff = 1) {
  Expression r;
  r->SetOpType(op);
  r->SetCoeff(coeff);
  r->AddNode(std::move(a));
  r->AddNode(std::move(b));
  return r;
}

// The division by zero of a / b (or a ^ b for 0^-k), with the operands' text.
ErrDivideByZero DivideByZero(unsigned long code, const char* method, const char* condition,
                             Expression const& a, Expression const& b, const char* op = "/") {
  return DivisionByZero(code, "Expression Building", method, condition,
                        "(" + a->ToString() + ")" + op + "(" + b->ToString() + ")");
}

// Whether the product p's factors all have coefficient 1, as after a
// consolidation that could gather them (GatherCoeffs): a factor that kept
// its coefficient (1e-200 x in exact mode) must not be cancelled, or the
// coefficient would go with it.
bool FactorsGathered(Expression const& p) {
  if (p->GetOpType() != PRODUCT) return true;
  for (auto const& f : p->nodes)
    if (f->GetCoeff() != 1) return false;
  return true;
}

// Removes factor i of the product p; a product left without factors is the
// empty product, the constant 1.
void RemoveFactor(Expression const& p, int i) {
  p->DeleteNode(i);
  if (p->GetSize() == 0) p->One();
}

// A product of a single factor stands for that factor (its coefficient is 1
// wherever this is used).
Expression Unwrap(Expression p) {
  if (Is(p, PRODUCT) && p->GetSize() == 1) return p->GetNode(0);
  return p;
}

// First child of n for which match(child) holds, or -1.
template <class Match>
int FindChild(Expression const& n, Match match) {
  for (int i = 0; i < n->GetSize(); ++i)
    if (match(n->nodes[static_cast<size_t>(i)])) return i;
  return -1;
}

// The same child found through idx, when there is one: the first match among
// the candidates first(*idx), next(*idx, k), ...; the index lists every
// child that can match, in order, so both ways find the same child.
template <class First, class Next, class Match>
int FindIndexedChild(Expression const& n, TermIndex* idx, First first, Next next, Match match) {
  if (idx == nullptr) return FindChild(n, match);
  for (int k = first(*idx); k >= 0; k = next(*idx, k))
    if (match(n->nodes[static_cast<size_t>(k)])) return k;
  return -1;
}

// The case lists of both families.  copying: the operands are the builder's
// own, and a node below them that something else also holds is deep-copied
// before it is changed; linking: the operands' nodes are changed as given.
class Rules {
 public:
  explicit Rules(bool copying) : copying_(copying) {}

  Expression Sum(Expression a, Expression b);
  Expression Negate(Expression a);
  Expression Difference(Expression a, Expression b);
  Expression Product(Expression a, Expression b);
  Expression Quotient(Expression a, Expression b, const char* method);
  Expression Power(Expression a, Expression b, const char* method);

  // *a = Sum(*a, b), or Product(*a, b), keeping idx (when not null) an index
  // of *a's children while *a is a sum, or a product; idx is reset whenever
  // *a becomes another node.
  void SumInto(Expression* a, Expression b, TermIndex* idx);
  void ProductInto(Expression* a, Expression b, TermIndex* idx);

 private:
  bool copying_;

  // Makes *slot a node that only the builder holds, in the copying mode.
  void Own(Expression* slot) const {
    if (copying_ && slot->UseCount() > 1) slot->SetToCopyOf(*slot);
  }
  // Child i of the sum or product b, to be merged into another node.  The
  // copying mode owns b and moves the handle out (b is discarded after).  The
  // linking mode shares it: b is the caller's node, which may be held
  // elsewhere (sin(b) built on it), so its child list must stay whole; the
  // term is then linked into the result and remains b's child.
  Expression Term(Expression const& b, int i) const {
    Expression& t = b->nodes[static_cast<size_t>(i)];
    return copying_ ? std::move(t) : t;
  }
  void DistributeSum(Expression const& s) const;
  void DistributeProduct(Expression const& p) const;
  void ConsolidateProduct(Expression const& p) const;
  // idx, when not null, indexes s (or p) or is built for it here.
  void AddToSum(Expression const& s, Expression b, TermIndex* idx);
  void MultiplyIntoProduct(Expression const& p, Expression b, TermIndex* idx);
  Expression Square(Expression a, Expression b);
  Expression VariableOverProduct(Expression p, Expression q, const char* method);
  Expression ProductOverVariable(Expression p, Expression q);
  Expression ProductOverProduct(Expression p, Expression q, const char* method);
};

// Merging many terms at once pays for an index from this many on.
constexpr int kIndexFrom = 8;

// idx, readied for the sum or product n: built when it describes another
// node; null when n's children cannot be indexed (or idx is null, or the
// scanning paths are on).
TermIndex* Ready(TermIndex* idx, BasicExpression const* n) {
  if (idx == nullptr || UseScanningPaths()) return nullptr;
  if (!idx->IsFor(n)) idx->Build(n);
  return idx->Usable() ? idx : nullptr;
}

// ---- sums --------------------------------------------------------------

// Whether c can go into every term of the sum n, and on into the sums nested
// directly in it, with every number it moves still in scale: 2 (1e308 x + y)
// -> inf x + 2 y is NaN where x = 0, and 1e308 (x + 1.48) -> 1e308 x +
// 1.48e308 is -inf where x = -2.07 (ScaleIntoSumTermKeepsValue).  A coefficient bound to an outside
// number, of the sum or of a term, is read at evaluation time and cannot be
// moved or scaled.
bool SumDistributionKeepsScale(BasicExpression const& n, double c) {
  if (n.dependency == kCoeffDependency) return false;
  for (auto const& t : n.nodes) {
    const double ct = t->GetCoeff();
    if (t->dependency == kCoeffDependency || !ScaleIntoSumTermKeepsValue(c, ct)) return false;
    if (t->optype == CONST && !ScaleIntoSumTermKeepsValue(c * ct, t->GetValue())) return false;
    if (t->optype == SUM && c * ct != 1 && !SumDistributionKeepsScale(*t, c * ct)) return false;
  }
  return true;
}

// DistributeCoeffOverSum, unsharing each term before it is scaled.  Where the
// coefficient cannot go into the terms (SumDistributionKeepsScale), it stays
// on the sum; callers that go on to add to the sum or take its terms apart
// test for that.
void Rules::DistributeSum(Expression const& s) const {
  BasicExpression& n = *s;
  if (n.optype != SUM) return;
  const double c = n.GetCoeff();
  if (c == 1 || !SumDistributionKeepsScale(n, c)) return;
  if (!copying_) {
    s->DistributeCoeffOverSum();
    return;
  }
  n.coeff = 1;
  for (auto& t : n.nodes) {
    Own(&t);
    t->SetCoeff(c * t->GetCoeff());
    DistributeSum(t);
  }
}

// s + b for a SUM s and a non-sum b, into s itself.  s's coefficient is
// pushed into its terms first:
//   (... + c1 ...) + c2          -> (... + (c1 + c2) ...)   first constant term
//   (... + c1 x^e ...) + c2 x^e  -> (... + (c1 + c2) x^e ...) same index, same e
//   (... + c1 f ...) + c1 f      -> (... + (c1 + c1) f ...) equal with coefficient
//   s + b                        -> (... + b)                otherwise
// A coefficient R that stays on the sum (DistributeSum) makes the sum one
// term beside b: R (t1 + ...) + b -> (R (t1 + ...)) + b.
void Rules::AddToSum(Expression const& s, Expression b, TermIndex* idx) {
  if (s->GetCoeff() != 1 && idx != nullptr) idx->Reset();  // the terms change
  DistributeSum(s);
  if (s->GetCoeff() != 1) {
    Expression inner = Expression::Adopt(new BasicExpression(*s));
    s->nodes.clear();
    s->coeff = 1;
    s->exponent = 1;
    if (s->dependency == kCoeffDependency || s->dependency == kExponentDependency)
      s->dependency = kNoDependency;
    s->AddNode(std::move(inner));
    s->AddNode(std::move(b));
    return;
  }
  idx = Ready(idx, s.Get());
  int i = -1;
  if (Is(b, CONST)) {
    i = idx != nullptr ? idx->FirstConstant()
                       : FindChild(s, [](Expression const& t) { return Is(t, CONST); });
    // (x + 1e308) + 1e308 is finite at x = -1e308, x + inf is not: constants
    // whose sum overflows stay apart
    if (i >= 0 && SumKeepsScale(b->GetValue(), s->nodes[static_cast<size_t>(i)]->GetValue())) {
      Expression* t = &s->nodes[static_cast<size_t>(i)];
      Own(t);
      MakeConstant(*t, b->GetValue() + (*t)->GetValue());
      return;
    }
  } else if (Is(b, VAR)) {
    auto match = [&](Expression const& t) {
      return SameVariable(t, b) && t->GetExponent() == b->GetExponent() &&
             SumKeepsScale(t->GetCoeff(), b->GetCoeff());
    };
    i = FindIndexedChild(
        s, idx,
        [&](TermIndex& x) { return x.FirstSumVariable(b->GetVarIndex(), b->GetExponent()); },
        [](TermIndex& x, int k) { return x.NextVariable(k); }, match);
    if (i >= 0) {
      Expression* t = &s->nodes[static_cast<size_t>(i)];
      Own(t);
      (*t)->SetCoeff(b->GetCoeff() + (*t)->GetCoeff());
      return;
    }
  } else {
    auto match = [&](Expression const& t) {
      return t->IsEqualTo(b) && SumKeepsScale(t->GetCoeff(), b->GetCoeff());
    };
    // the term found is in the group of b's hash: that is the hash it moves from
    std::uint64_t hash = 0;
    i = FindIndexedChild(
        s, idx,
        [&](TermIndex& x) {
          bool stable = true;
          hash = TermHash(*b, &stable);
          return x.FirstTerm(hash);
        },
        [](TermIndex& x, int k) { return x.NextTerm(k); }, match);
    if (i >= 0) {
      Expression* t = &s->nodes[static_cast<size_t>(i)];
      Own(t);
      (*t)->SetCoeff((*t)->GetCoeff() + b->GetCoeff());
      if (idx != nullptr) idx->Rehash(i, hash);
      return;
    }
  }
  s->AddNode(std::move(b));
  if (idx != nullptr && !idx->Append(s->GetSize() - 1)) idx->Reset();
}

// a + b:
//   0 + b -> b;  a + 0 -> a                 (zero coefficient or constant near 0)
//   c1 + c2 -> (c1 + c2)
//   ca f + cb f -> (ca + cb) f, or 0 when ca + cb is near 0
//   (sum) + b -> b merged into the sum       (AddToSum)
//   (sum) + (t1 + t2 ...) -> ((sum) + t1) + t2 ...  after b's coefficient is pushed in
//   a + (sum) -> (sum) + a
//   a + b -> SUM(a, b)
Expression Rules::Sum(Expression a, Expression b) {
  Own(&a);
  Own(&b);
  // 0 + b -> b
  if (IsZeroOperand(a)) return b;
  // a + 0 -> a
  if (IsZeroOperand(b)) return a;
  // c1 + c2 -> (c1 + c2)
  if (Is(a, CONST) && Is(b, CONST)) {
    MakeConstant(a, a->GetValue() + b->GetValue());
    return a;
  }
  // ca f + cb f -> (ca + cb) f, unless ca + cb overflows (1e308 f + 1e308 f
  // is not inf f, which is NaN where f = 0)
  if (a->IsEqualToNoCoeff(b) && SumKeepsScale(a->GetCoeff(), b->GetCoeff())) {
    const double c = a->GetCoeff() + b->GetCoeff();
    if (NearZero(c)) return NewConstant(0);
    a->SetCoeff(c);
    return a;
  }
  const bool asum = Is(a, SUM), bsum = Is(b, SUM);
  // (sum) + b -> b merged into the sum
  if (asum && !bsum) {
    AddToSum(a, std::move(b), nullptr);
    return a;
  }
  // (sum) + (t1 + t2 ...) -> ((sum) + t1) + t2 ...
  if (asum && bsum) {
    TermIndex idx;
    const bool many = b->GetSize() >= kIndexFrom;
    SumInto(&a, std::move(b), many ? &idx : nullptr);
    return a;
  }
  // a + (sum) -> (sum) + a
  if (bsum) return Sum(std::move(b), std::move(a));
  // a + b -> SUM(a, b)
  return NewNode(SUM, std::move(a), std::move(b));
}

// The cases of Sum(*a, b) that a sum *a can meet, in Sum's order.
void Rules::SumInto(Expression* a, Expression b, TermIndex* idx) {
  auto other = [&]() {
    if (idx != nullptr) idx->Reset();
    *a = Sum(std::move(*a), std::move(b));
  };
  if (!Is(*a, SUM)) return other();
  Own(a);
  Own(&b);
  // 0 + b -> b: a sum of coefficient 0
  if (IsZeroOperand(*a)) return other();
  // a + 0 -> a
  if (IsZeroOperand(b)) return;
  // ca f + cb f -> (ca + cb) f: b a sum of the same terms
  if ((*a)->IsEqualToNoCoeff(b)) {
    // whose coefficients would add up to inf: the two stay side by side
    if (!SumKeepsScale((*a)->GetCoeff(), b->GetCoeff())) {
      if (idx != nullptr) idx->Reset();
      *a = NewNode(SUM, std::move(*a), std::move(b));
      return;
    }
    if (NearZero((*a)->GetCoeff() + b->GetCoeff())) return other();
    (*a)->SetCoeff((*a)->GetCoeff() + b->GetCoeff());
    return;
  }
  // (sum) + b -> b merged into the sum
  if (!Is(b, SUM)) return AddToSum(*a, std::move(b), idx);
  // (sum) + (t1 + t2 ...) -> ((sum) + t1) + t2 ...; b is the builder's own.
  // A coefficient that stays on b keeps b whole: (sum) + (R (t1 + ...)).
  DistributeSum(b);
  if (b->GetCoeff() != 1) return AddToSum(*a, std::move(b), idx);
  const int n = b->GetSize();
  for (int i = 0; i < n; ++i) SumInto(a, Term(b, i), idx);
}

// -a:  c -> (-c) for a constant;  ca f -> (-ca) f otherwise.
Expression Rules::Negate(Expression a) {
  Own(&a);
  if (Is(a, CONST))
    MakeConstant(a, -a->GetValue());
  else
    a->SetCoeff(-a->GetCoeff());
  return a;
}

// a - b:  0 - b -> -b;  a - 0 -> a;  a - b -> a + (-b).
Expression Rules::Difference(Expression a, Expression b) {
  // 0 - b -> -b
  if (IsConstNearZero(a)) return Negate(std::move(b));
  // a - 0 -> a
  if (IsConstNearZero(b)) return a;
  // a - b -> a + (-b)
  return Sum(std::move(a), Negate(std::move(b)));
}

// ---- products ----------------------------------------------------------

// Whether DistributeProduct on the product n, whose coefficient is then c,
// keeps every number it moves in scale: c (f1 * ...) -> (c f1) * ... turns
// 1e300 (-1e300 x * y) into (-inf x) * y, which is NaN where x = 0.
bool DistributionKeepsScale(BasicExpression const& n, double c) {
  if (n.optype != PRODUCT || c == 1 || n.nodes.empty()) return true;
  for (size_t i = 0; i < n.nodes.size(); ++i) {
    BasicExpression const& f = *n.nodes[i];
    double cf = f.GetCoeff();
    if (i == 0) {
      if (!ProductKeepsScale(c, cf) ||
          (f.optype == CONST && !ProductKeepsScale(c * cf, f.GetValue())))
        return false;
      cf *= c;
    }
    if (f.optype == PRODUCT && !DistributionKeepsScale(f, cf)) return false;
  }
  return true;
}

// DistributeCoeffOverProduct, unsharing each factor before it changes.
void Rules::DistributeProduct(Expression const& p) const {
  if (!copying_) {
    p->DistributeCoeffOverProduct();
    return;
  }
  BasicExpression& n = *p;
  if (n.optype != PRODUCT) return;
  const double c = n.GetCoeff();
  if (c == 1 || n.nodes.empty()) return;
  n.coeff = 1;
  Own(&n.nodes[0]);
  n.nodes[0]->SetCoeff(c * n.nodes[0]->GetCoeff());
  for (auto& f : n.nodes) {
    if (f->optype != PRODUCT || f->GetCoeff() == 1 || f->nodes.empty()) continue;
    Own(&f);
    DistributeProduct(f);
  }
}

// ConsolidateProductCoeffs, unsharing each factor before its coefficient is
// set to 1.
void Rules::ConsolidateProduct(Expression const& p) const {
  if (!copying_) {
    p->ConsolidateProductCoeffs();
    return;
  }
  BasicExpression& n = *p;
  if (n.optype != PRODUCT) return;
  double c = 1;
  switch (GatherCoeffs(n, &c)) {
    case Gathering::kZero:
      n.Zero();
      return;
    case Gathering::kLeave:
      return;
    case Gathering::kGather:
      break;
  }
  for (auto& f : n.nodes) {
    if (f->coeff != 1) Own(&f);
    f->SetCoeff(1);
  }
  n.coeff = c;
}

// (ca f) * (cb f) for f equal up to the coefficients:
//   ca x^e * cb x^e -> (ca cb) x^(2e)        for a variable
//   ca f * cb f     -> (ca cb) * POWER(f, 2)  otherwise, f with coefficient 1
Expression Rules::Square(Expression a, Expression b) {
  const double c = a->GetCoeff() * b->GetCoeff();
  // ca x^e * cb x^e -> (ca cb) x^(2e)
  if (Is(a, VAR)) {
    const double e = a->GetExponent() + b->GetExponent();
    a->SetCoeff(c);
    a->SetExponent(e);
    return a;
  }
  // ca f * cb f -> (ca cb) f^2
  a->SetCoeff(1);
  return NewNode(POWER, std::move(a), NewConstant(2), c);
}

// p * b for a PRODUCT p and a non-product, non-constant b, into p itself:
//   (... c1 x^e1 ...) * c2 x^e2 -> (... (c1 c2) x^(e1+e2) ...)  first factor with x's index
//   p * b -> (... * b)                                             otherwise
// x^e1 x^e2 = x^(e1+e2) wherever the left side is finite: for x < 0 both
// exponents are then integers, and at x = 0 a finite left side has e1, e2 >= 0.
void Rules::MultiplyIntoProduct(Expression const& p, Expression b, TermIndex* idx) {
  idx = Ready(idx, p.Get());
  if (Is(b, VAR)) {
    auto match = [&](Expression const& t) {
      return SameVariable(t, b) && ExponentSumKeepsValue(t->GetExponent(), b->GetExponent()) &&
             ProductKeepsScale(t->GetCoeff(), b->GetCoeff());
    };
    const int i = FindIndexedChild(
        p, idx, [&](TermIndex& x) { return x.FirstProductVariable(b->GetVarIndex()); },
        [](TermIndex& x, int k) { return x.NextVariable(k); }, match);
    if (i >= 0) {
      Expression* t = &p->nodes[static_cast<size_t>(i)];
      Own(t);
      (*t)->SetCoeff(b->GetCoeff() * (*t)->GetCoeff());
      (*t)->SetExponent(b->GetExponent() + (*t)->GetExponent());
      return;
    }
  }
  p->AddNode(std::move(b));
  if (idx != nullptr && !idx->Append(p->GetSize() - 1)) idx->Reset();
}

// a * b:
//   0 * b -> 0;  a * 0 -> 0                    (zero coefficient or constant near 0)
//   1 * b -> b;  a * 1 -> a                    (constants near 1)
//   c1 * c2 -> (c1 c2)                          (a product where c1 c2 is out of scale)
//   ca f * cb f -> Square                       (equal up to the coefficients)
//   c * b -> (c cb) b;  a * c -> (c ca) a       coefficient pushed into a sum's terms
//   ca x^e1 * cb x^e2 -> (ca cb) x^(e1+e2)
//   (product) * (f1 f2 ...) -> ((product) * f1) * f2 ...  after b's coefficient moves to f1
//   (product) * b -> MultiplyIntoProduct
//   a * (product) -> (product) * a
//   a * b -> PRODUCT(a, b)
Expression Rules::Product(Expression a, Expression b) {
  Own(&a);
  Own(&b);
  // 0 * b -> 0, a * 0 -> 0
  if (IsZeroOperand(a) || IsZeroOperand(b)) return NewConstant(0);
  // 1 * b -> b
  if (IsConstNearOne(a)) return b;
  // a * 1 -> a
  if (IsConstNearOne(b)) return a;
  // (1e300 f) * (1e300 g) -> PRODUCT(f, g), the coefficients left where they
  // are: merged, they would overflow to inf, which is NaN where f g = 0.  So
  // do two constants: 1e308 * 1e308 stays a product, since what it
  // multiplies next may be 0.
  if (!ProductKeepsScale(ScaleOf(a), ScaleOf(b)))
    return NewNode(PRODUCT, std::move(a), std::move(b));
  // c1 * c2 -> (c1 c2)
  if (Is(a, CONST) && Is(b, CONST)) {
    MakeConstant(a, a->GetValue() * b->GetValue());
    return a;
  }
  // ca f * cb f -> (ca cb) f^2
  if (a->IsEqualToNoCoeff(b)) return Square(std::move(a), std::move(b));
  // c * (cb f) -> (c cb) f
  if (Is(a, CONST)) {
    b->SetCoeff(a->GetValue() * b->GetCoeff());
    DistributeSum(b);
    return b;
  }
  // (ca f) * c -> (c ca) f
  if (Is(b, CONST)) {
    a->SetCoeff(b->GetValue() * a->GetCoeff());
    DistributeSum(a);
    return a;
  }
  // ca x^e1 * cb x^e2 -> (ca cb) x^(e1+e2)
  if (SameVariable(a, b) && ExponentSumKeepsValue(a->GetExponent(), b->GetExponent())) {
    const double c = a->GetCoeff() * b->GetCoeff();
    const double e = a->GetExponent() + b->GetExponent();
    a->SetCoeff(c);
    a->SetExponent(e);
    return a;
  }
  const bool aprod = Is(a, PRODUCT), bprod = Is(b, PRODUCT);
  // (product) * (f1 f2 ...) -> ((product) * f1) * f2 ...
  if (aprod && bprod) {
    TermIndex idx;
    const bool many = b->GetSize() >= kIndexFrom;
    ProductInto(&a, std::move(b), many ? &idx : nullptr);
    return a;
  }
  // (product) * b -> b merged into the product
  if (aprod) {
    MultiplyIntoProduct(a, std::move(b), nullptr);
    return a;
  }
  // a * (product) -> (product) * a
  if (bprod) return Product(std::move(b), std::move(a));
  // a * b -> PRODUCT(a, b)
  return NewNode(PRODUCT, std::move(a), std::move(b));
}

// The cases of Product(*a, b) that a product *a can meet, in Product's order.
void Rules::ProductInto(Expression* a, Expression b, TermIndex* idx) {
  auto other = [&]() {
    if (idx != nullptr) idx->Reset();
    *a = Product(std::move(*a), std::move(b));
  };
  if (!Is(*a, PRODUCT)) return other();
  Own(a);
  Own(&b);
  // 0 * b -> 0, a * 0 -> 0
  if (IsZeroOperand(*a) || IsZeroOperand(b)) return other();
  // a * 1 -> a
  if (IsConstNearOne(b)) return;
  // ca f * cb f -> (ca cb) f^2
  if ((*a)->IsEqualToNoCoeff(b)) return other();
  // (ca f) * c -> (c ca) f; the factors keep their coefficients.  Where c ca
  // would overflow or underflow, c joins the factors instead:
  // (-1e300 f) * -1e300 -> -1e300 (f * -1e300), not inf f (NaN where f = 0).
  if (Is(b, CONST)) {
    if (!ProductKeepsScale(b->GetValue(), (*a)->GetCoeff()))
      return MultiplyIntoProduct(*a, std::move(b), idx);
    (*a)->SetCoeff(b->GetValue() * (*a)->GetCoeff());
    return;
  }
  // (product) * b -> b merged into the product
  if (!Is(b, PRODUCT)) return MultiplyIntoProduct(*a, std::move(b), idx);
  // (product) * (c (f1 f2 ...)) with c f1 overflowing -> (... * (c (f1 f2 ...))):
  // b stays whole, since its coefficient cannot go into its first factor
  if (!DistributionKeepsScale(*b, b->GetCoeff())) return MultiplyIntoProduct(*a, std::move(b), idx);
  // (product) * (f1 f2 ...) -> ((product) * f1) * f2 ...; b is the builder's own
  DistributeProduct(b);
  const int n = b->GetSize();
  for (int i = 0; i < n; ++i) ProductInto(a, Term(b, i), idx);
}

// ---- quotients ---------------------------------------------------------

// x^ep / (cq ... x^eq ...) for a variable p and a product q:
//   ep = eq -> 1 / (... ...);  ep > eq -> x^(ep-eq) / (... ...);
//   ep < eq -> 1 / (... x^(eq-ep) ...)
// q's coefficients are gathered first; the ratio of the coefficients goes on
// the FRACTION node.
Expression Rules::VariableOverProduct(Expression p, Expression q, const char* method) {
  ConsolidateProduct(q);
  // x / (0 y) -> error; the coefficients of q may have gathered to 0
  if (NearZero(q->GetCoeff()) || Is(q, CONST))
    throw DivideByZero(22, method, "t->GetCoeff()", p, q);
  if (NearZero(p->GetCoeff())) return NewConstant(0);
  const double cp = p->GetCoeff(), cq = q->GetCoeff();
  if (!QuotientKeepsScale(cp, cq) || !FactorsGathered(q))
    return NewNode(FRACTION, std::move(p), std::move(q));
  p->SetCoeff(1);
  q->SetCoeff(1);
  int i = FindChild(q, [&](Expression const& t) {
    return SameVariable(t, p) && ExponentSumKeepsValue(p->GetExponent(), -t->GetExponent());
  });
  if (i >= 0) {
    Expression const& t = q->nodes[static_cast<size_t>(i)];
    const double d = p->GetExponent() - t->GetExponent();
    if (NearZero(d)) {
      // x^e / (x^e ...) -> 1 / (...)
      p->One();
      RemoveFactor(q, i);
    } else if (d > 0) {
      // x^ep / (x^eq ...) -> x^(ep-eq) / (...)
      p->SetExponent(d);
      RemoveFactor(q, i);
    } else {
      // x^ep / (x^eq ...) -> 1 / (x^(eq-ep) ...)
      p->One();
      Own(&q->nodes[static_cast<size_t>(i)]);
      q->nodes[static_cast<size_t>(i)]->SetExponent(-d);
    }
  }
  return NewNode(FRACTION, std::move(p), Unwrap(std::move(q)), cp / cq);
}

// (cp ... x^ep ...) / x^eq for a product p and a variable q:
//   ep = eq -> (... ...) / 1;  ep > eq -> (... x^(ep-eq) ...) / 1;
//   ep < eq -> (... ...) / x^(eq-ep)
Expression Rules::ProductOverVariable(Expression p, Expression q) {
  ConsolidateProduct(p);
  if (NearZero(p->GetCoeff())) return NewConstant(0);
  const double cp = p->GetCoeff(), cq = q->GetCoeff();
  if (!QuotientKeepsScale(cp, cq) || !FactorsGathered(p))
    return NewNode(FRACTION, std::move(p), std::move(q));
  p->SetCoeff(1);
  q->SetCoeff(1);
  int i = FindChild(p, [&](Expression const& t) {
    return SameVariable(t, q) && ExponentSumKeepsValue(t->GetExponent(), -q->GetExponent());
  });
  if (i >= 0) {
    Expression const& t = p->nodes[static_cast<size_t>(i)];
    const double d = t->GetExponent() - q->GetExponent();
    if (NearZero(d)) {
      // (x^e ...) / x^e -> (...) / 1
      q->One();
      RemoveFactor(p, i);
    } else if (d > 0) {
      // (x^ep ...) / x^eq -> (x^(ep-eq) ...) / 1
      q->One();
      Own(&p->nodes[static_cast<size_t>(i)]);
      p->nodes[static_cast<size_t>(i)]->SetExponent(d);
    } else {
      // (x^ep ...) / x^eq -> (...) / x^(eq-ep)
      q->SetExponent(-d);
      RemoveFactor(p, i);
    }
  }
  return NewNode(FRACTION, Unwrap(std::move(p)), std::move(q), cp / cq);
}

// (cp f g ...) / (cq f h ...) -> (cp/cq) (g ...) / (h ...): factors equal
// with their coefficients and exponents cancel pairwise; a denominator that
// cancels completely leaves the numerator (a product, or the constant 1).
Expression Rules::ProductOverProduct(Expression p, Expression q, const char* method) {
  ConsolidateProduct(p);
  ConsolidateProduct(q);
  // (x y) / (0 z) -> error; the coefficients of q may have gathered to 0
  if (NearZero(q->GetCoeff()) || Is(q, CONST))
    throw DivideByZero(21, method, "t->GetCoeff()", p, q);
  if (NearZero(p->GetCoeff())) return NewConstant(0);
  if (!QuotientKeepsScale(p->GetCoeff(), q->GetCoeff()))
    return NewNode(FRACTION, std::move(p), std::move(q));
  const double r = p->GetCoeff() / q->GetCoeff();
  p->SetCoeff(1);
  q->SetCoeff(1);
  // (f ...) / (f ...) -> (...) / (...): each factor of p, first to last,
  // takes the first remaining factor of q equal to it, found through groups
  // of q's factors rather than a scan; the lists close up once at the end
  {
    FactorGroups groups(*q);
    std::vector<bool> cancelled(p->nodes.size(), false);
    size_t left_p = p->nodes.size(), left_q = q->nodes.size();
    for (size_t i = 0; i < p->nodes.size() && left_p > 0 && left_q > 0; ++i) {
      if (groups.Take(p->nodes[i]) < 0) continue;
      cancelled[i] = true;
      --left_p;
      --left_q;
    }
    if (left_p < p->nodes.size()) {
      DropMarked(*p, cancelled);
      DropMarked(*q, groups.Taken());
      if (p->GetSize() == 0) p->One();
      if (q->GetSize() == 0) q->One();
    }
  }
  // (...) / 1 -> (...)
  if (IsConstNearOne(q)) {
    p->SetCoeff(r);
    return p;
  }
  return NewNode(FRACTION, Unwrap(std::move(p)), Unwrap(std::move(q)), r);
}

// a / b:
//   a / (0 f) -> error;  0 / b -> 0;  a / 1 -> a
//   c1 / c2 -> (c1/c2), error for c2 = 0
//   ca f / cb f -> the constant 1 with coefficient ca/cb
//   ca f / c -> (ca/c) f, error for c = 0
//   ca x^e1 / cb x^e2 -> (ca/cb) x^(e1-e2), the constant ca/cb when e1 = e2
//   variable / product, product / variable, product / product: cancellation
//   ca f / cb g -> (ca/cb) FRACTION(f, g), f and g with coefficient 1
Expression Rules::Quotient(Expression a, Expression b, const char* method) {
  Own(&a);
  Own(&b);
  // a / (0 f) -> error
  if (b->GetCoeff() == 0.0) throw DivideByZero(0, method, "t.GetCoeff()==0", a, b);
  // a / 0 -> error, 0/0 included
  if (Is(b, CONST) && b->GetValue() == 0.0) throw DivideByZero(0, method, "t.GetValue()==0", a, b);
  // 0 / b -> 0
  if (IsZeroOperand(a)) return NewConstant(0);
  // a / 1 -> a
  if (IsConstNearOne(b)) return a;
  // (1e308 f) / 1e-5 -> FRACTION(1e308 f, 1e-5): the quotient of the numbers
  // would overflow to inf, which is NaN where f = 0; so do two constants
  if (Is(b, CONST) && !QuotientKeepsScale(ScaleOf(a), b->GetValue()))
    return NewNode(FRACTION, std::move(a), std::move(b));
  // c1 / c2 -> (c1/c2)
  if (Is(a, CONST) && Is(b, CONST)) {
    MakeConstant(a, a->GetValue() / b->GetValue());
    return a;
  }
  // Every case below moves ca/cb (or ca/c) into one node: where that ratio is
  // out of scale, (z - 1)/(5.6e-309 x) -> inf (z - 1)/x, the operands stay
  // as they are.
  if (!QuotientKeepsScale(a->GetCoeff(), ScaleOf(b)))
    return NewNode(FRACTION, std::move(a), std::move(b));
  // ca f / cb f -> 1 with coefficient ca/cb
  if (a->IsEqualToNoCoeff(b)) return NewConstant(1, a->GetCoeff() / b->GetCoeff());
  // ca f / c -> (ca/c) f
  if (Is(b, CONST)) {
    a->SetCoeff(a->GetCoeff() / b->GetValue());
    DistributeSum(a);
    return a;
  }
  // ca x^e1 / cb x^e2 -> (ca/cb) x^(e1-e2)
  if (SameVariable(a, b) && ExponentSumKeepsValue(a->GetExponent(), -b->GetExponent())) {
    const double d = a->GetExponent() - b->GetExponent();
    const double u = a->GetCoeff() / b->GetCoeff();
    if (NearZero(d)) return NewConstant(u);
    a->SetCoeff(u);
    a->SetExponent(d);
    return a;
  }
  const bool aprod = Is(a, PRODUCT), bprod = Is(b, PRODUCT);
  if (Is(a, VAR) && bprod) return VariableOverProduct(std::move(a), std::move(b), method);
  if (aprod && Is(b, VAR)) return ProductOverVariable(std::move(a), std::move(b));
  if (aprod && bprod) return ProductOverProduct(std::move(a), std::move(b), method);
  // ca f / cb g -> (ca/cb) f / g
  const double c = a->GetCoeff() / b->GetCoeff();
  a->SetCoeff(1);
  b->SetCoeff(1);
  return NewNode(FRACTION, std::move(a), std::move(b), c);
}

// ---- powers ------------------------------------------------------------

// a ^ b:
//   a ^ 0 -> 1 (0^0 = 1 too);  a ^ 1 -> a      (constant exponents near 0, 1)
//   0 ^ k -> 0 for a constant k > 0; 0 ^ k for k < 0 is 1/0^|k|, a division
//   by zero (folding it to 0 would turn 1/0^-1 = 0 into an error and
//   x/(1 - 0^-2) = 0 into a finite non-zero value); 0 ^ y stays a power, it
//   is 1 where y = 0
//   1 ^ y -> 1;  c1 ^ c2 -> pow(c1, c2)
//   (c x^e) ^ k -> c^k x^(e k) where PowerFoldKeepsValue
//   a ^ b -> POWER(a, b), a keeping its coefficient inside
Expression Rules::Power(Expression a, Expression b, const char* method) {
  Own(&a);
  Own(&b);
  const bool bconst = Is(b, CONST);
  const double k = b->GetValue();
  // a ^ 0 -> 1
  if (bconst && NearZero(k)) return NewConstant(1);
  // a ^ 1 -> a
  if (bconst && NearOne(k)) return a;
  if (IsZeroOperand(a) && bconst) {
    // 0 ^ -k = 1/0^k
    if (k < 0) throw DivideByZero(0, method, "base==0 && exponent<0", a, b, "^");
    // 0 ^ k -> 0
    return NewConstant(0);
  }
  if (Is(a, CONST) && !IsZeroOperand(a)) {
    // 1 ^ y -> 1
    if (NearOne(a->GetValue())) return NewConstant(1);
    // c1 ^ c2 -> pow(c1, c2)
    if (bconst) {
      MakeConstant(a, std::pow(a->GetValue(), k));
      return a;
    }
  }
  // (c x^e) ^ k -> c^k x^(e k)
  if (Is(a, VAR) && bconst && PowerFoldKeepsValue(a->GetCoeff(), a->GetExponent(), k)) {
    const double c = std::pow(a->GetCoeff(), k);
    const double e = a->GetExponent() * k;
    a->SetCoeff(c);
    a->SetExponent(e);
    return a;
  }
  // a ^ b -> POWER(a, b)
  return NewNode(POWER, std::move(a), std::move(b));
}

// The caller's own handle, for the linking builders.
Expression Given(Expression a) {
  ZEL_ASSERT(!a.IsEmpty(), "a builder needs a non-empty operand");
  return a;
}

Rules Copying() { return Rules(true); }
Rules Linking() { return Rules(false); }

}  // namespace

bool& UseScanningPaths() {
  static bool scanning = false;
  return scanning;
}

Expression TakeOperand(Expression a) {
  ZEL_ASSERT(!a.IsEmpty(), "a builder needs a non-empty operand");
  if (a.UseCount() != 1 || UseScanningPaths()) return a.DeepCopy();
  a->SetLB(-ZelInfinity());
  a->SetUB(ZelInfinity());
  if (a->hasfastevaltree) a->DeleteFastEvalTree();
  return a;
}

Expression operator+(Expression a, Expression b) {
  return Copying().Sum(TakeOperand(std::move(a)), TakeOperand(std::move(b)));
}
Expression operator-(Expression a, Expression b) {
  return Copying().Difference(TakeOperand(std::move(a)), TakeOperand(std::move(b)));
}
Expression operator*(Expression a, Expression b) {
  return Copying().Product(TakeOperand(std::move(a)), TakeOperand(std::move(b)));
}
Expression operator/(Expression a, Expression b) {
  return Copying().Quotient(TakeOperand(std::move(a)), TakeOperand(std::move(b)), "operator/");
}
Expression operator^(Expression a, Expression b) {
  return Copying().Power(TakeOperand(std::move(a)), TakeOperand(std::move(b)), "operator^");
}
Expression operator-(Expression a) { return Copying().Negate(TakeOperand(std::move(a))); }

Expression SumLink(Expression a, Expression b) {
  return Linking().Sum(Given(std::move(a)), Given(std::move(b)));
}
Expression DifferenceLink(Expression a, Expression b) {
  return Linking().Difference(Given(std::move(a)), Given(std::move(b)));
}
Expression ProductLink(Expression a, Expression b) {
  return Linking().Product(Given(std::move(a)), Given(std::move(b)));
}
Expression FractionLink(Expression a, Expression b) {
  return Linking().Quotient(Given(std::move(a)), Given(std::move(b)), "FractionLink");
}
Expression PowerLink(Expression a, Expression b) {
  return Linking().Power(Given(std::move(a)), Given(std::move(b)), "PowerLink");
}
Expression MinusLink(Expression a) { return Linking().Negate(Given(std::move(a))); }

// ---- chains --------------------------------------------------------------

struct Chain::State {
  TermIndex index;
};

Chain::Chain(Expression first) : acc_(TakeOperand(std::move(first))), state_(new State) {}
Chain::~Chain() = default;

void Chain::Add(Expression b) {
  Copying().SumInto(&acc_, TakeOperand(std::move(b)), &state_->index);
}

void Chain::Subtract(Expression b) {
  Rules rules = Copying();
  Expression t = TakeOperand(std::move(b));
  // 0 - b -> -b
  if (IsConstNearZero(acc_)) {
    state_->index.Reset();
    acc_ = rules.Negate(std::move(t));
    return;
  }
  // a - 0 -> a
  if (IsConstNearZero(t)) return;
  // a - b -> a + (-b)
  rules.SumInto(&acc_, rules.Negate(std::move(t)), &state_->index);
}

void Chain::Multiply(Expression b) {
  Copying().ProductInto(&acc_, TakeOperand(std::move(b)), &state_->index);
}

void Chain::Divide(Expression b) {
  state_->index.Reset();
  acc_ = Copying().Quotient(std::move(acc_), TakeOperand(std::move(b)), "operator/");
}

void Chain::Raise(Expression b) {
  state_->index.Reset();
  acc_ = Copying().Power(std::move(acc_), TakeOperand(std::move(b)), "operator^");
}

void Chain::Negate() {
  state_->index.Reset();
  acc_ = Copying().Negate(std::move(acc_));
}

void Chain::Apply(Expression (*f)(Expression)) {
  state_->index.Reset();
  acc_ = f(std::move(acc_));
}

Expression Chain::Result() {
  state_->index.Reset();
  Expression r = std::move(acc_);
  acc_ = Expression(0.0);
  return r;
}

}  // namespace zel
