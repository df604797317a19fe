// The simplification routines, and the Conversion every routine is made of.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <climits>
#include <cstddef>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/expression.h"
#include "engine/power_rules.h"
#include "engine/small_vector.h"
#include "r/r_bridge.h"
#include "r/r_interface.h"
#include "r/r_protect.h"
#include "r/r_routine.h"

namespace zel_r {

namespace {

// A symbol, a call or a plain number: what a result may be.
bool IsResultKind(SEXP object) {
  switch (TYPEOF(object)) {
    case SYMSXP:
      return object != R_MissingArg;
    case LANGSXP:
      return true;
    case REALSXP:
    case INTSXP:
      return XLENGTH(object) == 1 && ATTRIB(object) == R_NilValue;
    default:
      return false;
  }
}

// The object kept whole that n is, or null when n is anything else.
SEXP KeptRoot(zel::BasicExpression const& n, SexpToZelExpressionContext const& ctx) {
  if (n.GetOpType() != zel::OTHER || !n.nodes.empty() || !IsOpaqueLabel(n.OpLabel()))
    return nullptr;
  if (n.GetCoeff() != 1 || n.GetExponent() != 1) return nullptr;
  return KeptObject(n.OpLabel(), &ctx);
}

// Whether input is a plain integer whose value x is: simplify(2L) is 2L.
bool IsSameInteger(SEXP input, zel::BasicExpression const& x) {
  if (TYPEOF(input) != INTSXP || XLENGTH(input) != 1 || ATTRIB(input) != R_NilValue) return false;
  const int i = INTEGER_ELT(input, 0);
  return i != NA_INTEGER && x.IsConstant() && x.GetValue() == static_cast<double>(i);
}

// A short text of an object kept whole, for messages.
std::string ObjectText(SEXP x) {
  switch (TYPEOF(x)) {
    case SYMSXP:
      return x == R_MissingArg ? std::string() : R_CHAR(PRINTNAME(x));
    case NILSXP:
      return "NULL";
    case LGLSXP:
      if (XLENGTH(x) != 1) break;
      return LOGICAL_ELT(x, 0) == NA_LOGICAL ? "NA" : LOGICAL_ELT(x, 0) ? "TRUE" : "FALSE";
    case INTSXP:
      if (XLENGTH(x) != 1 || ATTRIB(x) != R_NilValue || INTEGER_ELT(x, 0) == NA_INTEGER) break;
      return std::to_string(INTEGER_ELT(x, 0)) + "L";
    case STRSXP:
      if (XLENGTH(x) != 1 || STRING_ELT(x, 0) == NA_STRING) break;
      return std::string("\"") + R_CHAR(STRING_ELT(x, 0)) + "\"";
    case LANGSXP:
      if (TYPEOF(CAR(x)) == SYMSXP) return std::string(R_CHAR(PRINTNAME(CAR(x)))) + "(...)";
      break;
    default:
      break;
  }
  return "<object>";
}

// The name a template's head writes between its arguments.
std::string HeadText(SEXP call) {
  SEXP head = CAR(call);
  if (TYPEOF(head) == SYMSXP) return R_CHAR(PRINTNAME(head));
  return "<function>";
}

}  // namespace

std::string Conversion::Readable(std::string const& text) const {
  // A text without the labels although operands are kept whole: the engine
  // wrote a label as a C string, which ends at its NUL byte, so the text
  // lacks those operands and would mislead.  No text then.
  if (!ctx_.kept.empty() && text.find('\0') == std::string::npos) return std::string();
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '\0') {
      out += text[i++];
      continue;
    }
    std::size_t j = i + 1;
    if (j < text.size() && text[j] == 't') ++j;
    while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
    const std::string label = text.substr(i, j - i);
    try {
      SEXP kept = KeptObject(label, &ctx_);
      out += IsTemplateLabel(label) ? HeadText(kept) : ObjectText(kept);
    } catch (BridgeError const&) {
      out += "<object>";
    }
    i = j;
  }
  return out;
}

zel::Expression Conversion::Read(SEXPREC* e) {
  if (reads_++ == 0) first_ = e;
  return sexp_to_zel_expression_rec(e, ctx_);
}

