#include "worker/run_task.h"

#include "generation/generation_task.h"
#include "platform/text.h"
#include "scan/scan_runner.h"

namespace tessarock {
Result<ResultMap> runTask(const Task& task, const Config& cfg) {
  if (task.Type == "qiskit_strategy_scan") return runQiskit(task, cfg);
  if (task.Type == "ai_pinescript_generation") return runLocalAI(task, cfg);
  return fail("unsupported task type " + quote(task.Type));
}

}  // namespace tessarock
