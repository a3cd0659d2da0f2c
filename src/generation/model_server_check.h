// The check at start of the generation task: whether the configured model
// server answers and has the configured model, in one console line.
#pragma once

#include <optional>
#include <string>

#include "config/config.h"
#include "config/limits.h"

namespace tessarock {

// The model server of the configured provider: whether it answers its list
// of models (Ollama: GET /api/tags; OpenAI-compatible: GET <base>/models)
// within limits.modelServerCheck, and whether the configured model is there;
// nullopt when a stop cut the request short.
std::optional<std::string> modelServerReadiness(const Config& cfg, const Limits& limits);

}  // namespace tessarock
