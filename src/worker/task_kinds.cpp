/*
 * Ties each task type to its runner and its start check in one constant table, whose static
 * storage keeps the returned span valid.
 */
#include "worker/task_kinds.h"

#include <array>

#include "generation/generation_task.h"
#include "generation/model_server_check.h"
#include "scan/python_check.h"
#include "scan/scan_runner.h"

namespace tessarock {

std::span<const TaskKind> taskKinds() {
  static constexpr std::array<TaskKind, 2> kKinds = {{
      {"ai_pinescript_generation", &runLocalAI, &modelServerReadiness},
      {"qiskit_strategy_scan", &runQiskit, &pythonReadiness},
  }};
  return kKinds;
}

}  // namespace tessarock