namespace {

// The engine's passes recurse once per level, without asking R: the depth is
// checked and the C stack reserved before any of them runs.
void PrepareStack(zel::Expression const& x) {
  const int height = TreeHeight(x.Get(), kMaxDepth);
  if (height > kMaxDepth) throw BridgeError(kTooDeep);
  ReserveStack(static_cast<std::size_t>(height) * kEngineStackPerLevel);
}

void PollInterrupt(void*) { CheckInterrupt(); }

}  // namespace

namespace {

// A power whose base the conversion or the simplifier found to be exactly 0
// under an exponent that is not a number, as (x - x)^y or
// ((sin(z)^2 + cos(z)^2 - 1)/y)^x: at a negative exponent it divides by
// zero, so it is reported as a division by zero, as a zero divisor is, never
// written out as 0^y.  A 0^y written so in R is read as a call and kept.
void RefuseZeroBase(zel::Expression const& x) {
  zel::SmallVec<zel::BasicExpression const*, 32> todo{x.Get()};
  while (!todo.empty()) {
    zel::BasicExpression const* n = todo.back();
    todo.pop_back();
    if (n->GetOpType() == zel::POWER && n->GetSize() == 2) {
      zel::BasicExpression const& base = *n->nodes[0];
      zel::BasicExpression const& exponent = *n->nodes[1];
      if (base.IsConstant() && base.GetValue() == 0 && !exponent.IsConstant())
        throw zel::DivisionByZero(0, "Expression", "simplify", "base==0", n->ToString());
    }
    for (auto const& child : n->nodes) todo.push_back(child.Get());
  }
}

// A 0^y written in R is read as the call `^`(0, y) (see the reader).  Where
// y has simplified to a number, the call becomes the power it now is (0 for
// y > 0, 1 for y = 0, a division by zero for y < 0); true if any did.
bool FoldZeroPowers(zel::Expression* x) {
  bool folded = false;
  std::vector<zel::Expression*> todo{x};
  while (!todo.empty()) {
    zel::Expression* slot = todo.back();
    todo.pop_back();
    zel::BasicExpression const& n = **slot;
    if (n.GetOpType() == zel::OTHER && n.GetOpLabel() == "^" && n.GetSize() == 2 &&
        n.nodes[0]->IsConstant() && n.nodes[0]->GetValue() == 0 && n.nodes[1]->IsConstant()) {
      const double c = n.GetCoeff();
      zel::Expression p = n.nodes[0] ^ n.nodes[1];
      *slot = c == 1 ? p : zel::Expression(c) * p;
      folded = true;
      continue;
    }
    for (auto& child : (*slot)->nodes) todo.push_back(&child);
  }
  return folded;
}

// Operands kept whole that are values (ValueLabel) have no side effects:
// the canonical stage may order them by their labels.  Calls kept whole
// (random draws among them) keep their order.
bool PureOperand(std::string const& label, void*) { return IsValueLabel(label); }

// Sums of at most this many terms are searched for like terms pairwise.
constexpr std::size_t kMergedSum = 64;

// Like terms of the sums under x that equal up to their coefficients (2 f(y)
// + f(y) -> 3 f(y)) merged into the first of them, the order of the others
// kept: what reading the result back from R would merge.  The canonical stage
// does this and more; this is for the trees it leaves to Simplify, whose
// sums merge only terms equal with their coefficients.  True if any merged.
bool MergeLikeTerms(zel::Expression* x) {
  bool merged = false;
  std::vector<zel::Expression*> todo{x};
  std::unordered_set<zel::BasicExpression const*> seen;  // shared nodes once
  while (!todo.empty()) {
    zel::Expression* slot = todo.back();
    todo.pop_back();
    zel::BasicExpression& n = **slot;
    if (!seen.insert(&n).second) continue;
    if (n.GetOpType() == zel::SUM && n.nodes.size() <= kMergedSum) {
      auto& kids = n.nodes;
      for (std::size_t i = 0; i < kids.size() && kids.size() > 1; ++i) {
        if (kids[i]->IsLeaf() && !kids[i]->IsVariable()) continue;
        for (std::size_t j = i + 1; j < kids.size() && kids.size() > 1;) {
          const double a = kids[i]->GetCoeff();
          const double b = kids[j]->GetCoeff();
          if (!kids[i]->IsEqualToNoCoeff(kids[j]) || !zel::SumKeepsScale(a, b) || a + b == 0) {
            ++j;
            continue;
          }
          // a copy of the first term with the two coefficients: the node may
          // be shared with other parts of the tree
          zel::Expression t = zel::Expression::Adopt(new zel::BasicExpression(*kids[i]));
          t->SetCoeff(a + b);
          kids[i] = std::move(t);
          kids.erase(kids.begin() + static_cast<std::ptrdiff_t>(j));
          merged = true;
        }
      }
      if (kids.size() == 1 && n.GetExponent() == 1) {
        zel::Expression t = zel::Expression::Adopt(new zel::BasicExpression(*kids[0]));
        t->SetCoeff(t->GetCoeff() * n.GetCoeff());
        *slot = std::move(t);
        seen.insert(slot->Get());
      }
    }
    for (auto& child : (*slot)->nodes) todo.push_back(&child);
  }
  return merged;
}

// The variables of x, each node once.
std::vector<zel::BasicExpression*> VariablesOf(zel::Expression const& x) {
  std::vector<zel::BasicExpression*> vars, todo{x.Get()};
  std::unordered_set<zel::BasicExpression const*> seen{x.Get()};
  while (!todo.empty()) {
    zel::BasicExpression* n = todo.back();
    todo.pop_back();
    if (n->IsVariable()) vars.push_back(n);
    for (auto const& c : n->nodes)
      if (seen.insert(c.Get()).second) todo.push_back(c.Get());
  }
  return vars;
}

// Gives x's variables the same indices in the order of their names, and
// returns for each new index the old one.  The engine orders the factors of
// a product by index, and the reader numbers variables as it meets them, so
// that its result would otherwise depend on where a name first stands:
// a * b in a sum would come back as b * a and that as a * b.
std::vector<std::pair<int, int>> NumberByName(zel::Expression const& x) {
  std::vector<zel::BasicExpression*> vars = VariablesOf(x);
  std::vector<std::pair<std::string, int>> named;  // (name, index), one per index
  for (auto* v : vars) named.emplace_back(v->GetVarName(), v->GetVarIndex());
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<int> indices;
  for (auto const& ni : named) indices.push_back(ni.second);
  std::sort(indices.begin(), indices.end());
  std::vector<std::pair<int, int>> renumbered;  // (old index, new index)
  for (std::size_t i = 0; i < named.size(); ++i)
    renumbered.emplace_back(named[i].second, indices[i]);
  std::sort(renumbered.begin(), renumbered.end());
  std::vector<std::pair<int, int>> back;
  for (auto* v : vars) {
    const int old = v->GetVarIndex();
    auto it = std::lower_bound(renumbered.begin(), renumbered.end(), std::make_pair(old, INT_MIN));
    v->SetVarIndex(it->second);
  }
  for (auto const& r : renumbered) back.emplace_back(r.second, r.first);
  std::sort(back.begin(), back.end());
  return back;
}

// Gives x's variables their old indices again, `back` from NumberByName.
void NumberBack(zel::Expression const& x, std::vector<std::pair<int, int>> const& back) {
  for (auto* v : VariablesOf(x)) {
    auto it = std::lower_bound(back.begin(), back.end(), std::make_pair(v->GetVarIndex(), INT_MIN));
    if (it != back.end() && it->first == v->GetVarIndex()) v->SetVarIndex(it->second);
  }
}

// The engine's simplification where the canonical stage does not take x,
// its variables numbered in the order of their names meanwhile.
void SimplifyInNameOrder(zel::Expression* x) {
  const std::vector<std::pair<int, int>> back = NumberByName(*x);
  try {
    zel::Simplify(x, PollInterrupt, nullptr);
    if (MergeLikeTerms(x)) zel::Simplify(x, PollInterrupt, nullptr);
  } catch (...) {
    NumberBack(*x, back);
    throw;
  }
  NumberBack(*x, back);
}

void Finish(zel::Expression* x, bool factor) {
  if (!zel::TrySimplifyCanonical(x, PollInterrupt, nullptr, PureOperand, nullptr, factor))
    SimplifyInNameOrder(x);
  if (FoldZeroPowers(x)) Finish(x, factor);
  RefuseZeroBase(*x);
}

}  // namespace

