// From expressions to R objects: the build plan, its run under R's unwind
// protection, and the plain form that the library routine returns.
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "r/r_bridge.h"
#include "r/r_interface.h"
#include "r/r_protect.h"

namespace zel_r {

// ---- opaque labels -------------------------------------------------------------

std::string OpaqueLabel(int position) { return std::string(1, '\0') + std::to_string(position); }

std::string ValueLabel(std::string const& key, int position) {
  return std::string(1, '\0') + "v" + key + "#" + std::to_string(position);
}

bool IsValueLabel(std::string const& label) {
  return label.size() >= 2 && label[0] == '\0' && label[1] == 'v';
}

std::string TemplateLabel(int position) {
  return std::string(1, '\0') + "t" + std::to_string(position);
}

bool IsOpaqueLabel(std::string const& label) {
  return !label.empty() && label[0] == '\0' && !IsTemplateLabel(label);
}

bool IsTemplateLabel(std::string const& label) {
  return label.size() >= 2 && label[0] == '\0' && label[1] == 't';
}

SEXPREC* KeptObject(std::string const& label, SexpToZelExpressionContext const* ctx) {
  if (ctx == nullptr) throw BridgeError(kNoContext);
  std::size_t position = 0;
  const std::size_t start = IsTemplateLabel(label) ? 2
                            : IsValueLabel(label)  ? label.rfind('#') + 1
                                                   : 1;
  if (label.size() < start + 1 || label.size() > start + 11) throw BridgeError(kNoContext);
  for (std::size_t i = start; i < label.size(); ++i) {
    if (label[i] < '0' || label[i] > '9') throw BridgeError(kNoContext);
    position = position * 10 + static_cast<std::size_t>(label[i] - '0');
  }
  if (position >= ctx->kept.size()) throw BridgeError(kNoContext);
  return ctx->kept[position];
}

// ---- the plan ------------------------------------------------------------------

void BuildPlan::Push(BuildStep s) {
  steps.push_back(s);
  if (++depth > maxdepth) maxdepth = depth;
}

void BuildPlan::Call(const char* name, int nargs) {
  ZEL_ASSERT(depth >= static_cast<std::size_t>(nargs), "a call takes values the plan has made");
  steps.push_back({BuildStep::kCall, nargs, 0, name, nullptr});
  depth -= static_cast<std::size_t>(nargs);
  if (++depth > maxdepth) maxdepth = depth;
}

void BuildPlan::Template(SEXPREC* call, int nargs) {
  ZEL_ASSERT(depth >= static_cast<std::size_t>(nargs), "a call takes values the plan has made");
  steps.push_back({BuildStep::kTemplate, nargs, 0, nullptr, call});
  depth -= static_cast<std::size_t>(nargs);
  if (++depth > maxdepth) maxdepth = depth;
}

namespace {

// Executes the plan with R: a plain function holding nothing but plain data,
// so that an R error may leave it by longjmp.  The values wait in one
// protected list; each new object is stored there before anything else is
// allocated.
SEXP ExecutePlan(BuildPlan const& plan) {
  int nprotect = 0;
  SEXP stack = PROTECT(Rf_allocVector(VECSXP, static_cast<R_xlen_t>(plan.maxdepth)));
  ++nprotect;
  R_xlen_t top = 0;
  BuildStep const* s = plan.steps.data();
  BuildStep const* const end = s + plan.steps.size();
  for (std::size_t done = 1; s != end; ++s, ++done) {
    // a jump from here unwinds through RunPlan like any R error
    if ((done & kInterruptMask) == 0) R_CheckUserInterrupt();
    switch (s->kind) {
      case BuildStep::kNumber:
        SET_VECTOR_ELT(stack, top++, Rf_ScalarReal(s->number));
        break;
      case BuildStep::kSymbol:
        SET_VECTOR_ELT(stack, top++, s->object != nullptr ? s->object : Rf_install(s->name));
        break;
      case BuildStep::kObject:
        SET_VECTOR_ELT(stack, top++, s->object);
        break;
      case BuildStep::kCall:
      case BuildStep::kTemplate: {
        // symbols are never collected; a template's head is part of the input
        SEXP fun = s->kind == BuildStep::kCall ? Rf_install(s->name) : CAR(s->object);
        PROTECT_INDEX ipx;
        SEXP args = R_NilValue;
        PROTECT_WITH_INDEX(args, &ipx);
        ++nprotect;
        for (int i = 0; i < s->nargs; ++i)
          REPROTECT(args = Rf_cons(VECTOR_ELT(stack, top - 1 - i), args), ipx);
        top -= s->nargs;
        if (s->kind == BuildStep::kTemplate) {
          // the argument names of the template, in their places
          SEXP t = CDR(s->object);
          for (SEXP p = args; p != R_NilValue && t != R_NilValue; p = CDR(p), t = CDR(t))
            SET_TAG(p, TAG(t));
        }
        SET_VECTOR_ELT(stack, top++, Rf_lcons(fun, args));
        UNPROTECT(1);
        --nprotect;
        break;
      }
    }
  }
  SEXP result = VECTOR_ELT(stack, 0);
  UNPROTECT(nprotect);
  return result;
}

}  // namespace

SEXPREC* RunPlan(BuildPlan const& plan) {
  ZEL_ASSERT(plan.depth == 1, "a plan leaves exactly one value");
  return Protected([&plan] { return ExecutePlan(plan); });
}

double RNumber(double v, SexpToZelExpressionContext const* ctx) {
  if (!std::isnan(v)) return v;
  return (R_IsNA(v) || (ctx != nullptr && ctx->sawna)) ? NA_REAL : R_NaN;
}

int TreeHeight(zel::BasicExpression const* root, int limit) {
  int height = 0;
  std::vector<std::pair<zel::BasicExpression const*, int>> todo{{root, 1}};
  while (!todo.empty()) {
    auto [n, h] = todo.back();
    todo.pop_back();
    if (h > height) height = h;
    if (height > limit) return limit + 1;
    for (auto const& child : n->nodes) todo.emplace_back(child.Get(), h + 1);
  }
  return height;
}

std::size_t TreeSize(zel::BasicExpression const* root, std::size_t limit) {
  std::size_t size = 0;
  std::vector<zel::BasicExpression const*> todo{root};
  while (!todo.empty()) {
    zel::BasicExpression const* n = todo.back();
    todo.pop_back();
    if (++size > limit) return limit + 1;
    for (auto const& child : n->nodes) todo.push_back(child.Get());
  }
  return size;
}

// ---- the plain form ------------------------------------------------------------

namespace {

using zel::BasicExpression;

// The R symbol of a variable: the very symbol that was read when the context
// knows it, else the name installed.
void PlanVariable(BasicExpression const& n, SexpToZelExpressionContext const* ctx,
                  BuildPlan& plan) {
  SEXP symbol = nullptr;
  if (ctx != nullptr && n.varindex > 0 &&
      static_cast<std::size_t>(n.varindex) < ctx->symbols.size()) {
    SEXP s = ctx->symbols[static_cast<std::size_t>(n.varindex)];
    if (s != nullptr && n.varname == R_CHAR(PRINTNAME(s))) symbol = s;
  }
  if (symbol == nullptr && n.varname.empty())
    throw BridgeError("zel_expression_to_sexp: variable without a name");
  plan.Symbol(n.varname.c_str(), symbol);
}

class PlainPlanner {
 public:
  PlainPlanner(SexpToZelExpressionContext const* ctx, BuildPlan& plan) : ctx_(ctx), plan_(plan) {}

