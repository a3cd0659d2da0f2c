// An in-process fake of the two local model servers, listening on
// 127.0.0.1 at a free port, for unit and end-to-end tests.
//
// It speaks Ollama's POST /api/chat and /api/pull and the OpenAI-compatible
// POST /v1/chat/completions. Every POST request (method, path, headers,
// exact body bytes) is recorded before it is answered. Each connection
// carries one request (the reply says "Connection: close").
//
// Unscripted requests are answered like the real servers answer:
//   /api/chat    200 {"model","created_at","message":{"role":"assistant",
//                "content": answer()},"done_reason","done":true,...} when the
//                requested model is installed, else 404
//                {"error":"model \"NAME\" not found, try pulling it first"};
//   /api/pull    installs the requested model, 200 {"status":"success"};
//   /v1/chat/completions
//                200 {"id","object":"chat.completion","created","model",
//                "choices":[{"index":0,"message":{...},"finish_reason":
//                "stop"}],"usage":{...}} with answer() as the content.
//   GET /api/tags       200 {"models":[{"name","model",...}]}, the installed
//                       models, as Ollama lists its local models;
//   GET /v1/models      200 {"object":"list","data":[{"id",...}]}, the
//                       installed models, as OpenAI-compatible servers list
//                       theirs.
// The GETs are recorded apart (listRequests()), so that requests() holds
// the chats and pulls alone.
// A body that is not a JSON object gets 400 {"error": ...}; POSTs to other
// paths get 404 "404 page not found".
// No model is installed at first; answer() is a short valid Pine v6 answer.
//
// script(path, reply) queues a reply for the next request to `path`; queued
// replies are used first, in order, and the simulation resumes when the
// queue is empty.
//
// Usage:
//   FakeModelServer server;
//   server.installModel("qwen2.5-coder:7b");      // or let the worker pull
//   cfg.OllamaHost = server.url();                // http://127.0.0.1:PORT
//   cfg.LocalAIBaseURL = server.openAIBaseURL();  // ... + "/v1"
//   server.script("/api/chat", {500, R"({"error":"boom"})"});
//   ... run the worker ...
//   server.requests("/api/chat")[0].body
#pragma once

#include <httplib.h>

#include <chrono>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fakes/recorded_request.h"

namespace tessarock::fakes {

inline constexpr std::string_view kOllamaChatPath = "/api/chat";
inline constexpr std::string_view kOllamaPullPath = "/api/pull";
inline constexpr std::string_view kOpenAIChatPath = "/v1/chat/completions";
inline constexpr std::string_view kOllamaTagsPath = "/api/tags";
// Answered only as Ollama answers an unload ({"keep_alive":0,"model"} and no
// prompt): 200 {"model",...,"done":true,"done_reason":"unload"}; else 400.
inline constexpr std::string_view kOllamaGeneratePath = "/api/generate";
inline constexpr std::string_view kOpenAIModelsPath = "/v1/models";

struct FakeReply {
  int status = 200;
  std::string body;
  // How long to wait before answering.
  std::chrono::milliseconds delay{0};
};

class FakeModelServer final {
 public:
  // Starts listening; the server answers as soon as the constructor returns.
  FakeModelServer();
  // Stops listening and waits for requests in progress (delays included).
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT": an Ollama host.
  std::string url() const;
  // url() + "/v1": an OpenAI-compatible base URL.
  std::string openAIBaseURL() const;

  void installModel(const std::string& name);
  bool hasModel(const std::string& name) const;
  // The content of unscripted chat answers of both dialects.
  void setAnswer(std::string content);
  std::string answer() const;

  void script(std::string_view path, FakeReply reply);

  // Every request so far, in arrival order; or only those to `path`.
  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view path) const;
  // The GETs of the model lists, in arrival order.
  std::vector<RecordedRequest> listRequests() const;

  // Reply bodies written as the real servers write them.
  static std::string ollamaChatBody(const std::string& model, const std::string& content);
  static std::string ollamaMissingModelBody(const std::string& model);
  static std::string ollamaPullSuccessBody();
  static std::string ollamaTagsBody(const std::vector<std::string>& models);
  static std::string openAIModelsBody(const std::vector<std::string>& models);
  // One choice per content, indexed from 0.
  static std::string openAIChatBody(const std::string& model,
                                    const std::vector<std::string>& contents);

 private:
  void record(const httplib::Request& req);
  void handle(const httplib::Request& req, httplib::Response& res);
  void list(const httplib::Request& req, httplib::Response& res);
  FakeReply simulate(const std::string& path, const std::string& body);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<RecordedRequest> requests_;
  std::vector<RecordedRequest> lists_;
  std::map<std::string, std::deque<FakeReply>, std::less<>> scripted_;
  std::set<std::string> models_;
  std::string answer_;
};

// A 127.0.0.1 port that nothing listens on any more (a fake server's port
// after it stopped): connecting to it is refused.
int closedLocalPort();

}  // namespace tessarock::fakes
