// The lease-run-report loop, from the first lease to the stop: leasing,
// running, pausing and stopping. What becomes of a report is Delivery's
// (worker/delivery.h); the loop hands it each report and asks it to send
// what waits when the site answers again.
#pragma once

#include <optional>
#include <vector>

#include "config/config.h"
#include "config/limits.h"
#include "worker/delivery.h"
#include "worker/loop_seams.h"
#include "worker/loop_state.h"
#include "worker/outbox.h"
#include "worker/preferences.h"

namespace tessarock {

// Everything the loop works through. The references must outlive the loop.
struct LoopParts {
  const Config& cfg;
  const Limits& limits;
  SiteApi& site;
  LoopClock& clock;
  TaskRunner runTask;
  // Null when the state folder cannot be used.
  Outbox* outbox = nullptr;
  const PauseRules& pauses;
  LoopState& state;
  std::vector<LoopObserver*> observers;
  // Hidden from every report sent or written (the token, the API key).
  std::vector<std::string> secrets;
};

class WorkerLoop final {
 public:
  explicit WorkerLoop(LoopParts parts);

  // Sends what an earlier run left in the outbox (before the first lease).
  void sendWaitingAtStart() { delivery_.sendWaiting(true); }

  // Leases, runs and reports until a stop is asked for.
  void run();

  // The stop's last line, with its line end.
  std::string summaryLine() const { return delivery_.summaryLine(); }

  const Delivery& delivery() const { return delivery_; }

 private:
  void waitWhilePaused();
  std::optional<Task> lease();
  void runAndReport(const Task& task);
  bool taskCancelled();
  bool leaseCut();
  void checkpoint();
  void setActivity(LoopActivity activity, std::optional<SystemTime> waitUntil = std::nullopt);

  LoopParts p_;
  StopSight stop_;
  Delivery delivery_;
  PauseTracker pause_;
  LeaseBackoff backoff_;
  // The last lease request got a reply the site meant.
  bool siteAnswered_ = false;
  // Delivery's park count when that reply came.
  std::size_t parksAtLease_ = 0;
  bool announced_ = false;
};

}  // namespace tessarock
