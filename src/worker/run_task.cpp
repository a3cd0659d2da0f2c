#include "worker/run_task.h"

#include <exception>

#include "generation/generation_task.h"
#include "base/text.h"
#include "scan/scan_runner.h"

namespace tessarock {

Result<ResultMap> runTask(const Task& task, const Config& cfg, const Limits& limits,
                          const std::function<bool()>& cancelled) {
  // The runners report failures as values; should a library throw anyway
  // (memory, a JSON accessor), the task fails and the worker goes on.
  try {
    if (task.Type == "qiskit_strategy_scan") return runQiskit(task, cfg, limits, cancelled);
    if (task.Type == "ai_pinescript_generation") return runLocalAI(task, cfg, limits, cancelled);
  } catch (const std::exception& e) {
    return fail(std::string("internal error: ") + e.what());
  }
  return fail("unsupported task type " + quote(task.Type));
}

}  // namespace tessarock
