// From R language objects to expressions.
//
// Reading an R object only reads (no R function that can raise an R error is
// called, apart from the interrupt and stack checks, which go through
// Protected) and reports bad input by throwing BridgeError.
//
// Every R object inside a call is accepted.  What the engine cannot
// represent becomes an opaque operand, an OTHER leaf that comes back as the
// very same R object:
//   missing arguments, logical, NULL, complex and character constants,
//   numbers that are not plain scalars, integers given to an ordinary call
//   (so x[2L] keeps its integer), and whole calls whose arguments are not
//   values: quote(), function, formulas, $, @, :: and the like
// Calls of R's random generators are opaque too, and no two of them are
// alike, so runif(1) - runif(1) neither cancels nor merges.
// Any other call becomes an OTHER node over its converted arguments: labelled
// by the function's name when the head is a symbol and no argument is named,
// else by a template (the call itself, kept) that gives back the head and
// the argument names when the node is written out.
#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "engine/small_vector.h"
#include "r/r_bridge.h"
#include "r/r_interface.h"
#include "r/r_protect.h"

namespace zel_r {

namespace {

using zel::Expression;

// A converted R object with upper bounds of the height and the node count
// of its expression.  A borrowed expression is also held by the memo of
// shared subtrees: it must be copied before a builder links it.
struct Converted {
  Expression expr;
  int height;
  std::size_t size;
  bool borrowed = false;
};

// The expression of c, for a linking builder to take over.
Expression Take(Converted& c) {
  if (!c.borrowed) return std::move(c.expr);
  return c.expr.DeepCopy();
}

// What a call is, by its head and its arguments.
enum class CallKind {
  kBinary,    // +, -, *, /, ^ with two arguments
  kNegate,    // - with one argument
  kIdentity,  // + with one argument, ( with one argument
  kFunction,  // log, exp, sin, cos, tan, sinh, cosh, tanh, sqrt with one argument
  kLogBase,   // log(x, base)
  kOther,     // any other call of a name: an OTHER node labelled by the name
  kTemplate,  // a call with named arguments or a head that is no name:
              // an OTHER node over the arguments, labelled by a template
  kOpaque,    // a call whose arguments are no values: kept whole
  kRandom,    // a call of a random generator: kept whole, alike to nothing
};

struct CallShape {
  CallKind kind;
  const char* name;  // the head's print name ("" when the head is no symbol)
  int op;            // kBinary: the operator character; kFunction: the operator code
  SEXP first;        // the first argument (kLogBase: x)
  SEXP second;       // the second argument (kLogBase: base)
};

bool Is(const char* name, const char* what) { return std::strcmp(name, what) == 0; }

// Counts one R object read, against the size limit; now and then gives R
// the chance to report a user interrupt.
void Count(SexpToZelExpressionContext& ctx) {
  if (++ctx.visited > kMaxObjects) throw BridgeError(kTooLarge);
  if ((ctx.visited & kInterruptMask) == 0) CheckInterrupt();
}

// log(x, base) with its arguments matched as R matches them: by the exact
// names x and base, then by position.  False for anything else (other names,
// a name twice, more than two arguments).
bool MatchLogArguments(SEXP args, SEXP* x, SEXP* base) {
  SEXP slot[2] = {nullptr, nullptr};
  int n = 0;
  for (SEXP p = args; p != R_NilValue; p = CDR(p), ++n) {
    if (n >= 2) return false;
    SEXP tag = TAG(p);
    if (tag == R_NilValue) continue;
    const char* t = R_CHAR(PRINTNAME(tag));
    int i = Is(t, "x") ? 0 : Is(t, "base") ? 1 : -1;
    if (i < 0 || slot[i] != nullptr) return false;
    slot[i] = CAR(p);
  }
  for (SEXP p = args; p != R_NilValue; p = CDR(p)) {
    if (TAG(p) != R_NilValue) continue;
    int i = slot[0] == nullptr ? 0 : 1;
    if (slot[i] != nullptr) return false;
    slot[i] = CAR(p);
  }
  if (slot[0] == nullptr) return false;
  *x = slot[0];
  *base = slot[1];
  return true;
}

bool IsOneOf(const char* name, std::initializer_list<const char*> names) {
  for (const char* n : names)
    if (std::strcmp(name, n) == 0) return true;
  return false;
}

// Calls whose arguments are expressions, names or code rather than values:
// simplifying inside them would change what they do.
bool KeepsArguments(const char* name) {
  // the first letters of the names below, so that most calls (+, *, exp, ...)
  // are told apart at once
  if (name[0] == '\0' || std::strchr("fqbseadm~$@:o", name[0]) == nullptr) return false;
  return IsOneOf(name, {"function", "quote", "bquote", "substitute", "expression", "alist",
                        "deparse", "missing", "~", "$", "@", "::", ":::", "on.exit", "match.arg",
                        "sys.call", "sys.function", "match.call"});
}

// R's random generators: base's sample and the r* functions of stats.
bool IsRandom(const char* name) {
  if (name[0] != 'r' && name[0] != 's') return false;
  return IsOneOf(name,
                 {"sample",    "sample.int", "runif",    "rnorm",     "rbeta",    "rbinom",
                  "rcauchy",   "rchisq",     "rexp",     "rf",        "rgamma",   "rgeom",
                  "rhyper",    "rlnorm",     "rlogis",   "rmultinom", "rnbinom",  "rpois",
                  "rsignrank", "rt",         "rweibull", "rwilcox",   "r2dtable", "rsmirnov"});
}

// The function a call names: its head, or pkg::f's f.
SEXP FunctionSymbol(SEXP head) {
  if (TYPEOF(head) == SYMSXP) return head;
  if (TYPEOF(head) == LANGSXP && TYPEOF(CAR(head)) == SYMSXP) {
    const char* op = R_CHAR(PRINTNAME(CAR(head)));
    if ((Is(op, "::") || Is(op, ":::")) && Rf_length(head) == 3 && TYPEOF(CADDR(head)) == SYMSXP)
      return CADDR(head);
  }
  return nullptr;
}

bool IsRandomCall(SEXP call) {
  SEXP fun = FunctionSymbol(CAR(call));
  return fun != nullptr && fun != R_MissingArg && IsRandom(R_CHAR(PRINTNAME(fun)));
}

// Whether e is one plain number: a double or integer without attributes, not
// NA; *v is then that number.
bool PlainNumber(SEXP e, double* v) {
  if ((TYPEOF(e) != REALSXP && TYPEOF(e) != INTSXP) || XLENGTH(e) != 1 || ATTRIB(e) != R_NilValue)
    return false;
  if (TYPEOF(e) == INTSXP) {
    if (INTEGER_ELT(e, 0) == NA_INTEGER) return false;
    *v = INTEGER_ELT(e, 0);
    return true;
  }
  *v = REAL_ELT(e, 0);
  return !ISNAN(*v);
}

// What a call's head name says about the call, worked out once per name.
struct HeadName {
  const char* name = "";  // the print name ("" for no name)
  bool random = false;    // a random generator
  bool keeps = false;     // a call that keeps its arguments as they are
  char op = 0;            // the one-letter operators + - * / ^
  bool paren = false;     // (
  bool log = false;       // log
  bool ownrule = false;   // a function whose calls the caller differentiates by a rule of its own
  int code = kUnknown;    // the engine's function of that name, or -1; found when asked
  static constexpr int kUnknown = -2;
};

HeadName Describe(SEXP fun, std::vector<std::string> const& ownrules) {
  HeadName h;
  if (fun == nullptr) return h;
  h.name = R_CHAR(PRINTNAME(fun));
  for (auto const& r : ownrules)
    if (r == h.name) h.ownrule = true;
  h.random = IsRandom(h.name);
  h.keeps = KeepsArguments(h.name);
  if (std::strlen(h.name) == 1 && std::strchr("+-*/^", h.name[0]) != nullptr) h.op = h.name[0];
  h.paren = Is(h.name, "(");
  h.log = Is(h.name, "log");
  return h;
}

// The heads met in one reading, by symbol (R's symbols are unique and stay):
// most calls name one of a few functions, each compared with the lists of
// names once.
class HeadNames {
 public:
  explicit HeadNames(std::vector<std::string> const& ownrules) : ownrules_(ownrules) {}
  HeadName& Of(SEXP fun) {
    if (fun == R_MissingArg) fun = nullptr;
    Slot& s = slots_[(reinterpret_cast<std::uintptr_t>(fun) >> 4) % kSlots];
    if (s.fun != fun) {
      s.info = Describe(fun, ownrules_);
      s.fun = fun;
    }
    return s.info;
  }

