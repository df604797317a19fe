// Expansion of products over sums: one sum factor per call
// (DistributeProductsOverSums), or all of them, powers of sums included
// (Expand).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/builders.h"
#include "engine/interrupt.h"
#include "engine/nesting.h"
#include "engine/power_rules.h"
#include "engine/term_index.h"

namespace zel {

// Multiplies each product out over its first sum factor, children first:
//   c * f1 * ... * (cs * (u1 + u2 + ...)) * ... * fn
//     -> t*u1 + t*u2 + ...,   t = (c * cs) * f1 * ... * fn  (the other factors)
// built with the arithmetic builders, so like terms and factors merge as they
// are built.  The node's content is replaced by the expansion.  One call
// distributes each product over one sum; a product with several sum factors
// needs repeated calls, e.g. x*(a + b)*(c + d) -> x*(c + d)*a + x*(c + d)*b.
// Only products and sums whose exponent is 1 take part, and only where the
// two coefficients multiply without overflow or underflow, and go into every
// term of the sum in scale (ScaleIntoSumTermKeepsValue).
bool BasicExpression::DistributeProductsOverSums() {
  NestingGuard level("DistributeProductsOverSums");
  if (IsLeaf() || nodes.empty()) return false;
  bool changed = false;
  for (auto& child : nodes) changed |= child->DistributeProductsOverSums();
  // A power of a product or of a sum, (x*(a + b))^e or x*(a + b)^e, is not
  // multiplied out.
  if (GetOpType() != PRODUCT || GetExponent() != 1) return changed;
  size_t k = 0;
  while (k < nodes.size() && !(nodes[k]->GetOpType() == SUM && nodes[k]->GetExponent() == 1)) ++k;
  if (k == nodes.size()) return changed;
  Expression s = nodes[k];
  // The coefficients of the product and of the sum stay with the other
  // factors, so the expansion keeps the value; where their product overflows
  // or underflows (1e308 * (2 (u + v))), the product is left as it is.
  if (!ProductKeepsScale(GetCoeff(), s->GetCoeff())) return changed;
  // Each term t*u carries the two coefficients times u's number; where one of
  // them would leave scale, 1e308 * (x + tan(x)) * ..., the sum of the terms
  // could be inf or NaN where the product is finite.
  const double c = GetCoeff() * s->GetCoeff();
  for (auto const& u : s->nodes)
    if (!ScaleIntoSumTermKeepsValue(c, u->IsConstant() ? u->GetValue() : u->GetCoeff()))
      return changed;
  Expression t(c);
  for (size_t i = 0; i < nodes.size(); ++i)
    if (i != k) t = std::move(t) * nodes[i];
  // The terms are added through a Chain: the same sum as adding them one by
  // one, without a scan of the terms so far at every step.
  Chain acc(Expression(0.0));
  for (auto const& u : s->nodes) acc.Add(t * u);
  ReplaceWithExpression(acc.Result());
  return true;
}

}  // namespace zel

namespace zel {

namespace {

// A polynomial over atoms: a sum of terms c * a1^p1 * ... * ak^pk, atoms
// numbered by the Expander, each term's atoms in increasing number.  Like
// terms are found through an index of the monomials, so that adding or
// multiplying polynomials costs about the number of terms it forms.
using Monomial = std::vector<std::pair<int, double>>;

std::uint64_t HashOf(Monomial const& m) {
  std::uint64_t h = 0x51ed27;
  for (auto const& [a, p] : m)
    h = termhash::Mix(termhash::Mix(h, static_cast<std::uint64_t>(a)), termhash::Bits(p));
  return h;
}

// The most terms one polynomial of the Expand call in progress may have.
std::size_t termlimit = static_cast<std::size_t>(-1);

[[noreturn]] void ThrowTooManyTerms() {
  throw ErrNotPermitted(51, "BasicExpression", "Expand", "terms > maxterms",
                        "expansion would have more than " + std::to_string(termlimit) + " terms",
                        ZelContact);
}

// The terms in order of first appearance, and an open-addressing table of
// their positions by monomial.
struct Poly {
  std::vector<double> coeffs;
  std::vector<Monomial> monomials;
  std::vector<std::uint64_t> hashes;
  std::vector<int> slots;  // position + 1, 0 for free; a power of 2 long

  size_t Size() const { return coeffs.size(); }

