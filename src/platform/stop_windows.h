// The Windows stop handlers themselves, for the tests: they cannot close a
// console, log off or shut down, so they call the handler as Windows would
// and send the session window its messages.
#pragma once

namespace tessarock {

// What the handler does with control event `type` (CTRL_C_EVENT ...):
// records the stop and wakes the loop; for a close or a shutdown it then
// holds the process open until stopFinished() or a few seconds. A logoff
// is taken and ignored. Returns nonzero for the events it handles.
int onConsoleControl(unsigned long type) noexcept;

// The hidden top-level window (an HWND) that installStopHandlers() made
// for the session's end: WM_QUERYENDSESSION is agreed to, WM_ENDSESSION
// with wParam TRUE stops the worker now and holds the window's thread until
// stopFinished() or a few seconds. Null before, or if it could not be made.
void* sessionWindow();

}  // namespace tessarock
