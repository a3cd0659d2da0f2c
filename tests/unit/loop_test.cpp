// The loop's rules in-process: a scripted site and a virtual clock in, the
// calls, the waits, the console, the outbox and the tally out. The real
// executable against real sockets is the end-to-end tests' job; here every
// case takes milliseconds whatever waits it asks for.
#include "worker/loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/files.h"
#include "site/task.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using Steady = std::chrono::steady_clock;

// Time that passes only when the loop sleeps or a scripted call takes it.
class VirtualClock final : public LoopClock {
 public:
  // Steady time starts at its epoch in a fresh clock, so `elapsed` alone decides what the loop
  // sees.
  Steady::time_point now() override { return Steady::time_point{} + elapsed; }
  // The wall clock adds the same `elapsed` to a fixed base, so it can never drift from the steady
  // clock during a test.
  std::chrono::system_clock::time_point wallNow() override {
    return std::chrono::system_clock::time_point{milliseconds(1798000000000)} + elapsed;
  }
  // Returns kStopped as soon as a stop falls due, leaving the time at the moment of the stop
  // instead of the end of the sleep. With a stop at 2000 ms, a 5000 ms sleep begun at 0 records
  // 5000 in `sleeps` but moves `elapsed` to 2000.
  SleepEnd sleep(milliseconds d) override {
    // A sleep after a stop ends at once, and is not one the loop waited.
    if (stopLevel() != StopLevel::kNone) return SleepEnd::kStopped;
    sleeps.push_back(d);
    // A negative wait counts as zero here, so time never runs backwards; `sleeps` still holds the
    // value as it was asked for.
    const milliseconds end = elapsed + std::max(d, milliseconds(0));
    // The list is sorted by time, so the first entry within the sleep is the earliest one. The
    // `max` below keeps an entry whose time has already passed from turning the clock back.
    for (const auto& [at, l] : stops) {
      if (at <= end) {
        elapsed = std::max(elapsed, at);
        if (stopLevel() != StopLevel::kNone) return SleepEnd::kStopped;
      }
    }
    elapsed = end;
    return SleepEnd::kElapsed;
  }
  // Folds the stops that have fallen due into `level`. Their entries stay in the list, which does
  // no harm: `max` can only raise the level, so a later graceful stop cannot soften a stop-now.
  // This relies on the enumerators being ordered from mildest to strongest.
  StopLevel stopLevel() override {
    for (const auto& [at, l] : stops)
      if (at <= elapsed) level = std::max(level, l);
    return level;
  }
  // Hands out the scripted values in order, then 0.0, which leaves a wait at its middle value. A
  // test that scripts no spreads therefore gets exact, unspread waits.
  double spread() override {
    if (spreads.empty()) return 0.0;
    const double s = spreads.front();
    spreads.pop_front();
    return s;
  }
  // Takes effect at once, without time passing; scripted calls and runners use it to stop the loop
  // from inside their own step.
  void stop(StopLevel l) { level = std::max(level, l); }
  // `at` is a point on the virtual clock, not a delay from now. A step that wants a stop 5 s ahead
  // has to add `elapsed` itself. The sort keeps the order that `sleep` depends on.
  void stopLater(milliseconds at, StopLevel l) {
    stops.emplace_back(at, l);
    std::sort(stops.begin(), stops.end());
  }

  // Scripted steps also write to this directly to make a call take time; such time does not show
  // up in `sleeps`.
  milliseconds elapsed{0};
  std::vector<milliseconds> sleeps;
  std::deque<double> spreads;
  StopLevel level = StopLevel::kNone;
  // Stops to come: at what time, which level.
  std::vector<std::pair<milliseconds, StopLevel>> stops;
};

// One scripted answer of the site: it may take time, call the hooks the
// loop gave it, and fill the call as a reply would.
using Step = std::function<Status(SiteCall&, VirtualClock&)>;

// When `step` fails, the lease fails and `task` is dropped. An empty `step` hands over `task`
// without touching the call.
struct Lease {
  std::optional<Task> task;
  Step step;
};

// The defaults reappear in the expected console text: 5 credits become "reward +5 credits", and
// the type stands in brackets after "Leased t-1".
Task task(const std::string& id, std::int64_t credits = 5) {
  Task t;
  t.ID = id;
  t.Type = "ai_pinescript_generation";
  t.RewardCredits = credits;
  return t;
}

// A reply with `status` that reached the site.
Step replied(long status, std::string retryAfter = "") {
  // Runs the hook before marking the call as reached, in the order a real request would go. Any
  // status from 200 to 299 succeeds; others fail with one fixed path, so lease and report errors
  // read alike in the expected lines.
  return [status, retryAfter](SiteCall& call, VirtualClock&) -> Status {
    if (call.request.beforeSend) call.request.beforeSend();
    call.mayHaveReached = true;
    call.status = status;
    call.retryAfter = retryAfter;
    if (status >= 200 && status < 300) return {};
    return fail("/api/worker/tasks/x returned " + std::to_string(status) + ": busy");
  };
}
Step ok() { return replied(200); }

