// The kinds of task the worker takes, one entry each: the type string the
// site sends, the function that runs it, and its check at start. runTask
// and checkReadiness walk this table; a new kind of task is a new entry and
// a folder of its own beside generation/ and scan/.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"
#include "config/limits.h"
#include "site/task_fwd.h"

namespace tessarock {

struct TaskKind {
  std::string_view type;
  // Runs a task of this type (see runTask).
  Result<ResultMap> (*run)(const Task& task, const Config& cfg, const Limits& limits,
                           const std::function<bool()>& cancelled);
  // The one console line of the check at start, without its line end;
  // nullopt when a stop cut the check short.
  std::optional<std::string> (*check)(const Config& cfg, const Limits& limits);
};

// Every kind, in the order the checks at start print their lines.
std::span<const TaskKind> taskKinds();

}  // namespace tessarock