 private:
  std::vector<std::string> const& ownrules_;
  static constexpr std::size_t kSlots = 32;
  struct Slot {
    SEXP fun = nullptr;  // an empty slot holds the description of no name
    HeadName info;
  };
  Slot slots_[kSlots];
};

CallShape Classify(SEXP call, HeadNames& heads) {
  SEXP head = CAR(call);
  HeadName& h = heads.Of(FunctionSymbol(head));
  CallShape s{CallKind::kOther, h.name, 0, nullptr, nullptr};
  if (h.random) {
    s.kind = CallKind::kRandom;
    return s;
  }
  if (TYPEOF(head) != SYMSXP || head == R_MissingArg) {
    s.kind = CallKind::kTemplate;
    return s;
  }
  if (h.keeps) {
    s.kind = CallKind::kOpaque;
    return s;
  }
  SEXP args = CDR(call);
  int n = 0;
  bool named = false;
  bool missing = false;
  for (SEXP p = args; p != R_NilValue; p = CDR(p)) {
    // a call whose arguments are no proper list is kept as it is
    if (TYPEOF(p) != LISTSXP && TYPEOF(p) != LANGSXP) {
      s.kind = CallKind::kOpaque;
      return s;
    }
    if (CAR(p) == R_MissingArg) missing = true;
    if (TAG(p) != R_NilValue) named = true;
    if (n == 0) s.first = CAR(p);
    if (n == 1) s.second = CAR(p);
    ++n;
  }
  if (named) {
    SEXP x = nullptr;
    SEXP base = nullptr;
    if (!missing && h.log && MatchLogArguments(args, &x, &base)) {
      s.first = x;
      s.second = base;
      s.kind = base == nullptr ? CallKind::kFunction : CallKind::kLogBase;
      s.op = zel::LOG;
    } else {
      // f(x, sd = 2) is not f(x, 2): the template keeps the names
      s.kind = CallKind::kTemplate;
    }
    return s;
  }
  // a call with an empty argument (x[, 1], f(a, )) is an ordinary call
  // whatever its name: its missing argument is an opaque operand
  if (missing) return s;
  if (h.op != 0 && n == 2) {
    s.kind = CallKind::kBinary;
    s.op = h.op;
  } else if (h.op == '-' && n == 1) {
    s.kind = CallKind::kNegate;
  } else if ((h.op == '+' || h.paren) && n == 1) {
    s.kind = CallKind::kIdentity;
  } else if (h.log && n == 2) {
    s.kind = CallKind::kLogBase;
  } else if (n == 1) {
    if (h.code == HeadName::kUnknown) h.code = h.ownrule ? -1 : zel::FunctionFromRName(h.name);
    if (h.code >= 0) {
      s.kind = CallKind::kFunction;
      s.op = h.code;
    }
  }
  // Everything else, including a built-in name with an arity it does not
  // take ("-"(a, b, c), sin()), is an ordinary call.
  return s;
}

bool OnSpine(CallKind k) {
  return k == CallKind::kBinary || k == CallKind::kNegate || k == CallKind::kIdentity ||
         k == CallKind::kFunction;
}

// ---- objects kept whole ------------------------------------------------------

void Mix(std::size_t* h, std::size_t v) { *h ^= v + 0x9e3779b97f4a7c15ULL + (*h << 6) + (*h >> 2); }

std::size_t PointerBits(SEXP p) { return reinterpret_cast<std::size_t>(p); }

// Elements of a vector that enter the hash; equality still looks at all.
constexpr R_xlen_t kHashedElements = 16;

// A structural hash of e that agrees with SameObject; iterative.
std::size_t StructuralHash(SEXP e, SexpToZelExpressionContext& ctx) {
  std::size_t h = 0;
  std::vector<SEXP> todo{e};
  while (!todo.empty()) {
    SEXP x = todo.back();
    todo.pop_back();
    Count(ctx);
    Mix(&h, static_cast<std::size_t>(TYPEOF(x)));
    if (ATTRIB(x) != R_NilValue) todo.push_back(ATTRIB(x));
    switch (TYPEOF(x)) {
      case LISTSXP:
      case LANGSXP:
        Mix(&h, PointerBits(TAG(x)));
        todo.push_back(CDR(x));
        todo.push_back(CAR(x));
        break;
      case REALSXP:
      case INTSXP:
      case LGLSXP:
      case STRSXP: {
        R_xlen_t n = XLENGTH(x);
        Mix(&h, static_cast<std::size_t>(n));
        for (R_xlen_t i = 0; i < std::min(n, kHashedElements); ++i) {
          if (TYPEOF(x) == REALSXP) {
            double v = REAL_ELT(x, i);
            std::size_t bits = 0;
            std::memcpy(&bits, &v, std::min(sizeof bits, sizeof v));
            Mix(&h, bits);
          } else if (TYPEOF(x) == STRSXP) {
            Mix(&h, PointerBits(STRING_ELT(x, i)));
          } else {
            Mix(&h, static_cast<std::size_t>(TYPEOF(x) == INTSXP ? INTEGER_ELT(x, i)
                                                                 : LOGICAL_ELT(x, i)));
          }
        }
        break;
      }
      default:  // symbols, NULL and everything else: by identity
        Mix(&h, PointerBits(x));
        break;
    }
  }
  return h;
}

// Whether a and b are the same R object in every part: calls and pairlists
// with equal tags, the same symbols, vectors with bit-equal elements and the
// same cached strings, equal attributes; other objects only when they are one.
// Stricter than R's identical() in places (0 and -0 differ), never looser.
bool SameObject(SEXP a, SEXP b, SexpToZelExpressionContext& ctx) {
  std::vector<std::pair<SEXP, SEXP>> todo{{a, b}};
  while (!todo.empty()) {
    auto [x, y] = todo.back();
    todo.pop_back();
    Count(ctx);
    if (x == y) continue;
    if (TYPEOF(x) != TYPEOF(y)) return false;
    todo.emplace_back(ATTRIB(x), ATTRIB(y));
    switch (TYPEOF(x)) {
      case LISTSXP:
      case LANGSXP:
        if (TAG(x) != TAG(y)) return false;
        todo.emplace_back(CDR(x), CDR(y));
        todo.emplace_back(CAR(x), CAR(y));
        break;
      case REALSXP:
      case INTSXP:
      case LGLSXP:
      case STRSXP: {
        R_xlen_t n = XLENGTH(x);
        if (XLENGTH(y) != n) return false;
        for (R_xlen_t i = 0; i < n; ++i) {
          bool same = true;
          switch (TYPEOF(x)) {
            case REALSXP: {
              double u = REAL_ELT(x, i);
              double v = REAL_ELT(y, i);
              same = std::memcmp(&u, &v, sizeof u) == 0;
              break;
            }
            case INTSXP:
              same = INTEGER_ELT(x, i) == INTEGER_ELT(y, i);
              break;
            case LGLSXP:
              same = LOGICAL_ELT(x, i) == LOGICAL_ELT(y, i);
              break;
            default:
              same = STRING_ELT(x, i) == STRING_ELT(y, i);
              break;
          }
          if (!same) return false;
        }
        break;
      }
      default:
        return false;
    }
  }
  return true;
}

// The key of a value label for e, where e is one plain value without
// attributes (a number, string or logical, NULL, a name): the text of the
// value, exact, with its type.  False for anything else (calls above all,
// which may have side effects).
bool ValueKey(SEXP e, std::string* key) {
  if (TYPEOF(e) == NILSXP) {
    *key = "n";
    return true;
  }
  if (TYPEOF(e) == SYMSXP) {
    *key = std::string("s") + R_CHAR(PRINTNAME(e));
    return true;
  }
  const int type = TYPEOF(e);
  if (type != LGLSXP && type != INTSXP && type != REALSXP && type != STRSXP) return false;
  if (ATTRIB(e) != R_NilValue || XLENGTH(e) != 1) return false;
  char buf[64];
  switch (type) {
    case LGLSXP:
      *key = LOGICAL_ELT(e, 0) == NA_LOGICAL ? "lNA" : (LOGICAL_ELT(e, 0) ? "lT" : "lF");
      return true;
    case INTSXP:
      if (INTEGER_ELT(e, 0) == NA_INTEGER) {
        *key = "iNA";
      } else {
        std::snprintf(buf, sizeof buf, "i%d", INTEGER_ELT(e, 0));
        *key = buf;
      }
      return true;
    case REALSXP:
      std::snprintf(buf, sizeof buf, "r%a", REAL_ELT(e, 0));
      *key = buf;
      return true;
    case STRSXP:
      *key = STRING_ELT(e, 0) == NA_STRING ? std::string("C")
                                           : std::string("c") + R_CHAR(STRING_ELT(e, 0));
      return true;
    default:
      return false;
  }
}

// An opaque operand for e: an OTHER node without children whose label names
// e's position among the kept objects.  Objects equal in every part share a
// position (so f(x, sd = 2) - f(x, sd = 2) can cancel); any others differ.
// A plain value's label is written from the value (ValueLabel).
Converted Opaque(SEXP e, SexpToZelExpressionContext& ctx) {
  std::size_t h = StructuralHash(e, ctx);
  int position = -1;
  auto range = ctx.keptbyhash.equal_range(h);
  for (auto it = range.first; it != range.second && position < 0; ++it)
    if (SameObject(ctx.kept[static_cast<std::size_t>(it->second)], e, ctx)) position = it->second;
  if (position < 0) {
    position = static_cast<int>(ctx.kept.size());
    ctx.kept.push_back(e);
    ctx.keptbyhash.emplace(h, position);
  }
  std::string key;
  if (ValueKey(e, &key)) return {zel::Other(ValueLabel(key, position), {}), 1, 1};
  return {zel::Other(OpaqueLabel(position), {}), 1, 1};
}

// An opaque operand alike to no other, e.g. runif(1): never merged with or
// cancelled against anything, even a call written the same way.
Converted Distinct(SEXP e, SexpToZelExpressionContext& ctx) {
  const int position = static_cast<int>(ctx.kept.size());
  ctx.kept.push_back(e);
  return {zel::Other(OpaqueLabel(position), {}), 1, 1};
}

// The label of a call's template: the call itself, kept, which gives back
// its head and argument names.  Calls with the same head and the same names
// in the same places share a template, so that like calls stay alike.
std::string TemplateFor(SEXP call, SexpToZelExpressionContext& ctx) {
  std::size_t h = StructuralHash(CAR(call), ctx);
  int n = 0;
  for (SEXP p = CDR(call); p != R_NilValue; p = CDR(p), ++n) Mix(&h, PointerBits(TAG(p)));
  Mix(&h, static_cast<std::size_t>(n));
  auto same = [&](SEXP t) {
    if (!SameObject(CAR(t), CAR(call), ctx)) return false;
    SEXP p = CDR(t);
    SEXP q = CDR(call);
    for (; p != R_NilValue && q != R_NilValue; p = CDR(p), q = CDR(q))
      if (TAG(p) != TAG(q)) return false;
    return p == q;
  };
  auto range = ctx.templatesbyhash.equal_range(h);
  for (auto it = range.first; it != range.second; ++it)
    if (same(ctx.kept[static_cast<std::size_t>(it->second)])) return TemplateLabel(it->second);
  const int position = static_cast<int>(ctx.kept.size());
  ctx.kept.push_back(call);
  ctx.templatesbyhash.emplace(h, position);
  return TemplateLabel(position);
}

// ---- leaves ------------------------------------------------------------------

// The index of the variable the symbol e names, numbered on first meeting.
int VariableIndex(SEXP e, SexpToZelExpressionContext& ctx) {
  if (int const* known = ctx.bysymbol.Find(e)) return *known;
  auto entered = ctx.varindices.try_emplace(R_CHAR(PRINTNAME(e)), ctx.nextindex);
  const int index = entered.first->second;
  if (entered.second) {
    ++ctx.nextindex;
    if (ctx.symbols.size() <= static_cast<std::size_t>(index))
      ctx.symbols.resize(static_cast<std::size_t>(index) + 1, nullptr);
    ctx.symbols[static_cast<std::size_t>(index)] = e;
  }
  ctx.bysymbol.Add(e, index);
  return index;
}
Converted Variable(SEXP e, SexpToZelExpressionContext& ctx) {
  const int index = VariableIndex(e, ctx);
  Expression v;
  v->SetOpType(zel::VAR);
  v->SetVarIndex(index);
  v->SetVarName(R_CHAR(PRINTNAME(e)));
  return {std::move(v), 1, 1};
}

// A scalar number becomes a constant (NA an NA constant); a vector of
// another length (none included), or a number with attributes, is kept whole.
Converted Number(SEXP e, SexpToZelExpressionContext& ctx) {
  if (XLENGTH(e) != 1 || ATTRIB(e) != R_NilValue) return Opaque(e, ctx);
  double v;
  if (TYPEOF(e) == INTSXP) {
    int i = INTEGER_ELT(e, 0);
    v = i == NA_INTEGER ? NA_REAL : static_cast<double>(i);
  } else {
    v = REAL_ELT(e, 0);
  }
  if (R_IsNA(v)) ctx.sawna = true;
  return {Expression(v), 1, 1};
}

// ---- calls -------------------------------------------------------------------

// Upper bounds of the height and node count of r, built by a builder from
// operands a and b (a sum or product built from sums or products holds their
// terms one level below itself, since the builders merge them; any other node
// holds its operands, or copies of them, below it; a builder adds at most two
// nodes, as x*x -> x^2 adds a power and its exponent).
void Bound(zel::BasicExpression const& r, int ka, Converted const& a, int kb, Converted const& b,
           int* height, std::size_t* size) {
  *height = 1;
  *size = 1;
  if (!r.IsLeaf()) {
    const int k = r.GetOpType();
    const bool merges = k == zel::SUM || k == zel::PRODUCT;
    *height = 1 + std::max(merges && ka == k ? a.height - 1 : a.height,
                           merges && kb == k ? b.height - 1 : b.height);
    *size = a.size + b.size + 2;
  }
}

Converted Built(Expression r, int ka, Converted const& a, int kb, Converted const& b) {
  Converted c{std::move(r), 1, 1};
  Bound(*c.expr, ka, a, kb, b, &c.height, &c.size);
  return c;
}

// Refuses c when it is too deep or too large.  The bounds can overshoot
// (x + x has one node): past a limit the tree is measured before it is
// refused, and the measure replaces the bound.
void Check(zel::BasicExpression const* tree, int* height, std::size_t* size) {
  if (*height > kMaxDepth) {
    *height = TreeHeight(tree, kMaxDepth);
    if (*height > kMaxDepth) throw BridgeError(kTooDeep);
  }
  if (*size > kMaxNodes) {
    *size = TreeSize(tree, kMaxNodes);
    if (*size > kMaxNodes) throw BridgeError(kTooLarge);
  }
}

void Check(Converted& c) { Check(c.expr.Get(), &c.height, &c.size); }

// A sum, difference or product step, which a Chain can take.
bool Chains(CallShape const& s) {
  return s.kind == CallKind::kBinary && (s.op == '+' || s.op == '-' || s.op == '*');
}

// The operands are the conversion's own (Take copies borrowed ones), so the
// linking builders apply: the same rules as the copying operators without a
// copy of the operands at every step, which would make a sum of n terms,
// read one term at a time, cost n^2.
Converted Binary(int op, Converted a, Converted b) {
  const int ka = a.expr->GetOpType();
  const int kb = b.expr->GetOpType();
  Expression x = Take(a);
  Expression y = Take(b);
  Expression r = Expression::Empty();
  switch (op) {
    case '+':
      r = zel::SumLink(std::move(x), std::move(y));
      break;
    case '-':
      r = zel::DifferenceLink(std::move(x), std::move(y));
      break;
    case '*':
      r = zel::ProductLink(std::move(x), std::move(y));
      break;
    case '/':
      r = zel::FractionLink(std::move(x), std::move(y));
      break;
    case '^':
      r = zel::PowerLink(std::move(x), std::move(y));
      break;
    default:
      zel::ThrowInternalError("op", "a binary operator is one of + - * / ^", __FILE__, __LINE__);
  }
  Converted c = Built(std::move(r), ka, a, kb, b);
  Check(c);
  return c;
}

bool ZeroLiteral(SEXP e) {
  double v = 1;
  return PlainNumber(e, &v) && v == 0;
}

// An ordinary call label(a, b) over two converted operands.
Converted Call2(const char* label, Converted a, Converted b) {
  Converted c{Expression(), 1, 1};
  c.expr->SetOpType(zel::OTHER);
  c.expr->SetOpLabel(label);
  c.height = std::max(a.height, b.height) + 1;
  c.size = a.size + b.size + 1;
  c.expr->AddNode(Take(a));
  c.expr->AddNode(Take(b));
  Check(c);
  return c;
}

// 0^y as written in R, y no number once converted: kept as that call over
// its converted operands, since a zero base the simplifier finds under such an
// exponent is refused as a division by zero.
Converted ZeroPower(Converted base, Converted exponent) {
  return Call2("^", std::move(base), std::move(exponent));
}

Converted Function(int code, Converted a) {
  Expression x = Take(a);
  Expression r = zel::LinkingBuilderOf(code)(std::move(x));
  const bool leaf = r->IsLeaf();
  Converted c{std::move(r), leaf ? 1 : a.height + 1, leaf ? 1 : a.size + 1};
  Check(c);
  return c;
}

// One link of a chain: the call and, for a binary operator, its converted
// second argument.
struct Link {
  CallShape shape;
  Converted second;
};

// A set of R objects by address: open addressing, at most half full, no
// allocation per member (every call of an input is entered).
class ObjectSet {
 public:
  // Whether x was entered before; enters it.
  bool Enter(SEXP x) {
    if (2 * (count_ + 1) > slots_.size()) Grow();
    const std::size_t mask = slots_.size() - 1;
    std::size_t i = Slot(x) & mask;
    for (; slots_[i] != nullptr; i = (i + 1) & mask)
      if (slots_[i] == x) return true;
    slots_[i] = x;
    ++count_;
    return false;
  }
  bool Has(SEXP x) const {
    if (count_ == 0) return false;
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = Slot(x) & mask; slots_[i] != nullptr; i = (i + 1) & mask)
      if (slots_[i] == x) return true;
    return false;
  }