  // Adds c * m, merged into a like term where there is one; false when the
  // sum of the two coefficients would not be finite.
  bool Add(double c, Monomial const& m) {
    if (2 * (Size() + 1) > slots.size()) Grow();
    const std::uint64_t h = HashOf(m);
    const size_t mask = slots.size() - 1;
    for (size_t i = static_cast<size_t>(h) & mask;; i = (i + 1) & mask) {
      const int at = slots[i];
      if (at == 0) {
        if (Size() >= termlimit) ThrowTooManyTerms();
        slots[i] = static_cast<int>(Size()) + 1;
        coeffs.push_back(c);
        monomials.push_back(m);
        hashes.push_back(h);
        return true;
      }
      const size_t t = static_cast<size_t>(at - 1);
      if (hashes[t] == h && monomials[t] == m) {
        const double s = coeffs[t] + c;
        if (!std::isfinite(s)) return false;
        coeffs[t] = s;
        return true;
      }
    }
  }

 private:
  void Grow() {
    slots.assign(slots.empty() ? 16 : 2 * slots.size(), 0);
    const size_t mask = slots.size() - 1;
    for (size_t t = 0; t < Size(); ++t) {
      size_t i = static_cast<size_t>(hashes[t]) & mask;
      while (slots[i] != 0) i = (i + 1) & mask;
      slots[i] = static_cast<int>(t) + 1;
    }
  }
};

// m^k: every power times k.
Monomial Power(Monomial m, int k) {
  for (auto& a : m) a.second *= k;
  return m;
}

Monomial Times(Monomial const& a, Monomial const& b) {
  Monomial r;
  r.reserve(a.size() + b.size());
  size_t i = 0, j = 0;
  while (i < a.size() || j < b.size()) {
    if (j == b.size() || (i < a.size() && a[i].first < b[j].first)) {
      r.push_back(a[i++]);
    } else if (i == a.size() || b[j].first < a[i].first) {
      r.push_back(b[j++]);
    } else {
      // x^p * x^q -> x^(p+q); x^p * x^-p -> 1
      const double p = a[i].second + b[j].second;
      if (p != 0) r.emplace_back(a[i].first, p);
      ++i;
      ++j;
    }
  }
  return r;
}

// Whether the coefficient a*b of a term of a product of polynomials keeps the
// value: in scale, and, where the other factor has several terms, in scale
// for a number moved into a sum's terms.
bool TermProductKeepsValue(double a, double b, bool many) {
  return many ? ScaleIntoSumTermKeepsValue(a, b) : ProductKeepsScale(a, b);
}

class Expander {
 public:
  // The polynomial of the tree below n; its functions' arguments and other
  // atoms' children are expanded in place on the way.  False when a
  // coefficient would leave scale or a node below is bound to an outside
  // number.
  bool Convert(Expression const& h, Poly* out) {
    NestingGuard level("Expand");
    PollInterrupt();
    BasicExpression& n = *h;
    if (n.dependency != kNoDependency) return Opaque(h, out);
    switch (n.GetOpType()) {
      case CONST:
        out->Add(n.GetValue(), {});
        return true;
      case VAR: {
        const double p = n.GetExponent();
        if (p == 0) {
          out->Add(n.GetCoeff(), {});
          return true;
        }
        out->Add(n.GetCoeff(), {{VariableAtom(n), p}});
        return true;
      }
      // sums and products with an exponent of their own are not taken apart
      case SUM:
        if (n.GetExponent() != 1 || n.nodes.empty()) return false;
        return ConvertSum(n, out);
      case PRODUCT:
        if (n.GetExponent() != 1 || n.nodes.empty()) return false;
        return ConvertProduct(n, out);
      case POWER:
        if (n.GetExponent() == 1 && n.GetSize() == 2 && IsWholePower(n))
          return ConvertPower(n, out);
        return Atom(h, out);
      default:
        return Atom(h, out);
    }
  }

  bool ChangedInPlace() const { return changed_; }

