// Internals of the R bridge shared by its source files: limits, messages,
// and the build plan through which every R object is made.
//
// An R object is never built while the engine is walked.  The walk (plain or
// tidy) writes a BuildPlan, a postfix list of steps, with C++ alone; RunPlan
// then executes the plan under R's unwind protection in a function that holds
// only plain data, so an R error there (an allocation failure) unwinds the C++
// side normally.
#ifndef ZEL_R_R_BRIDGE_H
#define ZEL_R_R_BRIDGE_H

#include <climits>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/expression.h"
#include "r/r_interface.h"
#include "r/r_protect.h"

namespace zel_r {

// Nesting that the engine's recursive passes survive on R's default 8 MB C
// stack with a wide margin; deeper input is refused.
constexpr int kMaxDepth = 5000;
// R objects one conversion reads at most, and nodes its expression may have:
// input built with shared parts (an expression doubled n times) is refused
// before it exhausts time or memory.
constexpr std::size_t kMaxObjects = 10000000;
constexpr std::size_t kMaxNodes = 2000000;

// The conversions give R the chance to report a user interrupt once per
// kInterruptMask + 1 objects read or steps run.
constexpr std::size_t kInterruptMask = (std::size_t{1} << 16) - 1;
// ... and once per kChainCheckMask + 1 builder steps along a chain such as
// a + b + c + ..., where one step may cost as much as the terms so far.
constexpr std::size_t kChainCheckMask = (std::size_t{1} << 10) - 1;

inline constexpr const char* kUnsupported = "sexp_to_zel_expression: unsupported expression type";
inline constexpr const char* kMissingArgument = "sexp_to_zel_expression: missing argument";
inline constexpr const char* kTooDeep = "expression nested too deeply";
inline constexpr const char* kTooLarge = "expression too large";
inline constexpr const char* kUnknownOp = "zel_expression_to_sexp: unkown op_type";
inline constexpr const char* kMalformed = "zel_expression_to_sexp: malformed node";
inline constexpr const char* kNoContext =
    "zel_expression_to_sexp: opaque operand outside the conversion that made it";

// Opaque operands are OTHER nodes without children whose label is a NUL byte
// followed by a position in SexpToZelExpressionContext::kept.  R symbol names
// never contain a NUL byte, so no label read from R can look like one.
std::string OpaqueLabel(int position);
bool IsOpaqueLabel(std::string const& label);
// The label of an opaque operand that is a value without side effects (a
// number, string, logical, NULL or name): written from the value, key, so
// that operands order by what they are, then from the position.  Such
// labels are opaque labels too.
std::string ValueLabel(std::string const& key, int position);
bool IsValueLabel(std::string const& label);
// Calls kept as templates are OTHER nodes over their arguments whose label
// is a NUL byte, 't' and the template call's position in kept.
std::string TemplateLabel(int position);
bool IsTemplateLabel(std::string const& label);
// The kept object an opaque or template label names; throws BridgeError when
// ctx is null or the position is not one of ctx's.
SEXPREC* KeptObject(std::string const& label, SexpToZelExpressionContext const* ctx);

struct BuildStep {
  enum Kind : unsigned char { kNumber, kSymbol, kObject, kCall, kTemplate };
  Kind kind;
  int nargs;         // kCall, kTemplate: the arguments, taken from the top of the stack
  double number;     // kNumber
  const char* name;  // kSymbol without object, kCall: installed when run
  SEXPREC* object;   // kObject, a kTemplate's call, or the symbol of a kSymbol when known
};

class BuildPlan {
 public:
  std::vector<BuildStep> steps;
  std::size_t depth = 0;     // values on the stack after the steps so far
  std::size_t maxdepth = 0;  // the most there ever are

  // Room for the steps of a small result, which most are: grown once, if ever.
  BuildPlan() { steps.reserve(24); }
  void Number(double v) { Push({BuildStep::kNumber, 0, v, nullptr, nullptr}); }
  void Symbol(const char* name, SEXPREC* symbol) { Push({BuildStep::kSymbol, 0, 0, name, symbol}); }
  void Object(SEXPREC* object) { Push({BuildStep::kObject, 0, 0, nullptr, object}); }
  // name(the top nargs values, deepest first) replaces them.
  void Call(const char* name, int nargs);
  // A call with the head and the argument names of call, over the top nargs
  // values.
  void Template(SEXPREC* call, int nargs);

 private:
  void Push(BuildStep s);
};

// Runs plan and returns the one value it leaves, unprotected.  Throws RUnwind
// when R raises an error meanwhile.
SEXPREC* RunPlan(BuildPlan const& plan);

// The number v as R should see it: NaN constants stand for NA when the input
// held an NA, since arithmetic need not keep NA's payload.
double RNumber(double v, SexpToZelExpressionContext const* ctx);

// Plans e in the form the library routine returns.
void PlanPlain(zel::Expression const& e, SexpToZelExpressionContext const* ctx, BuildPlan& plan);

// Plans e in idiomatic form; rankbyindex[i] orders variable i by its first
// appearance in the input (missing indices count as last).
void PlanTidy(zel::Expression const& e, SexpToZelExpressionContext const* ctx,
              std::vector<int> const& rankbyindex, BuildPlan& plan);

// For each variable index of ctx, the position of the variable's first
// appearance in e read left to right (as R deparses it).
std::vector<int> ReadingRanks(SEXPREC* e, SexpToZelExpressionContext const& ctx);

// For each variable index of ctx, the position of the variable's name in the
// order of names (byte order, as the canonical form sorts them): the ranks by
// which the tidy form orders the factors and terms of a canonical result, so
// that b * (c + d) is written with b first whatever order the input had.
std::vector<int> NameRanks(SexpToZelExpressionContext const& ctx);

// The height of the tree under root (a leaf has height 1), or limit + 1 as
// soon as it exceeds limit.  Iterative: safe for any height.
int TreeHeight(zel::BasicExpression const* root, int limit);
// The number of nodes under root, or limit + 1 as soon as it exceeds limit.
std::size_t TreeSize(zel::BasicExpression const* root, std::size_t limit);

}  // namespace zel_r

#endif  // ZEL_R_R_BRIDGE_H
