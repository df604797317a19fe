// Error types of the engine.
//
// User errors (a division by zero, the logarithm of a non-positive constant, a
// malformed tree handed to an operation) are thrown by value as ErrNotPermitted,
// ErrDomain (an ErrNotPermitted) or ErrDivideByZero and may be caught by
// reference to ErrBase.  None of the types has virtual functions; they are
// plain records.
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
      : ErrBase(c, std::move(cl), std::move(m), std::move(cond), std::move(desc), std::move(cont)) {
  }
};

class ErrDivideByZero : public ErrBase {
 public:
  std::string exprtext;

  ErrDivideByZero(unsigned long c, std::string cl, std::string m, std::string cond,
                  std::string desc, std::string cont, std::string text)
      : ErrBase(c, std::move(cl), std::move(m), std::move(cond), std::move(desc), std::move(cont)),
        exprtext(std::move(text)) {}
};

// A constant argument outside the domain of a function: the logarithm of a
// number that is not positive, the square root of a negative number, a pole
// (cot(0), atanh(1)), asin(2).  An
// ErrNotPermitted (callers that catch that keep working) that also carries
// the text of the offending subexpression.
class ErrDomain : public ErrNotPermitted {
 public:
  std::string exprtext;

  ErrDomain(unsigned long c, std::string cl, std::string m, std::string cond, std::string desc,
            std::string cont, std::string text)
      : ErrNotPermitted(c, std::move(cl), std::move(m), std::move(cond), std::move(desc),
                        std::move(cont)),
        exprtext(std::move(text)) {}
};

// The user errors of arithmetic, each worded once, wherever it is found (a
// builder, a pass, constant folding):
//   division by zero: a divisor that is 0 as built or as simplified, 0/0,
//     0^-k, cot(0), coth(0)                      -> ErrDivideByZero
//   log of 0 or of a negative constant           -> ErrDomain
//   log, log2, log10 of a constant <= 0, log1p of one <= -1
//                                                -> ErrDomain
//   sqrt of a negative constant (sqrt(0) is 0)   -> ErrDomain
//   cot(0), coth(0), atanh(1), atanh(-1): a pole -> ErrDomain
//   asin, acos beyond [-1, 1], acosh below 1, atanh beyond [-1, 1]
//                                                -> ErrDomain
// text is the offending subexpression as ToString writes it.
inline constexpr const char* kDivisionByZero = "division by zero";
inline constexpr const char* kLogOfNonPositive = "logarithm of a number that is not positive";
inline constexpr const char* kSqrtOfNegative = "square root of a negative number";
inline constexpr const char* kAtPole = "function at a pole";
inline constexpr const char* kOutsideDomain = "argument outside the function's domain";

ErrDivideByZero DivisionByZero(unsigned long code, std::string classname, std::string method,
                               std::string condition, std::string text);
ErrDomain LogOfNonPositive(unsigned long code, std::string classname, std::string method,
                           std::string condition, std::string text);
ErrDomain SqrtOfNegative(unsigned long code, std::string classname, std::string method,
                         std::string condition, std::string text);
ErrDomain AtPole(unsigned long code, std::string classname, std::string method,
                 std::string condition, std::string text);
ErrDomain OutsideDomain(unsigned long code, std::string classname, std::string method,
                        std::string condition, std::string text);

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
#define ZEL_ASSERT(cond, why)                                               \
  do {                                                                      \
    if (!(cond)) ::zel::ThrowInternalError(#cond, why, __FILE__, __LINE__); \
  } while (0)

#endif  // ZEL_ENGINE_ERRORS_H
