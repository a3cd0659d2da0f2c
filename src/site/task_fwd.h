// The task record and the result map by name only, for headers that take a
// task by reference or declare a function returning a result map; code that
// reads or fills them includes site/task.h.
#pragma once

#include <optional>

#include "base/json_fwd.h"

namespace tessarock {

struct Task;

// What a task produces and the site receives as "result": a JSON object, or
// nullopt (reported as null).
using ResultMap = std::optional<Json>;

}  // namespace tessarock
