#include "worker/run_task.h"

#include <exception>

#include "base/text.h"
#include "site/task.h"
#include "worker/task_kinds.h"

namespace tessarock {

Result<ResultMap> runTask(const Task& task, const Config& cfg, const Limits& limits,
                          const std::function<bool()>& cancelled) {
  // The runners report failures as values; should a library throw anyway
  // (memory, a JSON accessor), the task fails and the worker goes on.
  try {
    for (const TaskKind& kind : taskKinds())
      if (task.Type == kind.type) return kind.run(task, cfg, limits, cancelled);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
  return fail("unsupported task type " + quote(task.Type));
}

}  // namespace tessarock
