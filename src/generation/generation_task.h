#pragma once

#include <string_view>

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "site/task_fwd.h"

namespace tessarock {

// Answers an "ai_pinescript_generation" task with the configured provider,
// replacing a failed or Pine-less answer by the fallback strategy, under
// `limits`.
Result<ResultMap> runLocalAI(const Task& task, const Config& cfg, const Limits& limits);

// True when `text` contains "```", "//@version=6" and "strategy(" or
// "indicator(".
bool hasValidPineBlock(std::string_view text);

}  // namespace tessarock
