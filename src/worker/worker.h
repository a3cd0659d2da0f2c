#pragma once

#include "worker/run_task.h"

namespace tessarock {

// The whole program: settings, banner, token check, then the lease-run-report
// loop for as long as the process lives. Returns only the exit status of the
// missing-token exit. Tasks run under `deadlines`.
int runWorker(const TaskDeadlines& deadlines = {});

// Waits for Enter (one line, or the end of standard input) after printing
// "Press Enter to exit.", unless TESSAROCK_NO_PAUSE is exactly "1".
void waitBeforeExit();

}  // namespace tessarock
