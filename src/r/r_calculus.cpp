// The calculus routine: derivatives of any order, gradients and Hessians of
// one R expression, with derivative rules for labelled calls supplied by R.
//
//   derivatives(e, wrt, order, hessian, rules, tidy, call)
//     e        the expression (a call, symbol or number)
//     wrt      character: the variables
//     order    integer >= 1: the order of each derivative by wrt[i]
//     hessian  logical: also the second derivatives by wrt[i] and wrt[j],
//              j >= i, each formed once (order must be 1)
//     rules    list of rules, each list(label, args, partials, derivative,
//              dargs): args and dargs name the placeholder symbols that stand
//              for the call's arguments and their derivatives; partials is a
//              list (NULL for an argument not differentiated) or NULL, and
//              derivative a language object or NULL (see engine/diff_rules.h)
//     tidy     logical: results in the tidy form of simplify_tidy
//     call     the user's call, the call of any condition raised
//
// Result: the list (d1, ..., dn, h11, h12, ..., h1n, h22, ..., hnn) of the
// R forms of the derivatives (the Hessian's upper triangle row by row, when
// asked for); or, when a call that depends on a variable has no rule, the
// call missing(f) with f the symbol of its function.  One build plan makes
// all of them, as the arguments of one call.
#include <R.h>
#include <Rinternals.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/diff_rules.h"
#include "engine/expression.h"
#include "engine/simplify.h"
#include "r/r_bridge.h"
#include "r/r_interface.h"
#include "r/r_routine.h"

