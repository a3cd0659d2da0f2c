#pragma once

#include <chrono>
#include <string_view>

#include "config/config.h"
#include "generation/model_servers.h"
#include "platform/error.h"
#include "site/task.h"

namespace tessarock {

// Answers an "ai_pinescript_generation" task with the configured provider,
// replacing a failed or Pine-less answer by the fallback strategy. No chat
// gets less time than `minChat`.
Result<ResultMap> runLocalAI(const Task& task, const Config& cfg,
                             std::chrono::milliseconds minChat = kMinChatDeadline);

// True when `text` contains "```", "//@version=6" and "strategy(" or
// "indicator(".
bool hasValidPineBlock(std::string_view text);

}  // namespace tessarock
