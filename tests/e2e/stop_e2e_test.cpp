// The built worker stopped from outside in each of its states, and a site
// that fails its reports and leases: what the contributor sees, what the
// site gets, the exit status, and that nothing is left running or on disk.
// Signals, /proc and the scripted peer are POSIX.
#ifndef _WIN32

#include <algorithm>
#include <signal.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <fstream>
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

const std::string kFakePython = std::string(TESSAROCK_SOURCE_DIR) + "/tests/fakes/fake_python.sh";
const std::string kShortExe = TESSAROCK_SHORT_DEADLINE_WORKER_EXE;
const std::string kStopLine = "Stopping after the current task; press Ctrl+C again to stop now.\n";
const std::string kStoppedError = "worker stopped before the task finished";

std::string lease(const std::string& id, const std::string& type, int credits) {
  return R"({"task":{"id":")" + id + R"(","type":")" + type + R"(","rewardCredits":)" +
         std::to_string(credits) + R"(,"input":{"messages":[{"role":"user","content":"RSI"}]}}})";
}
std::string demoLease(const std::string& id) { return lease(id, "ai_pinescript_generation", 3); }
std::string scanLease(const std::string& id) { return lease(id, "qiskit_strategy_scan", 6); }

std::string summary(int completed, int credits, int failed, int undelivered, int kept = 0) {
  return "Stopped. Completed: " + std::to_string(completed) + " (+" + std::to_string(credits) +
         " credits), failed: " + std::to_string(failed) +
         ", reports not delivered: " + std::to_string(undelivered) +
         (kept > 0 ? ", reports kept for later: " + std::to_string(kept) : "") + "\n";
}

std::string stoppedReport(const std::string& id) {
  return R"({"failed":true,"result":{"error":"worker stopped before the task finished"},"taskId":")" +
         id + R"(","workerId":"worker_e2e","workerUserId":"user-e2e"})";
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= end) return false;
    std::this_thread::sleep_for(milliseconds(20));
  }
  return true;
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A site on a ScriptedServer that has no work unless told.
struct Site {
  explicit Site(int port = 0) : server(port) {
    server.setDefault(kLease, httpReply(200, R"({"task":null})"));
    server.setDefault(kReport, httpReply(200, R"({"ok":true})"));
  }
  std::string url() const { return server.url(); }
  template <class Done>
  bool waitFor(Done done, std::chrono::milliseconds timeout) const {
    return server.waitFor(done, timeout);
  }
  ScriptedServer server;
};

