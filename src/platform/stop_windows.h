// The Windows console control handler itself, for the tests: they cannot
// close a console or log off, so they call it as Windows would.
#pragma once

namespace tessarock {

// What the handler does with control event `type` (CTRL_C_EVENT ...):
// records the stop and wakes the loop; for a close, logoff or shutdown it
// then holds the process open until stopFinished() or a few seconds.
// Returns nonzero for the events it handles.
int onConsoleControl(unsigned long type) noexcept;

}  // namespace tessarock
