#include "worker/delivery.h"

#include <set>
#include <utility>

#include "base/console_text.h"
#include "base/retry_policy.h"
#include "base/text.h"
#include "platform/console.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;
using SteadyClock = std::chrono::steady_clock;

void outboxProblem(const Status& status) {
  if (!status) consoleWrite("Outbox: " + status.error().message() + "\n");
}

void hideIn(Json& value, const std::vector<std::string>& secrets) {
  const auto hidden = [&](const std::string& text) {
    std::string shown = text;
    for (const std::string& secret : secrets)
      if (!secret.empty()) shown = hideSecret(shown, secret);
    return shown;
  };
  if (value.is_string()) {
    value = hidden(value.get<std::string>());
  } else if (value.is_array()) {
    for (Json& item : value) hideIn(item, secrets);
  } else if (value.is_object()) {
    Json out = Json::object();
    for (auto& [key, item] : value.items()) {
      hideIn(item, secrets);
      out[hidden(key)] = std::move(item);
    }
    value = std::move(out);
  }
}

}  // namespace

ResultMap hideSecretsIn(const ResultMap& result, const std::vector<std::string>& secrets) {
  if (!result) return result;
  Json copy = *result;
  hideIn(copy, secrets);
  return copy;
}

std::string reportOnItsWayLine(const std::string& taskId) {
  return "Stopping: the report for " + taskId +
         " is on its way and the site has not answered yet; waiting for it (press Ctrl+C again "
         "to stop now).";
}

std::string reportCutLine(const std::string& taskId) {
  return "The report for " + taskId +
         " may have reached the site before the stop cut it short, so it is not sent again.";
}

// ---- StopSight ----

StopLevel StopSight::level() {
  const StopLevel level = clock_.stopLevel();
  if (level != StopLevel::kNone && !stopSeen_) {
    stopSeen_ = clock_.now();
    // Status then says that the loop stops once what it has in hand is done.
    if (state_ != nullptr) state_->update([](LoopSnapshot& s) { s.stopping = true; });
  }
  if (level == StopLevel::kNow && !stopNowSeen_) stopNowSeen_ = clock_.now();
  return level;
}

SteadyClock::duration StopSight::sinceStop() const {
  return stopSeen_ ? clock_.now() - *stopSeen_ : SteadyClock::duration::zero();
}

SteadyClock::duration StopSight::sinceStopNow() const {
  return stopNowSeen_ ? clock_.now() - *stopNowSeen_ : SteadyClock::duration::zero();
}

// ---- Delivery ----

// A report on its way to the site, and its outbox entry once it is kept
// there.
struct Delivery::Pending {
  KeptReport report;
  std::optional<OutboxEntry> entry;
  ReportOrigin origin;
  // From an earlier run's outbox (or parked earlier), not a task in hand.
  bool kept = false;
  // Writing the entry failed once: the report stays in memory only.
  bool diskFailed = false;
  std::optional<SteadyClock::time_point> firstAttempt;
};

Delivery::Delivery(const Limits& limits, LoopClock& clock, StopSight& stop, SiteApi& site,
                   Outbox* outbox, std::vector<std::string> secrets, LoopState& state,
                   const std::vector<LoopObserver*>& observers)
    : limits_(limits),
      clock_(clock),
      stop_(stop),
      site_(site),
      outbox_(outbox),
      secrets_(std::move(secrets)),
      state_(state),
      observers_(observers) {}

bool Delivery::deliver(KeptReport report, const ReportOrigin& origin, bool once) {
  Pending p;
  report.result = hideSecretsIn(report.result, secrets_);
  p.report = std::move(report);
  p.origin = origin;
  return send(std::move(p), once);
}

void Delivery::publish(std::size_t inHand) {
  const std::size_t waiting = parked_.size() + roundLeft_ + inHand;
  state_.update([&](LoopSnapshot& s) {
    s.tally = tally_;
    s.reportsWaiting = waiting;
  });
}

bool Delivery::waitGap(milliseconds gap) {
  const auto until = clock_.now() + gap;
  for (;;) {
    const auto left = std::chrono::ceil<milliseconds>(until - clock_.now());
    if (left <= milliseconds(0)) return true;
    // A request from outside (pause, status) does not cut the gap short.
    if (clock_.sleep(left) == SleepEnd::kStopped) return false;
  }
}

