// Error types of the engine.
//
// User errors (a division by zero, the logarithm of a non-positive constant, a
// malformed tree handed to an operation) are thrown by value as ErrNotPermitted
// or ErrDivideByZero and may be caught by reference to ErrBase.  None of the
// three types has virtual functions; they are plain records.
//
// Internal errors (a broken invariant of the engine itself) are kept apart:
// ZEL_ASSERT throws InternalError, which never aborts or prints, so that a host
// such as R can turn it into an error that asks for a bug report.
//
// This header knows nothing of expressions or of R.
#ifndef ZEL_ENGINE_ERRORS_H
#define ZEL_ENGINE_ERRORS_H

#include <stdexcept>
#include <string>

namespace zel {

// Where users report bugs; every throw site passes this unchanged.
inline constexpr const char* ZelContact =
    "please report this to the tarn maintainers (see the package's BugReports field)";

class ErrBase {
 public:
  unsigned long code;
  std::string classname;
  std::string method;
  std::string condition;
  std::string description;
  std::string contact;

  ErrBase(unsigned long c, std::string cl, std::string m, std::string cond, std::string desc,
          std::string cont)
      : code(c),
        classname(std::move(cl)),
        method(std::move(m)),
        condition(std::move(cond)),
        description(std::move(desc)),
        contact(std::move(cont)) {}
};

class ErrNotPermitted : public ErrBase {
 public:
  ErrNotPermitted(unsigned long c, std::string cl, std::string m, std::string cond,
                  std::string desc, std::string cont)
      : ErrBase(c, std::move(cl), std::move(m), std::move(cond), std::move(desc),
                std::move(cont)) {}
};

class ErrDivideByZero : public ErrBase {
 public:
  std::string exprtext;

  ErrDivideByZero(unsigned long c, std::string cl, std::string m, std::string cond,
                  std::string desc, std::string cont, std::string text)
      : ErrBase(c, std::move(cl), std::move(m), std::move(cond), std::move(desc),
                std::move(cont)),
        exprtext(std::move(text)) {}
};

// A broken invariant of the engine: a bug, not a user error.
class InternalError : public std::logic_error {
 public:
  using std::logic_error::logic_error;
};

[[noreturn]] void ThrowInternalError(const char* condition, const char* why, const char* file,
                                     int line);

}  // namespace zel

// ZEL_ASSERT(cond, "why"): throws zel::InternalError naming the condition, the
// reason, the file and the line when cond is false.
#define ZEL_ASSERT(cond, why)                                          \
  do {                                                                 \
    if (!(cond)) ::zel::ThrowInternalError(#cond, why, __FILE__, __LINE__); \
  } while (0)

#endif  // ZEL_ENGINE_ERRORS_H
