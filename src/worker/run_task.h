#pragma once

#include <chrono>

#include "config/config.h"
#include "generation/model_servers.h"
#include "platform/error.h"
#include "scan/scan_runner.h"
#include "site/task.h"

namespace tessarock {

// The fixed time limits inside a task. The program always runs with these;
// tests of the whole loop build a worker with shorter ones, so that a hung
// interpreter or a model server that never finishes its reply takes seconds.
struct TaskDeadlines {
  std::chrono::milliseconds scan = kScanDeadline;
  std::chrono::milliseconds minChat = kMinChatDeadline;
};

// Runs `task` by its type: "qiskit_strategy_scan" and
// "ai_pinescript_generation"; any other type fails with
// "unsupported task type %q".
Result<ResultMap> runTask(const Task& task, const Config& cfg, const TaskDeadlines& deadlines = {});

}  // namespace tessarock
