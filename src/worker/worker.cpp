#include "worker/worker.h"

#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/console_text.h"
#include "base/retry_policy.h"
#include "base/text.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/state_files.h"
#include "platform/random.h"
#include "platform/stop.h"
#include "site/site_client.h"
#include "site/task.h"
#include "worker/outbox.h"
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
// reports given up for good (those kept in the outbox are counted apart).
struct Tally {
  std::int64_t completed = 0;
  std::int64_t credits = 0;
  std::int64_t failed = 0;
  std::int64_t undelivered = 0;
};

// A report on its way to the site, and its outbox entry once it is kept
// there.
struct Pending {
  KeptReport report;
  std::optional<OutboxEntry> entry;
  // Writing the entry failed once: the report stays in memory only.
  bool diskFailed = false;
};

// Whether a report is done with (taken, or given up for good) or waits in
// the outbox for a later attempt.
enum class Delivery { kDone, kKept };

// The most outbox entries one worker claims at a time.
constexpr std::size_t kOutboxRound = 200;

void outboxProblem(const Status& status) {
  if (!status) consoleWrite("Outbox: " + status.error().message() + "\n");
}

// The lease-run-report loop, from the first lease to the stop. Everything
// runs on this one thread; the stop handlers only raise stopLevel() and
// cut a sleep short.
class WorkerLoop final {
 public:
  // `outbox` is null when the state folder cannot be used: kept reports
  // then live in memory only.
  WorkerLoop(const Config& cfg, const Limits& limits, const HttpClient& site, Outbox* outbox,
             const PauseRules& pauses)
      : cfg_(cfg),
        limits_(limits),
        site_(site),
        outbox_(outbox),
        pauses_(pauses),
        backoff_(milliseconds(cfg.PollMS), limits.leaseMaxWait) {}

  // Runs until a stop is asked for.
  void run() {
    while (stopLevel() == StopLevel::kNone) {
      waitWhilePaused();
      if (stopLevel() != StopLevel::kNone) break;
      if (auto task = lease()) runAndReport(*task);
      // The site answers again: what waits in the outbox goes first.
      if (siteAnswered_ && !parked_.empty()) {
        parked_.clear();
        sendOutbox(false);
      }
    }
  }

  // Sends the reports waiting in the outbox, oldest first, each under the
  // rules of any kept report. They are all claimed first, so that the line
  // that says how many were found (`atStart`) counts only those this
  // worker sends, not those another worker holds. Once one has to wait for
  // a later attempt the site is down: the rest wait with it.
  void sendOutbox(bool atStart) {
    if (outbox_ == nullptr) return;
    auto names = outbox_->entries();
    if (!names) {
      outboxProblem(fail(names.error()));
      return;
    }
    std::vector<OutboxEntry> ready;
    for (const std::string& name : *names) {
      // Each claim holds a file open: a huge outbox goes in rounds.
      if (ready.size() == kOutboxRound) break;
      OutboxTake taken = outbox_->take(name, std::chrono::system_clock::now());
      if (const std::string line = outboxTakeLine(taken, name, outbox_->folder()); !line.empty())
        consoleWrite(line + "\n");
      if (taken.kind == OutboxTake::Kind::kUnsure) outboxProblem(taken.entry->remove());
      if (taken.kind == OutboxTake::Kind::kReady) ready.push_back(std::move(*taken.entry));
    }
    if (atStart && !ready.empty()) consoleWrite(outboxFoundLine(ready.size()) + "\n");
    bool siteDown = false;
    for (OutboxEntry& entry : ready) {
      if (siteDown || stopLevel() != StopLevel::kNone) {
        parked_.push_back(std::move(entry));
        continue;
      }
      Pending pending{entry.report(), std::move(entry)};
      if (deliver(std::move(pending), false) == Delivery::kKept) siteDown = true;
    }
  }

