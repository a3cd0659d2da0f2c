// The built worker with local peers that misbehave: model servers that fail
// or never finish their reply, interpreters that crash, hang, flood their
// outputs or print no JSON. Each task ends with a clear console line and a
// report, leaves no child process and no temporary directory behind, and the
// loop goes on leasing.
// Child processes and descriptors are counted through /proc.
#ifndef _WIN32

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/json.h"
#include "e2e_support.h"
#include "fakes/process_tree.h"
#include "fakes/scripted_server.h"
#include "unit/process_checks.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::httpReply;
using fakes::RawReply;
using fakes::rawReply;
using fakes::ScriptedServer;

std::string generationLease(const std::string& id) {
  return leaseReply(id, kGenerationType, 4,
                    R"({"messages":[{"role":"user","content":"RSI on SOLUSDT"}]})");
}

std::string scanLease(const std::string& id) {
  return leaseReply(id, kScanType, 6, R"({"candidates":[]})");
}

// A private TMPDIR for the worker, checked empty at the end.
class TaskFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = caseDir("faults");
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(tmp_ / "rec");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::map<std::string, std::string> env(const fakes::FakeSite& site) const {
    auto e = workerEnv(site);
    e["TMPDIR"] = (tmp_ / "tmp").string();
    e["PYTHON"] = kFakePython;
    return e;
  }

  // Runs the worker until `reports` reports are in, then checks that it
  // left no child and no temporary directory, and returns its output.
  std::string run(const fakes::FakeSite& site, const std::map<std::string, std::string>& env,
                  std::size_t reports, const std::string& exe = TESSAROCK_WORKER_EXE) {
    return runUntilReports(site, env, reports, exe, [&](fakes::WorkerProcess& worker) {
      // Between tasks the worker has nothing running and nothing unreaped.
      EXPECT_EQ(fakes::childrenOf(worker.pid()), std::vector<pid_t>{});
      EXPECT_TRUE(fs::is_empty(tmp_ / "tmp"));
    });
  }

  fs::path tmp_;
};

Json reportBody(const fakes::FakeSite& site, std::size_t i) {
  auto body = decodeJSON(site.requestsTo(kReport).at(i).body);
  EXPECT_TRUE(body.has_value());
  return body.value_or(Json());
}

// Whatever the model server does wrong, the contributor sees why and the
// site gets the fallback strategy with the same reason.
TEST_F(TaskFaults, ModelServerFailuresGiveTheFallbackWithTheReason) {
  ScriptedServer ollama;
  const std::string chat = ollama.url() + "/api/chat";
  struct Case {
    const char* what;
    RawReply reply;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"error status with a body", httpReply(500, "{\"error\":\"CUDA out of memory\"}\n"),
       chat + " returned 500: {\"error\":\"CUDA out of memory\"}"},
      {"error status without a body", httpReply(503, ""), chat + " returned 503: "},
      {"a body that is not JSON", httpReply(200, "<html>proxy login</html>"),
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "invalid literal; last read: '<'"},
      {"an empty 2xx body", httpReply(200, ""),
       "invalid JSON: parse error at line 1, column 1: syntax error while parsing value - "
       "unexpected end of input; expected '[', '{', or a literal"},
      {"closed without a word", rawReply(""),
       "Post \"" + chat +
           "\": Server returned nothing (no headers, no data) (Empty reply from "
           "server)"},
  };
  fakes::FakeSite site;
  std::string expected = banner(site.url());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    ollama.queue("/api/chat", cases[i].reply);
    const std::string id = "m-" + std::to_string(i);
    site.queueLease({200, generationLease(id), {}});
    expected += "Leased " + id + " (ai_pinescript_generation)\n" +
                "AI provider error, using Pine fallback: " + cases[i].reason + "\n";
    // The last three failed alike (an answer the worker could not use).
    if (i == 4) {
      expected +=
          "Warning: 3 generation tasks in a row were answered with the built-in "
          "strategy: the model server's answer could not be used (last error: " +
          cases[i].reason +
          "). Check that the address and the model name are the model server's. "
          "\"tessarock-worker --self-test\" tries the setup without the site.\n";
    }
    expected += "Completed " + id + "; reward +4 credits\n";
  }
  auto e = env(site);
  e["OLLAMA_HOST"] = ollama.url();
  EXPECT_EQ(run(site, e, cases.size()), expected);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const Json report = reportBody(site, i);
    EXPECT_EQ(report["failed"], false);
    EXPECT_EQ(report["result"]["provider"], "worker-fallback");
    EXPECT_EQ(report["result"]["fallbackReason"], cases[i].reason);
    EXPECT_NE(report["result"]["content"].get<std::string>().find(R"(\"coin\":\"SOL\")"),
              std::string::npos);
  }
}

