#include <windows.h>

#include <vector>

#include "platform/env.h"
#include "platform/wide.h"

namespace tessarock {

std::optional<std::string> getEnv(const std::string& name) {
  const std::wstring wname = widen(name);
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) {
    if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
    return std::string();
  }
  std::vector<wchar_t> buf(n);
  n = GetEnvironmentVariableW(wname.c_str(), buf.data(), n);
  return narrow(std::wstring(buf.data(), n));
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
    return fail("setenv " + name + ": error " + std::to_string(GetLastError()));
  return {};
}

}  // namespace tessarock
