#pragma once

#include "config/config.h"
#include "platform/error.h"
#include "site/task.h"

namespace tessarock {

// Runs `task` by its type: "qiskit_strategy_scan" and
// "ai_pinescript_generation"; any other type fails with
// "unsupported task type %q".
Result<ResultMap> runTask(const Task& task, const Config& cfg);

}  // namespace tessarock