// What the interpreter does wrong becomes the task's failure, in its words.
TEST_F(TaskFaults, InterpreterFailuresAreReportedInTheirOwnWords) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> fake;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"killed by a signal, nothing on standard error",
       {{"FAKE_PY_SIGNAL", "SEGV"}, {"FAKE_PY_STDOUT", "{\"half\":"}},
       "signal: segmentation fault"},
      {"crash with a message",
       {{"FAKE_PY_SIGNAL", "ABRT"}, {"FAKE_PY_STDERR", "Fatal Python error: Aborted\n\n"}},
       "qiskit worker failed: Fatal Python error: Aborted"},
      {"exit status without a message", {{"FAKE_PY_EXIT", "3"}}, "exit status 3"},
      {"output that is not JSON",
       {{"FAKE_PY_STDOUT", "Qiskit 1.2 ready\n"}},
       "invalid qiskit JSON: Qiskit 1.2 ready\n"},
      {"JSON that is not an object", {{"FAKE_PY_STDOUT", "[1,2]"}}, "invalid qiskit JSON: [1,2]"},
      {"no output at all", {}, "invalid qiskit JSON: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fakes::FakeSite site;
    site.queueLease({200, scanLease("p-1"), {}});
    site.queueLease({200, R"({"task":{"id":"p-2","type":"other"}})", {}});
    auto e = env(site);
    e.insert(c.fake.begin(), c.fake.end());
    EXPECT_EQ(run(site, e, 2), banner(site.url()) +
                                   "Leased p-1 (qiskit_strategy_scan)\n"
                                   "Task failed: " +
                                   c.error +
                                   "\n"
                                   "Reported failure for p-1\n"
                                   "Leased p-2 (other)\n"
                                   "Task failed: unsupported task type \"other\"\n"
                                   "Reported failure for p-2\n");
    EXPECT_EQ(reportBody(site, 0)["result"], Json({{"error", c.error}}));
  }
}

TEST_F(TaskFaults, MegabytesOnBothOutputsAreTakenWhole) {
  constexpr std::size_t kMegabytes = 8;
  fakes::FakeSite site;
  site.queueLease({200, scanLease("big"), {}});
  auto e = env(site);
  e["FAKE_PY_BIG_MB"] = std::to_string(kMegabytes);
  EXPECT_EQ(run(site, e, 1), banner(site.url()) +
                                 "Leased big (qiskit_strategy_scan)\n"
                                 "Completed big; reward +6 credits\n");
  EXPECT_EQ(
      site.requestsTo(kReport).at(0).body,
      expectedReport("big", false, R"({"x":")" + std::string(kMegabytes << 20, 'o') + R"("})"));
}

// Runs the build with short deadlines: an interpreter that hangs is ended
// with everything it started, and a model server whose reply never ends
// gives the fallback once the chat's time is up.
TEST_F(TaskFaults, HangingPeersAreCutOffAtTheirDeadlines) {
  ScriptedServer ollama;
  ollama.queue(
      "/api/chat",
      rawReply("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 4000\r\n"
               "\r\n{\"message\":{\"role\":\"assistant\",\"content\":\"//@version=6",
               true));
  ollama.queue("/api/chat", rawReply("", true));  // accepts, never answers
  fakes::FakeSite site;
  site.queueLease({200, generationLease("h-1"), {}});
  site.queueLease({200, generationLease("h-2"), {}});
  site.queueLease({200, scanLease("h-3"), {}});
  site.queueLease({200, R"({"task":{"id":"h-4","type":"other"}})", {}});
  auto e = env(site);
  e["OLLAMA_HOST"] = ollama.url();
  e["LOCAL_AI_TIMEOUT_SECONDS"] = "1";
  e["FAKE_PY_RECORD"] = (tmp_ / "rec").string();
  e["FAKE_PY_STDERR"] = "ranking candidates...\n";
  e["FAKE_PY_SLEEP"] = "300";

  const std::string out = run(site, e, 4, TESSAROCK_SHORT_DEADLINE_WORKER_EXE);
  const std::string chatError = "AI provider error, using Pine fallback: Post \"" + ollama.url() +
                                "/api/chat\": Timeout was reached (Operation timed out after ";
  // A body that stalls past the deadline counts as far as it came, like any
  // body that broke off; here that is half a JSON text.
  const std::string expected[] = {
      "Leased h-1 (ai_pinescript_generation)\n"
      "AI provider error, using Pine fallback: invalid JSON: parse error at line 1, column 55: "
      "syntax error while parsing value - invalid string: missing closing quote; last read: "
      "'\"//@version=6'\n"
      "Completed h-1; reward +4 credits\n"
      "Leased h-2 (ai_pinescript_generation)\n" +
          chatError,
      " milliseconds with 0 bytes received)\nCompleted h-2; reward +4 credits\n"
      "Leased h-3 (qiskit_strategy_scan)\n"
      "Task failed: qiskit worker failed: ranking candidates...\n"
      "Reported failure for h-3\n"
      "Leased h-4 (other)\n"
      "Task failed: unsupported task type \"other\"\n"
      "Reported failure for h-4\n",
  };
  std::size_t at = banner(site.url()).size();
  ASSERT_EQ(out.substr(0, at), banner(site.url()));
  for (const auto& part : expected) {
    const auto found = out.find(part, at);
    ASSERT_NE(found, std::string::npos) << part << "\n---\n" << out;
    at = found + part.size();
  }
  EXPECT_EQ(at, out.size()) << out;

  // The interpreter and the sleeper it started are gone.
  std::ifstream pidFile(tmp_ / "rec" / "pid");
  std::ifstream grandchildFile(tmp_ / "rec" / "grandchild");
  pid_t pid = 0;
  pid_t grandchild = 0;
  ASSERT_TRUE(pidFile >> pid);
  ASSERT_TRUE(grandchildFile >> grandchild);
  EXPECT_TRUE(testing_support::processEnded(pid));
  EXPECT_TRUE(testing_support::processEnded(grandchild));
  if (!testing_support::processEnded(grandchild)) testing_support::endLeftovers(pid, grandchild);
  EXPECT_EQ(reportBody(site, 2)["result"],
            Json({{"error", "qiskit worker failed: ranking candidates..."}}));
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
