#include <windows.h>

#include "platform/computer.h"
#include "platform/os_error_windows.h"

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

}  // namespace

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
