#pragma once

#include "config/limits.h"
#include "worker/preferences.h"

namespace tessarock {

// The whole program: settings, banner, token check, then the lease-run-report
// loop for as long as the process lives. Returns only the exit status of the
// missing-token exit. Tasks run under `limits`: the program passes the
// fixed ones, Limits{}.
int runWorker(const Limits& limits);
// The same, reading the computer (power source, input idle time) through
// `computer`: tests put stand-ins there.
int runWorker(const Limits& limits, const ComputerReaders& computer);

// Waits for Enter (one line, or the end of standard input) after printing
// "Press Enter to exit.", unless TESSAROCK_NO_PAUSE is exactly "1".
void waitBeforeExit();

}  // namespace tessarock