  // The tree of p: a sum of products built by the folding builders.
  Expression Build(Poly const& p) const {
    std::vector<Expression> terms;
    for (size_t t = 0; t < p.Size(); ++t) {
      if (p.coeffs[t] == 0) continue;  // x - x -> 0
      Chain f(Expression(p.coeffs[t]));
      for (auto const& [a, power] : p.monomials[t]) {
        Expression const& atom = atoms_[static_cast<size_t>(a)];
        if (atom->IsVariable()) {
          Expression v = atom.DeepCopy();
          v->SetExponent(power);
          f.Multiply(std::move(v));
        } else if (power == 1) {
          f.Multiply(atom);
        } else {
          f.Multiply(atom ^ Expression(power));
        }
      }
      terms.push_back(f.Result());
    }
    if (terms.empty()) return Expression(0.0);
    Chain s(std::move(terms[0]));
    for (size_t i = 1; i < terms.size(); ++i) s.Add(std::move(terms[i]));
    return s.Result();
  }

 private:
  // b^k, k a whole number from 2 to kMaxPower, e.g. (u1 + ... + um)^k.  The
  // multinomial walk recurses once per term of b's expansion.
  static constexpr double kMaxPower = 1000;
  static bool IsWholePower(BasicExpression const& n) {
    BasicExpression const& k = *n.nodes[1];
    if (!k.IsConstant() || k.dependency != kNoDependency) return false;
    const double v = k.GetValue();
    return v >= 2 && v <= kMaxPower && v == std::floor(v);
  }

  bool ConvertSum(BasicExpression const& n, Poly* out) {
    const double c = n.GetCoeff();
    Poly s;
    for (auto const& ch : n.nodes)
      if (!Convert(ch, &s)) return false;
    for (size_t t = 0; t < s.Size(); ++t) {
      if (!ScaleIntoSumTermKeepsValue(c, s.coeffs[t])) return false;
      if (!out->Add(c * s.coeffs[t], s.monomials[t])) return false;
    }
    return true;
  }

  // p * q into out
  static bool Multiply(Poly const& p, Poly const& q, Poly* out) {
    const bool many = p.Size() > 1 || q.Size() > 1;
    for (size_t i = 0; i < p.Size(); ++i)
      for (size_t j = 0; j < q.Size(); ++j) {
        if (!TermProductKeepsValue(p.coeffs[i], q.coeffs[j], many)) return false;
        if (!out->Add(p.coeffs[i] * q.coeffs[j], Times(p.monomials[i], q.monomials[j])))
          return false;
      }
    return true;
  }

  bool ConvertProduct(BasicExpression const& n, Poly* out) {
    Poly acc;
    acc.Add(n.GetCoeff(), {});
    for (auto const& ch : n.nodes) {
      Poly f, next;
      if (!Convert(ch, &f) || !Multiply(acc, f, &next)) return false;
      acc = std::move(next);
    }
    return AddAll(acc, out);
  }

  // c * (t1 + ... + tm)^k -> sum over k1 + ... + km = k of
  //   c * k!/(k1! ... km!) * t1^k1 * ... * tm^km
  // each term formed once (231 of them for (x + y + z)^20).
  bool ConvertPower(BasicExpression const& n, Poly* out) {
    Poly b;
    if (!Convert(n.nodes[0], &b)) return false;
    const int k = static_cast<int>(n.nodes[1]->GetValue());
    // nothing to merge: all the terms of b cancelled
    if (b.Size() == 0) return out->Add(0, {});
    return Multinomial(b, 0, k, n.GetCoeff(), Monomial{}, b.Size() > 1, out);
  }

  // The terms with powers of b's terms before `start` chosen and r of k
  // left for the terms from `start` on; c and m the coefficient and monomial
  // so far.  Each level gives a power j >= 1 to one more term, so the walk
  // recurses at most k deep however many terms b has.
  static bool Multinomial(Poly const& b, size_t start, int r, double c, Monomial const& m,
                          bool many, Poly* out) {
    if (r == 0) return out->Add(c, m);
    for (size_t i = start; i < b.Size(); ++i) {
      if (i + 1 == b.Size()) {
        // the last term takes all that is left
        const double f = std::pow(b.coeffs[i], r);
        if (!std::isfinite(f) || !TermProductKeepsValue(c, f, many)) return false;
        return out->Add(c * f, Times(m, Power(b.monomials[i], r)));
      }
      double binomial = 1;  // r choose j
      double ck = 1;        // b's coefficient i to the power j
      for (int j = 1; j <= r; ++j) {
        binomial = binomial * (r - j + 1) / j;
        ck *= b.coeffs[i];
        const double f = binomial * ck;
        if (!std::isfinite(f) || !TermProductKeepsValue(c, f, many)) return false;
        if (!Multinomial(b, i + 1, r - j, c * f, Times(m, Power(b.monomials[i], j)), many, out))
          return false;
      }
    }
    return true;
  }

