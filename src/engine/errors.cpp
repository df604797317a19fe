/*
 * Builds the engine's user-error records and raises its internal errors. The five factories fill
 * in the fixed description and contact and return the record by value, so nothing is raised until
 * the caller throws the result.
 */
#include "engine/errors.h"

#include <string>

namespace zel {

// The result derives from ErrBase directly, so a handler for ErrNotPermitted does not catch it,
// unlike the four ErrDomain factories below.
ErrDivideByZero DivisionByZero(unsigned long code, std::string classname, std::string method,
                               std::string condition, std::string text) {
  return ErrDivideByZero(code, std::move(classname), std::move(method), std::move(condition),
                         kDivisionByZero, ZelContact, std::move(text));
}

ErrDomain LogOfNonPositive(unsigned long code, std::string classname, std::string method,
                           std::string condition, std::string text) {
  return ErrDomain(code, std::move(classname), std::move(method), std::move(condition),
                   kLogOfNonPositive, ZelContact, std::move(text));
}

ErrDomain AtPole(unsigned long code, std::string classname, std::string method,
                 std::string condition, std::string text) {
  return ErrDomain(code, std::move(classname), std::move(method), std::move(condition), kAtPole,
                   ZelContact, std::move(text));
}

// The ErrDomain factories return the same type; only the description, and the code the caller
// passes, tell their errors apart.
ErrDomain OutsideDomain(unsigned long code, std::string classname, std::string method,
                        std::string condition, std::string text) {
  return ErrDomain(code, std::move(classname), std::move(method), std::move(condition),
                   kOutsideDomain, ZelContact, std::move(text));
}

ErrDomain SqrtOfNegative(unsigned long code, std::string classname, std::string method,
                         std::string condition, std::string text) {
  return ErrDomain(code, std::move(classname), std::move(method), std::move(condition),
                   kSqrtOfNegative, ZelContact, std::move(text));
}

void ThrowInternalError(const char* condition, const char* why, const char* file, int line) {
  // ZEL_ASSERT(n > 0, "empty") at a.cpp:12 gives "...engine: empty (failed: n > 0, a.cpp:12); "
  // and then the contact.
  std::string msg = "internal error in the expression engine: ";
  msg += why;
  msg += " (failed: ";
  msg += condition;
  msg += ", ";
  msg += file;
  msg += ":";
  msg += std::to_string(line);
  msg += "); ";
  msg += ZelContact;
  // Must end in a throw, since the header declares the function [[noreturn]]; handlers for ErrBase
  // do not catch InternalError.
  throw InternalError(msg);
}

}  // namespace zel
