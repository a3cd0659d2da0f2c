#include <windows.h>

namespace tessarock {

// The console shows our UTF-8 bytes as such only with the UTF-8 code page;
// the default OEM page would garble task ids and messages with accents.
void prepareNativeConsole() { SetConsoleOutputCP(CP_UTF8); }

}  // namespace tessarock
