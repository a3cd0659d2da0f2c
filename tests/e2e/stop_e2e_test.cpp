// The built worker stopped from outside in each of its states, and a site
// that fails its reports and leases: what the contributor sees, what the
// site gets, the exit status, and that nothing is left running or on disk.
// Signals, /proc and the scripted peer are POSIX.
#ifndef _WIN32

#include <signal.h>
#include <unistd.h>
#include <algorithm>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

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
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

const std::string kStopLine = "Stopping after the current task; press Ctrl+C again to stop now.\n";
const std::string kStoppedError = "worker stopped before the task finished";

std::string scanLease(const std::string& id) {
  return leaseReply(id, kScanType, 6, R"({"messages":[{"role":"user","content":"RSI"}]})");
}

std::string stoppedReport(const std::string& id) {
  return R"({"failed":true,"result":{"error":"worker stopped before the task finished"},"taskId":")" +
         id + R"(","workerId":"worker_e2e","workerUserId":"user-e2e"})";
}

// True once no signal sent to the process as a whole is still pending: the
// handler of one just sent has run.
bool signalsDelivered(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (!line.starts_with("ShdPnd:")) continue;
    const auto digits = line.find_first_not_of(" \t", 7);
    return digits != std::string::npos && line.find_first_not_of('0', digits) == std::string::npos;
  }
  return false;
}

// An HTTP date `offset` from now.
std::string httpDate(std::chrono::seconds offset) {
  char date[64];
  const std::time_t t = std::time(nullptr) + offset.count();
  std::tm gmt{};
  gmtime_r(&t, &gmt);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);
  return date;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

// A private TMPDIR and recording directory for the fake interpreter.
class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = caseDir("stop");
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(tmp_ / "rec");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::map<std::string, std::string> env(const ScriptedSite& site) const {
    auto e = workerEnv(site);
    e["TMPDIR"] = (tmp_ / "tmp").string();
    e["PYTHON"] = kFakePython;
    e["FAKE_PY_RECORD"] = (tmp_ / "rec").string();
    e["LOCAL_AI_PROVIDER"] = "demo";
    return e;
  }

  // Sends `sig` and waits for the exit; the time it took goes to `took`.
  static int signalAndWait(fakes::WorkerProcess& worker, int sig, Clock::duration& took) {
    const auto start = Clock::now();
    kill(worker.pid(), sig);
    const int status = worker.waitExit(seconds(20));
    took = Clock::now() - start;
    return status;
  }

  // True once the scan's interpreter has started its grandchild and sleeps:
  // it has its script (the check at start runs it without one) and wrote
  // the grandchild's pid after it.
  // The scan's interpreter has started its grandchild and sleeps. The check
  // at start runs the same stand-in (from a script file too), seconds
  // before any lease: only a grandchild written after the Leased line was
  // seen, less a margin for the coarser clock of file times, counts.
  bool scanSleeping(const fakes::WorkerProcess& worker, const std::string& taskID,
                    std::optional<fs::file_time_type>& leasedAt) const {
    if (!leasedAt) {
      if (worker.output().find("Leased " + taskID + " ") == std::string::npos) return false;
      leasedAt = fs::file_time_type::clock::now() - seconds(1);
    }
    std::error_code ec;
    const auto grandchild = fs::last_write_time(tmp_ / "rec" / "grandchild", ec);
    return !ec && grandchild >= *leasedAt;
  }

  // The interpreter and the grandchild it started are gone, and so is the
  // temporary directory.
  void expectNothingLeft() const {
    const std::string pid = fileText(tmp_ / "rec" / "pid");
    const std::string grandchild = fileText(tmp_ / "rec" / "grandchild");
    ASSERT_FALSE(pid.empty());
    ASSERT_FALSE(grandchild.empty());
    const auto leader = static_cast<pid_t>(std::stol(pid));
    const auto sleeper = static_cast<pid_t>(std::stol(grandchild));
    EXPECT_TRUE(testing_support::processEnded(leader));
    EXPECT_TRUE(testing_support::processEnded(sleeper));
    if (!testing_support::processEnded(sleeper)) testing_support::endLeftovers(leader, sleeper);
    EXPECT_TRUE(fs::is_empty(tmp_ / "tmp"));
  }

  fs::path tmp_;
};

