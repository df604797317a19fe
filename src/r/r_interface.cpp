// From R language objects to expressions, and the .Call routines.
//
// Reading an R object only reads (no R function that can raise an R error is
// called) and reports bad input by throwing BridgeError.  The .Call routines
// catch every C++ exception, let the C++ side unwind, and only then raise the
// R error with the message copied into a local buffer.
#include "r/r_interface.h"

#include <R.h>
#include <Rinternals.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <list>
#include <memory>
#include <new>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "r/r_bridge.h"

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
  Expression r = Expression::Empty();
  r.SetToCopyOf(c.expr);
  return r;
}

// What a call is, by its head and its arguments.
enum class CallKind {
  kBinary,    // +, -, *, /, ^ with two arguments
  kNegate,    // - with one argument
  kIdentity,  // + with one argument, ( with one argument
  kFunction,  // log, exp, sin, cos, tan, sinh, cosh, tanh, sqrt with one argument
  kLogBase,   // log(x, base)
  kOther,     // any other call: an OTHER node over the converted arguments
  kOpaque,    // a call with named arguments: kept whole
};

struct CallShape {
  CallKind kind;
  const char* name;  // the head's print name
  int op;            // kBinary: the operator character; kFunction: the operator code
  SEXP first;        // the first argument (kLogBase: x)
  SEXP second;       // the second argument (kLogBase: base)
};

struct FunctionName {
  const char* name;
  int code;
};

constexpr FunctionName kFunctions[] = {
    {"log", zel::LOG},   {"exp", zel::EXP},   {"sin", zel::SIN},
    {"cos", zel::COS},   {"tan", zel::TAN},   {"sinh", zel::SINH},
    {"cosh", zel::COSH}, {"tanh", zel::TANH}, {"sqrt", zel::SQRT},
};

int FunctionCode(const char* name) {
  for (auto const& f : kFunctions)
    if (std::strcmp(name, f.name) == 0) return f.code;
  return -1;
}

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

CallShape Classify(SEXP call) {
  SEXP head = CAR(call);
  if (TYPEOF(head) != SYMSXP || head == R_MissingArg) throw BridgeError(kUnsupported);
  CallShape s{CallKind::kOther, R_CHAR(PRINTNAME(head)), 0, nullptr, nullptr};
  SEXP args = CDR(call);
  int n = 0;
  bool named = false;
  for (SEXP p = args; p != R_NilValue; p = CDR(p)) {
    if (TYPEOF(p) != LISTSXP && TYPEOF(p) != LANGSXP) throw BridgeError(kUnsupported);
    if (CAR(p) == R_MissingArg) throw BridgeError(kMissingArgument);
    if (TAG(p) != R_NilValue) named = true;
    if (n == 0) s.first = CAR(p);
    if (n == 1) s.second = CAR(p);
    ++n;
  }
  if (named) {
    SEXP x = nullptr;
    SEXP base = nullptr;
    if (Is(s.name, "log") && MatchLogArguments(args, &x, &base)) {
      s.first = x;
      s.second = base;
      s.kind = base == nullptr ? CallKind::kFunction : CallKind::kLogBase;
      s.op = zel::LOG;
    } else {
      // f(x, sd = 2) is not f(x, 2): the names would be lost.
      s.kind = CallKind::kOpaque;
    }
    return s;
  }
  const char* name = s.name;
  if (std::strlen(name) == 1 && std::strchr("+-*/^", name[0]) != nullptr && n == 2) {
    s.kind = CallKind::kBinary;
    s.op = name[0];
  } else if (Is(name, "-") && n == 1) {
    s.kind = CallKind::kNegate;
  } else if ((Is(name, "+") || Is(name, "(")) && n == 1) {
    s.kind = CallKind::kIdentity;
  } else if (Is(name, "log") && n == 2) {
    s.kind = CallKind::kLogBase;
  } else if (FunctionCode(name) >= 0 && n == 1) {
    s.kind = CallKind::kFunction;
    s.op = FunctionCode(name);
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

// An opaque operand for e: an OTHER node without children whose label names
// e's position among the kept objects.  Objects equal in every part share a
// position (so f(x, sd = 2) - f(x, sd = 2) can cancel); any others differ.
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
  return {zel::Other(OpaqueLabel(position), {}), 1, 1};
}

// ---- leaves ------------------------------------------------------------------

Converted Variable(SEXP e, SexpToZelExpressionContext& ctx) {
  if (e == R_MissingArg) throw BridgeError(kMissingArgument);
  std::string name = R_CHAR(PRINTNAME(e));
  int index;
  auto known = ctx.bysymbol.find(e);
  if (known != ctx.bysymbol.end()) {
    index = known->second;
  } else {
    auto it = ctx.varindices.find(name);
    if (it != ctx.varindices.end()) {
      index = it->second;
    } else {
      index = ctx.nextindex++;
      ctx.varindices.emplace(name, index);
      if (ctx.symbols.size() <= static_cast<std::size_t>(index))
        ctx.symbols.resize(static_cast<std::size_t>(index) + 1, nullptr);
      ctx.symbols[static_cast<std::size_t>(index)] = e;
    }
    ctx.bysymbol.emplace(e, index);
  }
  Expression v;
  v->SetOpType(zel::VAR);
  v->SetVarIndex(index);
  v->SetVarName(std::move(name));
  return {std::move(v), 1, 1};
}

// A scalar number becomes a constant (NA an NA constant); a vector of
// another length, or a number with attributes, is kept whole.
Converted Number(SEXP e, SexpToZelExpressionContext& ctx) {
  R_xlen_t n = XLENGTH(e);
  if (n == 0) throw BridgeError(kUnsupported);
  if (n != 1 || ATTRIB(e) != R_NilValue) return Opaque(e, ctx);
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
    default:
      r = zel::PowerLink(std::move(x), std::move(y));
      break;
  }
  Converted c = Built(std::move(r), ka, a, kb, b);
  Check(c);
  return c;
}

