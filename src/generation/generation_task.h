#pragma once

#include <functional>
#include <string_view>

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "site/task.h"

namespace tessarock {

// Answers an "ai_pinescript_generation" task with the configured provider,
// replacing a failed or Pine-less answer by the fallback strategy, under
// `limits`. Once `cancelled` returns true the model request is abandoned and
// its error (ErrorKind::kCancelled) returned: no fallback answer then, since
// nobody asked for the task to end that way.
Result<ResultMap> runLocalAI(const Task& task, const Config& cfg, const Limits& limits,
                             const std::function<bool()>& cancelled = {});

// True when `text` contains "```", "//@version=6" and "strategy(" or
// "indicator(".
bool hasValidPineBlock(std::string_view text);

}  // namespace tessarock