// Idle, the worker stops at once on any of the three signals, with the
// exit status shells expect.
TEST_F(Stop, IdleWorkerStopsAtOnceOnEverySignal) {
  struct Case {
    int sig;
    int status;
  };
  for (const Case c : {Case{SIGINT, 130}, Case{SIGTERM, 143}, Case{SIGHUP, 129}}) {
    SCOPED_TRACE(c.sig);
    ScriptedSite site;
    auto e = env(site);
    e["WORKER_POLL_MS"] = "600000";  // asleep after the first empty lease
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
    // A stop while the first lease is still on its way ends the same way:
    // the empty reply is taken, and the worker stops instead of sleeping.
    ASSERT_TRUE(site.server.waitFor([](const auto& all) { return !all.empty(); }, kWait));
    Clock::duration took{};
    EXPECT_EQ(signalAndWait(worker, c.sig, took), c.status);
    EXPECT_LT(took, seconds(15));  // rather than the poll interval
    EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") + summary(0, 0, 0, 0));
    EXPECT_EQ(site.server.requests().size(), 1u);
  }
}

// A lease request that the site never answers is cut short: at once on a
// stop-now, after the short grace (2 s) on a graceful stop.
TEST_F(Stop, LeaseInFlightIsCutShort) {
  struct Case {
    std::vector<int> signals;
    int status;
    bool grace;
  };
  const std::vector<Case> cases = {
      {{SIGTERM}, 143, false},
      {{SIGINT, SIGINT}, 130, false},
      {{SIGINT}, 130, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signals.size() * 100 + c.status);
    ScriptedSite site;
    site.server.setDefault(kLease, rawReply("", true));
    // The short build's grace is long: a stop-now must not wait for it.
    fakes::WorkerProcess worker(c.grace ? TESSAROCK_WORKER_EXE : kShortExe, env(site));
    ASSERT_TRUE(site.server.waitFor([](const auto& all) { return !all.empty(); }, kWait));
    for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) {
      kill(worker.pid(), c.signals[i]);
      ASSERT_TRUE(waitUntil([&] { return signalsDelivered(worker.pid()); }, kWait));
    }
    Clock::duration took{};
    EXPECT_EQ(signalAndWait(worker, c.signals.back(), took), c.status);
    if (c.grace) {
      EXPECT_GE(took, milliseconds(1900));
    } else {
      EXPECT_LT(took, seconds(10));
    }
    EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") + summary(0, 0, 0, 0));
    EXPECT_EQ(site.server.requests().size(), 1u);
  }
}

// Ctrl+C while a check at start waits on its peer ends the check without a
// word about the peer: a stopped check has found nothing out.
TEST_F(Stop, InterruptDuringTheChecksAtStartPrintsNoDiagnosis) {
  ScriptedServer silentOllama;
  silentOllama.setDefault("/api/tags", rawReply("", true));
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    std::function<bool()> checkRunning;
    std::string shown;  // the check line that comes before the cut one
  };
  const std::vector<Case> cases = {
      {"python",
       {{"FAKE_PY_SLEEP", "300"}},
       [&] { return fs::exists(tmp_ / "rec" / "grandchild"); },
       "Model server: none needed; the demo provider's answers are built in.\n"},
      {"model server",
       {{"LOCAL_AI_PROVIDER", "ollama"}, {"OLLAMA_HOST", silentOllama.url()}},
       [&] { return !silentOllama.requestsTo("/api/tags").empty(); },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSite site;
    auto e = env(site);
    for (const auto& [k, v] : c.env) e[k] = v;
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
    ASSERT_TRUE(waitUntil(c.checkRunning, kWait)) << worker.output();
    kill(worker.pid(), SIGINT);
    EXPECT_EQ(worker.waitExit(kWait), 130);
    const std::string out = worker.output();
    const std::string start =
        banner(site.url(), e["LOCAL_AI_PROVIDER"]) + c.shown + "State folder: ";
    EXPECT_EQ(out.substr(0, start.size()), start) << out;
    EXPECT_EQ(out.find("Python: "), std::string::npos) << out;
    EXPECT_EQ(out.find("Model server: cannot reach"), std::string::npos) << out;
    EXPECT_TRUE(out.ends_with("\n\n" + summary(0, 0, 0, 0))) << out;
  }
  const std::string pid = fileText(tmp_ / "rec" / "pid");
  ASSERT_FALSE(pid.empty());
  EXPECT_TRUE(testing_support::processEnded(static_cast<pid_t>(std::stol(pid))));
}

