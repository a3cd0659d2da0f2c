#include "platform/stop_windows.h"

#include <windows.h>

#include <string>

#include "base/retry_policy.h"
#include "platform/os_error_windows.h"
#include "platform/stop.h"
#include "platform/stop_wake.h"

namespace tessarock {
namespace {

// Set by the handler to cut the loop's sleep short.
HANDLE gWake = nullptr;
// Set by the loop once its stop is done; a close, logoff or shutdown
// handler waits for it, since the process dies as soon as that handler
// returns.
HANDLE gFinished = nullptr;

// Windows ends the process about 5 s after a close; a little less, so that
// the handler's return, not the kill, ends it.
constexpr DWORD kHoldOpenMs = static_cast<DWORD>(kHoldOpen.count());

// The exit statuses a POSIX shell would show for the same requests.
constexpr int kInterruptStatus = 130;
constexpr int kTerminateStatus = 143;

// The hidden window that hears of the session's end; see sessionWindow().
HWND gSessionWindow = nullptr;

BOOL WINAPI onControl(DWORD type) noexcept {
  return onConsoleControl(type) != 0 ? TRUE : FALSE;
}

// Records an order to end and keeps the calling thread (the one Windows
// kills the process after) until the loop has finished its stop.
void stopAndHoldOpen() noexcept {
  recordStop(StopRequest::kTerminate, kTerminateStatus);
  WaitForSingleObject(gFinished, kHoldOpenMs);
}

LRESULT CALLBACK onSessionMessage(HWND window, UINT message, WPARAM wParam,
                                  LPARAM lParam) noexcept {
  switch (message) {
    case WM_QUERYENDSESSION:
      // Agreed, and nothing more yet: another program may still refuse,
      // and the session then goes on with the worker in it.
      return TRUE;
    case WM_ENDSESSION:
      // The session ends once every window has returned from this: the
      // stop is done here. The message goes to the windows of the session
      // that ends, so unlike a console logoff event it is our own logoff.
      if (wParam != FALSE) stopAndHoldOpen();
      return 0;
    default:
      return DefWindowProcW(window, message, wParam, lParam);
  }
}

// What the window thread hands back to installStopHandlers().
struct WindowStart {
  HANDLE ready = nullptr;
  DWORD error = ERROR_SUCCESS;
};

// The window thread: makes the window, then serves its messages for the
// life of the process.
DWORD WINAPI sessionWindowThread(void* param) {
  auto* start = static_cast<WindowStart*>(param);
  const HINSTANCE module = GetModuleHandleW(nullptr);
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = onSessionMessage;
  windowClass.hInstance = module;
  windowClass.lpszClassName = L"TessarockWorkerSession";
  // A top-level window, never shown: a message-only window gets no
  // broadcast, and the session's end is one.
  HWND window = nullptr;
  if (RegisterClassW(&windowClass) != 0)
    window = CreateWindowExW(0, windowClass.lpszClassName, L"Tessarock worker", WS_OVERLAPPED, 0, 0,
                             0, 0, nullptr, nullptr, module, nullptr);
  if (window == nullptr) {
    start->error = GetLastError();
    SetEvent(start->ready);
    return 1;
  }
  gSessionWindow = window;
  SetEvent(start->ready);
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
  return 0;
}

// Starts the window thread and waits until its window exists.
Status startSessionWindow() {
  WindowStart start;
  start.ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (start.ready == nullptr) return fail(osError("stop handler: CreateEvent", GetLastError()));
  HANDLE thread = CreateThread(nullptr, 0, sessionWindowThread, &start, 0, nullptr);
  if (thread == nullptr) {
    const DWORD error = GetLastError();
    CloseHandle(start.ready);
    return fail(osError("stop handler: CreateThread", error));
  }
  WaitForSingleObject(start.ready, INFINITE);
  CloseHandle(start.ready);
  CloseHandle(thread);
  if (start.error != ERROR_SUCCESS)
    return fail(osError("stop handler: CreateWindowEx", start.error));
  return {};
}

}  // namespace

int onConsoleControl(unsigned long type) noexcept {
  switch (type) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      recordStop(StopRequest::kInterrupt, kInterruptStatus);
      return 1;
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      stopAndHoldOpen();
      return 1;
    case CTRL_LOGOFF_EVENT:
      // Only a process that outlives logoffs (one a service runs) gets
      // this, for anyone's logoff: not an order to end. Handled, so that
      // the default handler does not end the process either.
      return 1;
    default:
      return 0;
  }
}

void* sessionWindow() { return gSessionWindow; }

void signalWakeup() noexcept {
  if (gWake != nullptr) SetEvent(gWake);
}

bool wakeupChannelOpen() { return gWake != nullptr; }

void waitForWakeup(std::chrono::milliseconds upTo) {
  WaitForSingleObject(gWake, static_cast<DWORD>(upTo.count()));
}

Status installStopHandlers() {
  if (gWake == nullptr) {
    gFinished = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (wake == nullptr || gFinished == nullptr)
      return fail(osError("stop handler: CreateEvent", GetLastError()));
    gWake = wake;
  }
  // A console started with Ctrl+C disabled (CREATE_NEW_PROCESS_GROUP) would
  // still deliver Ctrl+Break; Ctrl+C is turned back on for us.
  SetConsoleCtrlHandler(nullptr, FALSE);
  if (!SetConsoleCtrlHandler(onControl, TRUE))
    return fail(osError("stop handler: SetConsoleCtrlHandler", GetLastError()));
  // With user32.dll in the process, Windows sends a logoff or shutdown to
  // windows alone, never to the console handler.
  if (gSessionWindow == nullptr) TRY(startSessionWindow());
  return {};
}

void stopFinished() {
  if (gFinished != nullptr) SetEvent(gFinished);
}

}  // namespace tessarock