// Refused: nothing connected.
Step refused() {
  // Neither runs `beforeSend` nor sets `mayHaveReached` or a status; together with kNotSent this
  // tells the loop that a second attempt cannot deliver the report twice.
  return [](SiteCall&, VirtualClock&) -> Status {
    return fail(Error("Post \"x\": Couldn't connect to server", ErrorKind::kNotSent));
  };
}

// The site takes the request (when `reached`) and never answers: the call
// ends only when its cancel hook says so.
Step hangs(bool reached) {
  // Moves the clock 100 ms per round and asks the hooks again, so a stop planned with `stopLater`
  // falls due in the middle of the call. With `reached` false it behaves like a connection that
  // never opens: `mayHaveReached` stays untouched.
  return [reached](SiteCall& call, VirtualClock& clock) -> Status {
    if (reached) {
      if (call.request.beforeSend) call.request.beforeSend();
      call.mayHaveReached = true;
    }
    // The deadline counts from the start of this call, not from the start of the test.
    const milliseconds start = clock.elapsed;
    for (int i = 0; i < 100000; ++i) {
      // Cancellation is checked before the deadline and before time moves, so a stop that is
      // already due ends the call with no time spent.
      if (call.request.cancelled && call.request.cancelled())
        return fail(Error("Post \"x\": stopped", ErrorKind::kCancelled));
      if (call.request.deadline && clock.elapsed - start >= *call.request.deadline)
        return fail(Error("Post \"x\": Operation timed out", ErrorKind::kOther));
      clock.elapsed += milliseconds(100);
    }
    // Reached after 100000 rounds, or 10000 s of virtual time. The bound turns a call that nobody
    // cuts short into a test failure instead of an endless loop.
    ADD_FAILURE() << "the call was never cut short";
    return fail("never cut");
  };
}

// A 302 to an error page that answers 503.
Step redirectedTo503() {
  return [](SiteCall& call, VirtualClock&) -> Status {
    if (call.request.beforeSend) call.request.beforeSend();
    call.mayHaveReached = true;
    // This flag is what sets the case apart from `replied(503)`: the status is the same, but the
    // POST had already been accepted and redirected, so sending it again could deliver it twice.
    call.postRedirected = true;
    call.status = 503;
    return fail("/errors/busy returned 503: busy");
  };
}

// Plays the site from two queues, one step per call, and records the order of calls in `log`. It
// shares the fixture's clock, so steps can spend time or raise a stop.
class ScriptedSite final : public SiteApi {
 public:
  explicit ScriptedSite(VirtualClock& clock) : clock_(clock) {}

  Result<std::optional<Task>> lease(SiteCall& call) override {
    log.push_back("lease");
    // Running out of script is how most tests end: the stop makes `run` return. It leaves one
    // extra "lease" in `log`, beyond the scripted ones, unless a stop came earlier.
    if (leases.empty()) {
      // Out of script: the test is over.
      clock_.stop(StopLevel::kGraceful);
      return std::optional<Task>{};
    }
    Lease next = std::move(leases.front());
    leases.pop_front();
    if (next.step) {
      Status s = next.step(call, clock_);
      if (!s) return fail(s.error());
    }
    return next.task;
  }

  // The name and body are recorded before the step runs, so refused attempts show up in `log` and
  // `bodies` too, while `taken` counts successes alone.
  Status report(const KeptReport& r, SiteCall& call) override {
    log.push_back("report " + r.taskId);
    bodies.push_back(*encodeJSON(r.result ? *r.result : Json(nullptr)));
    // Scripted steps come first, one per attempt, then `defaultReport` if it is set, then a plain
    // 200. The step is copied out before the queue drops it.
    Step step = reports.empty() ? (defaultReport ? defaultReport : ok()) : reports.front();
    if (!reports.empty()) reports.pop_front();
    Status s = step(call, clock_);
    if (s) ++taken[r.taskId];
    return s;
  }

  std::deque<Lease> leases;
  std::deque<Step> reports;
  Step defaultReport;
  std::vector<std::string> log;
  std::vector<std::string> bodies;
  // Successful deliveries by task ID; a count above 1 means that a report was delivered twice.
  std::map<std::string, int> taken;

 private:
  // A reference, so `clock = VirtualClock()` in a test resets the very object the site uses.
  VirtualClock& clock_;
};

Lease leaseOf(Task t) { return {std::move(t), ok()}; }
// An answered request without a task, which ends a run of errors, unlike `leaseError`.
Lease none() { return {std::nullopt, ok()}; }
Lease leaseError(long status, std::string retryAfter = "") {
  return {std::nullopt, replied(status, std::move(retryAfter))};
}