// A graceful stop while a lease is on its way lets the lease finish and
// hands back the task it brings at once, reported as failed, so that the
// site need not wait for its lease to run out.
TEST_F(Stop, GracefulStopWhileLeasingHandsTheLeasedTaskBack) {
  ScriptedSite site;
  site.server.queue(kLease, fakes::heldReply(httpReply(200, scanLease("h-1"))));
  fakes::WorkerProcess worker(kShortExe, env(site));
  ASSERT_TRUE(site.server.waitFor([](const auto& all) { return !all.empty(); }, kWait));
  kill(worker.pid(), SIGINT);
  ASSERT_TRUE(waitUntil([&] { return signalsDelivered(worker.pid()); }, kWait));
  // Time for a worker that cut the lease at once to have done so.
  std::this_thread::sleep_for(milliseconds(300));
  site.server.release();
  EXPECT_EQ(worker.waitExit(kWait), 130);
  EXPECT_EQ(withoutReadiness(worker.output()),
            banner(site.url(), "demo") + "Leased h-1 (qiskit_strategy_scan)\nTask failed: " +
                kStoppedError + "\nReported failure for h-1\n" + summary(0, 0, 1, 0));
  ASSERT_EQ(site.server.requestsTo(kReport).size(), 1u);
  EXPECT_EQ(site.server.requestsTo(kReport)[0].body, stoppedReport("h-1"));
  EXPECT_EQ(site.server.requestsTo(kLease).size(), 1u);
}

// A first Ctrl+C during a task lets it finish and be reported; then the
// worker stops without leasing again.
TEST_F(Stop, FirstInterruptFinishesTheTaskAndStops) {
  ScriptedSite site;
  site.server.queue(kLease, httpReply(200, scanLease("g-1")));
  auto e = env(site);
  e["FAKE_PY_SLEEP"] = "3";
  e["FAKE_PY_STDOUT"] = R"({"best":1})";
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  // A stop just after the Leased line may still find the task not begun,
  // and that task is handed back instead: wait until it runs.
  std::optional<fs::file_time_type> leasedAt;
  ASSERT_TRUE(waitUntil([&] { return scanSleeping(worker, "g-1", leasedAt); }, kWait));
  kill(worker.pid(), SIGINT);
  ASSERT_TRUE(worker.waitForOutput(kStopLine, seconds(5))) << worker.output();
  EXPECT_EQ(worker.waitExit(kWait), 130);
  EXPECT_EQ(withoutReadiness(worker.output()),
            banner(site.url(), "demo") + "Leased g-1 (qiskit_strategy_scan)\n" + kStopLine +
                "Completed g-1; reward +6 credits\n" + summary(1, 6, 0, 0));
  EXPECT_EQ(site.server.requestsTo(kLease).size(), 1u);
  ASSERT_EQ(site.server.requestsTo(kReport).size(), 1u);
  EXPECT_EQ(site.server.requestsTo(kReport)[0].body,
            R"({"failed":false,"result":{"best":1},"taskId":"g-1","workerId":"worker_e2e",)"
            R"("workerUserId":"user-e2e"})");
  expectNothingLeft();
}

// A second Ctrl+C, or SIGTERM, during a scan whose interpreter hangs ends
// the interpreter's whole group, removes its directory and hands the task
// back as failed.
TEST_F(Stop, StopNowEndsAHangingScan) {
  struct Case {
    std::vector<int> signals;
    int status;
    std::string lines;
  };
  const std::vector<Case> cases = {
      {{SIGINT, SIGINT}, 130, kStopLine},
      {{SIGTERM}, 143, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    fs::remove_all(tmp_ / "rec");
    fs::create_directories(tmp_ / "rec");
    ScriptedSite site;
    site.server.queue(kLease, httpReply(200, scanLease("s-1")));
    auto e = env(site);
    e["FAKE_PY_SLEEP"] = "300";
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
    ASSERT_TRUE(worker.waitForOutput("Leased s-1", kWait));
    std::optional<fs::file_time_type> leasedAt;
    ASSERT_TRUE(waitUntil([&] { return scanSleeping(worker, "s-1", leasedAt); }, kWait));
    for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) {
      kill(worker.pid(), c.signals[i]);
      ASSERT_TRUE(worker.waitForOutput(kStopLine, seconds(5))) << worker.output();
    }
    Clock::duration took{};
    EXPECT_EQ(signalAndWait(worker, c.signals.back(), took), c.status);
    EXPECT_LT(took, seconds(15));
    EXPECT_EQ(withoutReadiness(worker.output()),
              banner(site.url(), "demo") + "Leased s-1 (qiskit_strategy_scan)\n" + c.lines +
                  "Task failed: " + kStoppedError + "\nReported failure for s-1\n" +
                  summary(0, 0, 1, 0));
    ASSERT_EQ(site.server.requestsTo(kReport).size(), 1u);
    EXPECT_EQ(site.server.requestsTo(kReport)[0].body, stoppedReport("s-1"));
    expectNothingLeft();
  }
}

