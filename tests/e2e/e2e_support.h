// Shared pieces of the end-to-end tests: the built worker against fake peers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>

#include "fakes/fake_site.h"
#include "fakes/worker_process.h"

#ifndef _WIN32
#include <unistd.h>

#include "fakes/scripted_server.h"
#endif

namespace tessarock::e2e {

inline constexpr char kToken[] = "tok-5ecret-e2e-93f1";
inline constexpr char kLease[] = "/api/worker/tasks/lease";
inline constexpr char kReport[] = "/api/worker/tasks/report";
inline constexpr auto kWait = std::chrono::seconds(30);

// The worker built with short limits (tests/e2e/short_deadline_worker).
inline const std::string kShortExe = TESSAROCK_SHORT_DEADLINE_WORKER_EXE;

// The environment of a worker pointed at the site at `url`, with fixed ids.
inline std::map<std::string, std::string> workerEnvAt(const std::string& url) {
  auto env = fakes::baseWorkerEnv();
  env["SITE_URL"] = url;
  env["WORKER_TOKEN"] = kToken;
  env["WORKER_ID"] = "worker_e2e";
  env["WORKER_USER_ID"] = "user-e2e";
  return env;
}

// The environment of a worker pointed at `site`, with fixed ids.
template <class Site>
std::map<std::string, std::string> workerEnv(const Site& site) {
  return workerEnvAt(site.url());
}

// The environment of a demo worker (no interpreter found) pointed at the
// site at `url` that keeps its state in `stateDir`.
inline std::map<std::string, std::string> demoEnvAt(const std::string& url,
                                                    const std::string& stateDir,
                                                    const std::string& workerId = "worker_e2e") {
  auto env = workerEnvAt(url);
  env["WORKER_ID"] = workerId;
  env["WORKER_STATE_DIR"] = stateDir;
  env["LOCAL_AI_PROVIDER"] = "demo";
  env["PYTHON"] = "no-such-python-7f3a";
  return env;
}

inline constexpr char kGenerationType[] = "ai_pinescript_generation";
inline constexpr char kScanType[] = "qiskit_strategy_scan";

// The lease reply that hands out one task, in the order the site writes
// its keys: `credits` left out when nullopt, `input` (JSON text) when "".
inline std::string leaseReply(const std::string& id, const std::string& type,
                              std::optional<int> credits = std::nullopt,
                              const std::string& input = "") {
  std::string out = R"({"task":{"id":")" + id + R"(","type":")" + type + "\"";
  if (credits) out += R"(,"rewardCredits":)" + std::to_string(*credits);
  if (!input.empty()) out += R"(,"input":)" + input;
  return out + "}}";
}

// The lease reply of a generation task for 3 credits that the demo
// provider answers.
inline std::string demoLease(const std::string& id) {
  return leaseReply(id, kGenerationType, 3, R"({"messages":[{"role":"user","content":"RSI"}]})");
}

// The body of every lease request of the worker workerEnv() sets up.
inline constexpr char kLeaseBody[] = R"({"workerId":"worker_e2e","workerUserId":"user-e2e"})";

// The body of that worker's report for task `id` (`result`: JSON text).
inline std::string expectedReport(const std::string& id, bool failed, const std::string& result) {
  return std::string(R"({"failed":)") + (failed ? "true" : "false") + R"(,"result":)" + result +
         R"(,"taskId":")" + id + R"(","workerId":"worker_e2e","workerUserId":"user-e2e"})";
}

// The summary line of a worker that stops.
inline std::string summary(int completed, int credits, int failed, int undelivered, int kept = 0) {
  return "Stopped. Completed: " + std::to_string(completed) + " (+" + std::to_string(credits) +
         " credits), failed: " + std::to_string(failed) +
         ", reports not delivered: " + std::to_string(undelivered) +
         (kept > 0 ? ", reports kept for later: " + std::to_string(kept) : "") + "\n";
}

inline const std::string kOnBattery =
    "Paused: the computer is on battery power; work resumes when it is plugged in.\n";

inline std::string banner(const std::string& site, const std::string& provider = "ollama",
                          const std::string& workerId = "worker_e2e") {
  return "Tessarock Worker online\nSite: " + site +
         "\nWorker user: user-e2e\nAI provider: " + provider + "\nWorker id: " + workerId + "\n\n";
}

