// Derivatives of OTHER nodes by a caller's rule table (see diff_rules.h).
//
// Diff's recursion has no parameter for the table: the overloads below put
// the table in force for the length of one call (restored on every exit,
// errors included), and DeriveOther, which Diff calls for an OTHER node,
// reads it.  Nothing survives the call.
#include "engine/diff_rules.h"

#include <list>
#include <string>
#include <utility>
#include <vector>

#include "engine/builders.h"
#include "engine/diff.h"
#include "engine/operators.h"
#include "engine/simplify.h"

namespace zel {

namespace {

const char* const kClass = "Expression";
const char* const kMethod = "Diff";

DiffRules const* active = nullptr;

// Puts a table in force while it lives.
class InForce {
 public:
  explicit InForce(DiffRules const* rules) : saved_(active) { active = rules; }
  ~InForce() { active = saved_; }
  InForce(InForce const&) = delete;
  InForce& operator=(InForce const&) = delete;

 private:
  DiffRules const* saved_;
};

Expression Copy(Expression const& e) {
  Expression r = Expression::Empty();
  r.SetToCopyOf(e);
  return r;
}

// Placeholder variable indices and what each stands for.
struct Bindings {
  std::vector<int> vars;
  std::vector<Expression> values;

  Expression const* Find(int vi) const {
    for (std::size_t i = 0; i < vars.size(); ++i)
      if (vars[i] == vi) return &values[i];
    return nullptr;
  }
};

// t with every placeholder replaced by a copy of what it stands for, rebuilt
// bottom-up with the folding builders, so that e.g. 0 * dnorm(q) vanishes.
Expression Instantiate(BasicExpression const& t, Bindings const& b) {
  if (t.IsVariable()) {
    Expression const* value = b.Find(t.GetVarIndex());
    if (value == nullptr) return Expression::Adopt(new BasicExpression(t));
    // c * a^p for a placeholder a with coefficient c and exponent p
    Expression r = Copy(*value);
    if (t.GetExponent() != 1) r = std::move(r) ^ Expression(t.GetExponent());
    if (t.GetCoeff() != 1) r = Expression(t.GetCoeff()) * std::move(r);
    return r;
  }
  if (t.IsConstant()) return Expression::Adopt(new BasicExpression(t));

  std::vector<Expression> kids;
  kids.reserve(t.nodes.size());
  for (auto const& k : t.nodes) kids.push_back(Instantiate(*k, b));
  auto only = [&](std::size_t n) {
    if (kids.size() != n)
      throw ErrNotPermitted(43, kClass, kMethod, "GetSize() != arity",
                            "a derivative rule holds a malformed operator", ZelContact);
  };

  Expression r = Expression::Empty();
  switch (t.GetOpType()) {
    case SUM:
    case DIFFERENCE:
    case PRODUCT: {
      if (kids.empty()) only(1);
      Chain c(std::move(kids[0]));
      for (std::size_t i = 1; i < kids.size(); ++i) {
        if (t.GetOpType() == SUM)
          c.Add(std::move(kids[i]));
        else if (t.GetOpType() == DIFFERENCE)
          c.Subtract(std::move(kids[i]));
        else
          c.Multiply(std::move(kids[i]));
      }
      r = c.Result();
      break;
    }
    case FRACTION:
      only(2);
      r = std::move(kids[0]) / std::move(kids[1]);
      break;
    case POWER:
      only(2);
      r = std::move(kids[0]) ^ std::move(kids[1]);
      break;
    case MINUS:
      only(1);
      r = -std::move(kids[0]);
      break;
    case PLUS:
      only(1);
      r = std::move(kids[0]);
      break;
    case OTHER:
      r = Other(t.GetOpLabel(), std::list<Expression>(kids.begin(), kids.end()));
      break;
    default: {
      // a function: its builder from the operator table
      if (IsFunction(t.GetOpType())) {
        only(1);
        r = CopyingBuilderOf(t.GetOpType())(std::move(kids[0]));
        break;
      }
      // any other operator keeps its node, over the rebuilt children
      r = Expression::Adopt(new BasicExpression(t));
      r->nodes.clear();
      for (auto& k : kids) r->nodes.push_back(std::move(k));
      r->SetCoeff(1);
      r->dependency = 0;
      break;
    }
  }
  if (t.GetCoeff() != 1) r = Expression(t.GetCoeff()) * std::move(r);
  return r;
}

// f' for an argument f, simplified, with the table in force.
Expression Sub(Expression const& f, int vi) {
  if (!f->DependsOnVariable(vi)) return Expression(0.0);
  return Diff(f, vi);
}

// sum over the differentiated arguments of partials[i](a) * ai'
Expression ChainForm(BasicExpression const& n, DiffRule const& rule, Bindings const& args, int vi) {
  Expression r = Expression(0.0);
  for (std::size_t i = 0; i < rule.partials.size(); ++i) {
    if (rule.partials[i].IsEmpty()) continue;
    Expression const& a = n.nodes[i];
    if (!a->DependsOnVariable(vi)) continue;
    Expression term = Instantiate(*rule.partials[i], args) * Sub(a, vi);
    r = std::move(r) + std::move(term);
  }
  return r;
}

// the rule's derivative with its argument and derivative placeholders bound;
// only derivatives the rule uses are formed.  A derivative is linear in the
// arguments' derivatives, so where all it uses are 0 it is 0, e.g.
// ifelse(c, 1, 2) -> 0 rather than ifelse(c, 0, 0).
Expression WholeForm(BasicExpression const& n, DiffRule const& rule, Bindings b, int vi) {
  bool allzero = true;
  for (std::size_t i = 0; i < rule.dargs.size() && i < n.nodes.size(); ++i) {
    if (!rule.derivative->DependsOnVariable(rule.dargs[i])) continue;
    b.vars.push_back(rule.dargs[i]);
    b.values.push_back(Sub(n.nodes[i], vi));
    BasicExpression const& d = *b.values.back();
    if (!(d.IsConstant() && d.GetValue() == 0)) allzero = false;
  }
  if (allzero) return Expression(0.0);
  return Instantiate(*rule.derivative, b);
}

// "1 argument", "3 arguments".
std::string Arguments(std::size_t n) {
  return std::to_string(n) + (n == 1 ? " argument" : " arguments");
}

}  // namespace

ErrNoDiffRule::ErrNoDiffRule(std::string const& l)
    : ErrNotPermitted(21, kClass, kMethod, "GetOpType() == OTHER",
                      "cannot differentiate the operator '" + l + "'", ZelContact),
      label(l) {}

Expression DeriveOther(Expression const& h, int vi) {
  BasicExpression const& n = *h;
  DiffRule const* rule = active == nullptr ? nullptr : active->Find(n.GetOpLabel());
  if (rule == nullptr) throw ErrNoDiffRule(n.GetOpLabel());
  if (static_cast<std::size_t>(n.GetSize()) != rule->args.size())
    throw ErrNotPermitted(41, kClass, kMethod, "GetSize() != rule arity",
                          "the derivative rule of '" + n.GetOpLabel() + "' takes " +
                              Arguments(rule->args.size()) + ", the call has " +
                              std::to_string(n.GetSize()),
                          ZelContact);
  Bindings args;
  args.vars = rule->args;
  for (auto const& a : n.nodes) args.values.push_back(a);
  if (!rule->derivative.IsEmpty()) return WholeForm(n, *rule, std::move(args), vi);
  if (rule->partials.size() != rule->args.size())
    throw ErrNotPermitted(
        42, kClass, kMethod, "partials.size() != args.size()",
        "the derivative rule of '" + n.GetOpLabel() + "' needs one partial derivative per argument",
        ZelContact);
  return ChainForm(n, *rule, args, vi);
}

Expression DiffNoSimplify(Expression const& e, int vi, DiffRules const& rules) {
  InForce scope(&rules);
  return DiffNoSimplify(e, vi);
}

Expression Diff(Expression const& e, int vi, DiffRules const& rules) {
  InForce scope(&rules);
  return Diff(e, vi);
}

Expression DiffUnsimplified(Expression const& e, int vi, DiffRules const& rules) {
  InForce scope(&rules);
  return DiffUnsimplified(e, vi);
}

}  // namespace zel