  static bool AddAll(Poly const& p, Poly* out) {
    for (size_t t = 0; t < p.Size(); ++t)
      if (!out->Add(p.coeffs[t], p.monomials[t])) return false;
    return true;
  }

  // c * op(...): the children expanded in place, op(...) an atom and c the
  // term's coefficient.
  bool Atom(Expression const& h, Poly* out) {
    BasicExpression& n = *h;
    for (auto& ch : n.nodes)
      if (ch->Expand(termlimit)) changed_ = true;
    Expression unit = Expression::Adopt(new BasicExpression(n));  // shares the children
    unit->SetCoeff(1);
    out->Add(n.GetCoeff(), {{Intern(std::move(unit)), 1}});
    return true;
  }

  // A node bound to an outside number: the builders would read its number
  // once, so the node that holds it is not rebuilt.
  static bool Opaque(Expression const&, Poly*) { return false; }

  int VariableAtom(BasicExpression const& n) {
    auto it = variables_.find(n.GetVarIndex());
    if (it != variables_.end()) return it->second;
    Expression v = Expression::Adopt(new BasicExpression(1.0, n.GetVarIndex(), n.GetVarName()));
    atoms_.push_back(std::move(v));
    const int a = static_cast<int>(atoms_.size() - 1);
    variables_.emplace(n.GetVarIndex(), a);
    return a;
  }

  // The number of the atom equal to u (IsEqualTo), u's own when it is new.
  int Intern(Expression u) {
    bool stable = true;
    const std::uint64_t h = TermHash(*u, &stable);
    if (stable) {
      auto range = byhash_.equal_range(h);
      for (auto it = range.first; it != range.second; ++it)
        if (atoms_[static_cast<size_t>(it->second)]->IsEqualTo(u)) return it->second;
    }
    atoms_.push_back(std::move(u));
    const int a = static_cast<int>(atoms_.size() - 1);
    if (stable) byhash_.emplace(h, a);
    return a;
  }

  bool changed_ = false;  // a child of an atom was expanded in place
  std::vector<Expression> atoms_;
  std::unordered_map<int, int> variables_;
  std::unordered_multimap<std::uint64_t, int> byhash_;
};

}  // namespace

// Multiplies out every product of sums and every whole power (2 to 1000) of
// a sum, in place, and merges like terms:
//   x*(a + b)*(c + d)   -> x a c + x a d + x b c + x b d
//   (x + y)^2           -> x^2 + 2 x y + y^2
//   2 x y + 3 y x       -> 5 x y
//   sin(x*(a + b))      -> sin(x a + x b)     below other operators
// A term is a coefficient times powers of atoms (variables, and operator
// nodes other than sums, products and whole powers of sums, compared with
// IsEqualTo); the terms are kept in an index, so the work is about the number
// of terms formed.  Where a coefficient would leave scale (1e300 * 1e300, or
// a large factor moved into a sum's terms), or a number below is bound to an
// outside one, the node is left as it is and only its children are expanded.
// With maxterms, a polynomial that would have more terms than that throws
// ErrNotPermitted (code 51) instead of exhausting memory; the tree is then
// valid and of the same value, some arguments of its functions expanded.
bool BasicExpression::Expand() { return Expand(static_cast<std::size_t>(-1)); }

bool BasicExpression::Expand(std::size_t maxterms) {
  NestingGuard level("Expand");
  struct Limit {
    std::size_t saved = termlimit;
    ~Limit() { termlimit = saved; }
  } scope;
  termlimit = maxterms;
  Expression self = Expression::Adopt(new BasicExpression(*this));  // shares the children
  Expander x;
  Poly p;
  if (!x.Convert(self, &p)) {
    // left as it stands; its children are expanded on their own
    bool changed = x.ChangedInPlace();
    for (auto& ch : nodes)
      if (ch->Expand(maxterms)) changed = true;
    return changed;
  }
  Expression r = x.Build(p);
  if (!x.ChangedInPlace() && r->IsEqualTo(self)) return false;
  ReplaceWithExpression(std::move(r));
  return true;
}

}  // namespace zel
