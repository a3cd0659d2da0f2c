/*
 * Chooses who answers a generation task, checks the answer and decides what takes its place. The
 * demo template returns at once; a model server's answer has to pass hasValidPineBlock(), and a
 * failure goes back as an error or on to fallbackAI(), depending on its kind and the settings.
 */
#include "generation/generation_task.h"

#include "generation/model_servers.h"
#include "generation/pine_templates.h"
#include "platform/console.h"

namespace tessarock {

bool hasValidPineBlock(std::string_view text) {
  const auto has = [text](std::string_view part) {
    return text.find(part) != std::string_view::npos;
  };
  // Plain substring tests: a fenced strategy( under //@version=5 fails on the version alone.
  return has("```") && has("//@version=6") && (has("strategy(") || has("indicator("));
}

Result<ResultMap> runLocalAI(const Task& task, const Config& cfg, const Limits& limits,
                             const std::function<bool()>& cancelled) {
  if (cfg.LocalAIProvider == "demo") return demoAI(task);

  // Any provider name besides these two and "demo" goes to ollama().
  const bool openAI =
      cfg.LocalAIProvider == "openai-compatible" || cfg.LocalAIProvider == "lmstudio";
  auto answer = openAI ? openAICompatible(task, cfg, limits, cancelled)
                        : ollama(task, cfg, limits, cancelled);
  if (!answer) {
    // Tested before the fallback setting, which would otherwise turn a cancelled request into a
    // finished answer.
    if (answer.error().kind() == ErrorKind::kCancelled) return fail(std::move(answer).error());
    if (!cfg.LocalAIFallbackOnError) return fail(std::move(answer).error());
    const std::string& reason = answer.error().message();
    consoleWrite("AI provider error, using Pine fallback: " + reason + "\n");
    return fallbackAI(task, reason);
  }
  // A trader must always get code that pastes into TradingView, so a prose
  // answer is replaced whatever the fallback setting says.
  if (!hasValidPineBlock(str(*answer, "content", ""))) {
    return fallbackAI(task,
                      "il modello locale ha risposto senza un blocco Pine Script valido con "
                      "//@version=6");
  }
  return std::move(*answer);
}

}  // namespace tessarock
