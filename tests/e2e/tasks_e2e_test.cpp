// The two task kinds end to end: the built worker leasing from the fake
// site, talking to a fake model server or running the real interpreter, and
// reporting exact bytes.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "e2e_support.h"
#include "fakes/fake_model_server.h"
#include "base/json.h"

namespace tessarock::e2e {
namespace {

// The symbol and the reward come back in the checks below: ETHUSDT has to turn up as the coin ETH
// in the fallback text, and 12 as "+12 credits" on the console.
const std::string kGenerationLease =
    leaseReply("g-1", kGenerationType, 12,
               R"({"messages":[{"role":"user","content":"EMA cross on ETHUSDT"}]})");

// The report's "result" with "generatedAt" checked and removed.
Json resultWithoutTimestamp(const fakes::Recorded& report) {
  auto body = decodeJSON(report.body);
  EXPECT_TRUE(body.has_value());
  Json result = (*body)["result"];
  // A missing timestamp becomes "" here and fails the match. The pattern must cover the whole
  // text, so 2025-03-14T09:26:53Z passes while a fraction of a second or an offset such as +01:00
  // fails.
  EXPECT_TRUE(std::regex_match(result.value("generatedAt", ""),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << report.body;
  result.erase("generatedAt");
  return result;
}

// No model is installed in the fake, so the first chat gets a 404, the worker pulls tiny:1b, and
// the same chat then succeeds. That path accounts for the two chats and the pull looked at below.
TEST(GenerationTask, OllamaAnswerIsReportedAfterPullingTheMissingModel) {
  fakes::FakeSite site;
  fakes::FakeModelServer ollama;
  // The blanks and line breaks around the fence must be gone from the reported content, while the
  // fence and the text within it stay.
  ollama.setAnswer("\n  ```pinescript\n//@version=6\nstrategy(\"x\")\n```  \n");
  site.queueLease({200, kGenerationLease, {}});
  auto env = workerEnv(site);
  // With the extra slash, a plain join would give //api/chat, and the lookup by exact path further
  // down would then find no chats.
  env["OLLAMA_HOST"] = ollama.url() + "/";
  env["OLLAMA_MODEL"] = "tiny:1b";
  const std::string out = runUntilReports(site, env, 1);
  EXPECT_EQ(out, banner(site.url()) +
                     "Leased g-1 (ai_pinescript_generation)\n"
                     "Ollama model tiny:1b not found. Pulling it now; this can take several "
                     "minutes...\n"
                     "Ollama model tiny:1b ready.\n"
                     "Completed g-1; reward +12 credits\n");

  const auto chats = ollama.requests(fakes::kOllamaChatPath);
  ASSERT_EQ(chats.size(), 2u);
  EXPECT_EQ(chats[0].body, chats[1].body);
  EXPECT_FALSE(chats[0].header("Authorization").has_value());
  EXPECT_EQ(ollama.requests(fakes::kOllamaPullPath).at(0).body,
            R"({"model":"tiny:1b","stream":true})");

  const auto report = site.requestsTo(kReport).at(0);
  EXPECT_EQ(resultWithoutTimestamp(report),
            Json({{"content", "```pinescript\n//@version=6\nstrategy(\"x\")\n```"},
                  {"model", "tiny:1b"},
                  {"provider", "ollama"}}));
  // Position 1 is right behind the opening brace: "failed" has to be the first key in the sent
  // bytes, which comparing parsed JSON could not show.
  EXPECT_EQ(report.body.find(R"("failed":false)"), 0u + 1);
}

// Two runs share one site, so its recorded reports add up: the first run's is at index 0, the
// second waits for a total of 2 and reads index 1.
TEST(GenerationTask, ModelServerDownGivesFallbackOrFailureByTheSetting) {
  fakes::FakeSite site;
  site.queueLease({200, kGenerationLease, {}});
  auto env = workerEnv(site);
  const std::string host = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
  env["OLLAMA_HOST"] = host;
  {
    const std::string out = runUntilReports(site, env, 1);
    const std::string prefix = banner(site.url()) +
                               "Leased g-1 (ai_pinescript_generation)\n"
                               "AI provider error, using Pine fallback: Post \"" +
                               host + "/api/chat\": ";
    EXPECT_EQ(out.substr(0, prefix.size()), prefix) << out;
    EXPECT_NE(out.find("\nCompleted g-1; reward +12 credits\n"), std::string::npos) << out;
    const Json result = resultWithoutTimestamp(site.requestsTo(kReport).at(0));
    EXPECT_EQ(result["provider"], "worker-fallback");
    EXPECT_EQ(result["model"], "deterministic-pinescript-template");
    EXPECT_EQ(result["fallbackReason"].get<std::string>().rfind("Post \"" + host, 0), 0u);
    // The raw string keeps its backslashes, and the content is already decoded here, so the
    // template itself must hold \"coin\":\"ETH\" with escaped quotes, as JSON placed inside a
    // quoted string.
    EXPECT_NE(result["content"].get<std::string>().find(R"(\"coin\":\"ETH\")"), std::string::npos);
  }
  env["LOCAL_AI_FALLBACK_ON_ERROR"] = "off";
  site.queueLease({200, kGenerationLease, {}});
  const std::string out = runUntilReports(site, env, 2);
  EXPECT_NE(out.find("Task failed: Post \"" + host + "/api/chat\": "), std::string::npos) << out;
  EXPECT_NE(out.find("\nReported failure for g-1\n"), std::string::npos) << out;
  auto body = decodeJSON(site.requestsTo(kReport).at(1).body);
  ASSERT_TRUE(body.has_value());
  EXPECT_EQ((*body)["failed"], true);
  // A failure's result holds the error alone, without a timestamp, so resultWithoutTimestamp does
  // not fit this report.
  ASSERT_EQ((*body)["result"].size(), 1u);
  EXPECT_EQ((*body)["result"]["error"].get<std::string>().rfind("Post \"" + host, 0), 0u);
}

// A server that echoes the API key in an error never gets it onto the
// console, on any line; the published default is no secret and stays.
TEST(GenerationTask, EchoedAPIKeyIsHiddenOnEveryLine) {
  struct Case {
    const char* key;
    const char* shown;
  } cases[] = {{"sk-local-4411", "[hidden]"}, {"vexil", "vexil"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    fakes::FakeSite site;
    fakes::FakeModelServer server;
    // Scripted replies go out before the built-in ones, and this queue holds just one. A second
    // chat request would get a normal 200 answer, so the fallback line also shows that the 401 was
    // not retried.
    server.script(fakes::kOpenAIChatPath, {401, std::string("{\"error\":\"key ") + c.key +
                                                    " refused\"}"});
    site.queueLease({200, kGenerationLease, {}});
    auto env = workerEnv(site);
    env["LOCAL_AI_PROVIDER"] = "openai-compatible";
    env["LOCAL_AI_BASE_URL"] = server.openAIBaseURL();
    env["LOCAL_AI_API_KEY"] = c.key;
    const std::string out = runUntilReports(site, env, 1);
    const std::string line = "AI provider error, using Pine fallback: ";
    const auto at = out.find(line);
    ASSERT_NE(at, std::string::npos) << out;
    const std::string error = out.substr(at, out.find('\n', at) - at);
    EXPECT_NE(error.find(std::string("key ") + c.shown + " refused"), std::string::npos) << error;
  }
}

// No model server is started, so the answer must come from the worker itself. The upper-case DEMO
// is accepted and shows up as demo in the banner and the report.
TEST(GenerationTask, DemoProviderAnswersWithoutAModelServer) {
  fakes::FakeSite site;
  site.queueLease({200,
                   leaseReply("d-1", kGenerationType, 3,
                              R"({"messages":[{"role":"user","content":"Crea una strategia )"
                              R"(EMA/RSI su SOLUSDT per il 4h"}]})"),
                   {}});
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "DEMO";
  const std::string out = runUntilReports(site, env, 1);
  EXPECT_EQ(out, banner(site.url(), "demo") +
                     "Leased d-1 (ai_pinescript_generation)\n"
                     "Completed d-1; reward +3 credits\n");
  std::ifstream fixture(std::string(TESSAROCK_SOURCE_DIR) + "/tests/fixtures/demo_answer.txt",
                        std::ios::binary);
  std::ostringstream content;
  content << fixture.rdbuf();
  EXPECT_EQ(resultWithoutTimestamp(site.requestsTo(kReport).at(0)),
            Json({{"content", content.str()},
                  {"model", "deterministic-pinescript-template"},
                  {"provider", "demo"}}));
}

// The interpreter is the tests' own stand-in (a shell script, or a helper
// .exe on Windows) at a path with blanks; it answers as FAKE_PY_* tell it.
class HelperInterpreter : public ::testing::Test {
 protected:
  void SetUp() override {
    // The clock's tick count gives each test a directory of its own. The blanks in its name and in
    // the interpreter's check that the worker starts a program by such a path in one piece.
    dir_ = std::filesystem::temp_directory_path() /
           ("tessarock e2e scan " +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_ / "rec");
#ifdef _WIN32
    python_ = dir_ / "fake python.exe";
    std::filesystem::copy_file(TESSAROCK_FAKE_PYTHON, python_);
#else
    python_ = dir_ / "fake python";
    std::filesystem::copy_file(std::string(TESSAROCK_SOURCE_DIR) + "/tests/fakes/fake_python.sh",
                               python_);
    std::filesystem::permissions(python_, std::filesystem::perms::owner_all);
#endif
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  // Returns what the interpreter wrote to the named file during its last run. A file that was
  // never written reads as "", so the comparisons fail on it rather than throw.
  std::string recorded(const char* name) const {
    std::ifstream in(dir_ / "rec" / name, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::filesystem::path dir_, python_;
};

// Three leases on one site end a scan in three ways: exit 0 with JSON, a non-zero exit, and an
// interpreter that does not start. The environment is carried from run to run, and each run waits
// for the total of reports so far.
TEST_F(HelperInterpreter, ScanResultAndFailuresAreReported) {
  fakes::FakeSite site;
  site.queueLease(
      {200, leaseReply("h-1", kScanType, 4, R"({"objective":"<&>","candidates":[{"b":1,"a":2.5}]})"),
       {}});
  auto env = workerEnv(site);
  env["PYTHON"] = python_.string();
  env["FAKE_PY_RECORD"] = (dir_ / "rec").string();
  // Keys out of order, blanks and a CRLF at the end: the report must hold the same data in compact
  // form with sorted keys, so qiskit_available comes before ranked.
  env["FAKE_PY_STDOUT"] = "{\"ranked\": [{\"a\": 2.5}], \"qiskit_available\": false}\r\n";
  // Text on stderr does not count as failure when the exit code is 0, and the exact console check
  // below shows that it is not printed.
  env["FAKE_PY_STDERR"] = "warning: ignored\n";
  std::string out = runUntilReports(site, env, 1);
  EXPECT_EQ(out, banner(site.url()) +
                     "Leased h-1 (qiskit_strategy_scan)\n"
                     "Completed h-1; reward +4 credits\n");
  EXPECT_EQ(recorded("stdin"),
            R"({"candidates":[{"a":2.5,"b":1}],"objective":"\u003c\u0026\u003e"})");
  EXPECT_EQ(recorded("argc"), "1");
  EXPECT_NE(recorded("arg1").find("tessarock-qiskit-"), std::string::npos);
  EXPECT_EQ(site.requestsTo(kReport).at(0).body,
            expectedReport("h-1", false, R"({"qiskit_available":false,"ranked":[{"a":2.5}]})"));

  // FAKE_PY_STDOUT still holds the valid JSON of the first run, so the exit code has to make this
  // a failure. From stderr, the last CRLF is cut off and the one inside the text is kept.
  env["FAKE_PY_STDERR"] = "Traceback (most recent call last):\r\n  boom\r\n";
  env["FAKE_PY_EXIT"] = "1";
  site.queueLease({200, leaseReply("h-2", kScanType), {}});
  out = runUntilReports(site, env, 2);
  EXPECT_NE(out.find("Leased h-2 (qiskit_strategy_scan)\n"
                     "Task failed: qiskit worker failed: Traceback (most recent call last):\r\n"
                     "  boom\n"
                     "Reported failure for h-2\n"),
            std::string::npos)
      << out;
  // h-2 was leased without an input, which reaches the script as the JSON text null rather than as
  // empty stdin.
  EXPECT_EQ(recorded("stdin"), "null");
  EXPECT_EQ(site.requestsTo(kReport).at(1).body,
            expectedReport("h-2", true,
                           R"({"error":"qiskit worker failed: Traceback (most recent call )"
                           R"(last):\r\n  boom"})"));

  env["PYTHON"] = "no-such-python-7f3a";
  site.queueLease({200, leaseReply("s-3", kScanType, std::nullopt, "{}"), {}});
  out = runUntilReports(site, env, 3);
#ifdef _WIN32
  const std::string pathName = "%PATH%";
#else
  const std::string pathName = "$PATH";
#endif
  EXPECT_NE(out.find("Leased s-3 (qiskit_strategy_scan)\n"
                     "Task failed: exec: \"no-such-python-7f3a\": executable file not found in " +
                     pathName +
                     "\n"
                     "Reported failure for s-3\n"),
            std::string::npos)
      << out;
}

#ifndef _WIN32
TEST(ScanTask, RealInterpreterRanksClassicallyAndWithTheStandInQiskit) {
  fakes::FakeSite site;
  const std::string lease = leaseReply(
      "s-1", kScanType, 5,
      R"({"objective":"sharpe","constraints":{"maxDrawdown":0.2},"candidates":[{}]})");
  site.queueLease({200, lease, {}});
  auto env = workerEnv(site);
  env["PYTHON"] = TESSAROCK_PYTHON;
  std::string out = runUntilReports(site, env, 1);
  EXPECT_EQ(out, banner(site.url()) +
                     "Leased s-1 (qiskit_strategy_scan)\n"
                     "Completed s-1; reward +5 credits\n");
  EXPECT_EQ(site.requestsTo(kReport).at(0).body,
            expectedReport(
                "s-1", false,
                R"({"best_candidate":{},"constraints":{"maxDrawdown":0.2},)"
                R"("error":"No module named 'qiskit'","note":"Qiskit non disponibile sul client; )"
                R"(fallback deterministico usato.","objective":"sharpe","qiskit_available":false,)"
                R"("ranked":[{}]})"));

  // The interpreter inherits the worker's environment, PYTHONPATH included.
  env["PYTHONPATH"] = std::string(TESSAROCK_SOURCE_DIR) + "/tests/fakes";
  site.queueLease({200, lease, {}});
  out = runUntilReports(site, env, 2);
  // Now ranked holds an object per candidate with its scores, where the first run had the bare {}.
  // The one candidate here goes with one qubit. The scores are compared digit by digit, so a
  // change in rounding shows here too.
  EXPECT_EQ(site.requestsTo(kReport).at(1).body,
            expectedReport(
                "s-1", false,
                R"({"best_candidate":{},"constraints":{"maxDrawdown":0.2},)"
                R"("note":"Ranking prodotto con circuito Qiskit locale e Statevector simulator.",)"
                R"("objective":"sharpe","qiskit_available":true,"qubits":1,"ranked":[{"candidate":{},)"
                R"("classical_score":0.95496,"quantum_probability":0.005}]})"));
}

// With no input the real script ends in a traceback. Its inner lines depend on the Python in use,
// so just the opening, and the absence of a line break at the end, are checked.
TEST(ScanTask, ScriptAndInterpreterFailuresAreReported) {
  fakes::FakeSite site;
  site.queueLease({200, leaseReply("s-2", kScanType), {}});
  auto env = workerEnv(site);
  env["PYTHON"] = TESSAROCK_PYTHON;
  std::string out = runUntilReports(site, env, 1);
  EXPECT_NE(out.find("Leased s-2 (qiskit_strategy_scan)\n"
                     "Task failed: qiskit worker failed: Traceback (most recent call last):\n"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\nReported failure for s-2\n"), std::string::npos) << out;
  auto body = decodeJSON(site.requestsTo(kReport).at(0).body);
  ASSERT_TRUE(body.has_value());
  const std::string error = (*body)["result"]["error"];
  EXPECT_EQ(error.rfind("qiskit worker failed: Traceback (most recent call last):\n", 0), 0u);
  EXPECT_NE(error.back(), '\n');

  env["PYTHON"] = "no-such-python-7f3a";
  site.queueLease({200, leaseReply("s-3", kScanType, std::nullopt, "{}"), {}});
  out = runUntilReports(site, env, 2);
  EXPECT_NE(out.find("Leased s-3 (qiskit_strategy_scan)\n"
                     "Task failed: exec: \"no-such-python-7f3a\": executable file not found in "
                     "$PATH\n"
                     "Reported failure for s-3\n"),
            std::string::npos)
      << out;
}

#endif  // !_WIN32

}  // namespace
}  // namespace tessarock::e2e
