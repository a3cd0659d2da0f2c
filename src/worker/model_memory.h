// A pause gives the model's memory back: when any pause begins (one the
// contributor asked for or one of the settings) and the provider is Ollama,
// the model is unloaded, so that a game or the contributor's own work has
// the graphics memory at once. Ollama loads it again for the next chat. The
// demo provider and OpenAI-compatible servers have no standard way, and
// nothing is asked of them.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"
#include "config/config.h"
// loop_state.h names ResultMap without its header.
#include "site/task_fwd.h"
#include "worker/loop_state.h"

namespace tessarock {

// The line said once the unload was asked for (`error` null when Ollama
// took it), without its line end.
std::string modelUnloadLine(const std::string& model, const Error* error);

// The observer that unloads the model at the first checkpoint of each pause.
class FreeModelOnPause final : public LoopObserver {
 public:
  // `unload` stands in for unloadOllamaModel in tests.
  using Unload = std::function<Status(const std::string& host, const std::string& model)>;
  explicit FreeModelOnPause(const Config& cfg, Unload unload = {});

  void checkpoint(const LoopSnapshot& state, SystemTime now) override;

 private:
  const Config& cfg_;
  Unload unload_;
  bool paused_ = false;
};

}  // namespace tessarock
