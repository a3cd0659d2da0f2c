// The seam inside the stop: stop.cpp keeps the level, the exit status and
// the sleep once; stop_posix.cpp and stop_windows.cpp install the handlers
// and own the wake-up channel between a handler and the sleeping loop.
#pragma once

#include <chrono>

#include "platform/stop.h"

namespace tessarock {

// Called by a handler: raises the level by `request`, records `exitStatus`
// as stopExitStatus() and wakes the sleeper. Lock-free and
// async-signal-safe; any thread, any number at once.
void recordStop(StopRequest request, int exitStatus) noexcept;

// Platform: makes a waitForWakeup() in progress (or the next one) return.
// Async-signal-safe; does nothing while there is no channel.
void signalWakeup() noexcept;

// Platform: true once installStopHandlers() has made the channel.
bool wakeupChannelOpen();

// Platform: returns after signalWakeup() or after `upTo` (0 to 60 s),
// whichever comes first; may return early for no reason. Only the loop's
// thread calls it.
void waitForWakeup(std::chrono::milliseconds upTo);

}  // namespace tessarock