// The lines the worker prints after the banner about its peers (model
// server, Python, settings), ending in an empty line: where they start and
// their length in `out`, or npos when there are none.
inline std::pair<std::size_t, std::size_t> readinessBlock(const std::string& out) {
  const auto id = out.find("\nWorker id: ");
  if (id == std::string::npos) return {std::string::npos, 0};
  const auto start = out.find("\n\n", id);
  if (start == std::string::npos || out.compare(start + 2, 14, "Model server: ") != 0)
    return {std::string::npos, 0};
  const auto end = out.find("\n\n", start + 2);
  if (end == std::string::npos) return {start + 2, out.size() - start - 2};
  return {start + 2, end + 2 - (start + 2)};
}

// The readiness lines alone, or "" when there are none.
inline std::string readinessOf(const std::string& out) {
  const auto [at, size] = readinessBlock(out);
  return at == std::string::npos ? std::string() : out.substr(at, size);
}

// `out` without the readiness lines: the tests of the loop and the tasks
// look at what follows the banner, whatever the peers said at start (the
// readiness tests look at those lines).
inline std::string withoutReadiness(std::string out) {
  const auto [at, size] = readinessBlock(out);
  if (at != std::string::npos) out.erase(at, size);
  return out;
}

// The line of the readiness lines that starts with `head` (its end
// included), or "".
inline std::string readinessLine(const std::string& out, const std::string& head) {
  const std::string block = readinessOf(out);
  const auto at = block.find(head);
  if (at == std::string::npos) return "";
  return block.substr(at, block.find('\n', at) + 1 - at);
}

// How often `what` stands in `text`.
inline std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

// The bytes of the file at `p` ("" when it cannot be read).
inline std::string fileText(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Expects that `site` is asked for no lease during the next `span`.
inline void expectNoLeaseFor(const fakes::FakeSite& site, std::chrono::milliseconds span) {
  const auto before = site.requestsTo(kLease).size();
  std::this_thread::sleep_for(span);
  EXPECT_EQ(site.requestsTo(kLease).size(), before);
}

inline std::string header(const fakes::Recorded& r, const std::string& name) {
  return r.header(name).value_or("<absent>");
}

// Runs the worker until the site (a FakeSite or a ScriptedServer) has seen
// `reports` reports, calls `beforeStop` with the worker still running, then
// ends it (SIGTERM on POSIX) and returns everything it printed but the
// readiness lines and its summary line. The token must never show.
template <class Site>
std::string runUntilReports(
    const Site& site, const std::map<std::string, std::string>& env, std::size_t reports,
    const std::string& exe = TESSAROCK_WORKER_EXE,
    const std::function<void(fakes::WorkerProcess&)>& beforeStop = nullptr) {
  fakes::WorkerProcess worker(exe, env);
  // The lease after the last report shows that its console line is out.
  const bool done = site.waitFor(
      [&](const auto& all) {
        std::size_t seen = 0;
        for (const auto& r : all) {
          if (r.path == kReport) ++seen;
          if (seen == reports && r.path == kLease) return true;
        }
        return false;
      },
      kWait);
  EXPECT_TRUE(done) << worker.output();
  if (beforeStop) beforeStop(worker);
  worker.stop();
  std::string out = worker.output();
  EXPECT_EQ(out.find(kToken), std::string::npos) << out;
#ifndef _WIN32
  // The stop asked for by SIGTERM ends with the summary line.
  const auto summary = out.rfind("Stopped. Completed: ");
  EXPECT_TRUE(summary != std::string::npos && (summary == 0 || out[summary - 1] == '\n') &&
              out.find('\n', summary) == out.size() - 1)
      << out;
  if (summary != std::string::npos) out.erase(summary);
#endif
  return withoutReadiness(out);
}

#ifndef _WIN32

// The interpreter's stand-in, a script that records how it was run.
inline const std::string kFakePython =
    std::string(TESSAROCK_SOURCE_DIR) + "/tests/fakes/fake_python.sh";

// A site on a ScriptedServer that has no work unless told.
struct ScriptedSite {
  explicit ScriptedSite(int port = 0) : server(port) {
    server.setDefault(kLease, fakes::httpReply(200, R"({"task":null})"));
    server.setDefault(kReport, fakes::httpReply(200, R"({"ok":true})"));
  }
  std::string url() const { return server.url(); }
  template <class Done>
  bool waitFor(Done done, std::chrono::milliseconds timeout) const {
    return server.waitFor(done, timeout);
  }
  fakes::ScriptedServer server;
};

// The folder of the running test case of the suite `suite`, under the
// system's temporary folder; an earlier run's is removed, nothing is made.
inline std::filesystem::path caseDir(const std::string& suite) {
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("tessarock-e2e-" + suite + "-" + std::to_string(::getpid()) + "-" +
       ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  return dir;
}

#endif  // _WIN32

}  // namespace tessarock::e2e
