#include <windows.h>

#include "platform/terminal.h"

namespace tessarock {

// Only a console has a mode; a pipe or a file does not.
bool stdoutIsTerminal() {
  DWORD mode = 0;
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  return out != nullptr && out != INVALID_HANDLE_VALUE && GetConsoleMode(out, &mode) != 0;
}

bool stdinIsInteractive() {
  // GetConsoleMode succeeds for a console input handle only: a pipe, a
  // file or NUL fails it.
  DWORD mode = 0;
  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  return in != nullptr && in != INVALID_HANDLE_VALUE && GetConsoleMode(in, &mode) != 0;
}

}  // namespace tessarock