bool Delivery::send(Pending p, bool once) {
  const KeptReport& r = p.report;
  ReportRetry retry(limits_.reportFirstGap, limits_.reportMaxGap, limits_.reportRetryAfterCap);
  const auto giveUpAt = clock_.now() + limits_.reportGiveUp;
  if (!p.firstAttempt) p.firstAttempt = clock_.now();
  if (p.kept) resending(p, std::nullopt);
  for (;;) {
    const bool last = once || stop_.level() != StopLevel::kNone;
    SiteCall call;
    if (stop_.now() || once) call.request.deadline = limits_.stopReport;
    const auto attemptStart = clock_.now();
    bool saidWaiting = false;
    bool marked = false;
    call.request.cancelled = [&] {
      const StopLevel level = stop_.level();
      if (level == StopLevel::kGraceful && !saidWaiting &&
          clock_.now() - attemptStart >= kReportWaitNotice) {
        saidWaiting = true;
        consoleWrite(reportOnItsWayLine(r.taskId) + "\n");
      }
      // A report on its way when a stop-now comes gets the stop's budget.
      return level == StopLevel::kNow && stop_.sinceStopNow() > limits_.stopReport;
    };
    // Marked as on its way only once it can reach the site: a worker
    // killed before then leaves the entry to be sent at the next start.
    call.request.beforeSend = [&] {
      if (p.entry && !marked) {
        marked = true;
        outboxProblem(p.entry->sending());
      }
    };
    // A refusal is taken back to waiting the moment its status line
    // arrives, so that a kill after the site said no leaves the entry to be
    // sent again rather than given up as possibly recorded.
    call.request.onStatus = [&](long status, bool postRedirected) {
      if (p.entry && marked &&
          surelyNotRecorded({ErrorKind::kOther, status, "", true, postRedirected})) {
        marked = false;
        outboxProblem(p.entry->waiting());
      }
    };
    publish(1);
    auto reported = site_.report(r, call);
    if (reported) {
      if (p.entry) outboxProblem(p.entry->remove());
      if (r.failed) {
        consoleWrite("Reported failure for " + r.taskId + "\n");
        ++tally_.failed;
      } else {
        consoleWrite("Completed " + r.taskId + "; reward +" + std::to_string(r.rewardCredits) +
                     " credits\n");
        ++tally_.completed;
        tally_.addCredits(r.rewardCredits);
      }
      const bool handedBack = r.failed && r.result && r.result->is_object() &&
                              r.result->value("error", "") == kStoppedError;
      done(p, r.failed ? (handedBack ? TaskOutcome::kHandedBack : TaskOutcome::kFailed)
                       : TaskOutcome::kCompleted);
      publish(0);
      return true;
    }
    consoleWrite("Report error: " + consoleText(reported.error().message()) + "\n");
    const SiteFailure failure{reported.error().kind(), call.status, call.retryAfter,
                              call.mayHaveReached, call.postRedirected};
    const auto left = std::chrono::ceil<milliseconds>(giveUpAt - clock_.now());
    const bool cut = reported.error().kind() == ErrorKind::kCancelled;
    const ReportVerdict verdict = retry.afterFailure(failure, last, clock_.wallNow(), left);
    switch (verdict.kind) {
      case ReportVerdict::Kind::kFinal:
        if (cut) consoleWrite(reportCutLine(r.taskId) + "\n");
        if (p.entry) outboxProblem(p.entry->remove());
        ++tally_.undelivered;
        done(p, TaskOutcome::kGivenUp);
        publish(0);
        return true;
      case ReportVerdict::Kind::kPark:
        keep(p);
        return park(std::move(p));
      case ReportVerdict::Kind::kWait:
        keep(p);
        consoleWrite("Waiting " + durationText(verdict.wait) +
                     " before sending the report again.\n");
        publish(1);
        // The task in hand is done: what is left is a kept report to send
        // again, and status says so rather than "working on".
        resending(p, clock_.wallNow() + verdict.wait);
        (void)waitGap(verdict.wait);
        resending(p, std::nullopt);
        break;
    }
  }
}

