// The worker with short limits: the end-to-end tests run it where a task
// must hit its deadline (an interpreter that hangs, a model server whose
// reply never ends) or where the site keeps failing, without minutes of
// waiting. Scans end after 1.5 s; chats get exactly
// LOCAL_AI_TIMEOUT_SECONDS, without the 30 s floor. A kept report is sent
// again after 0.1, 0.2, 0.4, 0.4 ... s and given up after 3 s; Retry-After
// is obeyed up to 1.5 s; lease errors in a row wait at most the larger of
// WORKER_POLL_MS and 0.4 s; the report after a stop-now gets 1 s; the checks
// at start give up after 1.5 s each. A lease on its way when a graceful stop
// comes gets a long 15 s, so that a test can tell it from a stop-now, which
// cuts the lease at once.
#include "worker/worker.h"

int main() {
  using namespace std::chrono_literals;
  return tessarock::runWorker({.scanDeadline = 1500ms,
                               .minChat = 0ms,
                               .pullDeadline = 3600s,
                               .modelServerCheck = 1500ms,
                               .pythonCheck = 1500ms,
                               .reportFirstGap = 100ms,
                               .reportMaxGap = 400ms,
                               .reportGiveUp = 3s,
                               .reportRetryAfterCap = 1500ms,
                               .leaseRetryAfterCap = 1500ms,
                               .leaseMaxWait = 400ms,
                               .stopReport = 1s,
                               .leaseGrace = 15s});
}