// A private TMPDIR and recording directory for the fake interpreter.
class Stop : public ::testing::Test {
 protected:
  void SetUp() override {
    tmp_ = fs::temp_directory_path() /
           ("tessarock-e2e-stop-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(tmp_);
    fs::create_directories(tmp_ / "tmp");
    fs::create_directories(tmp_ / "rec");
  }
  void TearDown() override { fs::remove_all(tmp_); }

  std::map<std::string, std::string> env(const Site& site) const {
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

  // The interpreter and the grandchild it started are gone, and so is the
  // temporary directory.
  void expectNothingLeft() const {
    const std::string pid = readFile(tmp_ / "rec" / "pid");
    const std::string grandchild = readFile(tmp_ / "rec" / "grandchild");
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
    Site site;
    auto e = env(site);
    e["WORKER_POLL_MS"] = "600000";  // asleep after the first empty lease
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
    ASSERT_TRUE(site.server.waitFor([](const auto& all) { return !all.empty(); }, kWait));
    std::this_thread::sleep_for(milliseconds(200));
    Clock::duration took{};
    EXPECT_EQ(signalAndWait(worker, c.sig, took), c.status);
    EXPECT_LT(took, seconds(2));
    EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") + summary(0, 0, 0, 0));
    EXPECT_EQ(site.server.requests().size(), 1u);
  }
}

// A lease request that the site never answers is cut short.
TEST_F(Stop, LeaseInFlightIsCutShort) {
  for (const auto& [sig, status] : {std::pair{SIGINT, 130}, std::pair{SIGTERM, 143}}) {
    SCOPED_TRACE(sig);
    Site site;
    site.server.setDefault(kLease, rawReply("", true));
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env(site));
    ASSERT_TRUE(site.server.waitFor([](const auto& all) { return !all.empty(); }, kWait));
    Clock::duration took{};
    EXPECT_EQ(signalAndWait(worker, sig, took), status);
    EXPECT_LT(took, seconds(2));
    EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") + summary(0, 0, 0, 0));
  }
}

// A first Ctrl+C during a task lets it finish and be reported; then the
// worker stops without leasing again.
TEST_F(Stop, FirstInterruptFinishesTheTaskAndStops) {
  Site site;
  site.server.queue(kLease, httpReply(200, scanLease("g-1")));
  auto e = env(site);
  e["FAKE_PY_SLEEP"] = "2";
  e["FAKE_PY_STDOUT"] = R"({"best":1})";
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  ASSERT_TRUE(worker.waitForOutput("Leased g-1", kWait));
  kill(worker.pid(), SIGINT);
  ASSERT_TRUE(worker.waitForOutput(kStopLine, seconds(5))) << worker.output();
  EXPECT_EQ(worker.waitExit(kWait), 130);
  EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") +
                                 "Leased g-1 (qiskit_strategy_scan)\n" + kStopLine +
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
    Site site;
    site.server.queue(kLease, httpReply(200, scanLease("s-1")));
    auto e = env(site);
    e["FAKE_PY_SLEEP"] = "300";
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
    ASSERT_TRUE(worker.waitForOutput("Leased s-1", kWait));
    ASSERT_TRUE(waitUntil([&] { return fs::exists(tmp_ / "rec" / "grandchild"); }, kWait));
    for (std::size_t i = 0; i + 1 < c.signals.size(); ++i) {
      kill(worker.pid(), c.signals[i]);
      ASSERT_TRUE(worker.waitForOutput(kStopLine, seconds(5))) << worker.output();
    }
    Clock::duration took{};
    EXPECT_EQ(signalAndWait(worker, c.signals.back(), took), c.status);
    EXPECT_LT(took, seconds(5));
    EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") + "Leased s-1 (qiskit_strategy_scan)\n" +
                                   c.lines + "Task failed: " + kStoppedError +
                                   "\nReported failure for s-1\n" + summary(0, 0, 1, 0));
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
  Site site;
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
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url()) + "Leased c-1 (ai_pinescript_generation)\n" +
                                 "Task failed: " + kStoppedError +
                                 "\nReported failure for c-1\n" + summary(0, 0, 1, 0));
  ASSERT_EQ(site.server.requestsTo(kReport).size(), 1u);
  EXPECT_EQ(site.server.requestsTo(kReport)[0].body, stoppedReport("c-1"));
}

// A stop during the retries of a kept report makes one last attempt at
// once, and the summary counts the report as kept for later: it waits in
// the outbox for the next start.
TEST_F(Stop, StopDuringReportRetriesMakesOneLastAttempt) {
  Site site;
  site.server.queue(kLease, httpReply(200, demoLease("k-1")));
  site.server.setDefault(kReport, httpReply(503, "busy", {"Retry-After: 600"}));
  auto e = env(site);
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  const std::string error = "Report error: /api/worker/tasks/report returned 503: busy\n";
  const std::string wait = "Waiting 600 s before sending the report again.\n";
  ASSERT_TRUE(worker.waitForOutput(wait, kWait)) << worker.output();
  Clock::duration took{};
  EXPECT_EQ(signalAndWait(worker, SIGINT, took), 130);
  EXPECT_LT(took, seconds(5));
  EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") +
                                 "Leased k-1 (ai_pinescript_generation)\n" + error + wait + error +
                                 summary(0, 0, 0, 0, 1));
  const auto reports = site.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].body, reports[1].body);
  EXPECT_EQ(site.server.requestsTo(kLease).size(), 1u);
}