Converted Function(int code, Converted a) {
  Expression x = Take(a);
  Expression r = Expression::Empty();
  switch (code) {
    case zel::LOG:
      r = zel::LogLink(std::move(x));
      break;
    case zel::EXP:
      r = zel::ExpLink(std::move(x));
      break;
    case zel::SIN:
      r = zel::SinLink(std::move(x));
      break;
    case zel::COS:
      r = zel::CosLink(std::move(x));
      break;
    case zel::TAN:
      r = zel::TanLink(std::move(x));
      break;
    case zel::SINH:
      r = zel::SinhLink(std::move(x));
      break;
    case zel::COSH:
      r = zel::CoshLink(std::move(x));
      break;
    case zel::TANH:
      r = zel::TanhLink(std::move(x));
      break;
    default:
      r = zel::SqrtLink(std::move(x));
      break;
  }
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

// The calls that occur more than once in the tree under root (input built
// with shared parts, such as e <- call("+", e, e) repeated).  Each distinct
// call is walked once; iterative, so safe for any depth.
std::unordered_set<SEXP> SharedCalls(SEXP root) {
  std::unordered_set<SEXP> seen;
  std::unordered_set<SEXP> shared;
  std::vector<SEXP> todo{root};
  std::size_t walked = 0;
  while (!todo.empty()) {
    SEXP x = todo.back();
    todo.pop_back();
    if (TYPEOF(x) != LANGSXP) continue;
    if (!seen.insert(x).second) {
      shared.insert(x);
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
  explicit Reader(SexpToZelExpressionContext& ctx) : ctx_(ctx) {}

  Expression Run(SEXP e) {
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
        if (!Shared(e)) return ConvertCall(e, depth);
        auto it = memo_.find(e);
        if (it == memo_.end()) it = memo_.emplace(e, ConvertCall(e, depth)).first;
        Converted c = it->second;
        c.borrowed = true;
        return c;
      }
      default:
        throw BridgeError(kUnsupported);
    }
  }

  bool Shared(SEXP e) const { return shared_.count(e) != 0; }

  // A call that does not continue a chain: log(x, base), an ordinary call, or
  // a call kept whole.  Arguments are converted first to last.
  Converted ConvertEndCall(SEXP call, CallShape const& s, int depth) {
    switch (s.kind) {
      case CallKind::kOpaque:
        return Opaque(call, ctx_);
      case CallKind::kLogBase: {
        // log(x, b) -> log(x) / log(b)
        Converted x = Function(zel::LOG, Convert(s.first, depth + 1));
        Converted b = Function(zel::LOG, Convert(s.second, depth + 1));
        return Binary('/', std::move(x), std::move(b));
      }
      default: {
        // f(a1, ..., an) -> OTHER labelled f over the converted arguments,
        // which are the conversion's own and linked without a copy
        Converted c{Expression(), 1, 1};
        c.expr->SetOpType(zel::OTHER);
        c.expr->SetOpLabel(s.name);
        for (SEXP p = CDR(call); p != R_NilValue; p = CDR(p)) {
          Converted a = Convert(CAR(p), depth + 1);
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
    }
  }

  // A call.  Chains through first arguments (a + b + c + ..., which R's
  // parser nests to the left, -(-(x)), sin(cos(x)), ((x))) are walked
  // iteratively: going down, each link's second argument is converted (so in
  // x + y the variable y is met before x, at every level); at the bottom the
  // first operand is converted; going up, each link applies its builder.
  // This is the order, and these are the builder calls, that converting each
  // call's second argument and then its first would give.
  Converted ConvertCall(SEXP e, int depth) {
    std::vector<Link> chain;
    SEXP cur = e;
    CallShape s = Classify(cur);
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
      s = Classify(cur);
    }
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

  SexpToZelExpressionContext& ctx_;
  std::unordered_set<SEXP> shared_;
  std::unordered_map<SEXP, Converted> memo_;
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
      auto it = ctx.bysymbol.find(x);
      if (it == ctx.bysymbol.end()) continue;
      int& r = ranks[static_cast<std::size_t>(it->second)];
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

}  // namespace zel_r

zel::Expression sexp_to_zel_expression_rec(SEXPREC* e, SexpToZelExpressionContext& ctx) {
  return zel_r::Reader(ctx).Run(e);
}

zel::Expression sexp_to_zel_expression(SEXPREC* e) {
  SexpToZelExpressionContext ctx;
  return sexp_to_zel_expression_rec(e, ctx);
}

// ---- the .Call routines --------------------------------------------------------

namespace {

enum class Form { kPlain, kTidy };

// Steps 1 to 7 of one simplification; everything it makes is released when it
// returns or throws.
SEXP Simplified(SEXP e, Form form) {
  SexpToZelExpressionContext ctx;
  zel::Expression x = sexp_to_zel_expression_rec(e, ctx);
  const int height = zel_r::TreeHeight(x.Get(), zel_r::kMaxDepth);
  if (height > zel_r::kMaxDepth) throw zel_r::BridgeError(zel_r::kTooDeep);
  // the engine's passes recurse once per level, without asking R
  zel_r::ReserveStack(static_cast<std::size_t>(height) * zel_r::kEngineStackPerLevel);
  zel::SimplifyCanonical(
      &x, [](void*) { zel_r::CheckInterrupt(); }, nullptr);
  zel_r::BuildPlan plan;
  if (form == Form::kPlain) {
    zel_r::PlanPlain(x, &ctx, plan);
  } else {
    zel_r::PlanTidy(x, &ctx, zel::VariableRanks(x, ctx.symbols.size()), plan);
  }
  return zel_r::RunPlan(plan);
}

}  // namespace

extern "C" SEXPREC* simplify(SEXPREC* e) {
  return zel_r::Boundary([e] { return Simplified(e, Form::kPlain); });
}

extern "C" SEXPREC* simplify_tidy(SEXPREC* e) {
  return zel_r::Boundary([e] { return Simplified(e, Form::kTidy); });
}