  void printSummary() const {
    // The kept count only when there is one: the line reads as it always
    // did on every run that keeps nothing.
    const std::string kept =
        parked_.empty() ? "" : ", reports kept for later: " + std::to_string(parked_.size());
    consoleWrite("Stopped. Completed: " + std::to_string(tally_.completed) + " (+" +
                 std::to_string(tally_.credits) +
                 " credits), failed: " + std::to_string(tally_.failed) +
                 ", reports not delivered: " + std::to_string(tally_.undelivered) + kept + "\n");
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
    // A task the site hands out while the worker stops is handed back at
    // once (runAndReport), so a graceful stop lets the request finish for a
    // short grace; a stop-now cuts it at once.
    call.request.cancelled = [this] { return leaseCut(); };
    auto leased = leaseTask(site_, cfg_, call);
    siteAnswered_ = leased.has_value();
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
      sleepUnlessStopped(idleWait(backoff_.poll(), randomSpread()));
      return std::nullopt;
    }
    return std::move(**leased);
  }

  void runAndReport(const Task& task) {
    consoleWrite("Leased " + task.ID + " (" + task.Type + ")\n");

    ResultMap result;
    std::optional<std::string> error;
    bool stopped = false;
    // A stop seen here, whether it came while the lease was on its way or in
    // the instant since, hands the task back at once, unrun, rather than
    // make the contributor wait for it. A stop that comes after this check
    // finds the task started: a graceful one lets it finish, a stop-now cuts
    // it short. Either way the site hears of the task.
    if (stopLevel() != StopLevel::kNone) {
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
    Pending pending;
    pending.report = KeptReport{task.ID,          std::move(result), error.has_value(),
                                task.RewardCredits, cfg_.WorkerID,   cfg_.WorkerUserID,
                                std::chrono::system_clock::now()};
    (void)deliver(std::move(pending), stopped);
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

  // The cancel hook of a lease request: see lease().
  bool leaseCut() {
    if (stopLevel() == StopLevel::kNone) return false;
    if (!stopSeen_) stopSeen_ = Clock::now();
    return cutLeaseInFlight(stopNow(), Clock::now() - *stopSeen_, limits_.leaseGrace);
  }

  // True once a stop-now is asked for; notes when the loop first saw it.
  bool stopNow() {
    if (stopLevel() != StopLevel::kNow) return false;
    if (!stopNowSeen_) stopNowSeen_ = Clock::now();
    return true;
  }

  // Sends the report. While the site surely did not get it (mayResend) it
  // is kept, in the outbox before the first wait, and sent again while
  // ReportRetry allows, for at most limits_.reportGiveUp; then, or at a
  // stop, it waits in the outbox for a later attempt (kKept). Any other
  // failure is final: the site may have recorded the report, and a second
  // copy could be credited twice. After a stop only one more attempt is
  // made; `once` allows just one attempt to begin with.
  Delivery deliver(Pending p, bool once) {
    const KeptReport& r = p.report;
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
      // A worker killed while the report is on its way leaves the entry
      // marked so: the next start does not send it again.
      if (p.entry) outboxProblem(p.entry->sending());
      auto reported = reportTask(site_, r.taskId, r.result, r.failed, r.workerId,
                                 r.workerUserId, cfg_, call);
      if (reported) {
        if (p.entry) outboxProblem(p.entry->remove());
        if (r.failed) {
          consoleWrite("Reported failure for " + r.taskId + "\n");
          ++tally_.failed;
        } else {
          consoleWrite("Completed " + r.taskId + "; reward +" + std::to_string(r.rewardCredits) +
                       " credits\n");
          ++tally_.completed;
          tally_.credits += r.rewardCredits;
        }
        return Delivery::kDone;
      }
      consoleWrite("Report error: " + consoleText(reported.error().message()) + "\n");
      if (!mayResend(reported.error().kind(), call.status)) {
        if (p.entry) outboxProblem(p.entry->remove());
        ++tally_.undelivered;
        return Delivery::kDone;
      }
      keep(p);
      const auto left = std::chrono::ceil<milliseconds>(giveUpAt - Clock::now());
      const auto gap = retry.afterFailure(last, reported.error().kind(), call.status,
                                          call.retryAfter, std::chrono::system_clock::now(), left);
      if (!gap) return park(std::move(p));
      consoleWrite("Waiting " + durationText(*gap) + " before sending the report again.\n");
      sleepUnlessStopped(*gap);
    }
  }

  // A report the site surely did not get goes to the outbox (once), or
  // back to waiting there after a failed attempt.
  void keep(Pending& p) {
    if (outbox_ == nullptr || p.diskFailed) return;
    if (p.entry) {
      outboxProblem(p.entry->waiting());
      return;
    }
    auto entry = outbox_->keep(p.report);
    if (entry) {
      p.entry = std::move(*entry);
    } else {
      p.diskFailed = true;
      consoleWrite(outboxKeepFailedLine(p.report.taskId, entry.error()) + "\n");
    }
  }

  // No more attempts now: a report in the outbox waits there, one in
  // memory only is lost.
  Delivery park(Pending p) {
    if (!p.entry) {
      ++tally_.undelivered;
      return Delivery::kDone;
    }
    if (stopLevel() == StopLevel::kNone) consoleWrite(outboxParkedLine(p.report.taskId) + "\n");
    parked_.push_back(std::move(*p.entry));
    // It is tried again after the next lease the site answers, not the
    // one before.
    siteAnswered_ = false;
    return Delivery::kKept;
  }

  const Config& cfg_;
  const Limits& limits_;
  const HttpClient& site_;
  Outbox* outbox_;
  const PauseRules& pauses_;
  PauseTracker pause_;
  LeaseBackoff backoff_;
  Tally tally_;
  // Entries this worker holds for a later attempt, oldest first.
  std::vector<OutboxEntry> parked_;
  // The last lease request got a reply the site meant.
  bool siteAnswered_ = false;
  bool announced_ = false;
  // When the loop first saw a stop of either level, and a stop-now.
  std::optional<Clock::time_point> stopSeen_;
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
  consoleHideSecret(privateAPIKey(cfg));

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
  std::optional<Outbox> outbox;
  std::string stateLine;
  if (cfg.StateDir.empty()) {
    auto none = defaultStateDir();
    stateLine = stateFolderUnusableLine("", none ? Error("no folder") : none.error());
  } else if (auto opened = Outbox::open(cfg.StateDir); !opened) {
    stateLine = stateFolderUnusableLine(cfg.StateDir, opened.error());
  } else {
    outbox.emplace(std::move(*opened));
    outbox->sweepLeftovers();
    auto waiting = outbox->entries();
    stateLine = stateFolderLine(cfg.StateDir, waiting ? waiting->size() : 0);
  }
  const PauseRules pauses(cfg, computer);
  checkReadiness(cfg, report, limits, {stateLine}, &pauses);
  WorkerLoop loop(cfg, limits, site, outbox ? &*outbox : nullptr, pauses);
  // Reports of an earlier run go before the first lease.
  loop.sendOutbox(true);
  loop.run();
  loop.printSummary();
  stopFinished();
  return stopExitStatus();
}

}  // namespace tessarock
