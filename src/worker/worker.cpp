#include "worker/worker.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>

#include "base/console_text.h"
#include "base/retry_policy.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/random.h"
#include "platform/stop.h"
#include "site/site_client.h"
#include "site/task.h"
#include "worker/preferences.h"
#include "worker/readiness.h"
#include "worker/run_task.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

// 32 random bits as a point in the back-off's spread.
double randomSpread() {
  std::uint32_t v = 0;
  for (unsigned char b : randomBytes(4)) v = (v << 8) | b;
  return spreadPoint(v);
}

// What the summary line counts: reports the site took, by outcome, and
// reports that never got there.
struct Tally {
  std::int64_t completed = 0;
  std::int64_t credits = 0;
  std::int64_t failed = 0;
  std::int64_t undelivered = 0;
};

// The lease-run-report loop, from the first lease to the stop. Everything
// runs on this one thread; the stop handlers only raise stopLevel() and
// cut a sleep short.
class WorkerLoop final {
 public:
  WorkerLoop(const Config& cfg, const Limits& limits, const HttpClient& site,
             const PauseRules& pauses)
      : cfg_(cfg),
        limits_(limits),
        site_(site),
        pauses_(pauses),
        backoff_(milliseconds(cfg.PollMS), limits.leaseMaxWait) {}

  // Runs until a stop is asked for.
  void run() {
    while (stopLevel() == StopLevel::kNone) {
      waitWhilePaused();
      if (stopLevel() != StopLevel::kNone) break;
      if (auto task = lease()) runAndReport(*task);
    }
  }

  void printSummary() const {
    consoleWrite("Stopped. Completed: " + std::to_string(tally_.completed) + " (+" +
                 std::to_string(tally_.credits) +
                 " credits), failed: " + std::to_string(tally_.failed) +
                 ", reports not delivered: " + std::to_string(tally_.undelivered) + "\n");
  }

 private:
  // Returns once none of the contributor's reasons to pause holds, or a
  // stop is asked for (the sleep ends at once then). Each look is a few
  // small reads: no process, no request.
  void waitWhilePaused() {
    if (!pauses_.any()) return;
    for (;;) {
      const auto now = std::chrono::system_clock::now();
      const auto change = pause_.update(pauses_.look(now));
      if (change.kind == PauseTracker::Change::Kind::kPaused)
        consoleWrite(pauses_.pausedLine(change.cause, now) + "\n");
      if (change.kind == PauseTracker::Change::Kind::kResumed) consoleWrite("Resumed.\n");
      if (!pause_.paused() || !sleepUnlessStopped(limits_.pauseCheck)) return;
    }
  }

  // One lease request, and the wait after it when it brought no task.
  std::optional<Task> lease() {
    SiteCall call;
    // An idle worker stops at once: the request in flight is cut short.
    call.request.cancelled = [] { return stopLevel() != StopLevel::kNone; };
    auto leased = leaseTask(site_, cfg_, call);
    if (!leased) {
      if (leased.error().kind() == ErrorKind::kCancelled) return std::nullopt;
      consoleWrite("Lease error: " + consoleText(leased.error().message()) + "\n");
      const auto asked = siteAskedWait(call.status, call.retryAfter,
                                       std::chrono::system_clock::now(), limits_.leaseRetryAfterCap);
      const milliseconds wait = backoff_.afterError(asked, randomSpread());
      if (wait > backoff_.poll())
        consoleWrite("Waiting " + durationText(wait) + " before the next lease request.\n");
      sleepUnlessStopped(wait);
      return std::nullopt;
    }
    backoff_.reset();
    if (!leased->has_value()) {
      sleepUnlessStopped(backoff_.poll());
      return std::nullopt;
    }
    return std::move(**leased);
  }

  void runAndReport(const Task& task) {
    consoleWrite("Leased " + task.ID + " (" + task.Type + ")\n");

    ResultMap result;
    std::optional<std::string> error;
    bool stopped = false;
    if (stopLevel() != StopLevel::kNone) {
      // The stop came while the lease was on its way: hand the task back at
      // once rather than make the contributor wait for it.
      stopped = true;
    } else {
      auto ran = runTask(task, cfg_, limits_, [this] { return taskCancelled(); });
      // A task too short to ask still announces a stop that came meanwhile.
      (void)taskCancelled();
      if (ran) {
        result = std::move(*ran);
      } else if (ran.error().kind() == ErrorKind::kCancelled) {
        stopped = true;
      } else {
        error = ran.error().message();
      }
    }
    if (stopped) error = std::string(kStoppedError);
    if (error) {
      result = Json{{"error", *error}};
      consoleWrite("Task failed: " + consoleText(*error) + "\n");
    }
    deliver(task, result, error.has_value(), stopped);
  }

