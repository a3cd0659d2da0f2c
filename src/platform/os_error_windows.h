// The one wording of an operating-system failure on Windows, used by every
// Windows implementation: "context: <the system's text for the code>", the
// text without its closing period and line break, as it reads in the middle
// of a longer message.
#pragma once

#include <windows.h>

#include <string>

#include "base/error.h"

namespace tessarock {

// The system's text for `code` ("The system cannot find the file
// specified"), or "Windows error N" when the system has none.
std::string systemMessage(DWORD code);

// "context: " followed by systemMessage(code).
Error osError(const std::string& context, DWORD code);

}  // namespace tessarock