zel::Expression Conversion::ReadSimplified(SEXPREC* e) {
  if (reads_++ == 0) first_ = e;
  const std::size_t visited = ctx_.visited;
  // Read with nothing folded, the canonical stage folds every number, in an
  // order of its own: inputs that differ only in the order and grouping of
  // + and * give the same result to the last digit.  Where the stage cannot
  // take the tree (or a fold raises), the builders' reading and Finish give
  // the result, and raise what the input holds (x/0, log(-1)).
  try {
    // Most input is read straight into the stage's list of nodes; the rest,
    // and what the stage cannot take from there, is read into the engine's
    // nodes, which gives the same result.
    zel::StageInput listed;
    int height = 0;
    if (ReadForStage(e, ctx_, &listed, &height)) {
      ReserveStack(static_cast<std::size_t>(height) * kEngineStackPerLevel);
      zel::Expression x = zel::Expression::Empty();
      // (that reading leaves 0^x to the engine's, so there is no such call
      // to fold here)
      if (zel::TrySimplifyCanonical(listed, &x, PollInterrupt, nullptr, true)) {
        RefuseZeroBase(x);
        return x;
      }
    }
    ctx_.visited = visited;
    zel::Expression x = sexp_to_zel_expression_unfolded(e, ctx_);
    PrepareStack(x);
    if (zel::TrySimplifyCanonical(&x, PollInterrupt, nullptr, PureOperand, nullptr, true)) {
      if (FoldZeroPowers(&x)) Finish(&x, true);
      RefuseZeroBase(x);
      return x;
    }
  } catch (zel::ErrBase const&) {
  } catch (BridgeError const&) {
  }
  ctx_.visited = visited;
  zel::Expression x = sexp_to_zel_expression_rec(e, ctx_);
  Simplify(&x);
  return x;
}

