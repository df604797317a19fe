// The boundary between C++ and R's non-local jumps.
//
// R leaves a C function by longjmp (an R error, an interrupt, a failed
// allocation); a longjmp over a C++ frame skips its destructors.  Two rules
// keep the bridge sound:
//   - every R API call that may jump while C++ objects are alive runs inside
//     Protected([&] { ... }), which turns the jump into the C++ exception
//     RUnwind; the jump is resumed once the C++ side has unwound;
//   - a .Call routine is a thin function around Boundary(call, body): body
//     does the work and may throw anything; Boundary catches it, lets every
//     C++ object of body die, and only then raises the R condition (or
//     resumes R's jump) from a frame that holds no C++ object.
//
// Conditions raised here are R conditions of class tarn_error (and "error",
// "condition"), with a subclass for the engine's conditions:
//   tarn_divide_by_zero   a division by zero
//   tarn_domain_error     log or sqrt outside its domain
//   tarn_input_error      an object the bridge refuses
//   tarn_internal_error   a broken invariant: a bug
#ifndef ZEL_R_R_PROTECT_H
#define ZEL_R_R_PROTECT_H

#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "r/r_interface.h"

namespace zel_r {

// Runs fun(data), which may call R and be left by an R error, under R's
// unwind protection; returns its result, unprotected.  Throws RUnwind when R
// leaves fun, so that the caller's C++ objects are destroyed normally.
SEXPREC* RunProtected(SEXPREC* (*fun)(void*), void* data);

// Protected(f): f() under R's unwind protection, as RunProtected.  f may call
// any R function; it must not hold C++ objects with destructors of its own
// (R's jump leaves f's frame without running them), only references to the
// caller's, which survive, and it must not throw (a C++ exception cannot
// cross R's C frames).  e.g. Protected([&] { return Rf_install(name); })
template <class F>
SEXPREC* Protected(F&& f) {
  using Fn = std::remove_reference_t<F>;
  return RunProtected([](void* data) -> SEXPREC* { return (*static_cast<Fn*>(data))(); },
                      const_cast<void*>(static_cast<const void*>(&f)));
}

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

// ---- the .Call boundary ----------------------------------------------------------

// Message buffer for the R condition; R itself cuts messages at 8192 bytes.
constexpr std::size_t kMessageSize = 8192;

enum class Condition : unsigned char {
  kNone,
  kError,         // tarn_error only (out of memory)
  kDivideByZero,  // tarn_divide_by_zero
  kDomain,        // tarn_domain_error
  kInput,         // tarn_input_error
  kInternal,      // tarn_internal_error
};

// What went wrong in a routine's body: the condition and its message.
struct Failure {
  Condition condition = Condition::kNone;
  SEXPREC* token = nullptr;  // R's own jump to resume, when R wanted to leave
  char message[kMessageSize];
};

// Runs body, catching every C++ exception into *failure.  Returns the result
// or null.  Defined in r_protect.cpp for the exceptions it knows.
SEXPREC* CatchAll(SEXPREC* (*body)(void*), void* data, Failure* failure);

// Raises failure in R: resumes R's jump, or signals the classed condition
// with call as its call (R_NilValue for none).  Does not return.
[[noreturn]] void Raise(Failure const* failure, SEXPREC* call);
// The classed condition of failure, with no call, for the R caller to
// signal; resumes R's jump instead where R wanted to leave.
SEXPREC* ConditionOf(Failure const* failure);

// body() with every C++ exception caught into *failure and the stack marks
// of the routine around it: the result, or null.
template <class Body>
SEXPREC* RunCaught(Body& body, Failure* failure) {
  using Fn = std::remove_reference_t<Body>;
  const StackMarks outer = StartStack();
  SEXPREC* result = CatchAll([](void* data) -> SEXPREC* { return (*static_cast<Fn*>(data))(); },
                             const_cast<void*>(static_cast<const void*>(&body)), failure);
  RestoreStack(outer);
  return result;
}

// The .Call boundary: body() runs with every C++ exception caught; no C++
// object with a destructor lives in this frame, so R may leave it by
// longjmp once RunCaught has returned and body's objects are gone.
template <class Body>
SEXPREC* Boundary(SEXPREC* call, Body&& body) {
  Failure failure;
  SEXPREC* result = RunCaught(body, &failure);
  if (result == nullptr) Raise(&failure, call);
  return result;
}

// Boundary for a routine whose R caller signals its failures itself: a
// failure comes back as its condition (an object with a class, which no
// result of the routine is), so that the success path needs nothing of R
// but the call of the routine.
template <class Body>
SEXPREC* BoundaryOrCondition(Body&& body) {
  Failure failure;
  SEXPREC* result = RunCaught(body, &failure);
  return result != nullptr ? result : ConditionOf(&failure);
}

}  // namespace zel_r

#endif  // ZEL_R_R_PROTECT_H
