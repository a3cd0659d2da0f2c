// `make demo`: a local site with a handful of sample tasks, and the worker
// run against it until every sample task was reported.
//
//   demo-site <path to tessarock-worker>
//
// The worker inherits this environment, so LOCAL_AI_PROVIDER, OLLAMA_HOST,
// PYTHON and friends can be set on the command line to try real peers.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <cstdlib>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "fakes/fake_site.h"
#include "base/json.h"
#include "platform/files.h"

// Queues canned lease replies in an in-process fake site, starts the real worker as a child
// process and then judges it from the HTTP requests the site recorded. The queue must be filled
// and the child's environment built before the spawn, because the worker learns the site's address
// from SITE_URL. The main thread then blocks until the recorded requests show that the run is
// over, stops and reaps the child, and only after that sorts the reports into completed and
// failed. One strategy and one ranking are kept from those reports for printing.
extern char** environ;

namespace {

using tessarock::Json;
using tessarock::fakes::FakeSite;
using tessarock::fakes::Recorded;

// Each entry is a complete lease reply body, sent as it stands. The expected number of reports is
// taken from this array's size, so adding or removing a task needs no other change.
const char* const kSampleTasks[] = {
    R"({"task":{"id":"demo-gen-1","type":"ai_pinescript_generation","rewardCredits":12,)"
    R"("input":{"messages":[{"role":"user","content":"Strategia EMA/RSI su SOLUSDT timeframe 1h con stop ATR"}]}}})",
    R"({"task":{"id":"demo-scan-1","type":"qiskit_strategy_scan","rewardCredits":8,)"
    R"("input":{"objective":"sharpe","constraints":{"maxDrawdown":0.2},"candidates":[)"
    R"({"fastEma":9,"slowEma":26,"rsiLength":14,"atrMult":2.0},)"
    R"({"fastEma":12,"slowEma":48,"rsiLength":10,"atrMult":1.5},)"
    R"({"fastEma":20,"slowEma":50,"rsiLength":21,"atrMult":3.0}]}}})",
    R"({"task":{"id":"demo-gen-2","type":"ai_pinescript_generation","rewardCredits":12,)"
    R"("input":{"systemPrompt":"You write concise Pine Script v6.","messages":[)"
    R"({"role":"user","content":"Breakout strategy for (BTC) with alerts"},)"
    R"({"role":"assistant","content":"Which timeframe?"},)"
    R"({"role":"user","content":"4h, and send the alerts to Brixo for BTC"}]}}})",
    R"({"task":{"id":"demo-scan-2","type":"qiskit_strategy_scan","rewardCredits":5,)"
    R"("input":{"candidates":[{"fastEma":5,"slowEma":35},{}]}}})",
    R"({"task":{"id":"demo-other-1","type":"video_render","rewardCredits":3,"input":{}}})",
};

// Splits at the first '=' only, so a value may hold more of them: "A=b=c" gives A the value "b=c".
// Entries without '=' are dropped.
std::map<std::string, std::string> environment() {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const auto eq = entry.find('=');
    if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  return env;
}

// The first lines of a generated strategy and the top of a scan's ranking,
// as the site received them: what the worker made, not just that it ran.
void showWork(const std::optional<Json>& strategy, const std::optional<Json>& scan) {
  // Both arguments may be empty, and each block is then skipped. main passes a strategy only with
  // non-empty content and a scan only with an array under "ranked", so the lookups below rely on
  // those checks.
  constexpr std::size_t kStrategyLines = 12;
  constexpr std::size_t kTopCandidates = 3;
  if (strategy) {
    const Json& result = (*strategy)["result"];
    std::printf("\n[demo-site] %s: the strategy the site received (provider %s, model %s), first "
                "lines:\n",
                tessarock::str(*strategy, "taskId", "?").c_str(),
                tessarock::str(result, "provider", "?").c_str(),
                tessarock::str(result, "model", "?").c_str());
    const std::string content = tessarock::str(result, "content", "");
    std::size_t at = 0;
    for (std::size_t n = 0; n < kStrategyLines && at < content.size(); ++n) {
      const auto nl = content.find('\n', at);
      // On a last line without a newline, nl is npos and substr cuts the huge length down to what
      // remains. For "a\nb" this prints "a", moves at to 2, prints "b" and ends with at equal to
      // the size, 3.
      std::printf("    %s\n", content.substr(at, nl - at).c_str());
      at = nl == std::string::npos ? content.size() : nl + 1;
    }
    // Text remains only if the line limit ended the loop, so content of exactly twelve lines gets
    // no dots.
    if (at < content.size()) std::printf("    ...\n");
  }
  if (scan) {
    const Json& result = (*scan)["result"];
    const bool quantum = result.value("qiskit_available", false);
    std::printf("\n[demo-site] %s: the top-ranked candidates the site received (%s):\n",
                tessarock::str(*scan, "taskId", "?").c_str(),
                quantum ? "Qiskit simulation" : "classical score, Qiskit not installed");
    const Json& ranked = result["ranked"];
    for (std::size_t i = 0; i < ranked.size() && i < kTopCandidates; ++i) {
      const Json& entry = ranked[i];
      // A ranking entry may be the bare candidate or an object that holds it under "candidate". A
      // probability is looked for only in the second form.
      const bool wrapped = entry.is_object() && entry.contains("candidate");
      auto shown = tessarock::encodeJSON(wrapped ? entry["candidate"] : entry);
      std::string line = "    " + std::to_string(i + 1) + ". " + (shown ? *shown : "?");
      if (wrapped && entry.contains("quantum_probability"))
        line += "  probability " + entry["quantum_probability"].dump();
      std::printf("%s\n", line.c_str());
    }
  }
}

}  // namespace