// How each failure of a report is handled, with the short waits of the
// test build: kept and sent again while the site surely did not get it
// (429, 503, with or without Retry-After in either form), final otherwise.
TEST_F(Stop, ReportFailuresAreRetriedOnlyWhenNothingWasRecorded) {
  // An HTTP date well past the short build's 1.5 s cap.
  char date[64];
  const std::time_t later = std::time(nullptr) + 3600;
  std::tm gmt{};
  gmtime_r(&later, &gmt);
  std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &gmt);

  const std::string e503 = "Report error: /api/worker/tasks/report returned 503: later\n";
  const std::string post = "Report error: Post \"";
  struct Case {
    const char* what;
    std::vector<RawReply> replies;  // then 200
    std::string lines;              // after the Leased line; %URL% is the site
    std::size_t attempts;
  };
  const std::vector<Case> cases = {
      {"503 with seconds", {httpReply(503, "later", {"Retry-After: 1"})},
       e503 + "Waiting 1 s before sending the report again.\nCompleted r-1; reward +3 credits\n", 2},
      {"503 with a date past the cap",
       {httpReply(503, "later", {std::string("Retry-After: ") + date})},
       e503 + "Waiting 1.5 s before sending the report again.\nCompleted r-1; reward +3 credits\n",
       2},
      {"429 and 503 without Retry-After",
       {httpReply(429, "slow down"), httpReply(503, "later"), httpReply(503, "later")},
       "Report error: /api/worker/tasks/report returned 429: slow down\n"
       "Waiting 0.1 s before sending the report again.\n" +
           e503 + "Waiting 0.2 s before sending the report again.\n" + e503 +
           "Waiting 0.4 s before sending the report again.\nCompleted r-1; reward +3 credits\n",
       4},
      {"500 is final", {httpReply(500, "oops")},
       "Report error: /api/worker/tasks/report returned 500: oops\n", 1},
      {"closed after the request, no reply", {rawReply("")},
       post + "%URL%/api/worker/tasks/report\": Server returned nothing (no headers, no data) "
              "(Empty reply from server)\n",
       1},
      {"reply cut inside the header", {rawReply("HTTP/1.1 200 OK\r\nConn")},
       post + "%URL%/api/worker/tasks/report\": connection closed before the end of the reply "
              "header\n",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Site site;
    site.server.queue(kLease, httpReply(200, demoLease("r-1")));
    for (const auto& r : c.replies) site.server.queue(kReport, r);
    fakes::WorkerProcess worker(kShortExe, env(site));
    const auto start = Clock::now();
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
    const auto took = Clock::now() - start;
    Clock::duration stopTook{};
    EXPECT_EQ(signalAndWait(worker, SIGTERM, stopTook), 143);
    std::string lines = c.lines;
    if (auto at = lines.find("%URL%"); at != std::string::npos)
      lines.replace(at, 5, site.url());
    const bool done = lines.find("Completed") != std::string::npos;
    EXPECT_EQ(withoutReadiness(worker.output()), banner(site.url(), "demo") +
                                   "Leased r-1 (ai_pinescript_generation)\n" + lines +
                                   summary(done ? 1 : 0, done ? 3 : 0, 0, done ? 0 : 1));
    const auto reports = site.server.requestsTo(kReport);
    ASSERT_EQ(reports.size(), c.attempts);
    for (const auto& r : reports) EXPECT_EQ(r.body, reports[0].body);
    // The next lease waited for the report: nothing new while one is kept.
    EXPECT_EQ(site.server.requests().at(c.attempts + 1).path, kLease);
    if (c.attempts > 1) {
      EXPECT_GE(took, milliseconds(700));
    }
  }
}

// A report that keeps meeting a restarting site is set aside in the outbox
// after the retry period (3 s in the test build), and only then is a new
// task leased; once the site answers a lease, the report is tried again,
// and a stop leaves it in the outbox.
TEST_F(Stop, KeptReportIsGivenUpAfterTheRetryPeriod) {
  Site site;
  site.server.queue(kLease, httpReply(200, demoLease("u-1")));
  site.server.setDefault(kReport, httpReply(503, "later"));
  fakes::WorkerProcess worker(kShortExe, env(site));
  const auto start = Clock::now();
  ASSERT_TRUE(site.server.waitFor(
      [](const auto& all) { return all.size() > 2 && all.back().path == kLease; }, kWait));
  const auto took = Clock::now() - start;
  EXPECT_GE(took, milliseconds(2900));
  EXPECT_LT(took, seconds(10));
  // The site answered that lease: the report goes again.
  ASSERT_TRUE(site.server.waitFor(
      [](const auto& all) { return all.size() > 3 && all.back().path == kReport; }, kWait));
  Clock::duration stopTook{};
  EXPECT_EQ(signalAndWait(worker, SIGTERM, stopTook), 143);
  const std::string out = withoutReadiness(worker.output());
  const std::string error = "Report error: /api/worker/tasks/report returned 503: later\n";
  EXPECT_NE(out.find(error +
                     "Outbox: the report for u-1 waits in the outbox; it is sent again once the "
                     "site answers.\n"),
            std::string::npos)
      << out;
  EXPECT_TRUE(out.ends_with(error + summary(0, 0, 0, 0, 1))) << out;
  // 0, 0.1, 0.3, 0.7, 1.1, ... 2.7 s, and a last one at 3 s; a slow
  // machine may fit one or two fewer into the period.
  std::size_t attempts = 0;
  for (const auto& r : site.server.requests()) {
    if (r.path == kLease && attempts > 0) break;
    if (r.path == kReport) ++attempts;
  }
  EXPECT_GE(attempts, 8u);
  EXPECT_LE(attempts, 10u);
}