 private:
  static std::size_t Slot(SEXP x) {
    std::size_t h = reinterpret_cast<std::size_t>(x) >> 4;
    return h * 0x9e3779b97f4a7c15ULL >> 20;
  }
  void Grow() {
    std::vector<SEXP> old(slots_.empty() ? 64 : 2 * slots_.size(), nullptr);
    old.swap(slots_);
    count_ = 0;
    for (SEXP x : old)
      if (x != nullptr) Enter(x);
  }
  std::vector<SEXP> slots_;
  std::size_t count_ = 0;
};

// The calls that occur more than once in the tree under root (input built
// with shared parts, such as e <- call("+", e, e) repeated).  Each distinct
// call is walked once; iterative, so safe for any depth.
ObjectSet SharedCalls(SEXP root) {
  ObjectSet seen;
  ObjectSet shared;
  zel::SmallVec<SEXP, 64> todo{root};
  std::size_t walked = 0;
  while (!todo.empty()) {
    SEXP x = todo.back();
    todo.pop_back();
    if (TYPEOF(x) != LANGSXP) continue;
    if (seen.Enter(x)) {
      shared.Enter(x);
      continue;
    }
    if ((++walked & kInterruptMask) == 0) CheckInterrupt();
    if (walked > kMaxObjects) throw BridgeError(kTooLarge);
    for (SEXP p = CDR(x); TYPEOF(p) == LISTSXP; p = CDR(p)) todo.push_back(CAR(p));
  }
  return shared;
}

// One conversion from R.  Calls that occur more than once in the input are
// converted once: the second time the variables are numbered already, so the
// result would be the same.
class Reader {
 public:
  // unfolded: every call becomes a node of its operator, nothing folded
  // (sums and products of several operands one node each), for the
  // canonical stage to fold.
  Reader(SexpToZelExpressionContext& ctx, bool unfolded) : ctx_(ctx), unfolded_(unfolded) {}

