// Stop requests from outside: Ctrl+C, SIGTERM, SIGHUP, a closed console, a
// logoff or shutdown. The handlers only record the request and wake the
// loop; the loop's thread does everything else (it asks stopLevel() and
// sleeps through sleepUnlessStopped()).
#pragma once

#include <chrono>

#include "base/error.h"

namespace tessarock {

enum class StopLevel {
  kNone,
  // Finish the task at hand, then stop; stop at once when idle.
  kGraceful,
  // Abandon the task at hand and stop.
  kNow,
};

// What came from outside: an interrupt (SIGINT, Ctrl+C, Ctrl+Break) or an
// order to end (SIGTERM, SIGHUP, a closed console, logoff, shutdown).
enum class StopRequest { kInterrupt, kTerminate };

// The level after `request` at `current`: a first interrupt asks for a
// graceful stop, a second one (or any order to end) for a stop now. The
// level never goes down.
constexpr StopLevel nextStopLevel(StopLevel current, StopRequest request) {
  if (request == StopRequest::kInterrupt && current == StopLevel::kNone) return StopLevel::kGraceful;
  return StopLevel::kNow;
}

// Installs the handlers; call once, from the loop's thread, before the loop.
// POSIX: SIGINT is an interrupt, SIGTERM and SIGHUP orders to end; a signal
// that was ignored when the program started (nohup, a background job) stays
// ignored. SIGCHLD is reset to its default disposition. Windows: Ctrl+C and
// Ctrl+Break are interrupts; closing the console, logoff and shutdown are
// orders to end, and the handler then holds the process open until
// stopFinished() (Windows allows a few seconds).
// Errors: the wake-up channel could not be created.
Status installStopHandlers();

// The level asked for so far; safe to call from any thread.
StopLevel stopLevel();

// Sleeps for `duration`, or less when a stop is (or already was) asked for.
// Returns true when the whole duration passed.
bool sleepUnlessStopped(std::chrono::milliseconds duration);

// The exit status that tells how the worker was stopped: 128 plus the last
// signal on POSIX (130 after SIGINT, 143 after SIGTERM, 129 after SIGHUP);
// on Windows 130 after Ctrl+C or Ctrl+Break and 143 after a closed console,
// logoff or shutdown. 0 when no stop was asked for.
int stopExitStatus();

// Tells a handler that holds the process open (Windows) that the worker has
// finished its stop; nothing to do on POSIX.
void stopFinished();

}  // namespace tessarock
