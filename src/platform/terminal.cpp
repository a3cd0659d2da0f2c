#include "platform/terminal.h"

#include <cstdio>

namespace tessarock {

void consoleReturnToLineStart() {
  // A console that cannot be written to has nowhere to say so.
  (void)std::fputc('\r', stdout);
  (void)std::fflush(stdout);
}

}  // namespace tessarock
