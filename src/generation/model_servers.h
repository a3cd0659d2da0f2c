// Clients of the two local model-server dialects: Ollama's native chat API
// (pulling a missing model once) and the OpenAI-compatible chat completions
// API. Chats are never streamed; every request goes through modelClient().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "platform/http.h"
#include "base/json_fwd.h"
#include "site/task_fwd.h"

namespace tessarock {

// The one HTTP client for model servers: the shared transport with no
// overall time-out, so that each request's own deadline alone applies.
const HttpClient& modelClient();

// POSTs `body` (encoded with encodeJSON) to `url` with
// "Content-Type: application/json" and, only when `apiKey` is not empty,
// "Authorization: Bearer <apiKey>", under a deadline of
// max(timeoutSeconds seconds, minChat). A 2xx
// reply body is decoded as JSON (an empty body is a decoding error) and
// returned. Errors: the encoder's, the transport's ("Post \"<url>\": ..."),
// the decoder's, or for any other status "<url> returned <status>: <body
// trimmed of white space>".
// Once `cancelled` returns true the request is abandoned (ErrorKind::kCancelled);
// so are those of the functions below.
Result<Json> postRawJSON(const std::string& url, const std::string& apiKey, const Json& body,
                         std::int64_t timeoutSeconds, std::chrono::milliseconds minChat,
                         const std::function<bool()>& cancelled = {});

// What a model server says of the answer beyond its text, where it says it:
// the tokens it generated and how long generating them took (Ollama's
// "eval_count" and "eval_duration"; the OpenAI-compatible "usage"'s
// "completion_tokens", with no time).
struct ChatFigures {
  std::optional<std::int64_t> tokens;
  std::optional<std::chrono::nanoseconds> generating;
};

// Asks cfg.OllamaHost + "/api/chat" (no Authorization header, ever) with
// {"messages", "model": OllamaModel, "options": {"num_predict":
// LocalAIMaxTokens, "temperature": LocalAITemperature}, "stream": false}.
// When that fails with a missing model and cfg.OllamaAutoPull is set, prints
// "Ollama model <m> not found. Pulling it now; this can take several
// minutes...", pulls the model (limits.pullDeadline) and sends the identical
// chat once more; no chat gets less than limits.minChat.
// Returns {"content" (trimmed), "provider": "ollama", "model", "generatedAt"}.
// Errors: postRawJSON's; "ollama model pull failed for <m>: <pull error>"
// with the pull error as cause(); a reply of the wrong shape; "Ollama
// returned an empty response" when the content is blank or missing.
// `figures`, when given, learns what the reply says of the answer.
Result<Json> ollama(const Task& task, const Config& cfg, const Limits& limits,
                    const std::function<bool()>& cancelled = {}, ChatFigures* figures = nullptr);

// True when the message, lower-cased, contains both "model" and "not found".
bool isOllamaModelMissing(const Error& error);

// POSTs {"model", "stream": true} to host + "/api/pull" with only the
// Content-Type header, under `deadline`, and reads Ollama's stream of JSON
// lines as it comes, showing progress (status, percent, bytes, rate): on a
// terminal one line redrawn in place, otherwise a line when the status
// changes, every 10 % or after 30 s without one. Once a "success" status
// came, prints "Ollama model <model> ready.". Errors: the encoder's, the
// transport's, "ollama pull returned <status>: <body trimmed>", the text of
// an {"error": ...} line, a line that is not Ollama's (or longer than
// kMaxPullLine), "ollama pull broke off: <why>" and "ollama pull ended
// before it succeeded (last status: ...)" for a stream that stopped short.
Status pullOllamaModel(const std::string& host, const std::string& model,
                       std::chrono::milliseconds deadline,
                       const std::function<bool()>& cancelled = {});

// Asks Ollama to unload `model` from memory now (the graphics memory with
// it): POSTs {"keep_alive":0,"model":<model>} to host + "/api/generate"
// with only the Content-Type header, under `deadline`. Ollama loads the
// model again for the next chat. Errors: postRawJSON's.
Status unloadOllamaModel(const std::string& host, const std::string& model,
                         std::chrono::milliseconds deadline,
                         const std::function<bool()>& cancelled = {});

// Asks cfg.LocalAIBaseURL + "/chat/completions" with "Authorization: Bearer
// <LocalAIAPIKey>" and {"max_tokens", "messages", "model": LocalAIModel,
// "temperature"}; only the first choice is read. Returns {"content"
// (trimmed), "provider": "openai-compatible", "model", "generatedAt"}.
// Errors: postRawJSON's; a reply of the wrong shape; "local
// OpenAI-compatible server returned no choices"; "local OpenAI-compatible
// server returned an empty response".
Result<Json> openAICompatible(const Task& task, const Config& cfg, const Limits& limits,
                              const std::function<bool()>& cancelled = {},
                              ChatFigures* figures = nullptr);

}  // namespace tessarock
