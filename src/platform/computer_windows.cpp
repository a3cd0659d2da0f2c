#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <memory>
#include <string>

#include "platform/computer.h"
#include "platform/os_error_windows.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

using GetLastInputInfoFn = BOOL(WINAPI*)(PLASTINPUTINFO);

// user32.dll is loaded only when the in-use check is on: a console program
// with it loaded is told of logoff and shutdown differently.
GetLastInputInfoFn lastInputInfo() {
  static const GetLastInputInfoFn fn = [] {
    HMODULE user32 = LoadLibraryExW(L"user32.dll", nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (user32 == nullptr) return GetLastInputInfoFn{};
    return reinterpret_cast<GetLastInputInfoFn>(
        reinterpret_cast<void*>(GetProcAddress(user32, "GetLastInputInfo")));
  }();
  return fn;
}

struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};

}  // namespace

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  const std::wstring wa = widen(std::string(a));
  const std::wstring wb = widen(std::string(b));
  // The ordinal comparison with case ignored is the file system's own: no
  // locale, so "I" and "i" are the same name on every computer.
  return CompareStringOrdinal(wa.data(), static_cast<int>(wa.size()), wb.data(),
                              static_cast<int>(wb.size()), TRUE) == CSTR_EQUAL;
}

Result<std::optional<std::string>> runningProgram(const std::vector<std::string>& names,
                                                  const std::string&) {
  if (names.empty()) return std::optional<std::string>();
  // Every session's processes, other users' included, with no rights
  // needed: the snapshot lists image names for all of them.
  const HANDLE raw = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (raw == INVALID_HANDLE_VALUE)
    return fail(osError("CreateToolhelp32Snapshot", GetLastError()));
  const std::unique_ptr<void, HandleCloser> snapshot(raw);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  if (!Process32FirstW(raw, &entry)) return fail(osError("Process32FirstW", GetLastError()));
  std::size_t best = names.size();
  do {
    const std::string image = narrow(entry.szExeFile);
    for (std::size_t i = 0; i < best; ++i) {
      if (windowsImageMatches(names[i], image)) {
        best = i;
        break;
      }
    }
  } while (best != 0 && Process32NextW(raw, &entry));
  if (best == names.size()) return std::optional<std::string>();
  return std::optional<std::string>(names[best]);
}

Result<PowerSource> powerSource(const std::string&) {
  SYSTEM_POWER_STATUS status{};
  if (!GetSystemPowerStatus(&status)) return fail(osError("GetSystemPowerStatus", GetLastError()));
  // 128: no system battery. ACLineStatus 0 is offline, 1 online, 255
  // unknown; only a certain "offline" counts as battery.
  if (status.BatteryFlag == 128) return PowerSource::kMains;
  return status.ACLineStatus == 0 ? PowerSource::kBattery : PowerSource::kMains;
}

Result<std::chrono::milliseconds> inputIdleTime() {
  const GetLastInputInfoFn fn = lastInputInfo();
  if (fn == nullptr) return fail(osError("GetLastInputInfo", GetLastError()));
  LASTINPUTINFO info{};
  info.cbSize = sizeof info;
  if (!fn(&info)) return fail(osError("GetLastInputInfo", GetLastError()));
  return std::chrono::milliseconds(ticksBetween(info.dwTime, GetTickCount()));
}

}  // namespace tessarock