void Conversion::Simplify(zel::Expression* x) {
  PrepareStack(*x);
  Finish(x, true);
}

void Conversion::SimplifyPlain(zel::Expression* x) {
  PrepareStack(*x);
  Finish(x, false);
}

SEXPREC* Conversion::Write(zel::Expression const& x, Form form) {
  if (reads_ == 1) {
    if (IsSameInteger(first_, *x)) return first_;
    SEXP kept = KeptRoot(*x, ctx_);
    if (kept != nullptr && !IsResultKind(kept)) return first_;
  }
  BuildPlan plan;
  if (form == Form::kPlain) {
    PlanPlain(x, &ctx_, plan);
  } else {
    PlanTidy(x, &ctx_, NameRanks(ctx_), plan);
  }
  return RunPlan(plan);
}

namespace {

SEXP Simplified(SEXP e, Form form, SEXP call) {
  return Routine(call, [e, form](Conversion& c) {
    zel::Expression x = c.ReadSimplified(e);
    return c.Write(x, form);
  });
}

// tidy as a form: TRUE or FALSE, nothing else.
Form FormOf(SEXP tidy) {
  if (TYPEOF(tidy) != LGLSXP || XLENGTH(tidy) != 1 || LOGICAL_ELT(tidy, 0) == NA_LOGICAL)
    throw BridgeError("'tidy' must be TRUE or FALSE");
  return LOGICAL_ELT(tidy, 0) ? Form::kTidy : Form::kPlain;
}

}  // namespace

}  // namespace zel_r

extern "C" SEXPREC* simplify(SEXPREC* e) {
  return zel_r::Simplified(e, zel_r::Form::kPlain, R_NilValue);
}

extern "C" SEXPREC* simplify_tidy(SEXPREC* e) {
  return zel_r::Simplified(e, zel_r::Form::kTidy, R_NilValue);
}

extern "C" SEXPREC* simplify_call(SEXPREC* e, SEXPREC* tidy) {
  return zel_r::RoutineOrCondition([e, tidy](zel_r::Conversion& c) {
    const zel_r::Form form = zel_r::FormOf(tidy);
    zel::Expression x = c.ReadSimplified(e);
    return c.Write(x, form);
  });
}
