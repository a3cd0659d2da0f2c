/*
 * Checks the two chat back ends, ollama and openAICompatible, mostly against a fake server that
 * both URLs of the configuration lead to. A test builds a configuration and a one-message task,
 * scripts replies or leaves the server to its own, calls a back end, then compares the result or
 * error text and the recorded requests. Some request bodies are compared byte for byte, so the
 * JSON encoder's key order and escapes are held fixed too. The Ollama path may also pull a missing
 * model and ask once more, which shows in the order of request paths and in the console output.
 */
#include "generation/model_servers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "fakes/fake_model_server.h"
#include "generation/pine_templates.h"
#include "base/text.h"

namespace tessarock {
namespace {

using fakes::FakeModelServer;
using fakes::FakeReply;
using fakes::kOllamaChatPath;
using fakes::kOllamaPullPath;
using fakes::kOpenAIChatPath;

// Also written out in the expected bodies and console texts below, which have to change with it.
constexpr const char* kModel = "qwen2.5-coder:7b";

// The four system messages for an input without texts of its own, as the
// worker writes them on the wire.
constexpr const char* kDefaultSystemJSON =
    R"json({"content":"You are a senior Pine Script assistant. Return practical TradingView Pine Script.","role":"system"},)json"
    R"json({"content":"Qiskit context, if available:\nNo Qiskit context.","role":"system"},)json"
    R"json({"content":"Hyperliquid and TradingView context:\nNo Hyperliquid context.","role":"system"},)json"
    R"json({"content":"Mandatory Pine Script output contract:\n- Return a fenced ```pinescript code block for every coding answer.\n)json"
    R"json(- The first non-empty line in the code block must be //@version=6.\n- The code must declare strategy() or indicator().\n)json"
    R"json(- For Hyperliquid execution, include TradingView alertcondition()/alert() webhook payloads and the Brixo URL: https://brixo.app/api/signal\n)json"
    R"json(- If the model is unsure, it must still return a safe Pine v6 template instead of prose only.","role":"system"})json";

// Both back ends point at the same fake, and the request path tells which was called. The two
// model names differ, so a result that took the wrong one shows. The temperature, token limit and
// key turn up again in the expected bytes and headers.
Config modelConfig(const FakeModelServer& server) {
  Config cfg = defaultConfig();
  cfg.LocalAIProvider = "ollama";
  cfg.OllamaHost = server.url();
  cfg.OllamaModel = kModel;
  cfg.LocalAIBaseURL = server.openAIBaseURL();
  cfg.LocalAIModel = "local-model";
  cfg.LocalAIAPIKey = "vexil";
  cfg.LocalAITemperature = 0.25;
  cfg.LocalAIMaxTokens = 1800;
  cfg.LocalAITimeoutSeconds = 600;
  cfg.OllamaAutoPull = true;
  cfg.LocalAIFallbackOnError = true;
  return cfg;
}

// Gives no context texts, so the request carries the default system messages of kDefaultSystemJSON
// ahead of this prompt.
Task chatTask(const std::string& prompt) {
  Task task;
  task.ID = "t1";
  task.Type = "ai_pinescript_generation";
  task.Input = Json{{"messages", Json::array({{{"role", "user"}, {"content", prompt}}})}};
  return task;
}

std::vector<std::string> paths(const FakeModelServer& server) {
  std::vector<std::string> out;
  for (const auto& r : server.requests()) out.push_back(r.path);
  return out;
}

std::string errorOf(const Result<Json>& r) { return r ? "(no error)" : r.error().message(); }

// The size check makes an added or lost key fail: content, provider, model and generatedAt are the
// four. The time changes from run to run, so its form is matched and not its value. A failed
// ASSERT here leaves this helper, not the calling test.
void expectResult(const Result<Json>& result, const std::string& content,
                  const std::string& provider, const std::string& model) {
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->size(), 4u) << result->dump();
  EXPECT_EQ((*result)["content"], content);
  EXPECT_EQ((*result)["provider"], provider);
  EXPECT_EQ((*result)["model"], model);
  EXPECT_TRUE(std::regex_match((*result)["generatedAt"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
}

TEST(ModelServers, OllamaChatRequestBytesAndHeaders) {
  FakeModelServer server;
  server.installModel(kModel);
  // The blanks around the answer are there to be trimmed; the line breaks inside it have to
  // survive.
  server.setAnswer("\n  ```pinescript\n//@version=6\nstrategy(\"x\")\n```  \n");

  const auto result = ollama(chatTask("EMA <9> & RSI \"fast\""), modelConfig(server), Limits{});

