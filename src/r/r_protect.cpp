// Unwind protection, interrupts, the C stack, and the .Call boundary: the
// only places where R's jumps meet C++ frames.
#include "r/r_protect.h"

#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include "engine/errors.h"
#include "r/r_interface.h"

namespace zel_r {

namespace {

// R_UnwindProtect's cleanup: on a jump, back into RunProtected's frame,
// which turns the jump into a C++ exception.
void JumpBack(void* jmpbuf, Rboolean jump) {
  if (jump) std::longjmp(*static_cast<std::jmp_buf*>(jmpbuf), 1);
}

void MakeToken(void* out) {
  SEXP token = R_MakeUnwindCont();
  R_PreserveObject(token);
  *static_cast<SEXP*>(out) = token;
}

// Continuations for R_UnwindProtect, one per nesting level of protected
// calls (R code run by an interrupt handler may call the package again),
// made once and preserved for the session: a fresh one per call would cost
// more than most protected calls themselves.
std::vector<SEXP> tokens;
std::size_t level = 0;

// The continuation of the next level.  Made at R's top level, so that an
// allocation failure cannot jump over the caller.
SEXP Token() {
  if (level < tokens.size()) return tokens[level];
  SEXP token = nullptr;
  if (!R_ToplevelExec(MakeToken, &token) || token == nullptr) throw std::bad_alloc();
  tokens.push_back(token);
  return token;
}

}  // namespace

SEXPREC* RunProtected(SEXPREC* (*fun)(void*), void* data) {
  SEXP token = Token();
  std::jmp_buf jmpbuf;
  ++level;
  if (setjmp(jmpbuf)) {
    --level;
    throw RUnwind{token};
  }
  SEXP result = R_UnwindProtect(fun, data, JumpBack, &jmpbuf, token);
  --level;
  // The continuation holds the result after a normal exit; nothing allocates
  // from here until R has it.
  SETCAR(token, R_NilValue);
  return result;
}

void ResumeRUnwind(SEXPREC* token) { R_ContinueUnwind(token); }

void CheckInterrupt() {
  Protected([] {
    R_CheckUserInterrupt();
    return R_NilValue;
  });
}

// ---- the C stack -----------------------------------------------------------------

namespace {

std::uintptr_t stackstart = 0;  // an address in the .Call routine's frame
std::size_t stackmark = 0;      // the use at which CheckStack next asks R

// An address in the caller's frame, or just below it.
[[gnu::noinline]] std::uintptr_t StackHere() {
  volatile char c = 0;
  return reinterpret_cast<std::uintptr_t>(&c);
}

// Bytes of stack in use since the routine's frame.
std::size_t StackUsed() {
  const std::uintptr_t here = StackHere();
  return here > stackstart ? here - stackstart : stackstart - here;
}

}  // namespace

StackMarks StartStack() {
  const StackMarks outer{stackstart, stackmark};
  stackstart = StackHere();
  stackmark = kStackStep;
  return outer;
}

void RestoreStack(StackMarks marks) {
  stackstart = marks.start;
  stackmark = marks.mark;
}

void CheckStack() {
  const std::size_t used = StackUsed();
  if (used < stackmark) return;
  stackmark = used + kStackStep;
  ReserveStack(2 * kStackStep);
}

void ReserveStack(std::size_t bytes) {
  // up to stackmark is known to be free (taken for granted at a routine's
  // start, else asked of R by CheckStack)
  if (StackUsed() + bytes <= stackmark) return;
  Protected([bytes] {
    R_CheckStack2(bytes);
    return R_NilValue;
  });
}

// ---- the boundary ------------------------------------------------------------------

namespace {

void Set(Failure* f, Condition c, const char* message) {
  f->condition = c;
  std::snprintf(f->message, kMessageSize, "%s", message);
}

// The condition an engine error is, by its type: a division by zero, a
// constant outside a function's domain, or another operation the engine
// refuses.
enum class EngineKind { kDivideByZero, kDomain, kOther };

Condition EngineCondition(EngineKind kind) {
  switch (kind) {
    case EngineKind::kDivideByZero:
      return Condition::kDivideByZero;
    case EngineKind::kDomain:
      return Condition::kDomain;
    case EngineKind::kOther:
      break;
  }
  return Condition::kError;
}

// The engine's description, followed by the expression it names, if any
// ("[none]" where it names none; a text still holding an opaque operand's
// label is left out).
void SetEngine(Failure* f, zel::ErrBase const& err, EngineKind kind, std::string const& text) {
  f->condition = EngineCondition(kind);
  if (text.empty() || text == "[none]" || text.find('\0') != std::string::npos) {
    std::snprintf(f->message, kMessageSize, "%s", err.description.c_str());
  } else {
    std::snprintf(f->message, kMessageSize, "%s: %s", err.description.c_str(), text.c_str());
  }
}

const char* ClassName(Condition c) {
  switch (c) {
    case Condition::kDivideByZero:
      return "tarn_divide_by_zero";
    case Condition::kDomain:
      return "tarn_domain_error";
    case Condition::kInput:
      return "tarn_input_error";
    case Condition::kInternal:
      return "tarn_internal_error";
    case Condition::kNone:
    case Condition::kError:
      break;
  }
  return nullptr;
}

}  // namespace

SEXPREC* CatchAll(SEXPREC* (*body)(void*), void* data, Failure* failure) {
  failure->message[0] = '\0';
  try {
    return body(data);
  } catch (RUnwind const& u) {
    failure->token = u.token;
  } catch (BridgeError const& err) {
    Set(failure, Condition::kInput, err.what());
  } catch (zel::ErrDivideByZero const& err) {
    SetEngine(failure, err, EngineKind::kDivideByZero, err.exprtext);
  } catch (zel::ErrDomain const& err) {
    SetEngine(failure, err, EngineKind::kDomain, err.exprtext);
  } catch (zel::ErrBase const& err) {
    SetEngine(failure, err, EngineKind::kOther, std::string());
  } catch (zel::InternalError const& err) {
    Set(failure, Condition::kInternal, err.what());
  } catch (std::bad_alloc const&) {
    Set(failure, Condition::kError, "tarn: out of memory");
  } catch (std::exception const& err) {
    failure->condition = Condition::kInternal;
    std::snprintf(failure->message, kMessageSize, "tarn: internal error: %s; %s", err.what(),
                  zel::ZelContact);
  } catch (...) {
    failure->condition = Condition::kInternal;
    std::snprintf(failure->message, kMessageSize, "tarn: internal error: unknown exception; %s",
                  zel::ZelContact);
  }
  return nullptr;
}

namespace {

// structure(class = c(subclass, "tarn_error", "error", "condition"),
//           list(message = message, call = call)), unprotected
SEXP MakeCondition(Failure const* failure, SEXPREC* call) {
  int nprotect = 0;
  SEXP cond = PROTECT(Rf_allocVector(VECSXP, 2));
  ++nprotect;
  SET_VECTOR_ELT(cond, 0, Rf_mkString(failure->message));
  SET_VECTOR_ELT(cond, 1, call);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 2));
  ++nprotect;
  SET_STRING_ELT(names, 0, Rf_mkChar("message"));
  SET_STRING_ELT(names, 1, Rf_mkChar("call"));
  Rf_setAttrib(cond, R_NamesSymbol, names);
  const char* sub = ClassName(failure->condition);
  const char* base[] = {"tarn_error", "error", "condition"};
  const int n = sub != nullptr ? 4 : 3;
  SEXP cls = PROTECT(Rf_allocVector(STRSXP, n));
  ++nprotect;
  int i = 0;
  if (sub != nullptr) SET_STRING_ELT(cls, i++, Rf_mkChar(sub));
  for (const char* b : base) SET_STRING_ELT(cls, i++, Rf_mkChar(b));
  Rf_setAttrib(cond, R_ClassSymbol, cls);
  UNPROTECT(nprotect);
  return cond;
}

}  // namespace

SEXPREC* ConditionOf(Failure const* failure) {
  if (failure->token != nullptr) ResumeRUnwind(failure->token);
  return MakeCondition(failure, R_NilValue);
}

void Raise(Failure const* failure, SEXPREC* call) {
  if (failure->token != nullptr) ResumeRUnwind(failure->token);
  // the condition, signalled by stop()
  SEXP cond = PROTECT(MakeCondition(failure, call));
  SEXP stop = PROTECT(Rf_lang2(Rf_install("stop"), cond));
  Rf_eval(stop, R_BaseEnv);
  // stop() does not return
  UNPROTECT(2);
  Rf_error("%s", failure->message);
}

}  // namespace zel_r
