// The worker with short task deadlines: the end-to-end tests run it where a
// task must hit its deadline (an interpreter that hangs, a model server whose
// reply never ends) without minutes of waiting. Scans end after 1.5 s; chats
// get exactly LOCAL_AI_TIMEOUT_SECONDS, without the 30 s floor; the checks
// at start give up after 1.5 s each.
#include "worker/worker.h"

int main() {
  using namespace std::chrono_literals;
  return tessarock::runWorker({.scanDeadline = 1500ms,
                               .minChat = 0ms,
                               .modelServerCheck = 1500ms,
                               .pythonCheck = 1500ms});
}