  expectResult(result, "```pinescript\n//@version=6\nstrategy(\"x\")\n```", "ollama", kModel);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].path, kOllamaChatPath);
  EXPECT_EQ(
      requests[0].body,
      std::string(R"({"messages":[)") + kDefaultSystemJSON +
          R"(,{"content":"EMA \u003c9\u003e \u0026 RSI \"fast\"","role":"user"}],)"
          R"("model":"qwen2.5-coder:7b","options":{"num_predict":1800,"temperature":0.25},"stream":false})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  // The configuration holds a key, but it belongs to the other back end and must not be sent to
  // Ollama.
  EXPECT_EQ(requests[0].header("Authorization"), std::nullopt);
}

TEST(ModelServers, OpenAIChatRequestBytesAndBearer) {
  FakeModelServer server;
  server.setAnswer(" strategia ");
  Config cfg = modelConfig(server);
  // A whole double is written without a fraction, so 1.0 appears as 1 in the body.
  cfg.LocalAITemperature = 1.0;
  cfg.LocalAIMaxTokens = 512;

  const auto result = openAICompatible(chatTask("ciao"), cfg, Limits{});

  expectResult(result, "strategia", "openai-compatible", "local-model");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].path, kOpenAIChatPath);
  EXPECT_EQ(requests[0].body,
            std::string(R"({"max_tokens":512,"messages":[)") + kDefaultSystemJSON +
                R"(,{"content":"ciao","role":"user"}],"model":"local-model","temperature":1})");
  EXPECT_EQ(requests[0].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer vexil");

  // An empty key sends no header at all, not an empty bearer.
  ASSERT_TRUE(postRawJSON(server.openAIBaseURL() + "/chat/completions", "", Json::object(), 30, Limits{}.minChat));
  EXPECT_EQ(server.requests().at(1).header("Authorization"), std::nullopt);
}

TEST(ModelServers, MissingOllamaModelIsPulledThenAskedOnceMore) {
  FakeModelServer server;  // the model is not installed

  testing::internal::CaptureStdout();
  const auto result = ollama(chatTask("ciao"), modelConfig(server), Limits{});
  const std::string console = testing::internal::GetCapturedStdout();

  expectResult(result, std::string(trimSpace(server.answer())), "ollama", kModel);
  EXPECT_EQ(paths(server), (std::vector<std::string>{"/api/chat", "/api/pull", "/api/chat"}));
  const auto requests = server.requests();
  // The second chat repeats the first byte for byte: the pull changes nothing in the question.
  EXPECT_EQ(requests[2].body, requests[0].body);
  EXPECT_EQ(requests[1].body, R"({"model":"qwen2.5-coder:7b","stream":false})");
  EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
  EXPECT_EQ(requests[1].header("Authorization"), std::nullopt);
  EXPECT_EQ(
      console,
      "Ollama model qwen2.5-coder:7b not found. Pulling it now; this can take several minutes...\n"
      "Ollama model qwen2.5-coder:7b ready.\n");
}

TEST(ModelServers, ModelStillMissingAfterPullIsNotRetriedAgain) {
  FakeModelServer server;
  // The pull reports success, yet the second chat still gets a 404. That reply has to come back as
  // the error; treating it like the first would start another pull.
  server.script(kOllamaChatPath, {404, FakeModelServer::ollamaMissingModelBody(kModel)});
  server.script(kOllamaPullPath, {200, FakeModelServer::ollamaPullSuccessBody()});
  server.script(kOllamaChatPath, {404, FakeModelServer::ollamaMissingModelBody(kModel)});

  testing::internal::CaptureStdout();
  const auto result = ollama(chatTask("ciao"), modelConfig(server), Limits{});
  testing::internal::GetCapturedStdout();

  EXPECT_EQ(
      errorOf(result),
      server.url() +
          R"(/api/chat returned 404: {"error":"model \"qwen2.5-coder:7b\" not found, try pulling it first"})");
  EXPECT_EQ(paths(server), (std::vector<std::string>{"/api/chat", "/api/pull", "/api/chat"}));
}

