#pragma once

#include <string_view>

namespace tessarock {

// Writes `text` to standard output as it is and flushes, so a line shows at
// once even when the output is a pipe.
void consoleWrite(std::string_view text);

}  // namespace tessarock
