#include "platform/stop.h"
#include "platform/stop_windows.h"
#include "platform/os_error_windows.h"
#include "base/retry_policy.h"

#include <windows.h>

#include <atomic>
#include <string>

namespace tessarock {
namespace {

std::atomic<int> gLevel{static_cast<int>(StopLevel::kNone)};
std::atomic<int> gExitStatus{0};
// Set by the handler to cut the loop's sleep short.
HANDLE gWake = nullptr;
// Set by the loop once its stop is done; a close, logoff or shutdown
// handler waits for it, since the process dies as soon as that handler
// returns.
HANDLE gFinished = nullptr;

// Windows ends the process about 5 s after a close; a little less, so that
// the handler's return, not the kill, ends it.
constexpr DWORD kHoldOpenMs = static_cast<DWORD>(kHoldOpen.count());

BOOL WINAPI onControl(DWORD type) noexcept {
  return onConsoleControl(type) != 0 ? TRUE : FALSE;
}

}  // namespace

int onConsoleControl(unsigned long type) noexcept {
  StopRequest request = StopRequest::kInterrupt;
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      request = StopRequest::kInterrupt;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      request = StopRequest::kTerminate;
      break;
    default:
      return 0;
  }
  // Control events are delivered one at a time on one thread, so this
  // read-modify-write has no rival writer.
  const auto current = static_cast<StopLevel>(gLevel.load());
  gLevel.store(static_cast<int>(nextStopLevel(current, request)));
  gExitStatus.store(request == StopRequest::kInterrupt ? 130 : 143);
  SetEvent(gWake);
  if (request == StopRequest::kTerminate) WaitForSingleObject(gFinished, kHoldOpenMs);
  return 1;
}

Status installStopHandlers() {
  if (gWake == nullptr) {
    gWake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    gFinished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (gWake == nullptr || gFinished == nullptr)
      return fail(osError("stop handler: CreateEvent", GetLastError()));
  }
  // A console started with Ctrl+C disabled (CREATE_NEW_PROCESS_GROUP) would
  // still deliver Ctrl+Break; Ctrl+C is turned back on for us.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(onControl, TRUE))
    return fail(osError("stop handler: SetConsoleCtrlHandler", GetLastError()));
  return {};
}

StopLevel stopLevel() { return static_cast<StopLevel>(gLevel.load()); }

bool sleepUnlessStopped(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + duration;
  for (;;) {
    if (stopLevel() != StopLevel::kNone) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    const DWORD wait = left.count() > 60000 ? 60000 : static_cast<DWORD>(left.count());
    if (gWake == nullptr) {
      Sleep(wait);
    } else {
      WaitForSingleObject(gWake, wait);
    }
  }
}

int stopExitStatus() { return gExitStatus.load(); }

void stopFinished() {
  if (gFinished != nullptr) SetEvent(gFinished);
}

}  // namespace tessarock