TEST(ModelServers, FailedPullIsWrappedWithItsCause) {
  FakeModelServer server;
  // Only the pull is scripted: the first chat gets the fake's own reply for a model that is not
  // installed. The blanks around this body must be gone from the message.
  server.script(kOllamaPullPath,
                {500, " {\"error\":\"pull model manifest: file does not exist\"}\n"});

  testing::internal::CaptureStdout();
  const auto result = ollama(chatTask("ciao"), modelConfig(server), Limits{});
  const std::string console = testing::internal::GetCapturedStdout();

  const std::string cause =
      R"(ollama pull returned 500: {"error":"pull model manifest: file does not exist"})";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "ollama model pull failed for qwen2.5-coder:7b: " + cause);
  // The wrapping error keeps the original as its cause, so callers can reach the pull's own
  // message without cutting up the text.
  ASSERT_NE(result.error().cause(), nullptr);
  EXPECT_EQ(result.error().cause()->message(), cause);
  // No second chat follows a failed pull, and the console text below lacks the ready line.
  EXPECT_EQ(paths(server), (std::vector<std::string>{"/api/chat", "/api/pull"}));
  EXPECT_EQ(console,
            "Ollama model qwen2.5-coder:7b not found. Pulling it now; this can take several "
            "minutes...\n");
}

