// Test hooks of the R bridge: routines that expose one conversion at a time,
// so that the R tests can check what the simplifier alone would hide.
//
//   convert_probe(e)      e converted from R, not simplified: its text and
//                         the numbers given to its variables
//   build_probe(layout)   a tree written out node by node, converted to R
//   unwind_probe(e, flag) an R error in the middle of building the result
//   stage_probe(e)        the canonical stage on e read both ways: straight
//                         into its list of nodes, and into the engine's nodes
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "r/r_bridge.h"
#include "r/r_interface.h"
#include "r/r_protect.h"
#include "r/r_routine.h"

namespace {

using zel::Expression;
using zel_r::BridgeError;

// ---- convert_probe ---------------------------------------------------------------

struct ProbeResult {
  std::string text;
  std::vector<std::pair<std::string, int>> variables;
};

// list(text = "...", variables = c(name = index, ...)), variables by index.
SEXP MakeProbeResult(ProbeResult const& r) {
  const auto n = static_cast<R_xlen_t>(r.variables.size());
  int nprotect = 0;
  SEXP out = PROTECT(Rf_allocVector(VECSXP, 2));
  ++nprotect;
  SET_VECTOR_ELT(out, 0, Rf_mkString(r.text.c_str()));
  SEXP indices = Rf_allocVector(INTSXP, n);
  SET_VECTOR_ELT(out, 1, indices);
  SEXP names = Rf_allocVector(STRSXP, n);
  Rf_setAttrib(indices, R_NamesSymbol, names);
  for (R_xlen_t i = 0; i < n; ++i) {
    auto const& v = r.variables[static_cast<std::size_t>(i)];
    SET_STRING_ELT(names, i, Rf_mkCharCE(v.first.c_str(), CE_UTF8));
    INTEGER(indices)[i] = v.second;
  }
  SEXP labels = PROTECT(Rf_allocVector(STRSXP, 2));
  ++nprotect;
  SET_STRING_ELT(labels, 0, Rf_mkChar("text"));
  SET_STRING_ELT(labels, 1, Rf_mkChar("variables"));
  Rf_setAttrib(out, R_NamesSymbol, labels);
  UNPROTECT(nprotect);
  return out;
}

// ---- build_probe -----------------------------------------------------------------

struct OperatorName {
  const char* name;
  int code;
};

#define ZEL_PROBE_NAME(name, code, ...) {#name, code},
constexpr OperatorName kOperatorNames[] = {ZEL_OPERATORS(ZEL_PROBE_NAME)};
#undef ZEL_PROBE_NAME

int OperatorCodeByName(const char* name) {
  for (auto const& op : kOperatorNames)
    if (std::strcmp(op.name, name) == 0) return op.code;
  throw BridgeError(std::string("build probe: unknown node kind ") + name);
}

// A number, or a negated number as quote() leaves -2.
double NumberArgument(SEXP v) {
  if (TYPEOF(v) == LANGSXP && TYPEOF(CAR(v)) == SYMSXP &&
      std::strcmp(R_CHAR(PRINTNAME(CAR(v))), "-") == 0 && Rf_length(v) == 2)
    return -NumberArgument(CADR(v));
  if ((TYPEOF(v) != REALSXP && TYPEOF(v) != INTSXP) || XLENGTH(v) != 1)
    throw BridgeError("build probe: coeff, exponent and code take one number");
  return TYPEOF(v) == REALSXP ? REAL_ELT(v, 0) : INTEGER_ELT(v, 0);
}

// Reads a layout: a symbol is a variable, a number a constant; a call
// KIND(children..., coeff = c, exponent = p, label = "f", code = k) is a node
// of that kind (VAR(x, ...) and CONST(v, ...) are leaves with fields), built
// as written, without any builder.  Variables are numbered from 1 in order of
// first appearance.
class LayoutReader {
 public:
  Expression Read(SEXP layout) {
    switch (TYPEOF(layout)) {
      case SYMSXP:
        return Variable(layout);
      case REALSXP:
      case INTSXP:
        return Expression(NumberArgument(layout));
      case LANGSXP:
        break;
      default:
        throw BridgeError("build probe: a node is a symbol, a number or a call");
    }
    if (TYPEOF(CAR(layout)) != SYMSXP) throw BridgeError("build probe: bad node kind");
    const int kind = OperatorCodeByName(R_CHAR(PRINTNAME(CAR(layout))));
    Expression n;
    bool first = true;
    for (SEXP p = CDR(layout); p != R_NilValue; p = CDR(p)) {
      const char* tag = TAG(p) == R_NilValue ? "" : R_CHAR(PRINTNAME(TAG(p)));
      SEXP v = CAR(p);
      if (std::strcmp(tag, "coeff") == 0) {
        n->SetCoeff(NumberArgument(v));
      } else if (std::strcmp(tag, "exponent") == 0) {
        n->SetExponent(NumberArgument(v));
      } else if (std::strcmp(tag, "code") == 0) {
        n->SetOpType(static_cast<int>(NumberArgument(v)));
        continue;
      } else if (std::strcmp(tag, "label") == 0) {
        if (TYPEOF(v) != STRSXP || XLENGTH(v) != 1) throw BridgeError("build probe: bad label");
        n->SetOpLabel(R_CHAR(STRING_ELT(v, 0)));
      } else if (kind == zel::VAR && first) {
        Expression x = Variable(v);
        n->SetVarIndex(x->GetVarIndex());
        n->SetVarName(x->GetVarName());
      } else if (kind == zel::CONST && first) {
        n->SetValue(NumberArgument(v));
      } else {
        n->AddNode(Read(v));
      }
      if (*tag == '\0') first = false;
    }
    if (kind != zel::VAR && kind != zel::CONST) {
      const int code = n->GetOpType();
      n->SetOpType(code == zel::CONST ? kind : code);  // "code =" wins
    }
    return n;
  }