namespace {

using zel::Expression;
using zel_r::BridgeError;

const char* const kBadRules = "derivatives: malformed rule list";

SEXP Element(SEXP list, R_xlen_t i) {
  if (TYPEOF(list) != VECSXP || XLENGTH(list) <= i) throw BridgeError(kBadRules);
  return VECTOR_ELT(list, i);
}

std::string String(SEXP s, R_xlen_t i) {
  if (TYPEOF(s) != STRSXP || XLENGTH(s) <= i || STRING_ELT(s, i) == NA_STRING)
    throw BridgeError(kBadRules);
  return R_CHAR(STRING_ELT(s, i));
}

// The variable index of name in ctx, entered as a new variable when the
// conversions have not met it.
int IndexOf(std::string const& name, SexpToZelExpressionContext& ctx) {
  auto it = ctx.varindices.find(name);
  if (it != ctx.varindices.end()) return it->second;
  int index = ctx.nextindex++;
  ctx.varindices.emplace(name, index);
  return index;
}

std::vector<int> Indices(SEXP names, SexpToZelExpressionContext& ctx) {
  if (TYPEOF(names) != STRSXP) throw BridgeError(kBadRules);
  std::vector<int> r;
  for (R_xlen_t i = 0; i < XLENGTH(names); ++i) r.push_back(IndexOf(String(names, i), ctx));
  return r;
}

// The rules, converted through ctx after the expression, so the expression's
// variables keep the numbers they would have alone.
zel::DiffRules ReadRules(SEXP rules, SexpToZelExpressionContext& ctx) {
  zel::DiffRules table;
  if (rules == R_NilValue) return table;
  if (TYPEOF(rules) != VECSXP) throw BridgeError(kBadRules);
  for (R_xlen_t k = 0; k < XLENGTH(rules); ++k) {
    SEXP r = Element(rules, k);
    if (XLENGTH(r) != 5) throw BridgeError(kBadRules);
    zel::DiffRule rule;
    std::string label = String(Element(r, 0), 0);
    rule.args = Indices(Element(r, 1), ctx);
    SEXP partials = Element(r, 2);
    SEXP whole = Element(r, 3);
    if (partials != R_NilValue) {
      if (TYPEOF(partials) != VECSXP || XLENGTH(partials) != XLENGTH(Element(r, 1)))
        throw BridgeError(kBadRules);
      for (R_xlen_t i = 0; i < XLENGTH(partials); ++i) {
        SEXP p = VECTOR_ELT(partials, i);
        rule.partials.push_back(p == R_NilValue ? Expression::Empty()
                                                : sexp_to_zel_expression_rec(p, ctx));
      }
    } else if (whole != R_NilValue) {
      rule.derivative = sexp_to_zel_expression_rec(whole, ctx);
      rule.dargs = Indices(Element(r, 4), ctx);
    } else {
      throw BridgeError(kBadRules);
    }
    table.Add(label, std::move(rule));
  }
  return table;
}

// Whether the R object x mentions a symbol called name; reads only,
// iteratively.
bool Mentions(SEXP x, std::string const& name) {
  std::vector<SEXP> todo{x};
  while (!todo.empty()) {
    SEXP y = todo.back();
    todo.pop_back();
    if (TYPEOF(y) == SYMSXP && y != R_MissingArg && name == R_CHAR(PRINTNAME(y))) return true;
    if (TYPEOF(y) == LANGSXP || TYPEOF(y) == LISTSXP) {
      todo.push_back(CDR(y));
      todo.push_back(CAR(y));
    }
  }
  return false;
}

// A call kept whole by the conversion (one with named arguments the bridge
// does not read) that mentions the variable: the engine cannot see into it,
// so its derivative is unknown.  Returns its function's name, or "".
std::string OpaqueDependence(SexpToZelExpressionContext const& ctx, std::string const& name) {
  for (SEXP kept : ctx.kept) {
    if (TYPEOF(kept) != LANGSXP || !Mentions(CDR(kept), name)) continue;
    SEXP head = CAR(kept);
    return TYPEOF(head) == SYMSXP ? R_CHAR(PRINTNAME(head)) : "a call";
  }
  return "";
}

struct Request {
  SEXP e;
  std::vector<std::string> wrt;
  int order;
  bool hessian;
  SEXP rules;
  bool tidy;
};

// The name of the function of an OTHER node's label: its own, or that of
// the call a template label names.
std::string FunctionName(std::string const& label, SexpToZelExpressionContext const& ctx) {
  if (!zel_r::IsTemplateLabel(label)) return label;
  SEXP head = CAR(zel_r::KeptObject(label, &ctx));
  return TYPEOF(head) == SYMSXP ? R_CHAR(PRINTNAME(head)) : "a call";
}

// The functions the engine knows that rules of one argument give a
// derivative of their own (sin by the caller's rule, not the engine's): their
// calls are read as ordinary calls, which the rules differentiate.  A rule of
// another arity (log(x, base)) leaves the engine's function of one argument.
std::vector<std::string> OwnRules(SEXP rules) {
  std::vector<std::string> own;
  if (TYPEOF(rules) != VECSXP) return own;  // ReadRules reports it
  for (R_xlen_t k = 0; k < XLENGTH(rules); ++k) {
    SEXP r = VECTOR_ELT(rules, k);
    if (TYPEOF(r) != VECSXP || XLENGTH(r) != 5) continue;
    SEXP label = VECTOR_ELT(r, 0), args = VECTOR_ELT(r, 1);
    if (TYPEOF(label) != STRSXP || XLENGTH(label) != 1 || STRING_ELT(label, 0) == NA_STRING ||
        TYPEOF(args) != STRSXP || XLENGTH(args) != 1)
      continue;
    const char* name = R_CHAR(STRING_ELT(label, 0));
    if (zel::FunctionFromRName(name) >= 0) own.emplace_back(name);
  }
  return own;
}

SEXP Derivatives(Request const& q, zel_r::Conversion& c) {
  SexpToZelExpressionContext& ctx = c.context();
  ctx.ownrules = OwnRules(q.rules);
  Expression x = c.Read(q.e);
  const std::vector<int> ranks = zel_r::NameRanks(ctx);
  zel::DiffRules rules = ReadRules(q.rules, ctx);
  const int height = zel_r::TreeHeight(x.Get(), zel_r::kMaxDepth);
  // differentiation recurses once per level; a derivative is a few levels
  // deeper than its input per order
  zel_r::ReserveStack(static_cast<std::size_t>(height + 8 * q.order) * 2 *
                      zel_r::kEngineStackPerLevel);

  zel_r::BuildPlan plan;
  std::string missing;  // lives until the plan has run
  auto plan_missing = [&](std::string label) {
    missing = std::move(label);
    plan = zel_r::BuildPlan();
    plan.Symbol(missing.c_str(), nullptr);
    plan.Call("missing", 1);
    return zel_r::RunPlan(plan);
  };

  std::vector<int> vars;
  for (auto const& name : q.wrt) {
    std::string opaque = OpaqueDependence(ctx, name);
    if (!opaque.empty()) return plan_missing(opaque);
    auto it = ctx.varindices.find(name);
    // a variable the expression does not mention: every derivative is 0
    vars.push_back(it == ctx.varindices.end() ? -1 : it->second);
  }
  // each derivative through the simplification of the R entry points
  auto derive = [&](Expression const& e, int vi) {
    if (vi < 0) return Expression(0.0);
    // the canonical stage takes the place of Diff's own final simplification
    Expression d = zel::DiffUnsimplified(e, vi, rules);
    c.Simplify(&d);
    return d;
  };
  // the plan refers to the names held by the results' nodes: they must live
  // until it has run
  std::vector<Expression> results;
  auto add = [&](Expression d) {
    results.push_back(d);
    if (q.tidy) {
      // variables ordered by the result's own structure, as simplify orders them
      zel_r::PlanTidy(d, &ctx, ranks, plan);
    } else {
      zel_r::PlanPlain(d, &ctx, plan);
    }
  };

  try {
    std::vector<Expression> first;
    for (int vi : vars) {
      Expression d = x;
      for (int k = 0; k < q.order; ++k) d = derive(d, vi);
      add(d);
      if (q.hessian) first.push_back(std::move(d));
    }
    if (q.hessian) {
      for (std::size_t i = 0; i < vars.size(); ++i)
        for (std::size_t j = i; j < vars.size(); ++j) add(derive(first[i], vars[j]));
    }
  } catch (zel::ErrNoDiffRule const& err) {
    return plan_missing(FunctionName(err.label, ctx));
  }
  plan.Call("list", static_cast<int>(results.size()));
  SEXP made = zel_r::RunPlan(plan);
  // the call's arguments as a list, which R reads without copying
  return zel_r::Protected([made] {
    SEXP protectedcall = PROTECT(made);
    SEXP list = Rf_PairToVectorList(CDR(protectedcall));
    UNPROTECT(1);
    return list;
  });
}

bool Flag(SEXP s, const char* what) {
  if (TYPEOF(s) != LGLSXP || XLENGTH(s) != 1 || LOGICAL_ELT(s, 0) == NA_LOGICAL)
    throw BridgeError(std::string("derivatives: '") + what + "' must be TRUE or FALSE");
  return LOGICAL_ELT(s, 0) != 0;
}

}  // namespace