// A chat whose model never answers is abandoned on a stop-now: no fallback
// answer, the task goes back as failed.
TEST_F(Stop, StopNowAbandonsAChatWithoutFallback) {
  ScriptedServer ollama;
  ollama.setDefault("/api/chat", rawReply("", true));
  ScriptedSite site;
  site.server.queue(kLease, httpReply(200, demoLease("c-1")));
  auto e = env(site);
  e["LOCAL_AI_PROVIDER"] = "ollama";
  e["OLLAMA_HOST"] = ollama.url();
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  // The chat itself, not the model list asked for at start.
  ASSERT_TRUE(ollama.waitFor(
      [](const auto& all) {
        return std::any_of(all.begin(), all.end(),
                           [](const auto& r) { return r.path == "/api/chat"; });
      },
      kWait));
  Clock::duration took{};
  EXPECT_EQ(signalAndWait(worker, SIGTERM, took), 143);
  EXPECT_LT(took, seconds(15));
  EXPECT_EQ(withoutReadiness(worker.output()),
            banner(site.url()) + "Leased c-1 (ai_pinescript_generation)\n" + "Task failed: " +
                kStoppedError + "\nReported failure for c-1\n" + summary(0, 0, 1, 0));
  ASSERT_EQ(site.server.requestsTo(kReport).size(), 1u);
  EXPECT_EQ(site.server.requestsTo(kReport)[0].body, stoppedReport("c-1"));
}

// A stop during the retries of a kept report makes one last attempt at
// once, and the summary counts the report as kept for later: it waits in
// the outbox for the next start.
TEST_F(Stop, StopDuringReportRetriesMakesOneLastAttempt) {
  ScriptedSite site;
  site.server.queue(kLease, httpReply(200, demoLease("k-1")));
  site.server.setDefault(kReport, httpReply(503, "busy", {"Retry-After: 600"}));
  auto e = env(site);
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  const std::string error = "Report error: /api/worker/tasks/report returned 503: busy\n";
  const std::string wait = "Waiting 600 s before sending the report again.\n";
  ASSERT_TRUE(worker.waitForOutput(wait, kWait)) << worker.output();
  Clock::duration took{};
  EXPECT_EQ(signalAndWait(worker, SIGINT, took), 130);
  EXPECT_LT(took, seconds(15));
  EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") +
                                                   "Leased k-1 (ai_pinescript_generation)\n" +
                                                   error + wait + error + summary(0, 0, 0, 0, 1));
  const auto reports = site.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, reports[1].body);
  EXPECT_EQ(site.server.requestsTo(kLease).size(), 1u);
}