  // Only the top level is refused: an object that is no language object,
  // the empty argument, and a number of length 0.
  Expression Run(SEXP e) {
    switch (TYPEOF(e)) {
      case SYMSXP:
        if (e == R_MissingArg) throw BridgeError(kMissingArgument);
        break;
      case REALSXP:
      case INTSXP:
        if (XLENGTH(e) == 0) throw BridgeError(kUnsupported);
        break;
      case LANGSXP:
        break;
      default:
        throw BridgeError(kUnsupported);
    }
    shared_ = SharedCalls(e);
    Converted c = Convert(e, 0);
    return Take(c);
  }

 private:
  Converted Convert(SEXP e, int depth) {
    if (depth > kMaxDepth) throw BridgeError(kTooDeep);
    CheckStack();
    Count(ctx_);
    switch (TYPEOF(e)) {
      case SYMSXP:
        return Variable(e, ctx_);
      case REALSXP:
      case INTSXP:
        return Number(e, ctx_);
      case LANGSXP: {
        // a random draw met twice is two draws: never one memo entry
        if (!Shared(e) || IsRandomCall(e)) return ConvertCall(e, depth);
        auto it = memo_.find(e);
        if (it == memo_.end()) it = memo_.emplace(e, ConvertCall(e, depth)).first;
        Converted c = it->second;
        c.borrowed = true;
        return c;
      }
      default:
        // logical, NULL, complex, character, missing arguments, ...
        return Opaque(e, ctx_);
    }
  }