 private:
  Expression Variable(SEXP s) {
    if (TYPEOF(s) != SYMSXP) throw BridgeError("build probe: VAR takes a symbol");
    std::string name = R_CHAR(PRINTNAME(s));
    auto it = indices_.emplace(name, static_cast<int>(indices_.size()) + 1).first;
    Expression v;
    v->SetVarIndex(it->second);
    v->SetVarName(name);
    return v;
  }

  std::map<std::string, int> indices_;
};

// ---- unwind_probe ----------------------------------------------------------------

// Destructor writes 1 into flag[0]: the probe's witness of C++ unwinding.
class Witness {
 public:
  explicit Witness(int* flag) : flag_(flag) {}
  Witness(Witness const&) = delete;
  Witness& operator=(Witness const&) = delete;
  ~Witness() { *flag_ = 1; }

 private:
  int* flag_;
};

// R refuses to install a symbol name longer than 10000 bytes: a genuine R
// error from inside a plan run.
constexpr std::size_t kProbeNameLength = 10001;

}  // namespace

extern "C" SEXPREC* convert_probe(SEXPREC* e) {
  return zel_r::Boundary(R_NilValue, [e] {
    ProbeResult r;
    {
      SexpToZelExpressionContext ctx;
      Expression x = sexp_to_zel_expression_rec(e, ctx);
      r.text = x->ToString();
      std::vector<std::pair<std::string, int>> byindex(ctx.varindices.begin(),
                                                       ctx.varindices.end());
      std::sort(byindex.begin(), byindex.end(),
                [](auto const& a, auto const& b) { return a.second < b.second; });
      r.variables = std::move(byindex);
    }
    return zel_r::Protected([&r] { return MakeProbeResult(r); });
  });
}

namespace {

std::vector<std::pair<std::string, int>> Numbering(SexpToZelExpressionContext const& ctx) {
  return {ctx.varindices.begin(), ctx.varindices.end()};
}

// The text of the stage's result, "refused" where the stage does not take
// the tree, or "error: " and the engine's message.
template <class Stage>
std::string StageText(Stage&& stage) {
  try {
    Expression x = Expression::Empty();
    return stage(&x) ? x->ToString() : std::string("refused");
  } catch (zel::ErrBase const& err) {
    return "error: " + err.description;
  }
}

}  // namespace

extern "C" SEXPREC* stage_probe(SEXPREC* e) {
  return zel_r::Boundary(R_NilValue, [e] {
    std::string listed = "not read", engine;
    bool same = false;
    {
      SexpToZelExpressionContext ctx;
      zel::StageInput in;
      int height = 0;
      if (ReadForStage(e, ctx, &in, &height)) {
        listed = StageText([&](Expression* x) {
          return zel::TrySimplifyCanonical(in, x, nullptr, nullptr, true);
        });
      }
      // the variables the listed reading numbered, and those the engine's
      // reading goes on to number, as the engine's reading alone numbers them
      Expression read = sexp_to_zel_expression_unfolded(e, ctx);
      SexpToZelExpressionContext alone;
      Expression x = sexp_to_zel_expression_unfolded(e, alone);
      same = Numbering(ctx) == Numbering(alone);
      engine = StageText([&](Expression* out) {
        if (!zel::TrySimplifyCanonical(&x, nullptr, nullptr, nullptr, nullptr, true)) return false;
        *out = x;
        return true;
      });
    }
    return zel_r::Protected([&] {
      SEXP out = PROTECT(Rf_allocVector(VECSXP, 3));
      SET_VECTOR_ELT(out, 0, Rf_mkString(listed.c_str()));
      SET_VECTOR_ELT(out, 1, Rf_mkString(engine.c_str()));
      SET_VECTOR_ELT(out, 2, Rf_ScalarLogical(same));
      SEXP labels = PROTECT(Rf_allocVector(STRSXP, 3));
      SET_STRING_ELT(labels, 0, Rf_mkChar("listed"));
      SET_STRING_ELT(labels, 1, Rf_mkChar("engine"));
      SET_STRING_ELT(labels, 2, Rf_mkChar("same_numbering"));
      Rf_setAttrib(out, R_NamesSymbol, labels);
      UNPROTECT(2);
      return out;
    });
  });
}

extern "C" SEXPREC* build_probe(SEXPREC* layout) {
  return zel_r::Boundary(R_NilValue, [layout] {
    Expression x = LayoutReader().Read(layout);
    return zel_expression_to_sexp(x);
  });
}

extern "C" SEXPREC* unwind_probe(SEXPREC* e, SEXPREC* flag) {
  if (TYPEOF(flag) != INTSXP || XLENGTH(flag) < 1 || ALTREP(flag))
    Rf_error("unwind probe: flag must be an integer vector");
  int* witnessed = INTEGER(flag);
  return zel_r::Boundary(R_NilValue, [e, witnessed] {
    Witness w(witnessed);
    SexpToZelExpressionContext ctx;
    Expression x = sexp_to_zel_expression_rec(e, ctx);
    zel_r::BuildPlan plan;
    zel_r::PlanPlain(x, &ctx, plan);
    // One more step whose symbol R refuses: the R error comes while w, ctx,
    // x, plan and the name are alive.
    std::string name(kProbeNameLength, 'v');
    plan.Symbol(name.c_str(), nullptr);
    plan.Call("c", 2);
    return zel_r::RunPlan(plan);
  });
}
