// Stop requests from outside: Ctrl+C, SIGTERM, SIGHUP, a closed console, the
// end of the session. The handlers only record the request and wake the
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
// order to end (SIGTERM, SIGHUP, a closed console, the session's end).
enum class StopRequest { kInterrupt, kTerminate };

// The level after `request` at `current`: a first interrupt asks for a
// graceful stop, a second one (or any order to end) for a stop now. The
// level never goes down.
constexpr StopLevel nextStopLevel(StopLevel current, StopRequest request) {
  if (request == StopRequest::kInterrupt && current == StopLevel::kNone) return StopLevel::kGraceful;
  return StopLevel::kNow;
}

// Moves `level` (a StopLevel held as an int) on by `request` and returns
// the level reached. Handlers run on more than one thread at once (Windows
// runs each control event on a thread of its own; a POSIX signal lands on
// any thread that does not block it), so the move is a compare-and-swap
// loop: a rival's kNow between our read and our write makes the write fail
// and the move start over, never overwritten by our kGraceful. Lock-free
// and async-signal-safe for a lock-free std::atomic<int>; a template only
// so that the tests can put a rival between the read and the write.
template <class AtomicInt>
StopLevel raiseStopLevel(AtomicInt& level, StopRequest request) noexcept {
  int seen = level.load();
  StopLevel next = nextStopLevel(static_cast<StopLevel>(seen), request);
  while (!level.compare_exchange_weak(seen, static_cast<int>(next)))
    next = nextStopLevel(static_cast<StopLevel>(seen), request);
  return next;
}

// Installs the handlers; call once, from the loop's thread, before the loop.
// POSIX: SIGINT is an interrupt, SIGTERM and SIGHUP orders to end; a signal
// that was ignored when the program started (nohup, a background job) stays
// ignored. SIGCHLD is reset to its default disposition. Windows: Ctrl+C and
// Ctrl+Break are interrupts; closing the console and the end of the
// session (shutdown, or the logoff of the session the worker runs in) are
// orders to end, and the handler then holds the process open until
// stopFinished() (Windows allows a few seconds). The session's end comes
// to a hidden window on a thread of its own. A console logoff event, which
// says nothing of whose logoff it is, is ignored.
// Errors: the wake-up channel or the window could not be created (the
// handlers made before still work).
Status installStopHandlers();

// The level asked for so far; safe to call from any thread.
StopLevel stopLevel();

// Sleeps for `duration`, or less when a stop is (or already was) asked for.
// Returns true when the whole duration passed. Any duration is safe:
// milliseconds::max() sleeps until a stop, zero or less not at all.
bool sleepUnlessStopped(std::chrono::milliseconds duration);

// How a wakeable sleep ended.
enum class SleepEnd { kElapsed, kStopped, kWoken };

// Sleeps as sleepUnlessStopped does, but also returns (kWoken) once
// wakeLoop() is called during the sleep: a request from outside the loop's
// thread (pause, resume) that the loop acts on at once.
SleepEnd sleepUnlessWoken(std::chrono::milliseconds duration);

// Wakes the loop's sleep; any thread (not a signal handler).
void wakeLoop() noexcept;

// A graceful stop asked for from inside the program (the "finish" request):
// as a first Ctrl+C, but the exit status stays 0. Any thread.
void requestFinish() noexcept;

// The exit status that tells how the worker was stopped: 128 plus the last
// signal on POSIX (130 after SIGINT, 143 after SIGTERM, 129 after SIGHUP);
// on Windows 130 after Ctrl+C or Ctrl+Break and 143 after a closed console
// or the session's end. 0 when no stop was asked for.
int stopExitStatus();

// Tells a handler that holds the process open (Windows) that the worker has
// finished its stop; nothing to do on POSIX.
void stopFinished();

}  // namespace tessarock
