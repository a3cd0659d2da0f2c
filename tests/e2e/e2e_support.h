// Shared pieces of the end-to-end tests: the built worker against fake peers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "fakes/fake_site.h"
#include "fakes/worker_process.h"

namespace tessarock::e2e {

inline constexpr char kToken[] = "tok-5ecret-e2e-93f1";
inline constexpr char kLease[] = "/api/worker/tasks/lease";
inline constexpr char kReport[] = "/api/worker/tasks/report";
inline constexpr auto kWait = std::chrono::seconds(30);

// The environment of a worker pointed at `site`, with fixed ids.
template <class Site>
std::map<std::string, std::string> workerEnv(const Site& site) {
  auto env = fakes::baseWorkerEnv();
  env["SITE_URL"] = site.url();
  env["WORKER_TOKEN"] = kToken;
  env["WORKER_ID"] = "worker_e2e";
  env["WORKER_USER_ID"] = "user-e2e";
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

// The body of every lease request of the worker workerEnv() sets up.
inline constexpr char kLeaseBody[] = R"({"workerId":"worker_e2e","workerUserId":"user-e2e"})";

// The body of that worker's report for task `id` (`result`: JSON text).
inline std::string expectedReport(const std::string& id, bool failed, const std::string& result) {
  return std::string(R"({"failed":)") + (failed ? "true" : "false") + R"(,"result":)" + result +
         R"(,"taskId":")" + id + R"(","workerId":"worker_e2e","workerUserId":"user-e2e"})";
}

inline std::string banner(const std::string& site, const std::string& provider = "ollama") {
  return "Tessarock Worker online\nSite: " + site +
         "\nWorker user: user-e2e\nAI provider: " + provider + "\nWorker id: worker_e2e\n\n";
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

}  // namespace tessarock::e2e
