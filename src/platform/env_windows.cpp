#include <windows.h>

#include "platform/env.h"
#include "platform/os_error_windows.h"
#include "platform/wide.h"

namespace tessarock {

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n =
        GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {  // the length without the closing zero
      value.resize(n);
      return narrow(value);
    }
    // The room needed, the closing zero included; asked again, as the value
    // may have grown in between.
    value.resize(n);
  }
}

Status setEnv(const std::string& name, const std::string& value) {
  if (name.empty() || name.find('=') != std::string::npos)
    return fail("setenv " + name + ": invalid argument");
  // Both the CRT copy (getenv) and the Win32 block (getEnv, inherited by
  // children). The CRT removes a variable set to the empty text, from the
  // Win32 block too, so the Win32 block is written last: there the variable
  // exists, empty, as on POSIX.
  _wputenv_s(widen(name).c_str(), widen(value).c_str());
  if (!SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str()))
    return fail(osError("setenv " + name, GetLastError()));
  return {};
}

}  // namespace tessarock