  // An argument of an ordinary call.  A plain integer stays the very
  // integer (x[2L] comes back as x[2L]), as the call sees it.
  Converted Argument(SEXP a, int depth) {
    if (TYPEOF(a) == INTSXP && XLENGTH(a) == 1 && ATTRIB(a) == R_NilValue &&
        INTEGER_ELT(a, 0) != NA_INTEGER) {
      Count(ctx_);
      return Opaque(a, ctx_);
    }
    return Convert(a, depth);
  }

  bool Shared(SEXP e) const { return shared_.Has(e); }

  // A call that does not continue a chain: log(x, base), an ordinary call, or
  // a call kept whole.  Arguments are converted first to last.
  Converted ConvertEndCall(SEXP call, CallShape const& s, int depth) {
    switch (s.kind) {
      case CallKind::kOpaque:
        return Opaque(call, ctx_);
      case CallKind::kRandom:
        return Distinct(call, ctx_);
      case CallKind::kLogBase:
        return LogBase(s, depth);
      case CallKind::kTemplate:
        return Arguments(call, TemplateFor(call, ctx_), false, depth);
      default:
        return Arguments(call, s.name, IsOneOf(s.name, {"<-", "<<-", "="}), depth);
    }
  }

  // f(a1, ..., an) -> OTHER labelled label over the converted arguments,
  // which are the conversion's own and linked without a copy.  With keepfirst
  // the first argument is kept as it is (the target of an assignment).
  Converted Arguments(SEXP call, std::string label, bool keepfirst, int depth) {
    Converted c{Expression(), 1, 1};
    c.expr->SetOpType(zel::OTHER);
    c.expr->SetOpLabel(std::move(label));
    for (SEXP p = CDR(call); p != R_NilValue; p = CDR(p)) {
      Converted a =
          keepfirst && p == CDR(call) ? Opaque(CAR(p), ctx_) : Argument(CAR(p), depth + 1);
      c.height = std::max(c.height, a.height + 1);
      c.size += a.size;
      if (c.size > kMaxNodes) {
        // f(e, e, ...) with e shared and large: measure before copying
        c.size = TreeSize(c.expr.Get(), kMaxNodes) +
                 (a.borrowed ? TreeSize(a.expr.Get(), kMaxNodes) : a.size);
        if (c.size > kMaxNodes) throw BridgeError(kTooLarge);
      }
      c.expr->AddNode(Take(a));
    }
    Check(c);
    return c;
  }

