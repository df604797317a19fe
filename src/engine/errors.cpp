#include "engine/errors.h"

#include <string>

namespace zel {

void ThrowInternalError(const char* condition, const char* why, const char* file, int line) {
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
  throw InternalError(msg);
}

}  // namespace zel
