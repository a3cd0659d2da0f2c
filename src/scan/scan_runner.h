#pragma once

#include <functional>

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "site/task.h"

namespace tessarock {

// Runs a "qiskit_strategy_scan" task: the embedded ranking script, started
// with cfg.Python in a fresh private temporary directory, the task input as
// JSON on its standard input; returns the object it prints. The interpreter
// is ended after limits.scanDeadline. Once `cancelled` returns true the
// interpreter's group is ended and the run fails with "worker stopped before
// the task finished" (ErrorKind::kCancelled).
Result<ResultMap> runQiskit(const Task& task, const Config& cfg, const Limits& limits,
                            const std::function<bool()>& cancelled = {});

}  // namespace tessarock
