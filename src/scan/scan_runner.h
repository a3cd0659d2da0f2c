#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "platform/process.h"
#include "site/task_fwd.h"

namespace tessarock {

// Runs `script` with the interpreter `python` the way the worker runs every
// script of its own: written as `name` into a fresh private temporary
// directory (removed afterwards) and started by its path, `input` on its
// standard input. The interpreter then puts that directory, and not the
// current one, at the head of its import path, so a module planted in the
// folder the worker was started from is never imported (Python 2 and 3
// alike). The run is runProcess's, with its errors.
Result<ProcessResult> runPythonScript(const std::string& python, std::string_view name,
                                      std::string_view script, std::string_view input,
                                      std::chrono::steady_clock::time_point deadline,
                                      const ProcessOptions& options);

// Runs a "qiskit_strategy_scan" task: the embedded ranking script, started
// with cfg.Python in a fresh private temporary directory, the task input as
// JSON on its standard input; returns the object it prints. The interpreter
// is ended after limits.scanDeadline. Once `cancelled` returns true the
// interpreter's group is ended and the run fails with "worker stopped before
// the task finished" (ErrorKind::kCancelled).
Result<ResultMap> runQiskit(const Task& task, const Config& cfg, const Limits& limits,
                            const std::function<bool()>& cancelled = {});

}  // namespace tessarock