// How each failure of a report is handled, as the real bytes of a reply
// show it, with the short waits of the test build: kept and sent again
// after a 503 (its Retry-After read from the header in either form), final
// when the site may have it. The retry rules themselves (gaps, Retry-After
// 0, a date already past) are the loop's table tests.
TEST_F(Stop, ReportFailuresAreRetriedOnlyWhenNothingWasRecorded) {
  // An HTTP date well past the short build's 1.5 s cap.
  const std::string date = httpDate(seconds(3600));

  const std::string e503 = "Report error: /api/worker/tasks/report returned 503: later\n";
  const std::string post = "Report error: Post \"";
  struct Case {
    const char* what;
    std::vector<RawReply> replies;  // then 200
    std::string lines;              // after the Leased line; %URL% is the site
    std::size_t attempts;
    milliseconds waits{0};  // the least time the attempts take
  };
  const std::string done = "Completed r-1; reward +3 credits\n";
  const std::vector<Case> cases = {
      {"503 with seconds",
       {httpReply(503, "later", {"Retry-After: 1"})},
       e503 + "Waiting 1 s before sending the report again.\n" + done,
       2,
       seconds(1)},
      {"503 with a date past the cap",
       {httpReply(503, "later", {"Retry-After: " + date})},
       e503 + "Waiting 1.5 s before sending the report again.\n" + done,
       2,
       milliseconds(1500)},
      {"500 is final",
       {httpReply(500, "oops")},
       "Report error: /api/worker/tasks/report returned 500: oops\n",
       1},
      {"closed after the request, no reply",
       {rawReply("")},
       post + "%URL%/api/worker/tasks/report\": Server returned nothing (no headers, no data) "
              "(Empty reply from server)\n",
       1},
      {"reply cut inside the header",
       {rawReply("HTTP/1.1 200 OK\r\nConn")},
       post + "%URL%/api/worker/tasks/report\": connection closed before the end of the reply "
              "header\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedSite site;
    site.server.queue(kLease, httpReply(200, demoLease("r-1")));
    for (const auto& r : c.replies) site.server.queue(kReport, r);
    fakes::WorkerProcess worker(kShortExe, env(site));
    ASSERT_TRUE(site.server.waitFor(
        [&](const auto& all) {
          std::size_t reports = 0;
          for (const auto& r : all) {
            if (r.path == kReport) ++reports;
            if (reports == c.attempts && r.path == kLease) return true;
          }
          return false;
        },
        kWait))
        << worker.output();
    Clock::duration stopTook{};
    EXPECT_EQ(signalAndWait(worker, SIGTERM, stopTook), 143);
    std::string lines = c.lines;
    if (auto at = lines.find("%URL%"); at != std::string::npos) lines.replace(at, 5, site.url());
    const bool completed = lines.find("Completed") != std::string::npos;
    EXPECT_EQ(withoutReadiness(worker.output()),
              banner(site.url(), "demo") + "Leased r-1 (ai_pinescript_generation)\n" + lines +
                  summary(completed ? 1 : 0, completed ? 3 : 0, 0, completed ? 0 : 1));
    const auto reports = site.server.requestsTo(kReport);
    ASSERT_EQ(reports.size(), c.attempts);
    for (const auto& r : reports) EXPECT_EQ(r.body, reports[0].body);
    // The next lease waited for the report: nothing new while one is kept.
    EXPECT_EQ(site.server.requests().at(c.attempts + 1).path, kLease);
    // Recorded on arrival: scheduling may take a little off the first gap.
    EXPECT_GE(reports.back().at - reports.front().at, c.waits * 4 / 5);
  }
}

// A report refused because the site is restarting is kept until the site is
// back on the same port, and then arrives once. The contributors' build: its
// scan deadline and report give-up leave a busy machine all the time it
// needs to bring the site back.
TEST_F(Stop, RefusedReportArrivesOnceTheSiteIsBack) {
  auto first = std::make_unique<ScriptedSite>();
  const int port = first->server.port();
  const std::string url = first->url();
  first->server.queue(kLease, httpReply(200, scanLease("b-1")));
  auto e = env(*first);
  e["FAKE_PY_SLEEP"] = "3";
  e["FAKE_PY_STDOUT"] = R"({"best":2})";
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  ASSERT_TRUE(worker.waitForOutput("Leased b-1", kWait));
  first.reset();  // the site goes down while the scan runs
  const std::string refused = "Report error: Post \"" + url + kReport + "\": ";
  ASSERT_TRUE(worker.waitFor(
      [&](const std::string& out) {
        const auto at = out.find(refused);
        return at != std::string::npos && out.find(refused, at + 1) != std::string::npos;
      },
      kWait))
      << worker.output();
  ScriptedSite second(port);
  ASSERT_TRUE(worker.waitForOutput("Completed b-1; reward +6 credits\n", kWait)) << worker.output();
  Clock::duration took{};
  EXPECT_EQ(signalAndWait(worker, SIGINT, took), 130);
  const std::string out = withoutReadiness(worker.output());
  EXPECT_NE(out.find("Waiting 1 s before sending the report again.\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("Completed b-1; reward +6 credits\n" + summary(1, 6, 0, 0))) << out;
  const auto reports = second.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"failed":false,"result":{"best":2},"taskId":"b-1","workerId":"worker_e2e",)"
            R"("workerUserId":"user-e2e"})");
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
