// Derivative rules for operators the engine knows only by their label (OTHER
// nodes such as pnorm(q, mean, sd) or a user's own f(a, b)), supplied by the
// caller as a table.
//
// A rule speaks of the operator's arguments through placeholder variables:
// args[i] is the variable index that stands for argument i.  It comes in one
// of two forms:
//   chain form:  partials[i] is the partial derivative by argument i, and
//                d f(a0, ..., an) = sum over i of partials[i](a) * ai';
//                an empty handle marks an argument that is not differentiated
//                (a piecewise constant one, such as ifelse's condition);
//   whole form:  derivative is the derivative itself, over the argument
//                placeholders and the placeholders dargs[i] of each argument's
//                derivative ai', e.g. ifelse(c, a, b) -> ifelse(c, a', b').
// The placeholders are replaced by copies of the call's arguments (and of
// their simplified derivatives), through the folding builders.
//
// This header knows nothing of R; the R bridge fills the table from R
// expressions.  Implemented in diff_rules.cpp.
#ifndef ZEL_ENGINE_DIFF_RULES_H
#define ZEL_ENGINE_DIFF_RULES_H

#include <map>
#include <string>
#include <vector>

#include "engine/basicexpression.h"
#include "engine/errors.h"

namespace zel {

struct DiffRule {
  std::vector<int> args;                        // placeholder of argument i
  std::vector<Expression> partials;             // chain form; empty in the whole form
  Expression derivative = Expression::Empty();  // whole form; empty in the chain form
  std::vector<int> dargs;  // whole form: placeholder of argument i's derivative
};

class DiffRules {
 public:
  // Adds (or replaces) the rule of the operator labelled label.
  void Add(std::string const& label, DiffRule rule) { rules_[label] = std::move(rule); }
  DiffRule const* Find(std::string const& label) const {
    auto it = rules_.find(label);
    return it == rules_.end() ? nullptr : &it->second;
  }
  bool Empty() const { return rules_.empty(); }

 private:
  std::map<std::string, DiffRule> rules_;
};

// An OTHER node that depends on the variable and has no rule in the table
// (or no table at all).  label is the operator's label.
class ErrNoDiffRule : public ErrNotPermitted {
 public:
  std::string label;
  ErrNoDiffRule(std::string const& l);
};

// Diff, DiffNoSimplify and DiffUnsimplified with a rule table for OTHER nodes; the table must
// outlive the call.  Without a table (the overloads of diff.h) an OTHER node
// that depends on the variable raises ErrNoDiffRule.
Expression DiffNoSimplify(Expression const& e, int vi, DiffRules const& rules);
Expression Diff(Expression const& e, int vi, DiffRules const& rules);
Expression DiffUnsimplified(Expression const& e, int vi, DiffRules const& rules);

// The derivative of the OTHER node h (without its coefficient) by the
// variable vi, by the rule of the table in force: used by Diff for OTHER
// nodes; throws ErrNoDiffRule when there is none, and ErrNotPermitted when
// the call's arity is not the rule's.
Expression DeriveOther(Expression const& h, int vi);

}  // namespace zel

#endif  // ZEL_ENGINE_DIFF_RULES_H
