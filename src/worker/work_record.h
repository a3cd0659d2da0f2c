// What the loop says of the contributor's work beyond each task's own
// lines: a history line for each task done with (worker/history.h), a line
// each summary period ("Last hour: ..."), and a warning when tasks keep
// failing the same way. One LoopObserver; it runs on the loop's thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "config/config.h"
#include "worker/history.h"
#include "worker/loop_state.h"

namespace tessarock {

// ---- The summary line ----

// What happened in one summary period.
struct PeriodTally {
  std::int64_t completed = 0;
  std::int64_t credits = 0;
  std::int64_t failed = 0;
  // Reports given up for good.
  std::int64_t undelivered = 0;
  // Completed generations answered with the built-in strategy.
  std::int64_t builtIn = 0;
  // Lease replies: with a task, with none, and failed requests (the last
  // one's message in `lastError`).
  std::int64_t leased = 0;
  std::int64_t noTask = 0;
  std::int64_t leaseErrors = 0;
  std::string lastError;
  // The period's length, and the time in it spent on tasks (from the lease
  // to the report's end) and paused.
  std::chrono::milliseconds length{0};
  std::chrono::milliseconds working{0};
  std::chrono::milliseconds paused{0};
};

// The period's line, without a line break, or nullopt for a period in which
// the site was not asked for work (spent wholly in a pause): "Last hour:
// 14 completed (+410 credits), 1 failed, 3 answered with the built-in
// strategy; working 41 min, waiting for tasks 19 min." (the built-in count
// only when there is one; ", 2 reports not delivered" and ", paused 5 min"
// after "failed" and after the waiting time when there are any), or for a
// period without a task "Last hour: no task; the site answered 712
// requests for work with none.", with the failed requests and the last
// error when the site failed. `periodMinutes` names the period ("Last
// hour" for 60, else "Last N min"); `minute` is a minute's length (the
// test build's is short).
std::optional<std::string> periodLine(const PeriodTally& tally, std::int64_t periodMinutes,
                                      std::chrono::milliseconds minute);

// ---- Streaks ----

// Tasks of one type in a row that failed the same way.
class StreakTracker final {
 public:
  // How many in a row make a streak.
  static constexpr int kStreak = 3;

  // A task of `taskType` ran: `kind` is kNone for a success, else how it
  // failed or why the built-in strategy answered (`builtIn`), with its
  // `message`. Returns the warning line (no line break) when this task makes
  // a streak and none was said since the last success.
  std::optional<std::string> add(std::string_view taskType, FailureKind kind, bool builtIn,
                                 std::string_view message, const Config& cfg);

  // The streak that holds now, in words (the warning without "Warning: "),
  // or "" when none does.
  std::string holding(const Config& cfg) const;

 private:
  struct Streak {
    FailureKind kind = FailureKind::kNone;
    bool builtIn = false;
    int count = 0;
    std::string lastError;
    // Said since the last success.
    bool said = false;
  };
  static std::string words(std::string_view taskType, const Streak& s, const Config& cfg);
  Streak generation_;
  Streak scan_;
};

// ---- The observer ----

class WorkRecord final : public LoopObserver {
 public:
  // Takes a console line (without its line break).
  using Sink = std::function<void(const std::string&)>;
  using Now = std::function<SystemTime()>;

  // `stateDir` empty: no history (the state folder cannot be used).
  // `periodMinutes` 0: no summary line. `state`, when given, carries the
  // streak that holds as its warning. The defaults write to the console
  // and read the system clock.
  WorkRecord(const Config& cfg, const std::string& stateDir, std::int64_t periodMinutes,
             std::chrono::milliseconds minute, LoopState* state, Sink sink = {}, Now now = {});

  void leaseAnswered(SiteAnswer answer, const std::string& error, SystemTime at) override;
  void taskRan(const std::string& taskType, const ResultMap& result,
               const std::optional<std::string>& error) override;
  void taskDone(const TaskDone& done) override;
  void checkpoint(const LoopSnapshot& state, SystemTime now) override;

 private:
  void say(const std::string& line) const;
  // Ends the task time that runs, at `now`.
  void endWork(SystemTime now);

  const Config& cfg_;
  std::string historyDir_;
  std::int64_t periodMinutes_;
  std::chrono::milliseconds minute_;
  LoopState* state_;
  Sink sink_;
  Now now_;
  StreakTracker streaks_;
  // A history write failed this run: said once, tried no more.
  bool historyFailed_ = false;
  PeriodTally tally_;
  std::optional<SystemTime> periodStart_;
  std::optional<SystemTime> lastMark_;
  std::optional<SystemTime> workingSince_;
};

}  // namespace tessarock
