// Clients of the two local model-server dialects: Ollama's native chat API
// (pulling a missing model once) and the OpenAI-compatible chat completions
// API. Chats are never streamed; every request goes through modelClient().
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "config/config.h"
#include "config/limits.h"
#include "base/error.h"
#include "platform/http.h"
#include "base/json.h"
#include "site/task.h"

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
Result<Json> ollama(const Task& task, const Config& cfg, const Limits& limits,
                    const std::function<bool()>& cancelled = {});

// True when the message, lower-cased, contains both "model" and "not found".
bool isOllamaModelMissing(const Error& error);

// POSTs {"model", "stream": false} to host + "/api/pull" with only the
// Content-Type header, under `deadline`. On a 2xx reply (body not looked at)
// prints "Ollama model <model> ready.". Errors: the encoder's, the
// transport's, or "ollama pull returned <status>: <body trimmed>".
Status pullOllamaModel(const std::string& host, const std::string& model,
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
                              const std::function<bool()>& cancelled = {});

}  // namespace tessarock
