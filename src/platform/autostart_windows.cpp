/*
 * Keeps the logon entry as one string value in the current user's registry. Each call goes
 * straight to the registry and nothing is cached but the two widened names, so the calls need no
 * set order. A missing entry is an ordinary answer when reading or removing; other failures carry
 * the system's status and the key's path.
 */
#include <windows.h>

#include <string>

#include "platform/autostart.h"
#include "platform/os_error_windows.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

const std::wstring& keyName() {
  static const std::wstring name = widen(kAutostartKey);
  return name;
}

const std::wstring& valueName() {
  static const std::wstring name = widen(kAutostartValueName);
  return name;
}

std::string where() { return std::string("HKCU\\") + kAutostartKey; }

}  // namespace

bool autostartSupported() { return true; }

Result<std::optional<std::string>> autostartCommand() {
  DWORD bytes = 0;
  // Without a buffer this asks only for the size in bytes; RRF_RT_REG_SZ turns a value of another
  // type into an error.
  LSTATUS status = RegGetValueW(HKEY_CURRENT_USER, keyName().c_str(), valueName().c_str(),
                                RRF_RT_REG_SZ, nullptr, nullptr, &bytes);
  if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
  // The value may change between the two calls; a larger one is read again.
  for (int attempt = 0; attempt < 3 && status == ERROR_SUCCESS; ++attempt) {
    std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
    DWORD got = static_cast<DWORD>(data.size() * sizeof(wchar_t));
    status = RegGetValueW(HKEY_CURRENT_USER, keyName().c_str(), valueName().c_str(), RRF_RT_REG_SZ,
                          nullptr, data.data(), &got);
    if (status == ERROR_MORE_DATA) {
      // The failed read left the size it needs in `got`; status is reset because the loop runs on
      // only while it is ERROR_SUCCESS.
      bytes = got;
      status = ERROR_SUCCESS;
      continue;
    }
    // The entry was removed after its size was read, which counts as having none.
    if (status == ERROR_FILE_NOT_FOUND) return std::optional<std::string>();
    if (status != ERROR_SUCCESS) break;
    // `got` counts the closing zero.
    data.resize(got / sizeof(wchar_t) > 0 ? got / sizeof(wchar_t) - 1 : 0);
    return std::optional<std::string>(narrow(data));
  }
  return fail(osError("read " + where(), static_cast<DWORD>(status)));
}

Status setAutostartCommand(const std::string& command) {
  HKEY key = nullptr;
  // The key exists on every Windows; made here only if a profile lacks it.
  LSTATUS status = RegCreateKeyExW(HKEY_CURRENT_USER, keyName().c_str(), 0, nullptr, 0,
                                   KEY_SET_VALUE, nullptr, &key, nullptr);
  if (status != ERROR_SUCCESS) return fail(osError("open " + where(), static_cast<DWORD>(status)));
  const std::wstring data = widen(command);
  // The size is in bytes and includes the closing zero: 5 characters are stored as (5 + 1) * 2 =
  // 12 bytes.
  status = RegSetValueExW(key, valueName().c_str(), 0, REG_SZ,
                          reinterpret_cast<const BYTE*>(data.c_str()),
                          static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return fail(osError("write " + where(), static_cast<DWORD>(status)));
  return {};
}

Result<bool> removeAutostart() {
  const LSTATUS status =
      RegDeleteKeyValueW(HKEY_CURRENT_USER, keyName().c_str(), valueName().c_str());
  if (status == ERROR_SUCCESS) return true;
  if (status == ERROR_FILE_NOT_FOUND) return false;
  return fail(osError("remove from " + where(), static_cast<DWORD>(status)));
}

}  // namespace tessarock