extern "C" SEXPREC* derivatives(SEXPREC* e, SEXPREC* wrt, SEXPREC* order, SEXPREC* hessian,
                                SEXPREC* rules, SEXPREC* tidy, SEXPREC* call) {
  return zel_r::Routine(call, [=](zel_r::Conversion& c) {
    Request q{e, {}, 1, false, rules, true};
    if (TYPEOF(wrt) != STRSXP) throw BridgeError("derivatives: 'wrt' must be a character vector");
    for (R_xlen_t i = 0; i < XLENGTH(wrt); ++i) {
      if (STRING_ELT(wrt, i) == NA_STRING || R_CHAR(STRING_ELT(wrt, i))[0] == '\0')
        throw BridgeError("derivatives: 'wrt' must hold variable names");
      q.wrt.emplace_back(R_CHAR(STRING_ELT(wrt, i)));
    }
    if (TYPEOF(order) != INTSXP || XLENGTH(order) != 1 || INTEGER_ELT(order, 0) < 1)
      throw BridgeError("derivatives: 'order' must be a positive integer");
    q.order = INTEGER_ELT(order, 0);
    q.hessian = Flag(hessian, "hessian");
    if (q.hessian && q.order != 1) throw BridgeError("derivatives: a Hessian needs order 1");
    q.tidy = Flag(tidy, "tidy");
    return Derivatives(q, c);
  });
}
