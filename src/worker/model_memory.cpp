/*
 * Unloads the Ollama model when a pause begins and prints how that went. The loop calls
 * checkpoint() many times during a pause, so the last activity seen is remembered and the unload
 * is tied to the change into kPaused.
 */
#include "worker/model_memory.h"

#include <utility>

#include "base/console_text.h"
#include "generation/model_servers.h"
#include "platform/console.h"

namespace tessarock {
namespace {

// Ollama answers an unload at once; a server that does not is not worth
// holding the pause's first look for.
constexpr std::chrono::seconds kUnloadDeadline{5};

}  // namespace

std::string modelUnloadLine(const std::string& model, const Error* error) {
  if (error != nullptr)
    return "Ollama: could not unload model " + model + " (" + consoleText(error->message()) +
           "); it stays in memory until Ollama lets it go.";
  return "Ollama: model " + model + " unloaded, its memory free until work resumes.";
}

FreeModelOnPause::FreeModelOnPause(const Config& cfg, Unload unload)
    : cfg_(cfg), unload_(std::move(unload)) {
  if (!unload_) {
    unload_ = [](const std::string& host, const std::string& model) {
      return unloadOllamaModel(host, model, kUnloadDeadline);
    };
  }
}

void FreeModelOnPause::checkpoint(const LoopSnapshot& state, SystemTime now) {
  (void)now;
  const bool paused = state.activity == LoopActivity::kPaused;
  // For the activities idle, paused, paused, working, paused this is true at the second and the
  // fifth.
  const bool began = paused && !paused_;
  // Stored before the return below, so that a resume is noted and the next pause counts as new.
  paused_ = paused;
  if (!began || cfg_.LocalAIProvider != "ollama") return;
  const Status unloaded = unload_(cfg_.OllamaHost, cfg_.OllamaModel);
  consoleWrite(modelUnloadLine(cfg_.OllamaModel, unloaded ? nullptr : &unloaded.error()) + "\n");
}

}  // namespace tessarock