  // The cancel hook of a running task: true once a stop-now is asked for.
  // A graceful stop is announced here, on the loop's thread, as soon as the
  // task notices it.
  bool taskCancelled() {
    const StopLevel level = stopLevel();
    if (level == StopLevel::kGraceful && !announced_) {
      announced_ = true;
      consoleWrite("Stopping after the current task; press Ctrl+C again to stop now.\n");
    }
    return stopNow();
  }

  // True once a stop-now is asked for; notes when the loop first saw it.
  bool stopNow() {
    if (stopLevel() != StopLevel::kNow) return false;
    if (!stopNowSeen_) stopNowSeen_ = Clock::now();
    return true;
  }

  // Sends the report, and sends it again while ReportRetry allows, for at
  // most limits_.reportGiveUp. After a stop only one more attempt is made;
  // `once` allows just one attempt to begin with.
  void deliver(const Task& task, const ResultMap& result, bool failed, bool once) {
    ReportRetry retry(limits_.reportFirstGap, limits_.reportMaxGap, limits_.reportRetryAfterCap);
    const auto giveUpAt = Clock::now() + limits_.reportGiveUp;
    for (;;) {
      const bool last = once || stopLevel() != StopLevel::kNone;
      SiteCall call;
      if (stopLevel() == StopLevel::kNow || once) call.request.deadline = limits_.stopReport;
      // A report already on its way when a stop-now comes gets the same
      // few seconds.
      call.request.cancelled = [this] {
        return stopNow() && Clock::now() - *stopNowSeen_ > limits_.stopReport;
      };
      auto reported = reportTask(site_, task.ID, result, failed, cfg_, call);
      if (reported) {
        if (failed) {
          consoleWrite("Reported failure for " + task.ID + "\n");
          ++tally_.failed;
        } else {
          consoleWrite("Completed " + task.ID + "; reward +" + std::to_string(task.RewardCredits) +
                       " credits\n");
          ++tally_.completed;
          tally_.credits += task.RewardCredits;
        }
        return;
      }
      consoleWrite("Report error: " + consoleText(reported.error().message()) + "\n");
      const auto left = std::chrono::ceil<milliseconds>(giveUpAt - Clock::now());
      const auto gap = retry.afterFailure(last, reported.error().kind(), call.status,
                                          call.retryAfter, std::chrono::system_clock::now(), left);
      if (!gap) {
        ++tally_.undelivered;
        return;
      }
      consoleWrite("Waiting " + durationText(*gap) + " before sending the report again.\n");
      sleepUnlessStopped(*gap);
    }
  }

  const Config& cfg_;
  const Limits& limits_;
  const HttpClient& site_;
  const PauseRules& pauses_;
  PauseTracker pause_;
  LeaseBackoff backoff_;
  Tally tally_;
  bool announced_ = false;
  std::optional<Clock::time_point> stopNowSeen_;
};

}  // namespace

void waitBeforeExit() {
  if (getEnv("TESSAROCK_NO_PAUSE") == "1") return;
  consoleWrite("Press Enter to exit.\n");
  std::string line;
  std::getline(std::cin, line);
}

int runWorker(const Limits& limits) { return runWorker(limits, computerReaders()); }

int runWorker(const Limits& limits, const ComputerReaders& computer) {
  ConfigReport report;
  const Config cfg = loadConfig(&report);
  const HttpClient site(kSiteTimeout);
  consoleHideSecret(cfg.WorkerToken);

  consoleWrite("Tessarock Worker online\n");
  consoleWrite("Site: " + cfg.SiteURL + "\n");
  consoleWrite("Worker user: " + cfg.WorkerUserID + "\n");
  consoleWrite("AI provider: " + cfg.LocalAIProvider + "\n");
  consoleWrite("Worker id: " + cfg.WorkerID + "\n\n");

  if (cfg.WorkerToken.empty()) {
    consoleWrite("Missing WORKER_TOKEN. Put it in tessarock-worker.env next to the exe.\n");
    waitBeforeExit();
    return 1;
  }

  // Only now: until here Ctrl+C ends the program the usual way, the pause
  // for Enter included. Without a wake-up channel the handlers still work;
  // a sleep then ends on its own time. The checks at start already see a
  // stop: they run a child and wait on servers.
  (void)installStopHandlers();
  const PauseRules pauses(cfg, computer);
  checkReadiness(cfg, report, limits, &pauses);
  WorkerLoop loop(cfg, limits, site, pauses);
  loop.run();
  loop.printSummary();
  stopFinished();
  return stopExitStatus();
}

}  // namespace tessarock