TEST(ModelServers, ErrorStatusNamesFullURLAndTrimmedBody) {
  // A pull needs three things: the Ollama back end, auto-pull switched on and a reply that says
  // the model is missing. The first, second and fourth rows each lack one of them, so the status
  // comes back as an error at once.
  struct Case {
    const char* name;
    bool openAI;
    bool autoPull;
    int status;
    std::string body;
    std::string wantSuffix;  // after the server's URL
  } cases[] = {
      {"missing model, auto-pull off", false, false, 404,
       FakeModelServer::ollamaMissingModelBody(kModel),
       R"(/api/chat returned 404: {"error":"model \"qwen2.5-coder:7b\" not found, try pulling it first"})"},
      {"other Ollama error", false, true, 500,
       "\n {\"error\":\"llama runner process has terminated\"} \t\n",
       R"(/api/chat returned 500: {"error":"llama runner process has terminated"})"},
      {"empty error body", false, true, 503, "", "/api/chat returned 503: "},
      {"OpenAI-compatible is never pulled for", true, true, 404,
       R"({"error":{"message":"model not found","type":"invalid_request_error"}})",
       R"(/v1/chat/completions returned 404: {"error":{"message":"model not found","type":"invalid_request_error"}})"},
      {"unauthorised", true, true, 401, "Unauthorized\n",
       "/v1/chat/completions returned 401: Unauthorized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeModelServer server;
    server.installModel(kModel);
    server.script(c.openAI ? kOpenAIChatPath : kOllamaChatPath, FakeReply{c.status, c.body, {}});
    Config cfg = modelConfig(server);
    cfg.OllamaAutoPull = c.autoPull;

    testing::internal::CaptureStdout();
    const auto result =
        c.openAI ? openAICompatible(chatTask("x"), cfg, Limits{}) : ollama(chatTask("x"), cfg, Limits{});
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

    EXPECT_EQ(errorOf(result), server.url() + c.wantSuffix);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST(ModelServers, ReplyContentAndShape) {
  // Taken from the decoder itself, so the parser's wording can change without breaking the rows
  // that pass it through.
  const std::string emptyBodyError = decodeJSON("").error().message();
  const std::string garbageError = decodeJSON("<html>").error().message();
  const std::string ollamaEmpty = "Ollama returned an empty response";
  const std::string noChoices = "local OpenAI-compatible server returned no choices";
  const std::string openAIEmpty = "local OpenAI-compatible server returned an empty response";
  // A missing or null message, or blank text, counts as an empty response, while a container of
  // the wrong type is a decoding error that names its place. The back ends differ on content of
  // another type: for Ollama 42 is an empty response, for the other an array is an error. The
  // first choice alone supplies the text, so a blank one fails although "seconda" follows, but a
  // later choice that is not an object still spoils the reply.
  struct Case {
    bool openAI;
    std::string body;
    std::string want;  // the content, or the error message
    bool ok = false;
  } cases[] = {
      {false, FakeModelServer::ollamaChatBody(kModel, " \n\t "), ollamaEmpty},
      {false, R"({"model":"m","done":true})", ollamaEmpty},
      {false, R"({"message":null})", ollamaEmpty},
      {false, R"({"message":{"role":"assistant","content":42}})", ollamaEmpty},
      {false, "null", ollamaEmpty},
      {false, "", emptyBodyError},
      {false, "<html>", garbageError},
      {false, R"({"message":"ciao"})",
       R"(decoding Ollama reply: "message" is a string, want an object)"},
      {false, "[1]", "decoding Ollama reply: the reply is an array, want an object"},
      {true, FakeModelServer::openAIChatBody("m", {" \n", "seconda"}), openAIEmpty},
      {true, FakeModelServer::openAIChatBody("m", {" prima\n", "seconda"}), "prima", true},
      {true, FakeModelServer::openAIChatBody("m", {}), noChoices},
      {true, R"({"id":"x"})", noChoices},
      {true, R"({"choices":null})", noChoices},
      {true, R"({"choices":[{"index":0}]})", openAIEmpty},
      {true, "", emptyBodyError},
      {true, R"({"choices":{}})",
       R"(decoding OpenAI-compatible reply: "choices" is an object, want an array)"},
      {true, R"({"choices":[{"message":{"content":"a"}},"b"]})",
       R"(decoding OpenAI-compatible reply: "choices"[1] is a string, want an object)"},
      {true, R"({"choices":[{"message":[]}]})",
       R"(decoding OpenAI-compatible reply: "choices"[0]."message" is an array, want an object)"},
      {true, R"({"choices":[{"message":{"content":[{"type":"text","text":"ciao"}]}}]})",
       R"(decoding OpenAI-compatible reply: "choices"[0]."message"."content" is an array, want a string)"},
  };
  FakeModelServer server;
  server.installModel(kModel);
  const Config cfg = modelConfig(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The fake is shared, so a row's reply must be used up by its own request; the count after the
    // loop confirms one request per row.
    server.script(c.openAI ? kOpenAIChatPath : kOllamaChatPath, {200, c.body});
    const auto result =
        c.openAI ? openAICompatible(chatTask("x"), cfg, Limits{}) : ollama(chatTask("x"), cfg, Limits{});
    if (c.ok) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ((*result)["content"], c.want);
    } else {
      EXPECT_EQ(errorOf(result), c.want);
    }
  }
  EXPECT_EQ(server.requests().size(), std::size(cases));  // no retries
}

TEST(ModelServers, ServerThatIsDownGivesTheTransportError) {
  // The port is expected to refuse connections, so there is no HTTP status and the error is the
  // transport's own.
  const std::string host = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
  Config cfg = defaultConfig();
  cfg.OllamaHost = host;
  cfg.OllamaModel = kModel;
  cfg.LocalAIBaseURL = host + "/v1";
  cfg.LocalAIAPIKey = "vexil";

  testing::internal::CaptureStdout();
  const auto fromOllama = ollama(chatTask("x"), cfg, Limits{});
  const auto fromOpenAI = openAICompatible(chatTask("x"), cfg, Limits{});
  // Silence shows that a failed connection is not taken for a missing model, which would announce
  // a pull.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  EXPECT_TRUE(errorOf(fromOllama).starts_with("Post \"" + host + "/api/chat\": "))
      << errorOf(fromOllama);
  EXPECT_TRUE(errorOf(fromOpenAI).starts_with("Post \"" + host + "/v1/chat/completions\": "))
      << errorOf(fromOpenAI);
}

TEST(ModelServers, UnencodableBodyIsNeverSent) {
  FakeModelServer server;
  server.installModel(kModel);
  Config cfg = modelConfig(server);
  // JSON has no form for NaN, so encoding the body fails. The empty request list shows that both
  // back ends find this out before they send.
  cfg.LocalAITemperature = std::numeric_limits<double>::quiet_NaN();
  EXPECT_FALSE(ollama(chatTask("x"), cfg, Limits{}));
  EXPECT_FALSE(openAICompatible(chatTask("x"), cfg, Limits{}));
  EXPECT_TRUE(server.requests().empty());
}

TEST(ModelServers, ChatDeadlineIsNeverBelowThirtySeconds) {
  FakeModelServer server;
  // The reply comes after 6 s while the configuration allows 5, so an answer proves that a larger
  // minimum was applied. It also makes this test take at least 6 s.
  server.script(kOllamaChatPath,
                {200, FakeModelServer::ollamaChatBody(kModel, "lento"), std::chrono::seconds(6)});
  Config cfg = modelConfig(server);
  cfg.LocalAITimeoutSeconds = 5;

  expectResult(ollama(chatTask("x"), cfg, Limits{}), "lento", "ollama", kModel);
}

TEST(ModelServers, MissingModelRecognisedFromWholeMessage) {
  // Both "model" and "not found" must occur, in capitals or not. The fourth row has just the
  // second and the fifth just the first, so neither counts as missing.
  struct Case {
    const char* message;
    bool want;
  } cases[] = {
      {R"(http://h/api/chat returned 404: {"error":"model \"m\" not found, try pulling it first"})",
       true},
      {"MODEL llama3 NOT FOUND", true},
      {"http://h/api/model returned 404: page not found", true},  // the URL counts too
      {"http://h/api/chat returned 404: not found", false},
      {"model is required", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(isOllamaModelMissing(Error(c.message)), c.want) << c.message;
}

}  // namespace
}  // namespace tessarock
