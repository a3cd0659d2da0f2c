// A report's life, from the first attempt to done: the attempts and the gaps
// between them, keeping it in the outbox, parking it there, the reports
// that wait at start and after the site answers again, and the tally.
//
// The resend rule, in one place:
//
//   A report is sent again only when the site surely did not get it, and it
//   is never lost while it may still be sent.
//
//   - Each failed attempt gets one verdict from the retry policy
//     (ReportRetry::afterFailure in base/retry_policy.h): final, wait this
//     long, or park.
//   - "Surely did not get it" (surelyNotRecorded) is: the request was never
//     on its way (no connection was open when the attempt ended, a stop
//     included), or the transport proved that no byte of it reached the site
//     (refused, unresolved, connect or TLS time-out, reset before sending),
//     or the site itself answered 429 or 503. After a hop that answered the
//     POST with 301, 302 or 303 nothing proves anything.
//   - Every other failure is final: the site may have recorded the report,
//     and a second copy could be credited twice. It is counted as not
//     delivered and never sent again.
//   - A report that may be sent again is written to the outbox before the
//     first wait (when the state folder can be used), sent again after the
//     policy's gaps for up to the give-up time, and then, or at a stop,
//     parked: it waits in the outbox and goes again after the next lease the
//     site answers, at the next start, or every longest gap during a pause.
//   - An entry is marked as on its way only from the moment its request can
//     reach the site (a connection is open); a worker killed after that
//     leaves it marked, and the next start does not send it again. One
//     killed before that leaves it waiting, and the next start sends it.
//   - Everything sent or written hides the worker token and the API key,
//     exactly as the console does.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "config/limits.h"
#include "worker/loop_seams.h"
#include "worker/loop_state.h"
#include "worker/outbox.h"

namespace tessarock {

// When the loop first saw a stop of either level, and a stop-now: a lease
// on its way gets a grace from the first, a report a budget from the
// second.
class StopSight final {
 public:
  // `state`, when given, is told (LoopSnapshot::stopping) once a stop is
  // first seen.
  explicit StopSight(LoopClock& clock, LoopState* state = nullptr) : clock_(clock), state_(state) {}
  // The level now; notes when each level was first seen.
  StopLevel level();
  // True once a stop-now is asked for.
  bool now() { return level() == StopLevel::kNow; }
  // How long ago the first stop, and the stop-now, were seen (zero before).
  std::chrono::steady_clock::duration sinceStop() const;
  std::chrono::steady_clock::duration sinceStopNow() const;

 private:
  LoopClock& clock_;
  LoopState* state_;
  std::optional<std::chrono::steady_clock::time_point> stopSeen_;
  std::optional<std::chrono::steady_clock::time_point> stopNowSeen_;
};

// What the loop knows of a task's report beyond the report itself.
struct ReportOrigin {
  std::string taskType;
  std::optional<SystemTime> leasedAt;
  std::chrono::milliseconds ran{0};
};

class Delivery final {
 public:
  // `outbox` is null when the state folder cannot be used: kept reports then
  // live in memory only. `secrets` are hidden from every report before it
  // is sent or written. `state` and `observers` hear of every report.
  Delivery(const Limits& limits, LoopClock& clock, StopSight& stop, SiteApi& site, Outbox* outbox,
           std::vector<std::string> secrets, LoopState& state,
           const std::vector<LoopObserver*>& observers);

  // Sends a task's report under the resend rule. After a stop only one more
  // attempt is made; `once` allows just one attempt to begin with. Returns
  // true when the report is done with (taken, or given up), false when it
  // waits in the outbox for a later attempt.
  bool deliver(KeptReport report, const ReportOrigin& origin, bool once);

  // Sends every report waiting in the outbox, oldest first, in rounds of at
  // most kOutboxRound claimed at once, until none is left, the site is down
  // (a report had to wait: the rest wait with it) or a stop is asked for.
  // `atStart`: the reports of an earlier run, before the first lease (the
  // line that says how many were found counts them all). Reports parked
  // earlier are let go and taken again with the rest.
  void sendWaiting(bool atStart);

  // Reports parked for a later attempt.
  bool hasParked() const { return !parked_.empty(); }
  std::size_t parkedCount() const { return parked_.size(); }
  // How many times a report was parked so far: a report parked after a
  // lease reply waits for the next one the site answers, not that one.
  std::size_t parks() const { return parks_; }

  const RunTally& tally() const { return tally_; }

  // The line of every stop, with its line end.
  std::string summaryLine() const;

  // The most outbox entries claimed at a time (each claim holds a file open).
  static constexpr std::size_t kOutboxRound = 200;

 private:
  struct Pending;
  bool send(Pending p, bool once);
  void keep(Pending& p);
  // Publishes that `p` is a kept report sent again, waiting until
  // `waitUntil` for its next attempt when given.
  void resending(const Pending& p, std::optional<SystemTime> waitUntil);
  bool park(Pending p);
  void done(const Pending& p, TaskOutcome outcome);
  void publish(std::size_t inHand);
  bool waitGap(std::chrono::milliseconds gap);

  const Limits& limits_;
  LoopClock& clock_;
  StopSight& stop_;
  SiteApi& site_;
  Outbox* outbox_;
  std::vector<std::string> secrets_;
  LoopState& state_;
  const std::vector<LoopObserver*>& observers_;
  RunTally tally_;
  // Entries this worker holds for a later attempt, oldest first.
  std::vector<OutboxEntry> parked_;
  // Waiting entries of the round being sent, not yet attempted.
  std::size_t roundLeft_ = 0;
  std::size_t parks_ = 0;
};

// `result` with every occurrence of each of `secrets` in its texts (keys and
// string values, at any depth) shown as on the console ("[hidden]").
ResultMap hideSecretsIn(const ResultMap& result, const std::vector<std::string>& secrets);

// The line when a graceful stop finds a report on its way that the site has
// not answered yet, and when a stop-now then cut an attempt whose request
// may have reached the site.
std::string reportOnItsWayLine(const std::string& taskId);
std::string reportCutLine(const std::string& taskId);

}  // namespace tessarock
