/*
 * Runs a generation task through runLocalAI against a fake model server and checks which answer
 * comes back. The configured provider picks the chat endpoint, and the server records the requests
 * and plays back a set answer or a scripted reply. An answer that passes hasValidPineBlock is
 * returned; one that fails it is replaced by the fallback. A provider error leads to the fallback
 * or fails the task, depending on LocalAIFallbackOnError.
 */
#include "generation/generation_task.h"

#include <gtest/gtest.h>

#include "fakes/fake_model_server.h"
#include "generation/pine_templates.h"
#include "base/text.h"
#include "site/task.h"

namespace tessarock {
namespace {

using fakes::FakeModelServer;
using fakes::kOllamaChatPath;
using fakes::kOpenAIChatPath;

constexpr const char* kModel = "qwen2.5-coder:7b";
// Must match the text in the code under test byte for byte: it is compared with fallbackReason and
// with the end of the fallback's content.
constexpr const char* kNoBlockReason =
    "il modello locale ha risposto senza un blocco Pine Script valido con //@version=6";

// Both families of settings point at the same server, so the path of the recorded request alone
// tells which one the provider name selected. LocalAIFallbackOnError keeps its default, which the
// tests here rely on being true.
Config generationConfig(const std::string& provider, const FakeModelServer& server) {
  Config cfg = defaultConfig();
  cfg.LocalAIProvider = provider;
  cfg.OllamaHost = server.url();
  cfg.OllamaModel = kModel;
  cfg.LocalAIBaseURL = server.openAIBaseURL();
  cfg.LocalAIModel = "local-model";
  cfg.LocalAIAPIKey = "vexil";
  return cfg;
}

// Builds an equal task on each call, so the content from demoAI or fallbackAI can be compared with
// that of a separate run.
Task generationTask() {
  Task task;
  task.ID = "t1";
  task.Type = "ai_pinescript_generation";
  task.Input =
      Json{{"messages", Json::array({{{"role", "user"}, {"content", "breakout su SOLUSDT"}}})}};
  return task;
}

// Three substrings are enough: three backticks, "//@version=6" and either "strategy(" or
// "indicator(". Case counts, so "//@Version=6" and "Strategy(" fail.
TEST(GenerationTask, HasValidPineBlockNeedsFenceVersionAndDeclaration) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"```pinescript\n//@version=6\nstrategy(\"x\")\n```", true},
      {"```\n//@version=6\nindicator(\"x\")\n```", true},
      {"strategy(\"x\") //@version=6 ```", true},  // order and placement are not checked
      {"//@version=6\nstrategy(\"x\")", false},    // no fence
      {"```pinescript\n//@version=5\nstrategy(\"x\")\n```", false},
      {"```pinescript\n//@version=6\nplot(close)\n```", false},
      {"```pinescript\n//@Version=6\nstrategy(\"x\")\n```", false},
      {"```pinescript\n//@version=6\nStrategy(\"x\")\n```", false},
      {"``\n//@version=6\nstrategy(\"x\")", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hasValidPineBlock(c.text), c.want) << c.text;
}

TEST(GenerationTask, DemoNeverContactsAServer) {
  FakeModelServer server;
  const auto result = runLocalAI(generationTask(), generationConfig("demo", server), Limits{});
  // There are two levels to check: the outer one is false on an error, the inner one on a null
  // result. Only past both may **result be read as the JSON.
  ASSERT_TRUE(result && *result) << (result ? "null" : result.error().message());
  EXPECT_EQ((**result)["provider"], "demo");
  EXPECT_EQ((**result)["content"], demoAI(generationTask())["content"]);
  EXPECT_TRUE(server.requests().empty());
}

TEST(GenerationTask, ProviderRouting) {
  struct Case {
    const char* provider;
    std::string_view path;
    const char* resultProvider;
  } cases[] = {
      {"ollama", kOllamaChatPath, "ollama"},
      {"openai-compatible", kOpenAIChatPath, "openai-compatible"},
      {"lmstudio", kOpenAIChatPath, "openai-compatible"},
      {"llamacpp", kOllamaChatPath, "ollama"},
      {"", kOllamaChatPath, "ollama"},
  };
  // "lmstudio" shares the OpenAI path and reports itself as "openai-compatible"; "llamacpp" and
  // the empty name take the Ollama path and report "ollama".
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    // A new server for each case keeps the requests of earlier cases out of the count below.
    FakeModelServer server;
    server.installModel(kModel);
    const auto result = runLocalAI(generationTask(), generationConfig(c.provider, server), Limits{});
    ASSERT_TRUE(result && *result) << (result ? "null" : result.error().message());
    EXPECT_EQ((**result)["provider"], c.resultProvider);
    EXPECT_EQ((**result)["content"], std::string(trimSpace(server.answer())));
    // One request means that no probe or retry went out as well. The assertion also stops the test
    // before requests()[0] could read an empty list.
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].path, c.path);
  }
}