  // log(x, b): log2(x) and log10(x) for the bases 2 and 10, log(x) for the
  // base e, a number when both are numbers (log(8, 3) -> log(8) / log(3)),
  // else the logarithm to base b as a call log(x, b), whose arguments are
  // simplified, rather than a decimal multiple of log(x).
  Converted LogBase(CallShape const& s, int depth) {
    // read with the builders, so that a base written as a number expression
    // is found to be one
    const bool unfolded = unfolded_;
    unfolded_ = false;
    Converted r = FoldedLogBase(s, depth);
    unfolded_ = unfolded;
    return r;
  }

  Converted FoldedLogBase(CallShape const& s, int depth) {
    Converted x = Convert(s.first, depth + 1);
    Converted b = Convert(s.second, depth + 1);
    const bool xconst = x.expr->IsConstant();
    const bool bconst = b.expr->IsConstant();
    const double base = bconst ? b.expr->GetValue() : 0;
    if (bconst && base == 2) return Function(zel::LOG2, std::move(x));
    if (bconst && base == 10) return Function(zel::LOG10, std::move(x));
    if (bconst && base == std::exp(1.0)) return Function(zel::LOG, std::move(x));
    if (xconst && bconst) {
      Converted lx = Function(zel::LOG, std::move(x));
      Converted lb = Function(zel::LOG, std::move(b));
      return Binary('/', std::move(lx), std::move(lb));
    }
    return Call2("log", std::move(x), std::move(b));
  }

  // A call.  Chains through first arguments (a + b + c + ..., which R's
  // parser nests to the left, -(-(x)), sin(cos(x)), ((x))) are walked
  // iteratively: going down, each link's second argument is converted (so in
  // x + y the variable y is met before x, at every level); at the bottom the
  // first operand is converted; going up, each link applies its builder.
  // This is the order, and these are the builder calls, that converting each
  // call's second argument and then its first would give.
  Converted ConvertCall(SEXP e, int depth) {
    ChainLease lease(*this);
    std::vector<Link>& chain = lease.links;
    SEXP cur = e;
    CallShape s = Classify(cur, heads_);
    Converted acc{Expression::Empty(), 0, 0};
    for (;;) {
      if (!OnSpine(s.kind)) {
        acc = ConvertEndCall(cur, s, depth);
        break;
      }
      Link link{s, {Expression::Empty(), 0, 0}};
      if (s.kind == CallKind::kBinary) link.second = Convert(s.second, depth + 1);
      chain.push_back(std::move(link));
      cur = s.first;
      if (TYPEOF(cur) != LANGSXP || Shared(cur)) {
        acc = Convert(cur, depth + 1);
        break;
      }
      Count(ctx_);
      s = Classify(cur, heads_);
    }
    if (unfolded_) return Unfolded(chain, std::move(acc));
    // Consecutive + - * links go through one Chain, whose index of the terms
    // or factors built so far lets each step find its like term without a
    // scan: a sum of n terms read from R costs about n steps, not n^2.  The
    // Chain applies the same builder rules (its operands are the
    // conversion's own, so nothing is copied), so the tree is the one the
    // builders called link by link would give.
    std::unique_ptr<zel::Chain> run;
    auto end_run = [&] {
      if (!run) return;
      acc.expr = run->Result();
      acc.borrowed = false;
      run.reset();
    };
    std::size_t built = 0;
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      // a builder's step can take time in the size of what it extends
      if ((++built & kChainCheckMask) == 0) CheckInterrupt();
      if (Chains(link->shape)) {
        if (!run) run.reset(new zel::Chain(Take(acc)));
        Converted& b = link->second;
        const int ka = run->Current()->GetOpType();
        const int kb = b.expr->GetOpType();
        Expression y = Take(b);
        switch (link->shape.op) {
          case '+':
            run->Add(std::move(y));
            break;
          case '-':
            run->Subtract(std::move(y));
            break;
          default:
            run->Multiply(std::move(y));
            break;
        }
        int height;
        std::size_t size;
        Bound(*run->Current(), ka, acc, kb, b, &height, &size);
        Check(run->Current().Get(), &height, &size);
        acc.height = height;
        acc.size = size;
        continue;
      }
      end_run();
      switch (link->shape.kind) {
        case CallKind::kBinary:
          if (link->shape.op == '^' && ZeroLiteral(link->shape.first) &&
              !link->second.expr->IsConstant()) {
            acc = ZeroPower(std::move(acc), std::move(link->second));
            break;
          }
          acc = Binary(link->shape.op, std::move(acc), std::move(link->second));
          break;
        case CallKind::kNegate:
          acc.expr = zel::MinusLink(Take(acc));
          acc.borrowed = false;
          break;
        case CallKind::kFunction:
          acc = Function(link->shape.op, std::move(acc));
          break;
        default:  // +x and (x) are x
          break;
      }
    }
    end_run();
    return acc;
  }

