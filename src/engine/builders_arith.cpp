// Arithmetic builders: + - * / ^ and unary -, copying and linking.
//
// Each case list is written once, in the anonymous namespace below, and acts
// on the operands' own nodes: it changes them, links them into new nodes and
// returns one of them or a new node.  The linking builders (SumLink ...) hand
// the caller's operands straight to it; the copying operators hand it private
// deep copies, so their results share no node with the operands and the
// operands are never changed.
//
// The linking builders require operands that share no node with each other
// (the caller gives both up; an operand inside the other could end up linked
// below itself).
#include <cmath>
#include <utility>

#include "engine/expression.h"

namespace zel {

namespace {

// ---- numbers -----------------------------------------------------------

bool NearZero(double v) { return v > -ZelNearZero() && v < ZelNearZero(); }
bool NearOne(double v) { return v > 0.9999999999 && v < 1.0000000001; }
bool IsExactInteger(double v) { return std::isfinite(v) && std::floor(v) == v; }
bool IsEvenInteger(double v) { return IsExactInteger(v) && std::fmod(v, 2.0) == 0.0; }

// ---- node tests and small rewrites --------------------------------------

bool IsConstNearZero(Expression const& a) { return a->IsConstant() && NearZero(a->GetValue()); }
bool IsConstNearOne(Expression const& a) { return a->IsConstant() && NearOne(a->GetValue()); }
// The value is 0: a zero coefficient, or a constant within 1e-10 of zero.
bool IsZeroOperand(Expression const& a) { return a->GetCoeff() == 0.0 || IsConstNearZero(a); }
bool Is(Expression const& a, int op) { return a->GetOpType() == op; }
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

ErrDivideByZero DivideByZero(unsigned long code, const char* method, const char* condition) {
  return ErrDivideByZero(code, "Expression Building", method, condition, "Divisor cannot be zero",
                         ZelContact, "[none]");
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

// ---- sums --------------------------------------------------------------

// s + b for a SUM s and a non-sum b, into s itself.  s's coefficient R is
// pushed into its terms first (R is then 1 unless bound to an outside number,
// hence the divisions by R):
//   (... + c1 ...) + c2          -> (... + (c1 + c2/R) ...)   first constant term
//   (... + c1 x^e ...) + c2 x^e  -> (... + (c1 + c2/R) x^e ...) same index, same e
//   (... + c1 f ...) + c1 f      -> (... + (c1 + c1/R) f ...) equal with coefficient
//   s + b                        -> (... + b)                  otherwise
void AddToSum(Expression const& s, Expression b) {
  s->DistributeCoeffOverSum();
  const double R = s->GetCoeff();
  if (Is(b, CONST)) {
    int i = FindChild(s, [](Expression const& t) { return Is(t, CONST); });
    if (i >= 0) {
      Expression const& t = s->nodes[static_cast<size_t>(i)];
      MakeConstant(t, b->GetValue() / R + t->GetValue());
      return;
    }
  } else if (Is(b, VAR)) {
    int i = FindChild(s, [&](Expression const& t) {
      return SameVariable(t, b) && t->GetExponent() == b->GetExponent();
    });
    if (i >= 0) {
      Expression const& t = s->nodes[static_cast<size_t>(i)];
      t->SetCoeff(b->GetCoeff() / R + t->GetCoeff());
      return;
    }
  } else {
    int i = FindChild(s, [&](Expression const& t) { return t->IsEqualTo(b); });
    if (i >= 0) {
      Expression const& t = s->nodes[static_cast<size_t>(i)];
      t->SetCoeff(t->GetCoeff() + b->GetCoeff() / R);
      return;
    }
  }
  s->AddNode(std::move(b));
}

// a + b:
//   0 + b -> b;  a + 0 -> a                 (zero coefficient or constant near 0)
//   c1 + c2 -> (c1 + c2)
//   ca f + cb f -> (ca + cb) f, or 0 when |ca + cb| < 1e-10
//   (sum) + b -> b merged into the sum       (AddToSum)
//   (sum) + (t1 + t2 ...) -> ((sum) + t1) + t2 ...  after b's coefficient is pushed in
//   a + (sum) -> (sum) + a
//   a + b -> SUM(a, b)
Expression Sum(Expression a, Expression b) {
  // 0 + b -> b
  if (IsZeroOperand(a)) return b;
  // a + 0 -> a
  if (IsZeroOperand(b)) return a;
  // c1 + c2 -> (c1 + c2)
  if (Is(a, CONST) && Is(b, CONST)) {
    MakeConstant(a, a->GetValue() + b->GetValue());
    return a;
  }
  // ca f + cb f -> (ca + cb) f
  if (a->IsEqualToNoCoeff(b)) {
    const double c = a->GetCoeff() + b->GetCoeff();
    if (std::fabs(c) < ZelNearZero()) return NewConstant(0);
    a->SetCoeff(c);
    return a;
  }
  const bool asum = Is(a, SUM), bsum = Is(b, SUM);
  // (sum) + b -> b merged into the sum
  if (asum && !bsum) {
    AddToSum(a, std::move(b));
    return a;
  }
  // (sum) + (t1 + t2 ...) -> ((sum) + t1) + t2 ...
  if (asum && bsum) {
    b->DistributeCoeffOverSum();
    const int n = b->GetSize();
    for (int i = 0; i < n; ++i) a = Sum(std::move(a), b->GetNode(i));
    return a;
  }
  // a + (sum) -> (sum) + a
  if (bsum) return Sum(std::move(b), std::move(a));
  // a + b -> SUM(a, b)
  return NewNode(SUM, std::move(a), std::move(b));
}

// -a:  c -> (-c) for a constant;  ca f -> (-ca) f otherwise.
Expression Negate(Expression a) {
  if (Is(a, CONST))
    MakeConstant(a, -a->GetValue());
  else
    a->SetCoeff(-a->GetCoeff());
  return a;
}

// a - b:  0 - b -> -b;  a - 0 -> a;  a - b -> a + (-b).
Expression Difference(Expression a, Expression b) {
  // 0 - b -> -b
  if (IsConstNearZero(a)) return Negate(std::move(b));
  // a - 0 -> a
  if (IsConstNearZero(b)) return a;
  // a - b -> a + (-b)
  return Sum(std::move(a), Negate(std::move(b)));
}

// ---- products ----------------------------------------------------------

// (ca f) * (cb f) for f equal up to the coefficients:
//   ca x^e * cb x^e -> (ca cb) x^(2e)        for a variable
//   ca f * cb f     -> (ca cb) * POWER(f, 2)  otherwise, f with coefficient 1
Expression Square(Expression a, Expression b) {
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
void MultiplyIntoProduct(Expression const& p, Expression b) {
  if (Is(b, VAR)) {
    int i = FindChild(p, [&](Expression const& t) { return SameVariable(t, b); });
    if (i >= 0) {
      Expression const& t = p->nodes[static_cast<size_t>(i)];
      t->SetCoeff(b->GetCoeff() * t->GetCoeff());
      t->SetExponent(b->GetExponent() + t->GetExponent());
      return;
    }
  }
  p->AddNode(std::move(b));
}

// a * b:
//   0 * b -> 0;  a * 0 -> 0                    (zero coefficient or constant near 0)
//   1 * b -> b;  a * 1 -> a                    (constants near 1)
//   c1 * c2 -> (c1 c2)
//   ca f * cb f -> Square                       (equal up to the coefficients)
//   c * b -> (c cb) b;  a * c -> (c ca) a       coefficient pushed into a sum's terms
//   ca x^e1 * cb x^e2 -> (ca cb) x^(e1+e2)
//   (product) * (f1 f2 ...) -> ((product) * f1) * f2 ...  after b's coefficient moves to f1
//   (product) * b -> MultiplyIntoProduct
//   a * (product) -> (product) * a
//   a * b -> PRODUCT(a, b)
Expression Product(Expression a, Expression b) {
  // 0 * b -> 0, a * 0 -> 0
  if (IsZeroOperand(a) || IsZeroOperand(b)) return NewConstant(0);
  // 1 * b -> b
  if (IsConstNearOne(a)) return b;
  // a * 1 -> a
  if (IsConstNearOne(b)) return a;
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
    b->DistributeCoeffOverSum();
    return b;
  }
  // (ca f) * c -> (c ca) f
  if (Is(b, CONST)) {
    a->SetCoeff(b->GetValue() * a->GetCoeff());
    a->DistributeCoeffOverSum();
    return a;
  }
  // ca x^e1 * cb x^e2 -> (ca cb) x^(e1+e2)
  if (SameVariable(a, b)) {
    const double c = a->GetCoeff() * b->GetCoeff();
    const double e = a->GetExponent() + b->GetExponent();
    a->SetCoeff(c);
    a->SetExponent(e);
    return a;
  }
  const bool aprod = Is(a, PRODUCT), bprod = Is(b, PRODUCT);
  // (product) * (f1 f2 ...) -> ((product) * f1) * f2 ...
  if (aprod && bprod) {
    b->DistributeCoeffOverProduct();
    const int n = b->GetSize();
    for (int i = 0; i < n; ++i) a = Product(std::move(a), b->GetNode(i));
    return a;
  }
  // (product) * b -> b merged into the product
  if (aprod) {
    MultiplyIntoProduct(a, std::move(b));
    return a;
  }
  // a * (product) -> (product) * a
  if (bprod) return Product(std::move(b), std::move(a));
  // a * b -> PRODUCT(a, b)
  return NewNode(PRODUCT, std::move(a), std::move(b));
}

// ---- quotients ---------------------------------------------------------

// x^ep / (cq ... x^eq ...) for a variable p and a product q:
//   ep = eq -> 1 / (... ...);  ep > eq -> x^(ep-eq) / (... ...);
//   ep < eq -> 1 / (... x^(eq-ep) ...)
// q's coefficients are gathered first; the ratio of the coefficients goes on
// the FRACTION node.
Expression VariableOverProduct(Expression p, Expression q, const char* method) {
  q->ConsolidateProductCoeffs();
  if (std::fabs(q->GetCoeff()) < ZelNearZero()) throw DivideByZero(22, method, "t->GetCoeff()");
  if (std::fabs(p->GetCoeff()) < ZelNearZero()) return NewConstant(0);
  const double cp = p->GetCoeff(), cq = q->GetCoeff();
  p->SetCoeff(1);
  q->SetCoeff(1);
  int i = FindChild(q, [&](Expression const& t) { return SameVariable(t, p); });
  if (i >= 0) {
    Expression const& t = q->nodes[static_cast<size_t>(i)];
    const double d = p->GetExponent() - t->GetExponent();
    if (std::fabs(d) < ZelNearZero()) {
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
      t->SetExponent(-d);
    }
  }
  return NewNode(FRACTION, std::move(p), Unwrap(std::move(q)), cp / cq);
}

// (cp ... x^ep ...) / x^eq for a product p and a variable q:
//   ep = eq -> (... ...) / 1;  ep > eq -> (... x^(ep-eq) ...) / 1;
//   ep < eq -> (... ...) / x^(eq-ep)
Expression ProductOverVariable(Expression p, Expression q) {
  p->ConsolidateProductCoeffs();
  if (std::fabs(p->GetCoeff()) < ZelNearZero()) return NewConstant(0);
  const double cp = p->GetCoeff(), cq = q->GetCoeff();
  p->SetCoeff(1);
  q->SetCoeff(1);
  int i = FindChild(p, [&](Expression const& t) { return SameVariable(t, q); });
  if (i >= 0) {
    Expression const& t = p->nodes[static_cast<size_t>(i)];
    const double d = t->GetExponent() - q->GetExponent();
    if (std::fabs(d) < ZelNearZero()) {
      // (x^e ...) / x^e -> (...) / 1
      q->One();
      RemoveFactor(p, i);
    } else if (d > 0) {
      // (x^ep ...) / x^eq -> (x^(ep-eq) ...) / 1
      q->One();
      t->SetExponent(d);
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
Expression ProductOverProduct(Expression p, Expression q, const char* method) {
  p->ConsolidateProductCoeffs();
  q->ConsolidateProductCoeffs();
  if (std::fabs(q->GetCoeff()) < ZelNearZero()) throw DivideByZero(21, method, "t->GetCoeff()");
  if (std::fabs(p->GetCoeff()) < ZelNearZero()) return NewConstant(0);
  const double r = p->GetCoeff() / q->GetCoeff();
  p->SetCoeff(1);
  q->SetCoeff(1);
  int i = 0;
  while (i < p->GetSize()) {
    Expression const& f = p->nodes[static_cast<size_t>(i)];
    int j = FindChild(q, [&](Expression const& g) { return f->IsEqualTo(g); });
    if (j < 0) {
      ++i;
      continue;
    }
    // (f ...) / (f ...) -> (...) / (...)
    RemoveFactor(p, i);
    RemoveFactor(q, j);
    if (Is(p, CONST) || Is(q, CONST)) break;  // one side cancelled completely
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
Expression Quotient(Expression a, Expression b, const char* method) {
  // a / (0 f) -> error
  if (b->GetCoeff() == 0.0) throw DivideByZero(0, method, "t.GetCoeff()==0");
  // 0 / b -> 0
  if (IsZeroOperand(a)) return NewConstant(0);
  // a / 1 -> a
  if (IsConstNearOne(b)) return a;
  // c1 / c2 -> (c1/c2)
  if (Is(a, CONST) && Is(b, CONST)) {
    if (b->GetValue() == 0.0) throw DivideByZero(0, method, "t.GetValue()==0");
    MakeConstant(a, a->GetValue() / b->GetValue());
    return a;
  }
  // ca f / cb f -> 1 with coefficient ca/cb
  if (a->IsEqualToNoCoeff(b)) return NewConstant(1, a->GetCoeff() / b->GetCoeff());
  // ca f / c -> (ca/c) f; dividing by a constant 0 is refused as above
  if (Is(b, CONST)) {
    if (b->GetValue() == 0.0) throw DivideByZero(0, method, "t.GetValue()==0");
    a->SetCoeff(a->GetCoeff() / b->GetValue());
    a->DistributeCoeffOverSum();
    return a;
  }
  // ca x^e1 / cb x^e2 -> (ca/cb) x^(e1-e2)
  if (SameVariable(a, b)) {
    const double d = a->GetExponent() - b->GetExponent();
    const double u = a->GetCoeff() / b->GetCoeff();
    if (std::fabs(d) < ZelNearZero()) return NewConstant(u);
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

// Whether (c x^e)^k may become c^k x^(e k): the two agree at every real x at
// which the left side is finite exactly when
//   - k is an integer: (c u)^k = c^k u^k and (x^e)^k = x^(e k) (for x < 0 the
//     left side is finite only for integer e); or
//   - k is not an integer, c > 0, and e is not an even integer or e k is an
//     even integer.  For x < 0 and e odd or not an integer, c x^e is negative
//     or undefined, so the left side is undefined too; for an even e it is
//     |x|^(e k), which x^(e k) equals only for an even integer e k:
//     (x^4)^0.5 -> x^2, but (x^2)^0.5 = |x| and (x^2)^1.5 = |x|^3 stay powers.
//     A negative c has no real non-integer power: (-2x)^0.5 stays a power.
// The folded numbers must be finite (c^k may overflow).
bool PowerFolds(double c, double e, double k) {
  if (!std::isfinite(k) || !std::isfinite(std::pow(c, k)) || std::pow(c, k) == 0.0 ||
      !std::isfinite(e * k))
    return false;
  if (IsExactInteger(k)) return true;
  return c > 0 && (!IsEvenInteger(e) || IsEvenInteger(e * k));
}

// a ^ b:
//   a ^ 0 -> 1 (0^0 = 1 too);  a ^ 1 -> a      (constant exponents near 0, 1)
//   0 ^ k -> 0 for a constant k > 0; 0 ^ k for k < 0 is 1/0^|k|, a division
//   by zero (folding it to 0 would turn 1/0^-1 = 0 into an error and
//   x/(1 - 0^-2) = 0 into a finite non-zero value); 0 ^ y stays a power, it
//   is 1 where y = 0
//   1 ^ y -> 1;  c1 ^ c2 -> pow(c1, c2)
//   (c x^e) ^ k -> c^k x^(e k) where PowerFolds
//   a ^ b -> POWER(a, b), a keeping its coefficient inside
Expression Power(Expression a, Expression b, const char* method) {
  const bool bconst = Is(b, CONST);
  const double k = b->GetValue();
  // a ^ 0 -> 1
  if (bconst && NearZero(k)) return NewConstant(1);
  // a ^ 1 -> a
  if (bconst && NearOne(k)) return a;
  if (IsZeroOperand(a) && bconst) {
    // 0 ^ -k = 1/0^k
    if (k < 0) throw DivideByZero(0, method, "base==0 && exponent<0");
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
  if (Is(a, VAR) && bconst && PowerFolds(a->GetCoeff(), a->GetExponent(), k)) {
    const double c = std::pow(a->GetCoeff(), k);
    const double e = a->GetExponent() * k;
    a->SetCoeff(c);
    a->SetExponent(e);
    return a;
  }
  // a ^ b -> POWER(a, b)
  return NewNode(POWER, std::move(a), std::move(b));
}

// A private deep copy of a, for the copying builders.
Expression Fresh(Expression const& a) {
  ZEL_ASSERT(!a.IsEmpty(), "a builder needs a non-empty operand");
  Expression r = Expression::Empty();
  r.SetToCopyOf(a);
  return r;
}

// The caller's own handle, for the linking builders.
Expression Own(Expression a) {
  ZEL_ASSERT(!a.IsEmpty(), "a builder needs a non-empty operand");
  return a;
}

}  // namespace

Expression operator+(Expression a, Expression b) { return Sum(Fresh(a), Fresh(b)); }
Expression operator-(Expression a, Expression b) { return Difference(Fresh(a), Fresh(b)); }
Expression operator*(Expression a, Expression b) { return Product(Fresh(a), Fresh(b)); }
Expression operator/(Expression a, Expression b) {
  return Quotient(Fresh(a), Fresh(b), "operator/");
}
Expression operator^(Expression a, Expression b) { return Power(Fresh(a), Fresh(b), "operator^"); }
Expression operator-(Expression a) { return Negate(Fresh(a)); }

Expression SumLink(Expression a, Expression b) { return Sum(Own(std::move(a)), Own(std::move(b))); }
Expression DifferenceLink(Expression a, Expression b) {
  return Difference(Own(std::move(a)), Own(std::move(b)));
}
Expression ProductLink(Expression a, Expression b) {
  return Product(Own(std::move(a)), Own(std::move(b)));
}
Expression FractionLink(Expression a, Expression b) {
  return Quotient(Own(std::move(a)), Own(std::move(b)), "FractionLink");
}
Expression PowerLink(Expression a, Expression b) {
  return Power(Own(std::move(a)), Own(std::move(b)), "PowerLink");
}
Expression MinusLink(Expression a) { return Negate(Own(std::move(a))); }

}  // namespace zel
