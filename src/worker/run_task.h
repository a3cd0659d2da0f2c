#pragma once

#include <functional>

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "site/task.h"

namespace tessarock {

// Runs `task` by its type: "qiskit_strategy_scan" and
// "ai_pinescript_generation"; any other type fails with
// "unsupported task type %q". Tasks run under `limits`. Once `cancelled`
// returns true the runner abandons the task (the model request, the
// interpreter's whole group) and fails with an error of kind
// ErrorKind::kCancelled.
Result<ResultMap> runTask(const Task& task, const Config& cfg, const Limits& limits,
                          const std::function<bool()>& cancelled = {});

}  // namespace tessarock
