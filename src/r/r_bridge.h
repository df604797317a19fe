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
#include <cstdio>
#include <new>
#include <stdexcept>
#include <vector>

#include "engine/expression.h"
#include "r/r_interface.h"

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
// The kept object an opaque label names; throws BridgeError when ctx is null
// or the position is not one of ctx's.
SEXPREC* KeptObject(std::string const& label, SexpToZelExpressionContext const* ctx);

struct BuildStep {
  enum Kind : unsigned char { kNumber, kSymbol, kObject, kCall };
  Kind kind;
  int nargs;         // kCall: the arguments, taken from the top of the stack
  double number;     // kNumber
  const char* name;  // kSymbol without object, kCall: installed when run
  SEXPREC* object;   // kObject, or the symbol of a kSymbol when known
};

class BuildPlan {
 public:
  std::vector<BuildStep> steps;
  std::size_t depth = 0;     // values on the stack after the steps so far
  std::size_t maxdepth = 0;  // the most there ever are

  void Number(double v) { Push({BuildStep::kNumber, 0, v, nullptr, nullptr}); }
  void Symbol(const char* name, SEXPREC* symbol) { Push({BuildStep::kSymbol, 0, 0, name, symbol}); }
  void Object(SEXPREC* object) { Push({BuildStep::kObject, 0, 0, nullptr, object}); }
  // name(the top nargs values, deepest first) replaces them.
  void Call(const char* name, int nargs);

 private:
  void Push(BuildStep s);
};

// Runs fun(data), which may call R and be left by an R error, under R's
// unwind protection; returns its result, unprotected.  Throws RUnwind when R
// leaves fun, so that the caller's C++ objects are destroyed normally.
SEXPREC* RunProtected(SEXPREC* (*fun)(void*), void* data);

// Runs plan and returns the one value it leaves, unprotected.  Throws RUnwind
// when R raises an error meanwhile.
SEXPREC* RunPlan(BuildPlan const& plan);

// Lets R act on a pending user interrupt.  If there is one, R's interrupt
// handling runs (handlers of the "interrupt" condition included) and, as R
// then leaves for the top level or a handler's frame, CheckInterrupt throws
// RUnwind instead, so the C++ side unwinds before the jump is resumed.
void CheckInterrupt();

// The C stack.  The bridge's walks recurse once per level of the tree, and
// the trees are at most kMaxDepth deep; whether that fits depends on the
// stack R runs on.  StartStack marks the frame of the .Call routine;
// CheckStack, called at every level, asks R once per kStackStep bytes of
// growth whether 2 * kStackStep more are free.  ReserveStack asks for bytes
// more at once.  When the stack is short, R raises its "C stack usage ... is
// too close to the limit" error, which leaves as RUnwind.
constexpr std::size_t kStackStep = std::size_t{64} << 10;
// Stack one level of the engine's recursive passes may take; measured below
// 400 bytes in an optimised build.
constexpr std::size_t kEngineStackPerLevel = 600;
// The marks of StartStack, kept across a nested .Call routine (R code run by
// an interrupt handler may call the package again).
struct StackMarks {
  std::uintptr_t start;
  std::size_t mark;
};
StackMarks StartStack();
void RestoreStack(StackMarks marks);
void CheckStack();
void ReserveStack(std::size_t bytes);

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

// The height of the tree under root (a leaf has height 1), or limit + 1 as
// soon as it exceeds limit.  Iterative: safe for any height.
int TreeHeight(zel::BasicExpression const* root, int limit);
// The number of nodes under root, or limit + 1 as soon as it exceeds limit.
std::size_t TreeSize(zel::BasicExpression const* root, std::size_t limit);

// ---- the .Call boundary ----------------------------------------------------------

// Message buffer for the R error; R itself cuts messages at 8192 bytes.
constexpr std::size_t kMessageSize = 8192;

// R's error with buf as plain text (never as a format); does not return.
[[noreturn]] void RaiseError(const char* buf);

// Runs body, catching every C++ exception.  On an R jump, *token receives the
// continuation; on an error, buf the message.  Returns the result or null.
template <class Body>
SEXPREC* Guarded(Body body, char* buf, SEXPREC** token) {
  try {
    return body();
  } catch (RUnwind const& u) {
    *token = u.token;
  } catch (BridgeError const& err) {
    std::snprintf(buf, kMessageSize, "%s", err.what());
  } catch (zel::ErrBase const& err) {
    std::snprintf(buf, kMessageSize, "%s", err.description.c_str());
  } catch (zel::InternalError const& err) {
    std::snprintf(buf, kMessageSize, "%s", err.what());
  } catch (std::bad_alloc const&) {
    std::snprintf(buf, kMessageSize, "%s", "tarn: out of memory");
  } catch (std::exception const& err) {
    std::snprintf(buf, kMessageSize, "tarn: internal error: %s; %s", err.what(), zel::ZelContact);
  } catch (...) {
    std::snprintf(buf, kMessageSize, "tarn: internal error: unknown exception; %s",
                  zel::ZelContact);
  }
  return nullptr;
}

// The .Call boundary: no C++ object with a destructor lives in this frame, so
// R may leave it by longjmp once Guarded has returned and body's objects are
// gone.  A jump R wanted to make (an error, an interrupt) is resumed; a C++
// error becomes an R error with its message.
template <class Body>
SEXPREC* Boundary(Body body) {
  const StackMarks outer = StartStack();
  char buf[kMessageSize];
  buf[0] = '\0';
  SEXPREC* token = nullptr;
  SEXPREC* result = Guarded(body, buf, &token);
  RestoreStack(outer);
  if (token != nullptr) ResumeRUnwind(token);
  if (result == nullptr) RaiseError(buf);
  return result;
}

}  // namespace zel_r

#endif  // ZEL_R_R_BRIDGE_H
