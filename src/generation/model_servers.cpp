#include "generation/model_servers.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/http_status.h"
#include "base/text.h"
#include "generation/chat_prompt.h"
#include "generation/pine_templates.h"
#include "generation/pull_progress.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/terminal.h"
#include "site/task.h"

namespace tessarock {
namespace {

// curl takes the limit as a C long, 32 bits wide on Windows; a deadline
// beyond some 24 days is no deadline in practice, so longer settings are
// capped there instead of overflowing.
constexpr std::int64_t kMaxDeadlineMs = INT32_MAX;

std::chrono::milliseconds chatDeadline(std::int64_t timeoutSeconds,
                                       std::chrono::milliseconds minChat) {
  const std::chrono::milliseconds asked(timeoutSeconds > kMaxDeadlineMs / 1000
                                            ? kMaxDeadlineMs
                                            : std::max<std::int64_t>(timeoutSeconds, 0) * 1000);
  return std::max(asked, minChat);
}

HttpHeaders jsonHeaders(const std::string& apiKey) {
  HttpHeaders headers = {{"Content-Type", "application/json"}};
  if (!apiKey.empty()) headers.emplace_back("Authorization", "Bearer " + apiKey);
  return headers;
}

// "a string", "an object", "null": the kind as a message names it.
std::string kindName(const Json& value) {
  const std::string_view kind = jsonKind(value);
  if (value.is_null()) return std::string(kind);
  return (kind.front() == 'a' || kind.front() == 'o' ? "an " : "a ") + std::string(kind);
}

// A reply whose parts have the wrong JSON kind cannot be read as the
// dialect's reply record, so it fails like any other undecodable reply
// instead of passing for an empty answer.
Error shapeError(std::string_view dialect, std::string_view where, const Json& got,
                 std::string_view want) {
  return Error("decoding " + std::string(dialect) + " reply: " + std::string(where) + " is " +
               std::string(kindName(got)) + ", want " + std::string(want));
}

// A null part reads like a missing one: servers write null for "nothing".
Result<const Json*> optionalObject(const Json& parent, const char* key, std::string_view dialect,
                                   std::string_view where) {
  const auto it = parent.find(key);
  if (it == parent.end() || it->is_null()) return nullptr;
  if (!it->is_object()) return fail(shapeError(dialect, where, *it, "an object"));
  return &*it;
}

Result<const Json*> replyObject(const Json& reply, std::string_view dialect) {
  if (reply.is_null()) return nullptr;
  if (!reply.is_object()) return fail(shapeError(dialect, "the reply", reply, "an object"));
  return &reply;
}

Json chatResult(std::string_view content, std::string_view provider, const std::string& model) {
  Json result = Json::object();
  result["content"] = std::string(content);
  result["provider"] = std::string(provider);
  result["model"] = model;
  result["generatedAt"] = nowRFC3339();
  return result;
}

Result<std::string> ollamaContent(const Json& reply) {
  constexpr std::string_view kDialect = "Ollama";
  auto top = replyObject(reply, kDialect);
  if (!top) return fail(top.error());
  if (*top == nullptr) return std::string();
  auto message = optionalObject(**top, "message", kDialect, "\"message\"");
  if (!message) return fail(message.error());
  return *message ? str(**message, "content", "") : std::string();
}

// nullopt rather than "" without a choice: "no choices" and "an empty
// response" are different failures.
Result<std::optional<std::string>> firstChoiceContent(const Json& reply) {
  constexpr std::string_view kDialect = "OpenAI-compatible";
  auto top = replyObject(reply, kDialect);
  if (!top) return fail(top.error());
  if (*top == nullptr) return std::nullopt;
  const auto choices = (*top)->find("choices");
  if (choices == (*top)->end() || choices->is_null()) return std::nullopt;
  if (!choices->is_array()) return fail(shapeError(kDialect, "\"choices\"", *choices, "an array"));
  // Every choice must have the reply record's shape, though only the first
  // one is used.
  std::optional<std::string> first;
  for (std::size_t i = 0; i < choices->size(); ++i) {
    const Json& choice = (*choices)[i];
    const std::string where = "\"choices\"[" + std::to_string(i) + "]";
    std::string content;
    if (!choice.is_null()) {
      if (!choice.is_object()) return fail(shapeError(kDialect, where, choice, "an object"));
      auto message = optionalObject(choice, "message", kDialect, where + ".\"message\"");
      if (!message) return fail(message.error());
      if (*message) {
        // Content given as a list of parts is no answer this worker can
        // use; it must not pass for an empty one.
        const auto text = (*message)->find("content");
        if (text != (*message)->end() && !text->is_null() && !text->is_string())
          return fail(shapeError(kDialect, where + ".\"message\".\"content\"", *text, "a string"));
        content = str(**message, "content", "");
      }
    }
    if (i == 0) first = std::move(content);
  }
  return first;
}

}  // namespace

const HttpClient& modelClient() {
  static const HttpClient client(std::nullopt);
  return client;
}

Result<Json> postRawJSON(const std::string& url, const std::string& apiKey, const Json& body,
                         std::int64_t timeoutSeconds, std::chrono::milliseconds minChat,
                         const std::function<bool()>& cancelled) {
  auto encoded = encodeJSON(body);
  if (!encoded) return fail(encoded.error());
  HttpRequestOptions options;
  options.deadline = chatDeadline(timeoutSeconds, minChat);
  options.cancelled = cancelled;
  auto reply = modelClient().post(url, jsonHeaders(apiKey), *encoded, options);
  if (!reply) return fail(reply.error());
  if (!isSuccessStatus(reply->status))
    return fail(unsuccessfulReply(url, reply->status, reply->body));
  // A model may produce an invalid UTF-8 byte now and then; the answer is
  // worth more than the byte, which the encoder reports as U+FFFD anyway.
  return decodeJSONLenient(reply->body);
}

bool isOllamaModelMissing(const Error& error) {
  const std::string& message = error.message();
  return containsNoCaseASCII(message, "model") && containsNoCaseASCII(message, "not found");
}

namespace {

// Shows the pull's progress lines: on a terminal one line redrawn in place
// (and ended before anything else is written), elsewhere one line each.
class ProgressLines final {
 public:
  explicit ProgressLines(bool terminal) : terminal_(terminal) {}
  ~ProgressLines() { end(); }
  ProgressLines(const ProgressLines&) = delete;
  ProgressLines& operator=(const ProgressLines&) = delete;

