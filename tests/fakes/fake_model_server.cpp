/*
 * Imitates the HTTP side of Ollama and of an OpenAI-compatible server on a local port, served from
 * a background thread. Chat and pull requests are recorded first, then answered by the next
 * scripted reply for their path or, with none left, by simulate, which keeps a set of installed
 * models: a chat with an absent Ollama model fails until a pull adds it. Model lists take the same
 * scripted-first way but are recorded apart. Test and server threads share the models, scripts,
 * answer and records, so one mutex covers them.
 */
#include "fakes/fake_model_server.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace tessarock::fakes {
namespace {

using Ordered = nlohmann::ordered_json;

constexpr std::string_view kDefaultAnswer =
    "Ecco una strategia di esempio.\n\n"
    "```pinescript\n"
    "//@version=6\n"
    "strategy(\"Fake EMA Cross\", overlay=true)\n"
    "fast = ta.ema(close, 9)\n"
    "slow = ta.ema(close, 21)\n"
    "if ta.crossover(fast, slow)\n"
    "    strategy.entry(\"L\", strategy.long)\n"
    "plot(fast)\n"
    "```\n";

FakeReply jsonError(int status, const std::string& message) {
  return {status, Ordered{{"error", message}}.dump(), {}};
}

}  // namespace

FakeModelServer::FakeModelServer() : answer_(kDefaultAnswer) {
  // One request per connection: an idle keep-alive connection would hold
  // the destructor for the whole keep-alive time-out.
  server_.set_keep_alive_max_count(1);
  for (std::string_view path : {kOllamaChatPath, kOllamaPullPath, kOpenAIChatPath}) {
    server_.Post(std::string(path),
                 [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  }
  for (std::string_view path : {kOllamaTagsPath, kOpenAIModelsPath}) {
    server_.Get(std::string(path),
                [this](const httplib::Request& req, httplib::Response& res) { list(req, res); });
  }
  // Ollama's unload: a generate request with keep_alive 0 and no prompt.
  server_.Post(std::string(kOllamaGeneratePath),
               [this](const httplib::Request& req, httplib::Response& res) {
                 record(req);
                 // Parsing without exceptions turns bad JSON into a value that is not an object,
                 // which ends in the 400 below. A missing keep_alive reads as -1, so it cannot
                 // pass for the 0 that asks for an unload.
                 const auto body = Ordered::parse(req.body, nullptr, false);
                 if (body.is_object() && body.value("keep_alive", -1) == 0 &&
                     !body.contains("prompt") && body.value("model", "") != "") {
                   res.set_content(Ordered{{"model", body["model"]},
                                           {"created_at", "2026-01-01T00:00:00Z"},
                                           {"response", ""},
                                           {"done", true},
                                           {"done_reason", "unload"}}
                                       .dump(),
                                   "application/json");
                 } else {
                   res.status = 400;
                   res.set_content(R"({"error":"not an unload"})", "application/json");
                 }
               });
  // Has to be registered last: httplib takes the first POST pattern that matches, and this one
  // matches any path. Requests to unknown paths are still recorded, so a test can see a wrong URL.
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) {
    record(req);
    res.status = 404;
    res.set_content("404 page not found", "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model server: cannot bind 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so the destructor could
  // otherwise wait forever.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeModelServer::~FakeModelServer() {
  // stop() ends the accept loop, which lets the thread's function return; joining first would wait
  // forever.
  server_.stop();
  thread_.join();
}

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string FakeModelServer::openAIBaseURL() const { return url() + "/v1"; }

void FakeModelServer::installModel(const std::string& name) {
  std::lock_guard lock(mutex_);
  models_.insert(name);
}

bool FakeModelServer::hasModel(const std::string& name) const {
  std::lock_guard lock(mutex_);
  return models_.contains(name);
}

void FakeModelServer::setAnswer(std::string content) {
  std::lock_guard lock(mutex_);
  answer_ = std::move(content);
}

std::string FakeModelServer::answer() const {
  std::lock_guard lock(mutex_);
  return answer_;
}

void FakeModelServer::script(std::string_view path, FakeReply reply) {
  std::lock_guard lock(mutex_);
  // Replies queue up per path, and each is used once, in the order given. When the queue is empty,
  // the built-in behaviour is back.
  scripted_[std::string(path)].push_back(std::move(reply));
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<RecordedRequest> FakeModelServer::requests(std::string_view path) const {
  std::lock_guard lock(mutex_);
  std::vector<RecordedRequest> out;
  for (const auto& r : requests_) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

void FakeModelServer::record(const httplib::Request& req) {
  std::lock_guard lock(mutex_);
  requests_.push_back({req.method, req.path, req.headers, req.body});
}

// Kept out of requests(), so a look at the model list does not change the counts of chats and
// pulls.
std::vector<RecordedRequest> FakeModelServer::listRequests() const {
  std::lock_guard lock(mutex_);
  return lists_;
}

void FakeModelServer::list(const httplib::Request& req, httplib::Response& res) {
  std::optional<FakeReply> reply;
  {
    std::lock_guard lock(mutex_);
    lists_.push_back({req.method, req.path, req.headers, req.body});
    if (auto it = scripted_.find(req.path); it != scripted_.end() && !it->second.empty()) {
      reply = std::move(it->second.front());
      it->second.pop_front();
    } else {
      const std::vector<std::string> names(models_.begin(), models_.end());
      reply = FakeReply{200, req.path == kOllamaTagsPath ? ollamaTagsBody(names)
                                                         : openAIModelsBody(names), {}};
    }
  }
  // Sleeps after the lock is released; otherwise a slow scripted reply would hold up other
  // handlers and the test's own calls.
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  res.status = reply->status;
  res.set_content(reply->body, "application/json; charset=utf-8");
}

void FakeModelServer::handle(const httplib::Request& req, httplib::Response& res) {
  // Recorded ahead of any delay, so a test can see the request arrive while the reply is still
  // held back.
  record(req);
  std::optional<FakeReply> reply;
  {
    std::lock_guard lock(mutex_);
    if (auto it = scripted_.find(req.path); it != scripted_.end() && !it->second.empty()) {
      reply = std::move(it->second.front());
      it->second.pop_front();
    }
  }
  // Called outside the locked block because simulate locks the same mutex itself.
  if (!reply) reply = simulate(req.path, req.body);
  if (reply->delay.count() > 0) std::this_thread::sleep_for(reply->delay);
  res.status = reply->status;
  res.set_content(reply->body, "application/json; charset=utf-8");
}

// Answers the way a server with state would. With tiny:1b not installed, chat gives 404, pull
// inserts the name and reports success, and the next chat gives 200 with the set answer. A pull
// takes whatever non-empty name it is given, so a test that wants it to fail for an unknown model
// has to script that reply.
FakeReply FakeModelServer::simulate(const std::string& path, const std::string& body) {
  const Ordered request = Ordered::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!request.is_object()) return jsonError(400, "invalid request body");
  const auto modelIt = request.find("model");
  // A model that is absent or not a string becomes "", which the two Ollama paths refuse with 400;
  // the OpenAI path accepts it.
  const std::string model =
      modelIt != request.end() && modelIt->is_string() ? modelIt->get<std::string>() : "";

  std::lock_guard lock(mutex_);
  if (path == kOllamaPullPath) {
    if (model.empty()) return jsonError(400, "model is required");
    models_.insert(model);
    return {200, ollamaPullSuccessBody(), {}};
  }
  if (path == kOllamaChatPath) {
    if (model.empty()) return jsonError(400, "model is required");
    if (!models_.contains(model)) return {404, ollamaMissingModelBody(model), {}};
    return {200, ollamaChatBody(model, answer_), {}};
  }
  // Just the OpenAI chat path is left here, as handle is registered for three paths. It does not
  // check the installed models.
  return {200, openAIChatBody(model, {answer_}), {}};
}

// The ordered JSON type writes keys in the order listed here, and the figures are constants, so
// equal arguments give equal bytes.
std::string FakeModelServer::ollamaChatBody(const std::string& model, const std::string& content) {
  return Ordered{{"model", model},
                 {"created_at", "2025-03-14T09:26:53.589793238Z"},
                 {"message", {{"role", "assistant"}, {"content", content}}},
                 {"done_reason", "stop"},
                 {"done", true},
                 {"total_duration", 4883583458LL},
                 {"load_duration", 1334875LL},
                 {"prompt_eval_count", 412},
                 {"prompt_eval_duration", 342546000LL},
                 {"eval_count", 282},
                 {"eval_duration", 4535599000LL}}
      .dump();
}

std::string FakeModelServer::ollamaMissingModelBody(const std::string& model) {
  return Ordered{{"error", "model \"" + model + "\" not found, try pulling it first"}}.dump();
}

std::string FakeModelServer::ollamaPullSuccessBody() {
  return Ordered{{"status", "success"}}.dump();
}

std::string FakeModelServer::ollamaTagsBody(const std::vector<std::string>& models) {
  // Made an array up front: a default value would be null, and with no models the list must be
  // sent as [].
  Ordered list = Ordered::array();
  for (const std::string& name : models) {
    list.push_back({{"name", name},
                    {"model", name},
                    {"modified_at", "2025-03-14T09:20:11.123456789Z"},
                    {"size", 4683087332LL},
                    {"digest", "2af3b81862c6be03c769683af18efdadb2c33f60ff32ab6f83e42c043d6c7816"},
                    {"details",
                     {{"format", "gguf"}, {"family", "qwen2"}, {"parameter_size", "7.6B"},
                      {"quantization_level", "Q4_K_M"}}}});
  }
  return Ordered{{"models", std::move(list)}}.dump();
}

std::string FakeModelServer::openAIModelsBody(const std::vector<std::string>& models) {
  Ordered list = Ordered::array();
  for (const std::string& name : models)
    list.push_back({{"id", name}, {"object", "model"}, {"owned_by", "organization_owner"}});
  return Ordered{{"object", "list"}, {"data", std::move(list)}}.dump();
}

std::string FakeModelServer::openAIChatBody(const std::string& model,
                                            const std::vector<std::string>& contents) {
  Ordered choices = Ordered::array();
  // One choice per text, with its position as index; two texts give indexes 0 and 1. simulate
  // passes a single one.
  for (std::size_t i = 0; i < contents.size(); ++i) {
    choices.push_back({{"index", i},
                       {"message", {{"role", "assistant"}, {"content", contents[i]}}},
                       {"logprobs", nullptr},
                       {"finish_reason", "stop"}});
  }
  return Ordered{
      {"id", "chatcmpl-7f3a9c2e1b"},
      {"object", "chat.completion"},
      {"created", 1741944413},
      {"model", model},
      {"choices", std::move(choices)},
      {"usage", {{"prompt_tokens", 412}, {"completion_tokens", 282}, {"total_tokens", 694}}},
      {"system_fingerprint", model}}
      .dump();
}

int closedLocalPort() {
  // The port number is read before the local server is destroyed, and the destructor then ends the
  // listening. Callers get a port that could be bound a moment ago and on which this fake no
  // longer answers.
  FakeModelServer server;
  return server.port();
}

}  // namespace tessarock::fakes