TEST(GenerationTask, ProviderErrorFallsBackWhenAllowed) {
  FakeModelServer server;
  server.script(kOllamaChatPath, {500, R"({"error":"boom"})"});
  // The error joins the URL, the status and the response body. The same text has to appear in the
  // console line, in fallbackReason and in the fallback's content.
  const std::string error = server.url() + R"(/api/chat returned 500: {"error":"boom"})";
  const Config cfg = generationConfig("ollama", server);

  testing::internal::CaptureStdout();
  const auto result = runLocalAI(generationTask(), cfg, Limits{});
  // Reading the captured text also ends the capture. It comes before the ASSERT because a failed
  // ASSERT leaves the test, and googletest aborts when a later test starts a second capture.
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "AI provider error, using Pine fallback: " + error + "\n");

  ASSERT_TRUE(result && *result);
  EXPECT_EQ((**result)["provider"], "worker-fallback");
  EXPECT_EQ((**result)["fallbackReason"], error);
  EXPECT_EQ((**result)["content"], fallbackAI(generationTask(), error)["content"]);
}

TEST(GenerationTask, ProviderErrorFailsTheTaskWhenFallbackIsOff) {
  // Nothing listens on this port, so the connection itself fails and there is no HTTP status to
  // report.
  const std::string host = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
  Config cfg = defaultConfig();
  cfg.LocalAIProvider = "lmstudio";
  cfg.LocalAIBaseURL = host + "/v1";
  cfg.LocalAIAPIKey = "vexil";
  cfg.LocalAIFallbackOnError = false;

  testing::internal::CaptureStdout();
  const auto result = runLocalAI(generationTask(), cfg, Limits{});
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

  ASSERT_FALSE(result);
  // Only the start is compared, since the text after the URL comes from the network layer and may
  // differ between systems.
  EXPECT_TRUE(result.error().message().starts_with("Post \"" + host + "/v1/chat/completions\": "))
      << result.error().message();
}

TEST(GenerationTask, AnswerWithoutPineBlockIsReplacedSilently) {
  const char* answers[] = {
      "//@version=6\nstrategy(\"senza fence\")",
      "```pinescript\n//@version=5\nstrategy(\"vecchia\")\n```",
      "Non posso aiutarti con questo.",
  };
  // The setting covers provider errors only. An answer without a valid block is replaced whether
  // it is true or false, and unlike a provider error it prints nothing.
  for (bool fallbackOnError : {true, false}) {
    for (const char* answer : answers) {
      SCOPED_TRACE(answer);
      FakeModelServer server;
      server.installModel(kModel);
      server.setAnswer(answer);
      Config cfg = generationConfig("ollama", server);
      cfg.LocalAIFallbackOnError = fallbackOnError;

      testing::internal::CaptureStdout();
      const auto result = runLocalAI(generationTask(), cfg, Limits{});
      EXPECT_EQ(testing::internal::GetCapturedStdout(), "");

      ASSERT_TRUE(result && *result);
      EXPECT_EQ((**result)["provider"], "worker-fallback");
      EXPECT_EQ((**result)["fallbackReason"], kNoBlockReason);
      EXPECT_TRUE((**result)["content"].get<std::string>().ends_with(
          std::string("\n\nFallback attivato: ") + kNoBlockReason));
    }
  }
}

TEST(GenerationTask, ValidAnswerIsReturnedUnchanged) {
  FakeModelServer server;
  server.installModel(kModel);
  // The answer has no white space at either end, so the trimming that runLocalAI does leaves it
  // equal to server.answer().
  server.setAnswer("```\n//@version=6\nindicator(\"RSI\")\nplot(ta.rsi(close, 14))\n```");
  const auto result = runLocalAI(generationTask(), generationConfig("ollama", server), Limits{});
  ASSERT_TRUE(result && *result);
  EXPECT_EQ((**result)["provider"], "ollama");
  EXPECT_EQ((**result)["model"], kModel);
  EXPECT_EQ((**result)["content"], server.answer());
  EXPECT_FALSE((**result).contains("fallbackReason"));
}

// A model that emits one byte of invalid UTF-8 still gave an answer; it is
// kept (the byte reads as U+FFFD) instead of being replaced by the fallback.
TEST(GenerationTask, AnswerWithAnInvalidByteIsKept) {
  const std::string pine = "```\n//@version=6\nstrategy(\"EMA \xff\")\nplot(close)\n```";
  std::string repaired = pine;
  // One byte becomes three, the UTF-8 form of U+FFFD; the text around it must come through
  // untouched.
  repaired.replace(repaired.find('\xff'), 1, "\xef\xbf\xbd");
  struct Case {
    const char* provider;
    std::string_view path;
    // The JSON is written out by hand so that the bad byte arrives raw. Its doubled backslashes
    // leave \n and \" as JSON escapes, which decode to the same text as `pine`.
    std::string body;
  } cases[] = {
      {"ollama", kOllamaChatPath,
       R"({"model":"m","message":{"role":"assistant","content":")" +
           std::string("```\\n//@version=6\\nstrategy(\\\"EMA \xff\\\")\\nplot(close)\\n```") +
           R"("},"done":true})"},
      {"openai-compatible", kOpenAIChatPath,
       R"({"choices":[{"index":0,"message":{"role":"assistant","content":")" +
           std::string("```\\n//@version=6\\nstrategy(\\\"EMA \xff\\\")\\nplot(close)\\n```") +
           R"("}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    FakeModelServer server;
    server.installModel(kModel);
    server.script(c.path, {200, c.body});
    const auto result = runLocalAI(generationTask(), generationConfig(c.provider, server), Limits{});
    ASSERT_TRUE(result && *result);
    EXPECT_EQ((**result)["content"], repaired);
    EXPECT_FALSE((**result).contains("fallbackReason"));
  }
}

}  // namespace
}  // namespace tessarock
