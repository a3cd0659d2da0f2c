// Shared pieces of the end-to-end tests: the built worker against fake peers.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>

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

inline std::string banner(const std::string& site, const std::string& provider = "ollama") {
  return "Tessarock Worker online\nSite: " + site +
         "\nWorker user: user-e2e\nAI provider: " + provider + "\nWorker id: worker_e2e\n\n";
}

inline std::string header(const fakes::Recorded& r, const std::string& name) {
  return r.header(name).value_or("<absent>");
}

// Runs the worker until the site (a FakeSite or a ScriptedServer) has seen
// `reports` reports, calls `beforeStop` with the worker still running, then
// ends it (SIGTERM on POSIX) and returns everything it printed before its
// summary line. The token must never show.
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
  return out;
}

}  // namespace tessarock::e2e
