// What the loop is doing, for whoever asks: the one record of the loop's
// state (what it does now and since when, the task in hand, the site's last
// answer, this run's tally, reports waiting), and the events of a run as the
// record of the contributor's work needs them.
//
// The loop's thread alone writes the record; any other thread reads a
// consistent copy (snapshot()). Nothing outside the loop's thread touches
// the site, a task or the outbox: requests from outside (pause, resume,
// finish) are recorded and the loop is woken (wakeLoop() in
// platform/stop.h), and the loop acts on them at its own checkpoints.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "site/task_fwd.h"
#include "worker/pause_words.h"

namespace tessarock {

using SystemTime = std::chrono::system_clock::time_point;

// What the loop does now.
enum class LoopActivity {
  // The checks at start, and the reports an earlier run left, before the
  // first lease.
  kStarting,
  // A lease request is on its way.
  kAskingForWork,
  // The site had no task: waiting the poll interval (`waitUntil`).
  kIdle,
  // Running the task in hand (`taskId`, `taskType`, since `since`), or
  // reporting it.
  kWorking,
  // Waiting after site errors until `waitUntil`.
  kWaitingAfterErrors,
  // Sending a kept report again (the one in `taskId`), or waiting until
  // `waitUntil` to send it again: one an earlier run left, or the report of
  // the task in hand once the site has refused it.
  kSendingKeptReport,
  // Taking no new task: `pauses` says why.
  kPaused,
  // The loop has ended: the worker winds down.
  kStopping,
};

// This run's count of reports, by what became of them.
struct RunTally {
  std::int64_t completed = 0;
  // The credits the completed tasks promised; saturates rather than wraps.
  std::int64_t credits = 0;
  std::int64_t failed = 0;
  // Given up for good (never taken, not kept).
  std::int64_t undelivered = 0;

  // Adds `promised` to `credits`, held at the int64 range's ends.
  void addCredits(std::int64_t promised) {
    constexpr std::int64_t kMax = INT64_MAX;
    constexpr std::int64_t kMin = INT64_MIN;
    if (promised > 0 && credits > kMax - promised) {
      credits = kMax;
    } else if (promised < 0 && credits < kMin - promised) {
      credits = kMin;
    } else {
      credits += promised;
    }
  }
};

// The site's last answer to a lease.
enum class SiteAnswer { kNone, kTask, kNoTask, kError };

struct LoopSnapshot {
  LoopActivity activity = LoopActivity::kStarting;
  // Since when the loop does what `activity` says.
  SystemTime since{};
  // The task in hand (kWorking) or the kept report being sent
  // (kSendingKeptReport); empty otherwise.
  std::string taskId;
  std::string taskType;
  // When the wait of kIdle or kWaitingAfterErrors ends, or the wait before
  // the next attempt of kSendingKeptReport.
  std::optional<SystemTime> waitUntil;
  // A graceful stop was asked for: the loop finishes what it has in hand
  // (`activity`) and then stops.
  bool stopping = false;
  // Every reason to pause that holds now, in the order they began (kPaused).
  std::vector<PauseHold> pauses;
  // The site's last answer to a lease and when it came; `siteError` is the
  // error's message for kError.
  SiteAnswer siteAnswer = SiteAnswer::kNone;
  std::optional<SystemTime> siteAnsweredAt;
  std::string siteError;
  RunTally tally;
  // Reports waiting in the outbox (or in memory) for a later attempt.
  std::size_t reportsWaiting = 0;
  // A warning that holds now (every recent task failed the same way), in
  // words; empty when none does.
  std::string warning;
};

class LoopState final {
 public:
  // A consistent copy; any thread.
  LoopSnapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return state_;
  }

  // Changes the record under the lock; the loop's thread only. `change`
  // takes a LoopSnapshot& and must not block.
  template <class F>
  void update(F&& change) {
    std::lock_guard lock(mutex_);
    change(state_);
  }

  // The loop's thread may read its own record without a copy's cost.
  const LoopSnapshot& own() const { return state_; }

 private:
  mutable std::mutex mutex_;
  LoopSnapshot state_;
};

// ---- The events of a run ----

// What became of a task's report.
enum class TaskOutcome {
  // The site took it: completed, or reported failed.
  kCompleted,
  kFailed,
  // A stop handed the task back unrun or cut short; the site took that.
  kHandedBack,
  // Given up for good: the site may or may not have it.
  kGivenUp,
};

// A task done with: the site took its report, or the report was given up.
struct TaskDone {
  std::string taskId;
  // Empty for a report an earlier run kept, whose type is not known.
  std::string taskType;
  // When it was leased; nullopt for a report an earlier run kept.
  std::optional<SystemTime> leasedAt;
  std::chrono::milliseconds ran{0};
  // From the first report attempt to the last.
  std::chrono::milliseconds reporting{0};
  TaskOutcome outcome = TaskOutcome::kCompleted;
  std::int64_t rewardCredits = 0;
  // The result as reported (for the provider, the model, the fallback's
  // reason or the scan's engine); never to be stored whole. Null for a
  // report an earlier run kept.
  const ResultMap* result = nullptr;
};

// Hears of the run's events, on the loop's thread, at the moment they
// happen. Each must be quick and must not throw; the defaults do nothing.
class LoopObserver {
 public:
  virtual ~LoopObserver() = default;
  // A lease reply: a task, none, or an error (`error` its message).
  virtual void leaseAnswered(SiteAnswer answer, const std::string& error, SystemTime at) {
    (void)answer, (void)error, (void)at;
  }
  // A task's runner returned (`error` set when it failed).
  virtual void taskRan(const std::string& taskType, const ResultMap& result,
                       const std::optional<std::string>& error) {
    (void)taskType, (void)result, (void)error;
  }
  virtual void taskDone(const TaskDone& done) { (void)done; }
  // The loop passes a checkpoint (before each lease, after each wait and
  // each look during a pause): a moment to say what is due (a line each
  // hour).
  virtual void checkpoint(const LoopSnapshot& state, SystemTime now) { (void)state, (void)now; }
};

}  // namespace tessarock
