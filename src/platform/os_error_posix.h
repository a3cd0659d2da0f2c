// The one wording of an operating-system failure on POSIX, used by every
// POSIX implementation: "context: <the C library's text for the code>".
#pragma once

#include <string>

#include "base/error.h"

namespace tessarock {

// "context: No such file or directory" for ENOENT, and so on.
Error osError(const std::string& context, int code);

}  // namespace tessarock