// A state folder of its own for each test.
class TempFolder final {
 public:
  TempFolder() : path_(*makeTempDir("tessarock-loop-test-")) {}
  // The result is dropped, so a folder that cannot be removed does not fail the test.
  ~TempFolder() { (void)removeTree(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// What a test checks after the loop is gone; the values are taken while it still exists.
struct RunEnd {
  std::string console;
  RunTally tally;
  std::size_t parked = 0;
  std::string summary;
};

// Member order matters here: `clock` comes before `site`, which keeps a reference to it, and
// `folder` before `outbox`, so the outbox is destroyed before its folder is removed.
class LoopTest : public ::testing::Test {
 public:
  LoopTest() : site(clock), pauses(cfg, ComputerReaders{}) {
    cfg = defaultConfig();
    cfg.PollMS = 5000;
    cfg.WorkerToken = "tok-0123456789";
    // With these limits the first retry waits 1 s and the next 2 s, which are the gaps the report
    // tests expect. Tests that need a report parked shorten `reportGiveUp`.
    limits.reportFirstGap = seconds(1);
    limits.reportMaxGap = seconds(60);
    limits.reportGiveUp = std::chrono::minutes(15);
  }

  // Runs the loop (after the waiting reports, when `atStart`) until the
  // script ends or a stop comes.
  RunEnd run(bool atStart = false) {
    // Opens the outbox anew on the same folder for each run, so reports planted or left there
    // earlier are found again. Table tests that call `run` repeatedly must therefore leave the
    // folder empty between cases.
    auto opened = Outbox::open(folder.path());
    EXPECT_TRUE(opened) << opened.error().message();
    outbox.emplace(std::move(*opened));
    testing::internal::CaptureStdout();
    RunEnd out;
    {
      // The inner block destroys the loop before the capture ends and before a test reads outbox
      // files, which the loop may still hold claimed while it lives.
      WorkerLoop loop(LoopParts{cfg,
                                limits,
                                site,
                                clock,
                                runner,
                                useOutbox ? &*outbox : nullptr,
                                pauseRules ? *pauseRules : pauses,
                                state,
                                observers,
                                {cfg.WorkerToken, "key-0123456789"}});
      // Has to come before `run`, since the kept reports are to go out ahead of the first lease.
      if (atStart) loop.sendWaitingAtStart();
      loop.run();
      out.tally = loop.delivery().tally();
      out.parked = loop.delivery().parkedCount();
      out.summary = loop.summaryLine();
    }
    out.console = testing::internal::GetCapturedStdout();
    return out;
  }

  // Needs a `run` beforehand, because that is what fills `outbox`.
  std::vector<std::string> outboxNames() {
    auto names = outbox->entries();
    return names ? *names : std::vector<std::string>{};
  }

  // `n` sets the age: a higher number is a later report, so k-0 is the oldest. Even n = 999 lies
  // 59.001 s in the past.
  KeptReport kept(const std::string& id, int n) {
    return KeptReport{id,
                      Json{{"content", "x"}},
                      false,
                      1,
                      "worker_old",
                      "user",
                      clock.wallNow() - seconds(60) + milliseconds(n)};
  }

  Config cfg;
  Limits limits;
  VirtualClock clock;
  ScriptedSite site;
  PauseRules pauses;
  // When set, replaces `pauses` for the run. It is a plain pointer, so the rules must outlive the
  // call to `run`.
  const PauseRules* pauseRules = nullptr;
  LoopState state;
  std::vector<LoopObserver*> observers;
  TempFolder folder;
  std::optional<Outbox> outbox;
  // False hands the loop a null outbox, although `run` still opens one on the folder.
  bool useOutbox = true;
  // Ignores the cancel hook and succeeds at once, so no virtual time passes while a task runs.
  TaskRunner runner = [](const Task& t, const std::function<bool()>&) -> Result<ResultMap> {
    return ResultMap(Json{{"content", "done " + t.ID}});
  };
};

// ---- The lease rhythm ----

TEST_F(LoopTest, TheWaitsBetweenLeaseRequests) {
  struct Case {
    const char* what;
    std::vector<Lease> leases;
    std::vector<double> spreads;
    std::vector<milliseconds> sleeps;
    std::vector<std::string> lines;
  };
  // Spends `took` before answering, like a site that holds the request open until it has something
  // to say.
  const auto heldBack = [](milliseconds took) {
    return Lease{std::nullopt, [took](SiteCall& c, VirtualClock& clk) {
                   clk.elapsed += took;
                   return replied(200)(c, clk);
                 }};
  };
  // There are as many sleeps as scripted leases: the loop waits after the last one too, then asks
  // once more and meets the end of the script. The held-back case shows the wider spread: -1 gives
  // 5000 - 5000 = 0 ms and +1 gives 10 s, while a reply after 900 ms keeps the usual half, 5000 +
  // 2500 = 7500 ms.
  const std::vector<Case> cases = {
      {"no task: the poll interval, spread half either way",
       {none(), none(), none()},
       {0.0, -1.0, 1.0},
       {milliseconds(5000), milliseconds(2500), milliseconds(7500)},
       {}},
      {"errors in a row double the wait from the poll interval",
       {leaseError(500), leaseError(500), leaseError(500), none()},
       {0.0, 0.0, 0.0, 0.0},
       {seconds(5), seconds(10), seconds(20), seconds(5)},
       {"Lease error: /api/worker/tasks/x returned 500: busy",
        "Waiting 10 s before the next lease request.",
        "Waiting 20 s before the next lease request."}},
      {"a good reply brings the wait back",
       {leaseError(500), leaseError(500), none(), leaseError(500)},
       {0.0, 0.0, 0.0, 0.0},
       {seconds(5), seconds(10), seconds(5), seconds(5)},
       {}},
      {"Retry-After with 503, never below the poll interval",
       {leaseError(503, "30"), leaseError(503, "0")},
       {},
       {seconds(30), seconds(5)},
       {"Waiting 30 s before the next lease request."}},
      {"Retry-After counts only with 429 and 503",
       {leaseError(500, "30")},
       {},
       {seconds(5)},
       {}},
      {"a reply held back spreads the next wait from none to twice the interval",
       {heldBack(seconds(2)), heldBack(seconds(2)), heldBack(milliseconds(900))},
       {-1.0, 1.0, 1.0},
       {milliseconds(0), seconds(10), milliseconds(7500)},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Without a fresh clock the stop that ended the previous case would still be in force, and its
    // sleeps would be counted again.
    clock = VirtualClock();
    site.leases.assign(c.leases.begin(), c.leases.end());
    site.log.clear();
    clock.spreads.assign(c.spreads.begin(), c.spreads.end());
    const RunEnd r = run();
    // Compares the whole list, so an extra or missing wait fails as well as a wrong length.
    EXPECT_EQ(clock.sleeps, c.sleeps);
    for (const std::string& line : c.lines)
      EXPECT_NE(r.console.find(line + "\n"), std::string::npos) << line << "\n" << r.console;
  }
}

TEST_F(LoopTest, AfterATaskTheNextLeaseFollowsAtOnce) {
  site.leases = {leaseOf(task("t-1", 7)), leaseOf(task("t-2", 3)), none()};
  const RunEnd r = run();
  // The last two leases are the scripted empty answer and the request that finds the script used
  // up.
  EXPECT_EQ(site.log, (std::vector<std::string>{"lease", "report t-1", "lease", "report t-2",
                                                "lease", "lease"}));
  // The single wait follows the empty answer; none follows either of the finished tasks.
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{seconds(5)}));
  // Compares the complete output, so any additional line the loop prints would fail here.
  EXPECT_EQ(r.console,
            "Leased t-1 (ai_pinescript_generation)\nCompleted t-1; reward +7 credits\n"
            "Leased t-2 (ai_pinescript_generation)\nCompleted t-2; reward +3 credits\n");
  EXPECT_EQ(r.summary,
            "Stopped. Completed: 2 (+10 credits), failed: 0, reports not delivered: 0\n");
  EXPECT_TRUE(outboxNames().empty());
}

// ---- What becomes of a report ----

TEST_F(LoopTest, WhichFailuresKeepAReportAndWhatBecomesOfIt) {
  // One task per case, with `reports` answering its attempts in order.
  struct Case {
    const char* what;
    std::vector<Step> reports;
    // After the script: the attempts, the waits between them, the lines.
    std::size_t attempts;
    std::vector<milliseconds> gaps;
    std::vector<std::string> lines;
    RunTally tally;
  };
  const std::string error503 = "Report error: /api/worker/tasks/x returned 503: busy";
  // The cases divide on whether the site may already have the report. After 429, 503 or a refused
  // connection it goes again, with 1 s doubling to 2 s or a longer Retry-After in its place; after
  // a 500 or a redirected POST it counts as undelivered at once.
  const std::vector<Case> cases = {
      {"taken at once", {ok()}, 1, {}, {"Completed t-1; reward +5 credits"}, {1, 5, 0, 0}},
      {"503 twice, then taken",
       {replied(503), replied(503), ok()},
       3,
       {seconds(1), seconds(2)},
       {error503, "Waiting 1 s before sending the report again.",
        "Waiting 2 s before sending the report again.", "Completed t-1; reward +5 credits"},
       {1, 5, 0, 0}},
      {"Retry-After longer than the gap",
       {replied(429, "20"), ok()},
       2,
       {seconds(20)},
       {"Waiting 20 s before sending the report again."},
       {1, 5, 0, 0}},
      {"refused: nothing went out", {refused(), ok()}, 2, {seconds(1)}, {}, {1, 5, 0, 0}},
      {"500 is final: the site may have it",
       {replied(500)},
       1,
       {},
       {"Report error: /api/worker/tasks/x returned 500: busy"},
       {0, 0, 0, 1}},
      {"a 302 to a page that answers 503 is final",
       {redirectedTo503()},
       1,
       {},
       {"Report error: /errors/busy returned 503: busy"},
       {0, 0, 0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock = VirtualClock();
    site.leases = {leaseOf(task("t-1"))};
    site.reports.assign(c.reports.begin(), c.reports.end());
    site.log.clear();
    const RunEnd r = run();
    std::size_t attempts = 0;
    for (const auto& call : site.log) attempts += call.starts_with("report") ? 1 : 0;
    EXPECT_EQ(attempts, c.attempts);
    // The loop's own waits: the report's gaps, then the script's end.
    std::vector<milliseconds> gaps(clock.sleeps.begin(), clock.sleeps.end());
    // The next lease after the report ends the script, so no poll wait joins the list and it can
    // be compared whole.
    EXPECT_EQ(gaps, c.gaps);
    for (const std::string& line : c.lines)
      EXPECT_NE(r.console.find(line + "\n"), std::string::npos) << line << "\n" << r.console;
    EXPECT_EQ(r.tally.completed, c.tally.completed);
    EXPECT_EQ(r.tally.credits, c.tally.credits);
    EXPECT_EQ(r.tally.undelivered, c.tally.undelivered);
    // Holds for the final failures too: a report that may have arrived must not stay behind to be
    // sent by a later start.
    EXPECT_TRUE(outboxNames().empty());
  }
}

TEST_F(LoopTest, AReportRefusedForTheWholePeriodIsParkedAndGoesAfterTheNextAnsweredLease) {
  limits.reportGiveUp = seconds(10);
  site.leases = {leaseOf(task("t-1")), leaseError(500), none()};
  // Stays in force for the whole test, so the attempt after the answered lease is refused as well
  // and the report ends up parked again.
  site.defaultReport = replied(503);
  // After the park: a lease error, then a lease the site answers.
  const RunEnd r = run();
  const auto& log = site.log;
  ASSERT_GE(log.size(), 4u);
  // The attempts until the give-up, then a lease; not again after the
  // failed lease, only after the answered one.
  const auto firstLease = std::find(log.begin() + 1, log.end(), "lease");
  // The search starts at the second entry because the first lease is the one that brought t-1.
  // What it finds is the failing lease; the entry after it must be another lease, not a report.
  ASSERT_NE(firstLease, log.end());
  EXPECT_EQ(*(firstLease + 1), "lease");
  EXPECT_EQ(*(firstLease + 2), "report t-1");
  EXPECT_NE(r.console.find("Outbox: the report for t-1 waits in the outbox; it is sent again once "
                           "the site answers.\n"),
            std::string::npos)
      << r.console;
  EXPECT_EQ(r.parked, 1u);
  // Still one entry after the renewed attempt: sending a parked report again must not leave a
  // second copy.
  EXPECT_EQ(outboxNames().size(), 1u);
  EXPECT_TRUE(r.summary.ends_with(", reports kept for later: 1\n")) << r.summary;
}

TEST_F(LoopTest, WithoutAStateFolderAParkedReportIsLost) {
  // With nowhere to keep it, a report that is given up counts as undelivered instead of parked.
  useOutbox = false;
  limits.reportGiveUp = seconds(3);
  site.leases = {leaseOf(task("t-1"))};
  site.defaultReport = refused();
  const RunEnd r = run();
  EXPECT_EQ(r.tally.undelivered, 1);
  EXPECT_EQ(r.parked, 0u);
}

TEST_F(LoopTest, TheSecretsNeverReachTheSiteOrTheDisk) {
  runner = [](const Task&, const std::function<bool()>&) -> Result<ResultMap> {
    // Plants the two secrets inside quoted text, as an object key and within a longer value, since
    // a task's result can carry them in any of these places.
    return ResultMap(Json{{"content", "x"},
                          {"fallbackReason", "401: {\"auth\":\"Bearer key-0123456789\"}"},
                          {"nested", {{"tok-0123456789", "tok-0123456789 again"}}}});
  };
  site.leases = {leaseOf(task("t-1"))};
  // Refused, and refused again at the stop's last attempt: the report stays
  // on disk, read once the loop has let go of it (Windows lets nobody read
  // a file beside its claim).
  site.defaultReport = refused();
  // Falls within the 1 s gap after the first refusal, which gives two bodies: the attempt at 0 and
  // the last one at the stop.
  clock.stopLater(milliseconds(500), StopLevel::kGraceful);
  (void)run();
  ASSERT_EQ(site.bodies.size(), 2u);
  const auto names = outboxNames();
  ASSERT_EQ(names.size(), 1u);
  std::vector<std::string> texts = site.bodies;
  texts.push_back(*readFile(joinPath(outbox->folder(), names.front())));
  // Covers both bodies sent and the file kept on disk. The third check shows that the secret was
  // replaced and its surrounding text kept, so the first two cannot pass just because the field
  // went missing.
  for (const std::string& text : texts) {
    EXPECT_EQ(text.find("key-0123456789"), std::string::npos) << text;
    EXPECT_EQ(text.find("tok-0123456789"), std::string::npos) << text;
    EXPECT_NE(text.find("Bearer [hidden]"), std::string::npos) << text;
  }
}

// ---- A stop at each step ----

TEST_F(LoopTest, AStopAtEachStep) {
  // `setUp` scripts one moment for the stop; `calls` is the complete log expected, and `kept` the
  // number of files left in the outbox.
  struct Case {
    const char* what;
    std::function<void(LoopTest&)> setUp;
    std::vector<std::string> calls;
    std::vector<std::string> lines;
    std::string summaryEnd;
    std::size_t kept;
  };
  const std::string handBack = "Task failed: worker stopped before the task finished";
  const std::vector<Case> cases = {
      {"while idle: at once",
       [](LoopTest& t) {
         t.site.leases = {none(), none()};
         // Two seconds into the 5 s wait, so the second scripted lease is never asked for.
         t.clock.stopLater(seconds(2), StopLevel::kGraceful);
       },
       {"lease"},
       {},
       "reports not delivered: 0\n",
       0},
      {"a graceful stop during a task: finished and reported",
       [](LoopTest& t) {
         t.site.leases = {leaseOf(task("t-1"))};
         t.runner = [&t](const Task&, const std::function<bool()>& cancelled) -> Result<ResultMap> {
           t.clock.stop(StopLevel::kGraceful);
           // The hook has to stay false after a graceful stop; were it true, the runner would fail
           // and the task would be handed back.
           if (cancelled()) return fail(Error("cut", ErrorKind::kCancelled));
           return ResultMap(Json{{"content", "x"}});
         };
       },
       {"lease", "report t-1"},
       {"Stopping after the current task; press Ctrl+C again to stop now.",
        "Completed t-1; reward +5 credits"},
       "Completed: 1 (+5 credits), failed: 0, reports not delivered: 0\n",
       0},
      {"a stop-now during a task: handed back, failed",
       [](LoopTest& t) {
         t.site.leases = {leaseOf(task("t-1"))};
         t.runner = [&t](const Task&, const std::function<bool()>& cancelled) -> Result<ResultMap> {
           t.clock.stop(StopLevel::kNow);
           // After a stop-now the same hook has to answer true, which makes the runner give up its
           // work.
           if (cancelled()) return fail(Error("cut", ErrorKind::kCancelled));
           return ResultMap(Json{{"content", "x"}});
         };
       },
       {"lease", "report t-1"},
       {handBack, "Reported failure for t-1"},
       "failed: 1, reports not delivered: 0\n",
       0},
      {"a task that arrives with the stop is handed back unrun",
       [](LoopTest& t) {
         // Raises the stop before the reply is filled in, so the loop receives the task with the
         // stop already in force.
         t.site.leases = {{task("t-1"), [](SiteCall& c, VirtualClock& clk) {
                             clk.stop(StopLevel::kGraceful);
                             return replied(200)(c, clk);
                           }}};
         t.runner = [](const Task&, const std::function<bool()>&) -> Result<ResultMap> {
           ADD_FAILURE() << "ran";
           return ResultMap(Json::object());
         };
       },
       {"lease", "report t-1"},
       {handBack, "Reported failure for t-1"},
       "failed: 1, reports not delivered: 0\n",
       0},
      {"a stop during the gap: one last attempt, then kept",
       [](LoopTest& t) {
         t.site.leases = {leaseOf(task("t-1"))};
         t.site.defaultReport = replied(503);
         // Attempts go out at 0 and 1 s, and the next is due at 3 s. The stop at 1.5 s ends that
         // gap early, which makes the third attempt the last one.
         t.clock.stopLater(milliseconds(1500), StopLevel::kGraceful);
       },
       {"lease", "report t-1", "report t-1", "report t-1"},
       {},
       ", reports kept for later: 1\n",
       1},
      {"a stop-now cuts a report the site took and never answered: not sent again",
       [](LoopTest& t) {
         t.site.leases = {leaseOf(task("t-1"))};
         // The second attempt starts at 1 s and is cut at 1.5 s. By then `mayHaveReached` is set,
         // so keeping the report would risk a double delivery.
         t.site.reports = {replied(503), hangs(true)};
         t.clock.stopLater(milliseconds(1500), StopLevel::kNow);
       },
       {"lease", "report t-1", "report t-1"},
       {"The report for t-1 may have reached the site before the stop cut it short, so it is "
        "not sent again."},
       "reports not delivered: 1\n",
       0},
      {"a stop-now cuts a connect that never opened: kept for the next start",
       [](LoopTest& t) {
         t.site.leases = {leaseOf(task("t-1"))};
         // Same timing as the case before, but `mayHaveReached` was never set, so the report can
         // be kept and sent later.
         t.site.reports = {replied(503), hangs(false)};
         t.clock.stopLater(milliseconds(1500), StopLevel::kNow);
       },
       {"lease", "report t-1", "report t-1"},
       {},
       "reports not delivered: 0, reports kept for later: 1\n",
       1},
      {"a graceful stop finds a report on its way: says what it waits for",
       [](LoopTest& t) {
         t.site.leases = {leaseOf(task("t-1"))};
         // Begins at 1 s, so the stop-now is due at 6 s. The graceful stop at 1.5 s prints its
         // notice but leaves the call running until then.
         t.site.reports = {replied(503), [](SiteCall& call, VirtualClock& clk) {
                             // Ctrl+C a second time, 5 s into the wait.
                             clk.stopLater(clk.elapsed + seconds(5), StopLevel::kNow);
                             return hangs(true)(call, clk);
                           }};
         t.clock.stopLater(milliseconds(1500), StopLevel::kGraceful);
       },
       {"lease", "report t-1", "report t-1"},
       {"Stopping: the report for t-1 is on its way and the site has not answered yet; waiting "
        "for it (press Ctrl+C again to stop now).",
        "The report for t-1 may have reached the site before the stop cut it short, so it is "
        "not sent again."},
       "reports not delivered: 1\n",
       0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    clock = VirtualClock();
    site.leases.clear();
    site.reports.clear();
    // An empty step makes `report` fall back to a plain 200, undoing a refusal set by an earlier
    // case.
    site.defaultReport = nullptr;
    site.log.clear();
    // Earlier cases install runners that raise stops, so the default is put back here.
    runner = [](const Task& t, const std::function<bool()>&) -> Result<ResultMap> {
      return ResultMap(Json{{"content", "done " + t.ID}});
    };
    // Has to follow the resets above, which would otherwise wipe the script it lays down.
    c.setUp(*this);
    const RunEnd r = run();
    EXPECT_EQ(site.log, c.calls);
    for (const std::string& line : c.lines)
      EXPECT_NE(r.console.find(line + "\n"), std::string::npos) << line << "\n" << r.console;
    EXPECT_TRUE(r.summary.ends_with(c.summaryEnd)) << r.summary;
    EXPECT_EQ(outboxNames().size(), c.kept);
    // Every entry left is waiting, none marked as on its way.
    for (const auto& name : outboxNames()) EXPECT_TRUE(name.ends_with(".json")) << name;
    // The cases share one folder; a report left by this one would raise the next one's count.
    for (const auto& name : outboxNames()) (void)removeTree(joinPath(outbox->folder(), name));
  }
}

// ---- The outbox at start ----

TEST_F(LoopTest, EveryWaitingReportIsSentInRoundsExactlyOnce) {
  for (std::size_t count : {std::size_t{205}, std::size_t{1000}}) {
    SCOPED_TRACE(count);
    clock = VirtualClock();
    site.log.clear();
    // Both counts use the same IDs from k-0 on, so old entries would make a single delivery look
    // like two.
    site.taken.clear();
    // A separate outbox plants the reports, and `run` opens the folder again, so the loop has to
    // find them on disk as after a restart.
    auto opened = Outbox::open(folder.path());
    ASSERT_TRUE(opened);
    for (std::size_t i = 0; i < count; ++i)
      ASSERT_TRUE(opened->keep(kept("k-" + std::to_string(i), static_cast<int>(i))));
    const RunEnd r = run(true);
    EXPECT_NE(r.console.find("Outbox: " + std::to_string(count) +
                             " kept reports found; sending them before the first lease.\n"),
              std::string::npos)
        << r.console.substr(0, 300);
    // Together with the loop below this proves that nothing was skipped and nothing sent twice.
    EXPECT_EQ(site.taken.size(), count);
    for (const auto& [id, n] : site.taken) EXPECT_EQ(n, 1) << id;
    EXPECT_EQ(r.tally.completed, static_cast<std::int64_t>(count));
    EXPECT_TRUE(outboxNames().empty());
    // Oldest first.
    EXPECT_EQ(site.log.front(), "report k-0");
  }
}

TEST_F(LoopTest, WhenTheSiteIsDownTheRestOfTheOutboxWaitsWithIt) {
  // Makes the loop give up on the oldest report after 2 s, the moment at which it could wrongly
  // turn to the next.
  limits.reportGiveUp = seconds(2);
  auto opened = Outbox::open(folder.path());
  ASSERT_TRUE(opened);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(opened->keep(kept("k-" + std::to_string(i), i)));
  site.defaultReport = refused();
  clock.stopLater(seconds(30), StopLevel::kGraceful);
  site.leases = {none()};
  const RunEnd r = run(true);
  // Only the oldest was tried; the others wait with it.
  for (const auto& call : site.log)
    if (call.starts_with("report")) {
      EXPECT_EQ(call, "report k-0");
    }
  // Giving up on the oldest loses nothing: it stays in the outbox beside the two that were not
  // tried.
  EXPECT_EQ(outboxNames().size(), 3u);
  EXPECT_TRUE(r.summary.ends_with(", reports kept for later: 3\n")) << r.summary;
}

// ---- Pauses ----

TEST_F(LoopTest, DuringAPauseParkedReportsAreTriedAgainButNoTaskIsAsked) {
  // Shorter than the 60 s for which the site refuses, so the report is parked first and can only
  // be delivered from there, during the pause.
  limits.reportGiveUp = seconds(20);
  limits.pauseCheck = seconds(5);
  // Both the power reader and the report step capture this by reference: the first report attempt
  // switches the computer to battery, and the loop sees it at its next check.
  bool onBattery = false;
  Config paused = cfg;
  paused.PauseOnBattery = true;
  ComputerReaders readers;
  readers.power = [&]() -> Result<PowerSource> {
    return onBattery ? PowerSource::kBattery : PowerSource::kMains;
  };
  // A failing idle reader leaves the battery as the sole ground for a pause in this test.
  readers.inputIdle = []() -> Result<milliseconds> { return fail("none"); };
  const PauseRules rules(paused, readers);
  pauseRules = &rules;
  site.leases = {leaseOf(task("t-1")), none()};
  int attempts = 0;
  site.defaultReport = [&](SiteCall& call, VirtualClock& clk) {
    ++attempts;
    // The report is refused until the computer has been on battery for a
    // good while (the pause longer than the give-up), then taken.
    onBattery = true;
    if (clk.elapsed < seconds(60)) return replied(503)(call, clk);
    return ok()(call, clk);
  };
  // The battery state never returns to mains, so the pause would last forever and the script would
  // never run out; this stop ends the run.
  clock.stopLater(seconds(120), StopLevel::kGraceful);
  const RunEnd r = run();
  EXPECT_NE(r.console.find("Paused: the computer is on battery power; work resumes when it is "
                           "plugged in.\n"),
            std::string::npos)
      << r.console;
  EXPECT_NE(r.console.find("Completed t-1; reward +5 credits\n"), std::string::npos) << r.console;
  // No lease during the pause.
  EXPECT_EQ(std::count(site.log.begin(), site.log.end(), "lease"), 1);
  // The report taken during the pause has left the disk as well.
  EXPECT_TRUE(outboxNames().empty());
  EXPECT_EQ(state.snapshot().activity, LoopActivity::kStopping);
}

// ---- The published state ----

TEST_F(LoopTest, TheStateSaysWhatTheLoopDoes) {
  // Filled from inside the runner and the report step, the two moments when the loop is in the
  // middle of its work.
  std::vector<LoopSnapshot> seen;
  runner = [&](const Task&, const std::function<bool()>&) -> Result<ResultMap> {
    seen.push_back(state.snapshot());
    return ResultMap(Json{{"content", "x"}});
  };
  // Two failed leases follow the task, yet the final answer is kNoTask, because the request that
  // finds the script used up is answered without a task.
  site.leases = {leaseOf(task("t-1", 9)), leaseError(500), leaseError(500)};
  site.reports = {[&](SiteCall& call, VirtualClock& clk) {
    seen.push_back(state.snapshot());
    return ok()(call, clk);
  }};
  const RunEnd r = run();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].activity, LoopActivity::kWorking);
  EXPECT_EQ(seen[0].taskId, "t-1");
  EXPECT_EQ(seen[0].taskType, "ai_pinescript_generation");
  EXPECT_EQ(seen[0].siteAnswer, SiteAnswer::kTask);
  // A report counts as waiting while its first attempt is still under way, not just once it has
  // been parked.
  EXPECT_EQ(seen[1].reportsWaiting, 1u);
  const LoopSnapshot end = state.snapshot();
  EXPECT_EQ(end.tally.completed, 1);
  EXPECT_EQ(end.tally.credits, 9);
  EXPECT_EQ(end.reportsWaiting, 0u);
  EXPECT_EQ(end.siteAnswer, SiteAnswer::kNoTask);
  (void)r;
}

// Signed overflow is undefined in C++, so the sum has to be limited before it is formed, at both
// ends of the range.
TEST(RunTally, CreditsSaturateRatherThanWrap) {
  RunTally t;
  t.addCredits(INT64_MAX);
  t.addCredits(INT64_MAX);
  EXPECT_EQ(t.credits, INT64_MAX);
  // The excess is not remembered: after two additions of INT64_MAX, taking 5 away gives INT64_MAX
  // - 5.
  t.addCredits(-5);
  EXPECT_EQ(t.credits, INT64_MAX - 5);
  RunTally low;
  low.addCredits(INT64_MIN);
  // The lower end holds in the same way: INT64_MIN minus 1 stays INT64_MIN instead of jumping to a
  // large positive sum.
  low.addCredits(-1);
  EXPECT_EQ(low.credits, INT64_MIN);
}

}  // namespace
}  // namespace tessarock
