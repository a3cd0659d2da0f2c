/*
 * Connects the loop's seams to the HTTP site client, the system clocks and the platform's sleep,
 * stop and random calls, keeping no state from one call to the next.
 */
#include "worker/loop_seams.h"

#include <cstdint>

#include "base/retry_policy.h"
#include "platform/random.h"

namespace tessarock {

Result<std::optional<Task>> HttpSiteApi::lease(SiteCall& call) {
  return leaseTask(client_, cfg_, call);
}

Status HttpSiteApi::report(const KeptReport& report, SiteCall& call) {
  return reportTask(client_, report.taskId, report.result, report.failed, report.workerId,
                    report.workerUserId, cfg_, call);
}

std::chrono::steady_clock::time_point SystemLoopClock::now() {
  return std::chrono::steady_clock::now();
}

std::chrono::system_clock::time_point SystemLoopClock::wallNow() {
  return std::chrono::system_clock::now();
}

SleepEnd SystemLoopClock::sleep(std::chrono::milliseconds duration) {
  return sleepUnlessWoken(duration);
}

// Qualified, because the plain name would find this method and call it without end.
StopLevel SystemLoopClock::stopLevel() { return tessarock::stopLevel(); }

double SystemLoopClock::spread() {
  std::uint32_t v = 0;
  // Packs the bytes with the first one highest: 1, 2, 3, 4 give 0x01020304.
  for (unsigned char b : randomBytes(4)) v = (v << 8) | b;
  return spreadPoint(v);
}

}  // namespace tessarock
