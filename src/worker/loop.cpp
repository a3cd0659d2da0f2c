#include "worker/loop.h"

#include <string>
#include <utility>

#include "base/console_text.h"
#include "base/retry_policy.h"
#include "base/text.h"
#include "platform/console.h"

namespace tessarock {

using std::chrono::milliseconds;

WorkerLoop::WorkerLoop(LoopParts parts)
    : p_(std::move(parts)),
      stop_(p_.clock, &p_.state),
      delivery_(p_.limits, p_.clock, stop_, p_.site, p_.outbox, p_.secrets, p_.state,
                p_.observers),
      backoff_(milliseconds(p_.cfg.PollMS), p_.limits.leaseMaxWait) {}

void WorkerLoop::setActivity(LoopActivity activity, std::optional<SystemTime> waitUntil) {
  const SystemTime now = p_.clock.wallNow();
  p_.state.update([&](LoopSnapshot& s) {
    if (s.activity != activity) s.since = now;
    s.activity = activity;
    s.waitUntil = waitUntil;
    if (activity != LoopActivity::kWorking && activity != LoopActivity::kSendingKeptReport) {
      s.taskId.clear();
      s.taskType.clear();
    }
    if (activity != LoopActivity::kPaused) s.pauses.clear();
  });
}

void WorkerLoop::checkpoint() {
  if (p_.observers.empty()) return;
  const LoopSnapshot snapshot = p_.state.snapshot();
  const SystemTime now = p_.clock.wallNow();
  for (LoopObserver* o : p_.observers) o->checkpoint(snapshot, now);
}

void WorkerLoop::run() {
  while (stop_.level() == StopLevel::kNone) {
    checkpoint();
    waitWhilePaused();
    if (stop_.level() != StopLevel::kNone) break;
    if (auto task = lease()) runAndReport(*task);
    // The site answers again: what waits in the outbox goes first, once a
    // lease after the last park was answered (not the one before it).
    if (siteAnswered_ && delivery_.hasParked() && delivery_.parks() == parksAtLease_)
      delivery_.sendWaiting(false);
  }
  setActivity(LoopActivity::kStopping);
}

// Returns once none of the contributor's reasons to pause holds, or a stop
// is asked for (the sleep ends at once then). Each look is a few small
// reads: no process, no request. A pause holds back new tasks, not
// reports: those parked are tried again now and then.
void WorkerLoop::waitWhilePaused() {
  if (!p_.pauses.any()) return;
  auto lastTry = p_.clock.now();
  for (;;) {
    const auto now = p_.clock.wallNow();
    const auto change = pause_.update(p_.pauses.look(now));
    if (change.kind == PauseTracker::Change::Kind::kPaused)
      consoleWrite(p_.pauses.pausedLine(change.cause, now) + "\n");
    if (change.kind == PauseTracker::Change::Kind::kResumed) consoleWrite("Resumed.\n");
    if (!pause_.paused()) return;
    std::vector<PauseHold> holds;
    for (PauseCause cause : pause_.holding())
      holds.push_back(p_.pauses.hold(cause, now));
    setActivity(LoopActivity::kPaused);
    p_.state.update([&](LoopSnapshot& s) { s.pauses = std::move(holds); });
    checkpoint();
    if (delivery_.hasParked() && p_.clock.now() - lastTry >= p_.limits.reportGiveUp) {
      lastTry = p_.clock.now();
      delivery_.sendWaiting(false);
      if (stop_.level() != StopLevel::kNone) return;
    }
    if (p_.clock.sleep(p_.limits.pauseCheck) == SleepEnd::kStopped) return;
  }
}

// One lease request, and the wait after it when it brought no task.
std::optional<Task> WorkerLoop::lease() {
  setActivity(LoopActivity::kAskingForWork);
  SiteCall call;
  // A task the site hands out while the worker stops is handed back at once
  // (runAndReport), so a graceful stop lets the request finish for a short
  // grace; a stop-now cuts it at once.
  call.request.cancelled = [this] { return leaseCut(); };
  const auto asked = p_.clock.now();
  auto leased = p_.site.lease(call);
  const auto took = std::chrono::duration_cast<milliseconds>(p_.clock.now() - asked);
  siteAnswered_ = leased.has_value();
  parksAtLease_ = delivery_.parks();
  const SystemTime answeredAt = p_.clock.wallNow();
  if (!leased) {
    if (leased.error().kind() == ErrorKind::kCancelled) return std::nullopt;
    const std::string message = leased.error().message();
    p_.state.update([&](LoopSnapshot& s) {
      s.siteAnswer = SiteAnswer::kError;
      s.siteAnsweredAt = answeredAt;
      s.siteError = message;
    });
    for (LoopObserver* o : p_.observers) o->leaseAnswered(SiteAnswer::kError, message, answeredAt);
    consoleWrite("Lease error: " + consoleText(message) + "\n");
    const auto askedWait = siteAskedWait(call.status, call.retryAfter, p_.clock.wallNow(),
                                         p_.limits.leaseRetryAfterCap);
    const milliseconds wait = backoff_.afterError(askedWait, p_.clock.spread());
    if (wait > backoff_.poll())
      consoleWrite("Waiting " + durationText(wait) + " before the next lease request.\n");
    setActivity(LoopActivity::kWaitingAfterErrors, p_.clock.wallNow() + wait);
    (void)p_.clock.sleep(wait);
    return std::nullopt;
  }
  backoff_.reset();
  const SiteAnswer answer = leased->has_value() ? SiteAnswer::kTask : SiteAnswer::kNoTask;
  p_.state.update([&](LoopSnapshot& s) {
    s.siteAnswer = answer;
    s.siteAnsweredAt = answeredAt;
    s.siteError.clear();
  });
  for (LoopObserver* o : p_.observers) o->leaseAnswered(answer, "", answeredAt);
  if (!leased->has_value()) {
    const milliseconds wait =
        idleWait(backoff_.poll(), p_.clock.spread(), replyHeldBack(took, backoff_.poll()));
    setActivity(LoopActivity::kIdle, p_.clock.wallNow() + wait);
    (void)p_.clock.sleep(wait);
    return std::nullopt;
  }
  return std::move(**leased);
}

void WorkerLoop::runAndReport(const Task& task) {
  const SystemTime leasedAt = p_.clock.wallNow();
  p_.state.update([&](LoopSnapshot& s) {
    s.activity = LoopActivity::kWorking;
    s.since = leasedAt;
    s.taskId = task.ID;
    s.taskType = task.Type;
    s.waitUntil.reset();
  });
  consoleWrite("Leased " + task.ID + " (" + task.Type + ")\n");

  ResultMap result;
  std::optional<std::string> error;
  bool stopped = false;
  const auto started = p_.clock.now();
  // A stop seen here, whether it came while the lease was on its way or in
  // the instant since, hands the task back at once, unrun, rather than make
  // the contributor wait for it. A stop that comes after this check finds
  // the task started: a graceful one lets it finish, a stop-now cuts it
  // short. Either way the site hears of the task.
  if (stop_.level() != StopLevel::kNone) {
    stopped = true;
  } else {
    auto ran = p_.runTask(task, [this] { return taskCancelled(); });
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
  for (LoopObserver* o : p_.observers) o->taskRan(task.Type, result, error);
  const ReportOrigin origin{task.Type, leasedAt,
                            std::chrono::duration_cast<milliseconds>(p_.clock.now() - started)};
  KeptReport report{task.ID,          std::move(result), error.has_value(),
                    task.RewardCredits, p_.cfg.WorkerID, p_.cfg.WorkerUserID,
                    p_.clock.wallNow()};
  (void)delivery_.deliver(std::move(report), origin, stopped);
}

// The cancel hook of a running task: true once a stop-now is asked for. A
// graceful stop is announced here, on the loop's thread, as soon as the
// task notices it.
bool WorkerLoop::taskCancelled() {
  const StopLevel level = stop_.level();
  if (level == StopLevel::kGraceful && !announced_) {
    announced_ = true;
    consoleWrite("Stopping after the current task; press Ctrl+C again to stop now.\n");
  }
  return level == StopLevel::kNow;
}

// The cancel hook of a lease request: see lease().
bool WorkerLoop::leaseCut() {
  const StopLevel level = stop_.level();
  if (level == StopLevel::kNone) return false;
  return cutLeaseInFlight(level == StopLevel::kNow, stop_.sinceStop(), p_.limits.leaseGrace);
}

}  // namespace tessarock
