// setenv and unsetenv for the tests on Windows, where the C runtime has
// neither: both the runtime's copy (getenv) and the process environment
// (what the worker reads and its children inherit) are changed, the latter
// last, so that a variable set to the empty text exists there.
#pragma once

#ifdef _WIN32
#include <windows.h>

#include <cstdlib>

#include "platform/wide.h"

inline int setenv(const char* name, const char* value, int /*overwrite*/) {
  const std::wstring n = tessarock::widen(name), v = tessarock::widen(value);
  _wputenv_s(n.c_str(), v.c_str());
  return SetEnvironmentVariableW(n.c_str(), v.c_str()) ? 0 : -1;
}

inline int unsetenv(const char* name) {
  const std::wstring n = tessarock::widen(name);
  _wputenv_s(n.c_str(), L"");
  SetEnvironmentVariableW(n.c_str(), nullptr);
  return 0;
}
#else
#include <stdlib.h>
#endif
