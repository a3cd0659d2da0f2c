#pragma once

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "site/task_fwd.h"

namespace tessarock {

// Runs `task` by its type: "qiskit_strategy_scan" and
// "ai_pinescript_generation"; any other type fails with
// "unsupported task type %q". Tasks run under `limits`.
Result<ResultMap> runTask(const Task& task, const Config& cfg, const Limits& limits);

}  // namespace tessarock