// NOLINTNEXTLINE(bugprone-exception-escape): a throw (no free port) ends the demo loudly; fine
int main(int argc, char** argv) {
  if (argc != 2) {
    (void)std::fprintf(stderr, "usage: %s <tessarock-worker>\n", argv[0]);
    return 2;
  }
  FakeSite site;
  const std::size_t total = std::size(kSampleTasks);
  for (const char* task : kSampleTasks) site.queueLease({200, task, {}});
  (void)std::fprintf(stderr, "[demo-site] listening on %s with %zu sample tasks\n",
                     site.url().c_str(), total);

  auto env = environment();
  // These five replace whatever was inherited, which keeps the worker on this local site. The
  // provider and Python settings below are only defaults, and a variable set to an empty string
  // counts as unset.
  env["SITE_URL"] = site.url();
  env["WORKER_TOKEN"] = "demo-token-not-a-secret";
  env["WORKER_USER_ID"] = "demo-contributor";
  env["WORKER_POLL_MS"] = "500";
  env["TESSAROCK_NO_PAUSE"] = "1";
  if (env["LOCAL_AI_PROVIDER"].empty()) env["LOCAL_AI_PROVIDER"] = "demo";
  if (env["PYTHON"].empty()) env["PYTHON"] = "python3";
  // A state folder of the demo's own, removed at the end: its sample tasks
  // belong in no contributor's outbox or history.
  std::string stateDir;
  if (env["WORKER_STATE_DIR"].empty()) {
    if (auto made = tessarock::makeTempDir("tessarock-demo-state-")) {
      // stateDir is filled only for a folder made here. It stays empty when the caller named one,
      // and the cleanup tests it so that a caller's folder is never deleted.
      stateDir = *made;
      env["WORKER_STATE_DIR"] = stateDir;
    }
  }
  std::vector<std::string> envStrings;
  envStrings.reserve(env.size());
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  envp.reserve(envStrings.size() + 1);
  // envp holds pointers into envStrings, so those strings must stay alive and unchanged until the
  // spawn. The null pointer added after them marks the end of the array.
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);

  (void)std::fflush(stdout);
  pid_t pid = 0;
  char* workerArgv[] = {argv[1], nullptr};
  // posix_spawn does not search PATH, so the argument has to be a path to the executable.
  if (posix_spawn(&pid, argv[1], nullptr, nullptr, workerArgv, envp.data()) != 0) {
    std::perror("[demo-site] cannot start the worker");
    return 1;
  }

  // The lease that follows the last report shows that the worker has
  // printed its line for it.
  const bool done = site.waitFor(
      [&](const std::vector<Recorded>& all) {
        // The count starts afresh on each call and follows the recorded order. With five tasks, a
        // lease request counts as the end only once five reports stand before it; earlier leases
        // are passed over.
        std::size_t reports = 0;
        for (const Recorded& r : all) {
          if (r.path == "/api/worker/tasks/report") ++reports;
          if (reports == total && r.path == "/api/worker/tasks/lease") return true;
        }
        return false;
      },
      std::chrono::minutes(10));
  kill(pid, SIGTERM);
  int status = 0;
  // Waits without a time limit for the worker to exit. The state folder is removed only
  // afterwards, so the worker cannot still be using it.
  waitpid(pid, &status, 0);
  if (!stateDir.empty()) (void)tessarock::removeTree(stateDir);

  std::size_t completed = 0;
  std::size_t failed = 0;
  std::optional<Json> strategy;
  std::optional<Json> scan;
  for (const Recorded& r : site.requestsTo("/api/worker/tasks/report")) {
    auto body = tessarock::decodeJSON(r.body);
    if (body && body->is_object() && body->value("failed", false)) {
      ++failed;
      continue;
    }
    // Whatever is not marked as failed counts as completed, even a body that does not decode; such
    // a body is just not considered for display.
    ++completed;
    if (!body || !body->is_object()) continue;
    const Json& result = (*body)["result"];
    // The first report with content and the first with a ranking are kept, and later ones only add
    // to the counts.
    if (!strategy && !tessarock::str(result, "content", "").empty()) strategy = *body;
    if (!scan && result.is_object() && result.contains("ranked") && result["ranked"].is_array())
      scan = *body;
  }
  showWork(strategy, scan);

  // The lease after the last report found nothing: the queue was empty.
  const std::size_t leases = site.requestsTo("/api/worker/tasks/lease").size();
  // Each lease request takes one queued task until none is left: six requests for five tasks give
  // five handed out and one that found nothing. The minimum also keeps the unsigned subtraction
  // below from wrapping when a timeout leaves fewer requests than tasks.
  const std::size_t handedOut = std::min(leases, total);
  std::printf(
      "\n[demo-site] %s: %zu tasks leased and %zu reported (%zu completed, %zu failed); "
      "%zu more lease request%s found no task. Worker pid %d.\n",
      done ? "all sample tasks reported" : "timed out", handedOut, completed + failed, completed,
      failed, leases - handedOut, leases - handedOut == 1 ? "" : "s", static_cast<int>(pid));
  // Success means that the reports arrived, not that the tasks succeeded: failed tasks still give
  // 0. A timeout gives 1, as does a worker that cannot be started, and wrong usage gives 2.
  return done ? 0 : 1;
}