  // The links of a chain applied to acc as nodes of their operators:
  // consecutive + and - links make one sum (a - b is a + (-b)), consecutive
  // * links one product.
  Converted Unfolded(std::vector<Link>& chain, Converted acc) {
    constexpr int kNone = -1;
    int run = kNone;  // zel::SUM or zel::PRODUCT while acc is the run's node
    std::size_t built = 0;
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      if ((++built & kChainCheckMask) == 0) CheckInterrupt();
      CallShape const& s = link->shape;
      if (Chains(s)) {
        const int op = s.op == '*' ? zel::PRODUCT : zel::SUM;
        Converted b = std::move(link->second);
        if (s.op == '-') b = Node(zel::MINUS, std::move(b));
        if (run == op) {
          Append(acc, std::move(b));
        } else {
          acc = Node(op, std::move(acc), std::move(b));
          run = op;
        }
        continue;
      }
      switch (s.kind) {
        case CallKind::kBinary:
          run = kNone;
          if (s.op == '^' && ZeroLiteral(s.first) && !link->second.expr->IsConstant()) {
            acc = ZeroPower(std::move(acc), std::move(link->second));
            break;
          }
          acc = Node(s.op == '/' ? zel::FRACTION : zel::POWER, std::move(acc),
                     std::move(link->second));
          break;
        case CallKind::kNegate:
          run = kNone;
          acc = Node(zel::MINUS, std::move(acc));
          break;
        case CallKind::kFunction:
          run = kNone;
          acc = Node(s.op, std::move(acc));
          break;
        default:  // +x and (x) are x
          break;
      }
    }
    return acc;
  }

  // A node of operator op over the operands.
  template <class... Operands>
  static Converted Node(int op, Operands&&... operands) {
    Converted c{Expression(), 1, 1};
    c.expr->SetOpType(op);
    (Append(c, std::forward<Operands>(operands)), ...);
    return c;
  }

  // A borrowed operand is linked as it is, shared with the memo: nothing
  // changes the nodes of an unfolded tree once they are linked (the stage
  // reads it and forms its own), so no copy is needed.
  static void Append(Converted& c, Converted a) {
    c.height = std::max(c.height, a.height + 1);
    c.size += a.size;
    c.expr->AddNode(a.borrowed ? std::move(a.expr) : Take(a));
    Check(c);
  }

  // The links of a chain being read, in a list lent for the call's reading
  // and given back emptied with its memory, so that reading calls nested in
  // one another allocates about one list per level, not one per call.
  struct ChainLease {
    explicit ChainLease(Reader& r) : reader(r) {
      if (r.spare_.empty()) return;
      links = std::move(r.spare_.back());
      r.spare_.pop_back();
    }
    ~ChainLease() {
      links.clear();
      try {
        reader.spare_.push_back(std::move(links));
      } catch (...) {
        // out of memory: the list is released instead
      }
    }
    ChainLease(ChainLease const&) = delete;
    ChainLease& operator=(ChainLease const&) = delete;
    Reader& reader;
    std::vector<Link> links;
  };

  SexpToZelExpressionContext& ctx_;
  bool unfolded_;
  std::vector<std::vector<Link>> spare_;
  ObjectSet shared_;
  HeadNames heads_{ctx_.ownrules};
  std::unordered_map<SEXP, Converted> memo_;
};

// The unfolded reading, straight into the canonical stage's list of nodes
// rather than into the engine's nodes, for the calls most input is made of:
// variables, numbers, + - * / ^, the engine's functions and calls of other
// names with plain arguments.  It meets the objects in the order the
// unfolded reading does and lists the tree that reading builds, so that the
// stage gives the same result; it gives up (Run returns false) at anything
// else, and at anything the reading reports, which that reading then does.
// Variables met before giving up are numbered as the reading numbers them.
class ListReader {
 public:
  ListReader(SexpToZelExpressionContext& ctx, zel::StageInput* out) : ctx_(ctx), out_(*out) {}

  bool Run(SEXP e) {
    switch (TYPEOF(e)) {
      case SYMSXP:
        if (e == R_MissingArg) return false;
        break;
      case REALSXP:
      case INTSXP:
      case LANGSXP:
        break;
      default:
        return false;
    }
    out_.nodes.reserve(24);
    out_.kids.reserve(64);
    spare_.reserve(4);
    try {
      shared_ = SharedCalls(e);
      out_.root = Convert(e, 0).node;
    } catch (GiveUp const&) {
      return false;
    }
    return true;
  }

  // The height of the listed tree.
  int Height() const { return height_; }

 private:
  struct GiveUp {};
  // A listed node with the height and node count the reading would give it.
  struct Listed {
    int node;
    int height;
    std::size_t size;
  };
  struct Link {
    CallShape shape;
    Listed second;
  };

  Listed Convert(SEXP e, int depth) {
    if (depth > kMaxDepth) throw GiveUp();
    CheckStack();
    Count(ctx_);
    switch (TYPEOF(e)) {
      case SYMSXP: {
        if (e == R_MissingArg) throw GiveUp();
        zel::StageInput::Node n;
        n.op = zel::VAR;
        n.varindex = VariableIndex(e, ctx_);
        n.name = R_CHAR(PRINTNAME(e));
        return Leaf(n);
      }
      case REALSXP:
      case INTSXP: {
        if (XLENGTH(e) != 1 || ATTRIB(e) != R_NilValue) throw GiveUp();
        double v;
        if (TYPEOF(e) == INTSXP) {
          const int i = INTEGER_ELT(e, 0);
          if (i == NA_INTEGER) throw GiveUp();
          v = i;
        } else {
          v = REAL_ELT(e, 0);
          if (R_IsNA(v)) throw GiveUp();
        }
        zel::StageInput::Node n;
        n.op = zel::CONST;
        n.value = v;
        return Leaf(n);
      }
      case LANGSXP: {
        if (!shared_.Has(e)) return ConvertCall(e, depth);
        auto it = memo_.find(e);
        if (it == memo_.end()) {
          Listed c = ConvertCall(e, depth);
          out_.nodes[static_cast<std::size_t>(c.node)].shared = true;
          it = memo_.emplace(e, c).first;
        }
        return it->second;
      }
      default:
        throw GiveUp();
    }
  }

  Listed Leaf(zel::StageInput::Node const& n) {
    out_.nodes.push_back(n);
    return {static_cast<int>(out_.nodes.size()) - 1, 1, 1};
  }

  // A node of op over the operands, as the reading's nodes are formed:
  // height and size over its operands', within the reading's limits.
  template <class Operands>
  Listed Node(int op, Operands const& operands, const char* label = "") {
    zel::StageInput::Node n;
    n.op = op;
    n.name = label;
    n.first = static_cast<int>(out_.kids.size());
    n.count = static_cast<int>(operands.size());
    Listed c{static_cast<int>(out_.nodes.size()), 1, 1};
    for (Listed const& a : operands) {
      out_.kids.push_back(a.node);
      c.height = std::max(c.height, a.height + 1);
      c.size += a.size;
    }
    if (c.height > kMaxDepth || c.size > kMaxNodes) throw GiveUp();
    out_.nodes.push_back(n);
    height_ = std::max(height_, c.height);
    return c;
  }
  Listed Node(int op, Listed a) { return Node(op, zel::SmallVec<Listed, 1>{a}); }

  Listed ConvertCall(SEXP e, int depth) {
    // the links of a chain, in a list lent from the reader's spares
    std::vector<Link> chain;
    if (!spare_.empty()) {
      chain = std::move(spare_.back());
      spare_.pop_back();
    } else {
      chain.reserve(8);  // most chains are short: grown once, if ever
    }
    Listed r = ConvertChain(e, depth, chain);
    chain.clear();
    spare_.push_back(std::move(chain));
    return r;
  }

