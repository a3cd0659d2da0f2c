#pragma once

#include <chrono>

#include "config/config.h"
#include "platform/error.h"
#include "site/task.h"

namespace tessarock {

inline constexpr std::chrono::seconds kScanDeadline{120};

// Runs a "qiskit_strategy_scan" task: the embedded ranking script, started
// with cfg.Python in a fresh private temporary directory, the task input as
// JSON on its standard input; returns the object it prints.
Result<ResultMap> runQiskit(const Task& task, const Config& cfg);
Result<ResultMap> runQiskit(const Task& task, const Config& cfg,
                            std::chrono::milliseconds deadline);

}  // namespace tessarock