  void Plan(BasicExpression const& n, int depth) {
    if (depth > 2 * kMaxDepth) throw BridgeError(kTooDeep);
    CheckStack();
    const double c = n.GetCoeff();
    if (n.IsLeaf() && c == 0) return plan_.Number(0);
    if (n.IsConstant()) return plan_.Number(RNumber(n.GetValue(), ctx_));
    // c * base, -base or base, where base is the node with its exponent.
    const bool negate = c == -1;
    const bool scale = !negate && c != 1;
    if (scale) plan_.Number(RNumber(c, ctx_));
    const double p = n.GetExponent();
    if (n.IsVariable()) {
      PlanVariable(n, ctx_, plan_);
    } else {
      Body(n, depth);
    }
    if (p != 1) {
      // An operator node whose exponent is not 1 stands for its value raised
      // to that exponent (the builders never make one).
      plan_.Number(RNumber(p, ctx_));
      plan_.Call("^", 2);
    }
    if (negate) plan_.Call("-", 1);
    if (scale) plan_.Call("*", 2);
  }

 private:
  void Children(BasicExpression const& n, int depth) {
    for (auto const& child : n.nodes) Plan(*child, depth + 1);
  }

  // name(c1, name(c2, ... name(cn-1, cn)))
  void RightChain(BasicExpression const& n, const char* name, int depth) {
    Children(n, depth);
    for (int i = 1; i < n.GetSize(); ++i) plan_.Call(name, 2);
  }