  Listed ConvertChain(SEXP e, int depth, std::vector<Link>& chain) {
    SEXP cur = e;
    CallShape s = Classify(cur, heads_);
    Listed acc{};
    for (;;) {
      if (!OnSpine(s.kind)) {
        acc = ConvertEndCall(cur, s, depth);
        break;
      }
      Link link{s, {-1, 0, 0}};
      if (s.kind == CallKind::kBinary) link.second = Convert(s.second, depth + 1);
      chain.push_back(link);
      cur = s.first;
      if (TYPEOF(cur) != LANGSXP || shared_.Has(cur)) {
        acc = Convert(cur, depth + 1);
        break;
      }
      Count(ctx_);
      s = Classify(cur, heads_);
    }
    return Unfolded(chain, acc);
  }

  // f(a1, ..., an): a node labelled f over the arguments, first to last.
  Listed ConvertEndCall(SEXP call, CallShape const& s, int depth) {
    if (s.kind != CallKind::kOther || IsOneOf(s.name, {"<-", "<<-", "="})) throw GiveUp();
    zel::SmallVec<Listed, 4> args;
    for (SEXP p = CDR(call); p != R_NilValue; p = CDR(p)) {
      SEXP a = CAR(p);
      // a plain integer and an empty argument are kept whole by the reading
      if (a == R_MissingArg || (TYPEOF(a) == INTSXP && XLENGTH(a) == 1 && ATTRIB(a) == R_NilValue &&
                                INTEGER_ELT(a, 0) != NA_INTEGER))
        throw GiveUp();
      args.push_back(Convert(a, depth + 1));
    }
    if (args.empty()) throw GiveUp();
    return Node(zel::OTHER, args, s.name);
  }

  // The links of a chain applied to acc: consecutive + and - links make one
  // sum (a - b is a + (-b)), consecutive * links one product.  A run's node
  // is listed when the run ends, after all its operands.
  Listed Unfolded(std::vector<Link> const& chain, Listed acc) {
    constexpr int kNone = -1;
    int run = kNone;  // zel::SUM or zel::PRODUCT while the run is open
    zel::SmallVec<Listed, 8> operands;
    auto close = [&] {
      if (run == kNone) return;
      acc = Node(run, operands);
      operands.clear();
      run = kNone;
    };
    std::size_t built = 0;
    for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
      if ((++built & kChainCheckMask) == 0) CheckInterrupt();
      CallShape const& s = link->shape;
      if (Chains(s)) {
        const int op = s.op == '*' ? zel::PRODUCT : zel::SUM;
        Listed b = link->second;
        if (s.op == '-') b = Node(zel::MINUS, b);
        if (run != op) {
          close();
          operands.push_back(acc);
          run = op;
        }
        operands.push_back(b);
        continue;
      }
      switch (s.kind) {
        case CallKind::kBinary: {
          close();
          if (s.op == '^' && ZeroLiteral(s.first)) throw GiveUp();
          acc = Node(s.op == '/' ? zel::FRACTION : zel::POWER,
                     zel::SmallVec<Listed, 2>{acc, link->second});
          break;
        }
        case CallKind::kNegate:
          close();
          acc = Node(zel::MINUS, acc);
          break;
        case CallKind::kFunction:
          close();
          acc = Node(s.op, acc);
          break;
        default:  // +x and (x) are x
          break;
      }
    }
    close();
    return acc;
  }

  SexpToZelExpressionContext& ctx_;
  zel::StageInput& out_;
  ObjectSet shared_;
  HeadNames heads_{ctx_.ownrules};
  std::unordered_map<SEXP, Listed> memo_;
  std::vector<std::vector<Link>> spare_;
  int height_ = 1;
};

}  // namespace

std::vector<int> ReadingRanks(SEXP e, SexpToZelExpressionContext const& ctx) {
  std::vector<int> ranks(ctx.symbols.size(), INT_MAX);
  std::size_t unranked = ctx.varindices.size();
  int next = 0;
  std::vector<SEXP> todo{e};
  std::vector<SEXP> args;
  // A call met again was read to its end the first time (depth first, its
  // arguments come off the stack before anything below them): it ranks
  // nothing new, and skipping it keeps input built from shared parts linear.
  std::unordered_set<SEXP> read;
  while (!todo.empty() && unranked > 0) {
    SEXP x = todo.back();
    todo.pop_back();
    if (TYPEOF(x) == LANGSXP && !read.insert(x).second) continue;
    if (TYPEOF(x) == SYMSXP) {
      int const* index = ctx.bysymbol.Find(x);
      if (index == nullptr) continue;
      int& r = ranks[static_cast<std::size_t>(*index)];
      if (r == INT_MAX) {
        r = next++;
        --unranked;
      }
    } else if (TYPEOF(x) == LANGSXP) {
      // The arguments, to be read first to last; the head is no variable.
      args.clear();
      for (SEXP p = CDR(x); TYPEOF(p) == LISTSXP; p = CDR(p)) args.push_back(CAR(p));
      todo.insert(todo.end(), args.rbegin(), args.rend());
    }
  }
  return ranks;
}

std::vector<int> NameRanks(SexpToZelExpressionContext const& ctx) {
  std::vector<int> ranks(ctx.symbols.size(), INT_MAX);
  int next = 0;
  for (auto const& v : ctx.varindices)  // a std::map: by name
    if (v.second >= 0 && static_cast<std::size_t>(v.second) < ranks.size())
      ranks[static_cast<std::size_t>(v.second)] = next++;
  return ranks;
}

}  // namespace zel_r

zel::Expression sexp_to_zel_expression_rec(SEXPREC* e, SexpToZelExpressionContext& ctx) {
  return zel_r::Reader(ctx, false).Run(e);
}

zel::Expression sexp_to_zel_expression_unfolded(SEXPREC* e, SexpToZelExpressionContext& ctx) {
  return zel_r::Reader(ctx, true).Run(e);
}

bool ReadForStage(SEXPREC* e, SexpToZelExpressionContext& ctx, zel::StageInput* out, int* height) {
  zel_r::ListReader r(ctx, out);
  if (!r.Run(e)) return false;
  *height = r.Height();
  return true;
}

zel::Expression sexp_to_zel_expression(SEXPREC* e) {
  SexpToZelExpressionContext ctx;
  return sexp_to_zel_expression_rec(e, ctx);
}