  void show(const std::string& line) {
    if (!terminal_) {
      consoleWrite(line + "\n");
      return;
    }
    // The old line may be longer: blanks cover its tail.
    std::string shown = line;
    if (shown.size() < width_) shown.append(width_ - shown.size(), ' ');
    if (open_) consoleReturnToLineStart();
    consoleWrite(shown);
    width_ = line.size();
    open_ = true;
  }

  void end() {
    if (open_) consoleWrite("\n");
    open_ = false;
    width_ = 0;
  }

 private:
  bool terminal_;
  bool open_ = false;
  std::size_t width_ = 0;
};

}  // namespace

Status pullOllamaModel(const std::string& host, const std::string& model,
                       std::chrono::milliseconds deadline,
                       const std::function<bool()>& cancelled) {
  auto encoded = encodeJSON(Json{{"model", model}, {"stream", true}});
  if (!encoded) return fail(encoded.error());

  const bool terminal = stdoutIsTerminal();
  ProgressLines lines(terminal);
  PullProgress progress(model, terminal);
  PullStream stream;
  // An error status comes with the server's text, not with progress lines.
  std::string raw;
  const PullStream::OnUpdate onUpdate = [&](const PullUpdate& update) {
    if (auto line = progress.update(update, PullProgress::Clock::now())) lines.show(*line);
  };
  HttpRequestOptions options;
  options.deadline = deadline;
  options.cancelled = cancelled;
  // Runs inside the transfer's C callback: nothing may be thrown through it.
  bool outOfMemory = false;
  options.onBody = [&](std::string_view piece) {
    try {
      if (raw.size() < kMaxPullLine) raw.append(piece.substr(0, kMaxPullLine - raw.size()));
      return stream.feed(piece, onUpdate);
    } catch (...) {
      outOfMemory = true;
      return false;
    }
  };
  auto reply = modelClient().post(host + "/api/pull", jsonHeaders(""), *encoded, options);
  if (reply) stream.finish(onUpdate);
  lines.end();
  // A line over the limit ended the transfer; that is the failure to tell.
  if (!reply && stream.error()) return fail(*stream.error());
  if (outOfMemory) return fail("ollama pull: out of memory while reading the progress");
  if (!reply) return fail(reply.error());
  if (!isSuccessStatus(reply->status))
    return fail(unsuccessfulReply("ollama pull", reply->status, raw));
  if (stream.error()) return fail(*stream.error());
  if (!stream.succeeded()) {
    if (!reply->readError.empty()) return fail("ollama pull broke off: " + reply->readError);
    return fail("ollama pull ended before it succeeded (last status: " +
                (stream.lastStatus().empty() ? std::string("none")
                                             : quote(stream.lastStatus())) +
                ")");
  }
  consoleWrite("Ollama model " + model + " ready.\n");
  return {};
}

namespace {

// A whole non-negative number of the reply (every number decodes as a
// double).
std::optional<std::int64_t> countIn(const Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!(v >= 0 && v < 9e18)) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

}  // namespace

Result<Json> ollama(const Task& task, const Config& cfg, const Limits& limits,
                    const std::function<bool()>& cancelled, ChatFigures* figures) {
  Json options = Json::object();
  options["num_predict"] = cfg.LocalAIMaxTokens;
  options["temperature"] = cfg.LocalAITemperature;
  Json body = Json::object();
  body["model"] = cfg.OllamaModel;
  body["stream"] = false;
  body["messages"] = toJson(localAIMessages(task.Input));
  body["options"] = std::move(options);

  const std::string url = cfg.OllamaHost + "/api/chat";
  auto reply = postRawJSON(url, "", body, cfg.LocalAITimeoutSeconds, limits.minChat, cancelled);
  if (!reply && cfg.OllamaAutoPull && isOllamaModelMissing(reply.error())) {
    consoleWrite("Ollama model " + cfg.OllamaModel +
                 " not found. Pulling it now; this can take several minutes...\n");
    if (auto pulled = pullOllamaModel(cfg.OllamaHost, cfg.OllamaModel, limits.pullDeadline,
                                  cancelled);
        !pulled) {
      return fail(Error::wrap("ollama model pull failed for " + cfg.OllamaModel + ": ",
                              std::move(pulled).error()));
    }
    reply = postRawJSON(url, "", body, cfg.LocalAITimeoutSeconds, limits.minChat, cancelled);
  }
  if (!reply) return fail(reply.error());
  if (figures != nullptr) {
    figures->tokens = countIn(*reply, "eval_count");
    if (auto ns = countIn(*reply, "eval_duration")) figures->generating = std::chrono::nanoseconds(*ns);
  }

  auto content = ollamaContent(*reply);
  if (!content) return fail(content.error());
  const std::string_view trimmed = trimSpace(*content);
  if (trimmed.empty()) return fail("Ollama returned an empty response");
  return chatResult(trimmed, "ollama", cfg.OllamaModel);
}

Status unloadOllamaModel(const std::string& host, const std::string& model,
                         std::chrono::milliseconds deadline,
                         const std::function<bool()>& cancelled) {
  // A generate request without a prompt and with keep_alive 0 is Ollama's
  // documented way to unload a model; the deadline is the floor with a
  // zero time-out.
  const Json body{{"keep_alive", 0}, {"model", model}};
  auto reply = postRawJSON(host + "/api/generate", "", body, 0, deadline, cancelled);
  if (!reply) return fail(reply.error());
  return {};
}

Result<Json> openAICompatible(const Task& task, const Config& cfg, const Limits& limits,
                              const std::function<bool()>& cancelled, ChatFigures* figures) {
  Json body = Json::object();
  body["model"] = cfg.LocalAIModel;
  body["temperature"] = cfg.LocalAITemperature;
  body["max_tokens"] = cfg.LocalAIMaxTokens;
  body["messages"] = toJson(localAIMessages(task.Input));

  auto reply = postRawJSON(cfg.LocalAIBaseURL + "/chat/completions", cfg.LocalAIAPIKey, body,
                           cfg.LocalAITimeoutSeconds, limits.minChat, cancelled);
  if (!reply) return fail(reply.error());
  if (figures != nullptr && reply->is_object()) {
    if (const auto usage = reply->find("usage"); usage != reply->end())
      figures->tokens = countIn(*usage, "completion_tokens");
  }
  auto content = firstChoiceContent(*reply);
  if (!content) return fail(content.error());
  if (!*content) return fail("local OpenAI-compatible server returned no choices");
  const std::string_view trimmed = trimSpace(**content);
  if (trimmed.empty()) return fail("local OpenAI-compatible server returned an empty response");
  return chatResult(trimmed, "openai-compatible", cfg.LocalAIModel);
}

}  // namespace tessarock
