#pragma once

#include "config/config.h"
#include "platform/error.h"
#include "site/task.h"

namespace tessarock {

// Runs `task` by its type: "qiskit_strategy_scan" and
// "ai_pinescript_generation"; any other type fails with
// "unsupported task type %q".
Result<ResultMap> runTask(const Task& task, const Config& cfg);

// The Go-style %q quoting of `text`: double quotes with \" \\ \a \b \f \n \r
// \t \v, \xNN for other ASCII controls, DEL and invalid UTF-8 bytes, \uNNNN /
// \UNNNNNNNN for non-printable non-ASCII; printable text stays raw.
std::string quote(const std::string& text);

}  // namespace tessarock