// A report refused because the site is restarting is kept until the site is
// back on the same port, and then arrives once.
TEST_F(Stop, RefusedReportArrivesOnceTheSiteIsBack) {
  auto first = std::make_unique<Site>();
  const int port = first->server.port();
  const std::string url = first->url();
  first->server.queue(kLease, httpReply(200, scanLease("b-1")));
  auto e = env(*first);
  e["FAKE_PY_SLEEP"] = "1";
  e["FAKE_PY_STDOUT"] = R"({"best":2})";
  fakes::WorkerProcess worker(kShortExe, e);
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
  Site second(port);
  ASSERT_TRUE(worker.waitForOutput("Completed b-1; reward +6 credits\n", kWait))
      << worker.output();
  Clock::duration took{};
  EXPECT_EQ(signalAndWait(worker, SIGINT, took), 130);
  const std::string out = withoutReadiness(worker.output());
  EXPECT_NE(out.find("Waiting 0.1 s before sending the report again.\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("Completed b-1; reward +6 credits\n" + summary(1, 6, 0, 0))) << out;
  const auto reports = second.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body,
            R"({"failed":false,"result":{"best":2},"taskId":"b-1","workerId":"worker_e2e",)"
            R"("workerUserId":"user-e2e"})");
}

// Lease errors in a row wait longer each time, up to the larger of the
// poll interval and the cap (0.4 s in the test build), or what Retry-After
// asks; a good reply resets the wait.
TEST_F(Stop, LeaseErrorsBackOffAndAGoodReplyResets) {
  Site site;
  const std::vector<RawReply> replies = {
      httpReply(500, "a"), httpReply(500, "b"), httpReply(500, "c"),
      httpReply(200, R"({"task":null})"),
      httpReply(500, "d"), httpReply(503, "e", {"Retry-After: 1"}),
  };
  for (const auto& r : replies) site.server.queue(kLease, r);
  auto e = env(site);
  e["WORKER_POLL_MS"] = "100";
  fakes::WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(site.server.waitFor([](const auto& all) { return all.size() >= 8; }, kWait));
  Clock::duration took{};
  EXPECT_EQ(signalAndWait(worker, SIGTERM, took), 143);
  const std::string out = withoutReadiness(worker.output());
  const std::string lease = "Lease error: /api/worker/tasks/lease returned ";
  std::istringstream in(out.substr(banner(site.url(), "demo").size()));
  std::vector<std::string> got;
  for (std::string line; std::getline(in, line);) got.push_back(line);
  ASSERT_GE(got.size(), 8u) << out;
  // The first error waits the poll interval, silently.
  EXPECT_EQ(got[0], lease + "500: a");
  EXPECT_EQ(got[1], lease + "500: b");
  // 200 ms spread by up to 20 %, printed to the hundredth.
  const double second = std::stod(got[2].substr(std::string("Waiting ").size()));
  EXPECT_TRUE(got[2].starts_with("Waiting 0.") &&
              got[2].ends_with(" s before the next lease request.") && second >= 0.16 &&
              second <= 0.24)
      << got[2];
  EXPECT_EQ(got[3], lease + "500: c");
  // 400 ms is the cap: the spread only shortens it.
  EXPECT_TRUE(got[4].starts_with("Waiting 0.3") || got[4].starts_with("Waiting 0.4 s")) << got[4];
  // Reset by the good reply: the poll interval again, then Retry-After.
  EXPECT_EQ(got[5], lease + "500: d");
  EXPECT_EQ(got[6], lease + "503: e");
  EXPECT_EQ(got[7], "Waiting 1 s before the next lease request.");
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