  void Exactly(BasicExpression const& n, int count) {
    if (n.GetSize() != count) throw BridgeError(kMalformed);
  }

  // The operator applied to the children, without coefficient and exponent.
  void Body(BasicExpression const& n, int depth) {
    const int size = n.GetSize();
    const char* name = zel::OperatorRName(n.GetOpType());
    switch (static_cast<zel::OperatorCode>(n.GetOpType())) {
      case zel::SUM:
      case zel::PLUS:
      case zel::PRODUCT:
        // An empty sum is 0, an empty product 1; +(a) for one term, but a
        // single factor stands for itself (R has no unary *).
        if (size == 0) return plan_.Number(n.GetOpType() == zel::PRODUCT ? 1 : 0);
        if (size == 1 && n.GetOpType() != zel::PRODUCT) {
          Children(n, depth);
          return plan_.Call(name, 1);
        }
        return RightChain(n, name, depth);
      case zel::DIFFERENCE:
        // ((c1 - c2) - c3) - ...: the first child minus the others, as R nests it.
        if (size == 0) throw BridgeError(kMalformed);
        Plan(*n.nodes[0], depth + 1);
        for (int i = 1; i < size; ++i) {
          Plan(*n.nodes[static_cast<std::size_t>(i)], depth + 1);
          plan_.Call(name, 2);
        }
        return;
      case zel::MINUS:
        ZEL_FUNCTIONS(ZEL_QUALIFIED_CASE_OF)
        Exactly(n, 1);
        Children(n, depth);
        return plan_.Call(name, 1);
      case zel::FRACTION:
      case zel::POWER:
        Exactly(n, 2);
        Children(n, depth);
        return plan_.Call(name, 2);
      case zel::OTHER:
        if (IsOpaqueLabel(n.OpLabel())) return plan_.Object(KeptObject(n.OpLabel(), ctx_));
        if (n.OpLabel().empty()) throw BridgeError(kMalformed);
        // f(c1, ..., cn), every child an argument of one call
        Children(n, depth);
        if (IsTemplateLabel(n.OpLabel()))
          return plan_.Template(KeptObject(n.OpLabel(), ctx_), size);
        return plan_.Call(n.OpLabel().c_str(), size);
      case zel::VAR:
      case zel::CONST:
        break;  // leaves are planned by Plan
    }
    throw BridgeError(kUnknownOp);
  }

  SexpToZelExpressionContext const* ctx_;
  BuildPlan& plan_;
};

}  // namespace

void PlanPlain(zel::Expression const& e, SexpToZelExpressionContext const* ctx, BuildPlan& plan) {
  PlainPlanner(ctx, plan).Plan(*e, 0);
}

}  // namespace zel_r

SEXPREC* zel_expression_to_sexp(zel::Expression e) {
  zel_r::BuildPlan plan;
  zel_r::PlanPlain(e, nullptr, plan);
  return zel_r::RunPlan(plan);
}
