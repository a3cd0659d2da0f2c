#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>

#include <cstdio>

namespace tessarock {

// The console shows our UTF-8 bytes as such only with the UTF-8 code page;
// the default OEM page would garble task ids and messages with accents.
// Standard output is binary, so that a line ends in "\n" as everywhere else
// (the console shows it the same; a pipe or file gets the exact bytes).
void prepareNativeConsole() {
  SetConsoleOutputCP(CP_UTF8);
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

}  // namespace tessarock
