#include "platform/os_error_posix.h"

#include <cstring>

namespace tessarock {

Error osError(const std::string& context, int code) {
  // strerror_r's GNU form may return its own static text instead of filling
  // the buffer; either way the result is what to print.
  char buf[256];
  return Error(context + ": " + ::strerror_r(code, buf, sizeof buf));
}

}  // namespace tessarock