void Delivery::resending(const Pending& p, std::optional<SystemTime> waitUntil) {
  const SystemTime now = clock_.wallNow();
  state_.update([&](LoopSnapshot& s) {
    if (s.activity != LoopActivity::kSendingKeptReport) s.since = now;
    s.activity = LoopActivity::kSendingKeptReport;
    s.taskId = p.report.taskId;
    s.taskType = p.origin.taskType;
    s.waitUntil = waitUntil;
  });
}

// A report the site surely did not get goes to the outbox (once), or back
// to waiting there after a failed attempt.
void Delivery::keep(Pending& p) {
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

// No more attempts now: a report in the outbox waits there, one in memory
// only is lost.
bool Delivery::park(Pending p) {
  if (!p.entry) {
    ++tally_.undelivered;
    done(p, TaskOutcome::kGivenUp);
    publish(0);
    return true;
  }
  if (stop_.level() == StopLevel::kNone)
    consoleWrite(outboxParkedLine(p.report.taskId) + "\n");
  parked_.push_back(std::move(*p.entry));
  ++parks_;
  publish(0);
  return false;
}

void Delivery::done(const Pending& p, TaskOutcome outcome) {
  if (observers_.empty()) return;
  TaskDone d;
  d.taskId = p.report.taskId;
  d.taskType = p.origin.taskType;
  d.leasedAt = p.origin.leasedAt;
  d.ran = p.origin.ran;
  d.reporting = std::chrono::duration_cast<milliseconds>(clock_.now() - *p.firstAttempt);
  d.outcome = outcome;
  d.rewardCredits = p.report.rewardCredits;
  d.result = p.kept ? nullptr : &p.report.result;
  for (LoopObserver* o : observers_) o->taskDone(d);
}

void Delivery::sendWaiting(bool atStart) {
  if (outbox_ == nullptr || stop_.level() != StopLevel::kNone) return;
  // Let go of what is parked: it is taken again with the rest, oldest first.
  parked_.clear();
  // Names dealt with in this call: never taken twice, even when removing
  // an entry the site took failed and left its file behind.
  std::set<std::string> handled;
  bool firstRound = true;
  bool siteDown = false;
  while (!siteDown && stop_.level() == StopLevel::kNone) {
    auto names = outbox_->entries();
    if (!names) {
      outboxProblem(fail(names.error()));
      break;
    }
    std::vector<OutboxEntry> ready;
    std::size_t beyondRound = 0;
    for (const std::string& name : *names) {
      if (handled.contains(name)) continue;
      OutboxTake taken = outbox_->take(name, clock_.wallNow());
      if (const std::string line = outboxTakeLine(taken, name, outbox_->folder()); !line.empty())
        consoleWrite(line + "\n");
      if (taken.kind == OutboxTake::Kind::kUnsure) outboxProblem(taken.entry->remove());
      if (taken.kind != OutboxTake::Kind::kReady) continue;
      // Each claim holds a file open: beyond a round's worth the entry is
      // only counted, and let go for a later round.
      if (ready.size() < kOutboxRound) {
        handled.insert(name);
        ready.push_back(std::move(*taken.entry));
      } else if (firstRound) {
        ++beyondRound;
      }
    }
    if (firstRound && atStart && !ready.empty())
      consoleWrite(outboxFoundLine(ready.size() + beyondRound) + "\n");
    firstRound = false;
    if (ready.empty()) break;
    roundLeft_ = ready.size();
    for (OutboxEntry& entry : ready) {
      --roundLeft_;
      if (siteDown || stop_.level() != StopLevel::kNone) {
        parked_.push_back(std::move(entry));
        continue;
      }
      Pending p;
      p.report = entry.report();
      p.entry = std::move(entry);
      p.kept = true;
      if (!send(std::move(p), false)) siteDown = true;
    }
    roundLeft_ = 0;
    publish(0);
  }
}

std::string Delivery::summaryLine() const {
  // The kept count only when there is one: the line reads as it always did
  // on every run that keeps nothing.
  const std::string kept =
      parked_.empty() ? "" : ", reports kept for later: " + std::to_string(parked_.size());
  return "Stopped. Completed: " + std::to_string(tally_.completed) + " (+" +
         std::to_string(tally_.credits) + " credits), failed: " + std::to_string(tally_.failed) +
         ", reports not delivered: " + std::to_string(tally_.undelivered) + kept + "\n";
}

}  // namespace tessarock
