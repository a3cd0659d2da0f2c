#include "platform/process.h"

#include <chrono>
#include <string>

#include "base/text.h"
#include "base/wait_millis.h"
#include "platform/child_process.h"

namespace tessarock {
namespace {

using Clock = std::chrono::steady_clock;

// How often `cancelled` is asked at the least.
constexpr auto kCancelSlice = std::chrono::milliseconds(100);

enum class Ending { kEnded, kDeadline, kCancelled, kOverCap };

}  // namespace

// The one loop of every run: it lasts until the child has ended and both
// outputs are closed. Its end leaves leftovers of the group that would hold
// the outputs, so the group goes with it; something outside the group (a
// process in a session of its own) may still hold them, and the deadline,
// a stop and the caps then apply exactly as while the child lived.
Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view stdinData, Clock::time_point deadline,
                                 const ProcessOptions& options) {
  auto path = findProgram(program);
  if (!path) return fail(path.error());
  auto child = ChildProcess::start(*path, args, stdinData, options.lowPriority,
                                   options.outputCapMB << 20);
  if (!child) return fail(child.error());

  bool exited = false;
  Ending ending = Ending::kEnded;
  for (;;) {
    if (!exited) {
      auto ended = child->exited();
      if (!ended) return fail(ended.error());
      if (*ended) {
        exited = true;
        child->endGroup();
      }
    }
    if (child->overCap() != nullptr) {
      ending = Ending::kOverCap;
      break;
    }
    if (exited && child->outputsClosed()) break;
    if (options.cancelled && options.cancelled()) {
      ending = Ending::kCancelled;
      break;
    }
    if (Clock::now() >= deadline) {
      ending = Ending::kDeadline;
      break;
    }
    TRY(child->readWhenReady(std::chrono::milliseconds(waitMillis(deadline, kCancelSlice))));
  }
  if (ending != Ending::kEnded) {
    child->endGroup();
    child->stopReading();
  }
  const char* overCap = child->overCap();
  auto result = child->finish();
  if (!result) return fail(result.error());
  if (ending == Ending::kOverCap)
    return fail(quote(*path) + ": " + overCap + " larger than " +
                std::to_string(options.outputCapMB) + " MB");
  if (ending == Ending::kDeadline || ending == Ending::kCancelled) {
    (ending == Ending::kDeadline ? result->timedOut : result->cancelled) = true;
    result->exitStatus = 1;
    result->signal = 0;
  }
  return result;
}

}  // namespace tessarock
