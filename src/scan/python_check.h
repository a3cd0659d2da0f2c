// The check at start of the scan task: the interpreter named by PYTHON, as
// a scan would start it, in one console line.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "config/limits.h"

namespace tessarock {

// The interpreter named by PYTHON, found as a scan finds it and started on a
// script as a scan starts its own (runPythonScript: never importing from the
// current folder), though at normal priority: its full path, its version,
// and whether Qiskit imports; nullopt when a stop ended the interpreter.
std::optional<std::string> pythonReadiness(const Config& cfg, const Limits& limits);

}  // namespace tessarock
