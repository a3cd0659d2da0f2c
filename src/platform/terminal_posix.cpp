/*
 * Asks isatty() about each standard stream; an error counts as no terminal.
 */
#include <unistd.h>

#include "platform/terminal.h"

namespace tessarock {

bool stdoutIsTerminal() { return ::isatty(STDOUT_FILENO) == 1; }

bool stdinIsInteractive() { return ::isatty(STDIN_FILENO) == 1; }

}  // namespace tessarock
