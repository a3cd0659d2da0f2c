/*
 * Turns one GET of the configured provider's model list into a single console sentence.
 * modelServerReadiness picks a branch by provider, and both server branches send their request
 * through the shared modelClient() with the options from checkOptions. Each then tests in a fixed
 * order: stop, failed transfer, status, shape of the list, presence of the model. The first test
 * that applies decides the sentence, and later steps dereference what earlier ones proved present,
 * so the order matters. The outcome is text only: no setting changes and no model is pulled here.
 */
#include "generation/model_server_check.h"

#include <initializer_list>
#include <string_view>
#include <vector>

#include "base/console_text.h"
#include "base/http_status.h"
#include "base/json.h"
#include "generation/model_servers.h"
#include "platform/http.h"
#include "platform/stop.h"

namespace tessarock {
namespace {

// The check ends early once the contributor asks the worker to stop.
bool stopAsked() { return stopLevel() != StopLevel::kNone; }

// The deadline goes in directly, without the minChat floor that chat requests get (3 seconds
// against 30 by default), so a silent server delays the start only briefly.
HttpRequestOptions checkOptions(const Limits& limits) {
  HttpRequestOptions options;
  options.deadline = limits.modelServerCheck;
  options.cancelled = stopAsked;
  return options;
}

// What happens to generation tasks while the model server cannot serve them.
std::string withoutModel(const Config& cfg) {
  // Both texts are clauses that callers place after "so " and finish with their own ending, so
  // they carry no capital and no full stop.
  return cfg.LocalAIFallbackOnError
             ? "generation tasks will get the built-in strategy"
             : "generation tasks will fail (LOCAL_AI_FALLBACK_ON_ERROR is off)";
}

// The model names of a list reply: Ollama's {"models": [{"name", "model"}]}
// or the OpenAI-compatible {"data": [{"id"}]}; nullopt when the reply is not
// such a list.
std::optional<std::vector<std::string>> listedModels(const std::string& body,
                                                     std::string_view listKey,
                                                     std::initializer_list<const char*> nameKeys) {
  auto reply = decodeJSON(body);
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto list = reply->find(std::string(listKey));
  if (list == reply->end()) return std::nullopt;
  // A null list reads as an empty one: {"models": null} leads to "does not have" the model, while
  // a reply without the key is refused as not being a list.
  if (list->is_null()) return std::vector<std::string>{};
  if (!list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& entry : *list) {
    for (const char* key : nameKeys) {
      const std::string name = str(entry, key, "");
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

// Ollama takes a name without a tag for its ":latest".
bool ollamaHas(const std::vector<std::string>& names, const std::string& model) {
  // With "foo" configured, a listed "foo:latest" matches but "foo:8b" does not; with "foo:8b"
  // configured, only that exact name does.
  const bool untagged = model.find(':') == std::string::npos;
  for (const std::string& name : names) {
    if (name == model || (untagged && name == model + ":latest")) return true;
  }
  return false;
}

// Made to stand inside the callers' parentheses. Seven names give the first five and " and 2
// more"; exactly five give no suffix.
std::string someOf(const std::vector<std::string>& names) {
  if (names.empty()) return "no model";
  std::string out;
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

std::optional<std::string> ollamaReadiness(const Config& cfg, const Limits& limits) {
  const std::string where = "Ollama at " + cfg.OllamaHost;
  const auto reply = modelClient().get(cfg.OllamaHost + "/api/tags", {},
                                       checkOptions(limits));
  // A request cut short by a stop says nothing about the server.
  if (!reply && stopAsked()) return std::nullopt;
  if (!reply) {
    return "Model server: cannot reach " + where + " (" + oneLine(reply.error().message()) +
           "), so " + withoutModel(cfg) +
           " until it runs. Start Ollama (\"ollama serve\") or set OLLAMA_HOST to its address.";
  }
  if (!isSuccessStatus(reply->status)) {
    return "Model server: " + where + " answered " + std::to_string(reply->status) +
           " to its list of models (" + oneLine(reply->body) + "), so " + withoutModel(cfg) +
           ". Check that OLLAMA_HOST is Ollama's address.";
  }
  const auto names = listedModels(reply->body, "models", {"name"});
  if (!names) {
    return "Model server: " + where +
           " answered, but not with Ollama's list of models, so " + withoutModel(cfg) +
           ". Check that OLLAMA_HOST is Ollama's address (port 11434 unless you changed it).";
  }
  if (ollamaHas(*names, cfg.OllamaModel))
    return "Model server: " + where + " is running and has " + cfg.OllamaModel + ".";
  // Not reported as a failure, because ollama() pulls the model itself when its first chat request
  // fails with a "model ... not found" error.
  if (cfg.OllamaAutoPull) {
    return "Model server: " + where + " is running but does not have " + cfg.OllamaModel +
           " yet; the first generation task will download it (several GB, up to an hour).";
  }
  return "Model server: " + where + " is running but does not have " + cfg.OllamaModel +
         " and OLLAMA_AUTO_PULL is off, so " + withoutModel(cfg) + ". Run \"ollama pull " +
         cfg.OllamaModel + "\" or set OLLAMA_MODEL to one it has (" + someOf(*names) + ").";
}

std::optional<std::string> openAIReadiness(const Config& cfg, const Limits& limits) {
  const std::string where = "the OpenAI-compatible server at " + cfg.LocalAIBaseURL;
  HttpHeaders headers;
  // An empty key sends no Authorization header at all, the same rule the chat requests follow.
  if (!cfg.LocalAIAPIKey.empty()) headers.emplace_back("Authorization", "Bearer " + cfg.LocalAIAPIKey);
  const auto reply = modelClient().get(cfg.LocalAIBaseURL + "/models", headers,
                                       checkOptions(limits));
  // Only a failed request is dropped on a stop; a reply that did arrive is still reported.
  if (!reply && stopAsked()) return std::nullopt;
  if (!reply) {
    return "Model server: cannot reach " + where + " (" + oneLine(reply.error().message()) +
           "), so " + withoutModel(cfg) +
           " until it runs. Start the server (LM Studio: its local server) or set "
           "LOCAL_AI_BASE_URL to its address.";
  }
  // Unlike the Ollama branch, this one does not predict failing tasks: chat uses
  // /chat/completions, which may work on a server that does not serve /models.
  if (!isSuccessStatus(reply->status)) {
    return "Model server: " + where + " answered " + std::to_string(reply->status) +
           " to its list of models (" + oneLine(reply->body) +
           "); generation tasks will still try it. Check LOCAL_AI_BASE_URL (it usually ends in "
           "/v1).";
  }
  const auto names = listedModels(reply->body, "data", {"id"});
  if (!names) {
    return "Model server: " + where +
           " answered, but not with a list of models; generation tasks will still try it. Check "
           "LOCAL_AI_BASE_URL (it usually ends in /v1).";
  }
  for (const std::string& name : *names) {
    // Names must match exactly, without the ":latest" rule, since the chat request sends
    // LocalAIModel as it is written.
    if (name == cfg.LocalAIModel)
      return "Model server: " + where + " is running and lists " + cfg.LocalAIModel + ".";
  }
  return "Model server: " + where + " is running but does not list " + cfg.LocalAIModel +
         " (it lists " + someOf(*names) +
         "); load that model in the server or set LOCAL_AI_MODEL to one it lists.";
}

}  // namespace

std::optional<std::string> modelServerReadiness(const Config& cfg, const Limits& limits) {
  if (cfg.LocalAIProvider == "demo")
    return "Model server: none needed; the demo provider's answers are built in.";
  if (cfg.LocalAIProvider == "openai-compatible" || cfg.LocalAIProvider == "lmstudio")
    return openAIReadiness(cfg, limits);
  // Every other provider value, an unknown one included, is checked as Ollama.
  return ollamaReadiness(cfg, limits);
}

}  // namespace tessarock
