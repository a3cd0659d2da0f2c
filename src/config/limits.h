// The worker's fixed time limits, in one record. The program builds it once
// with the values below and hands it down; tests build one with short values
// so that a hung interpreter, a model that never answers or a site that keeps
// failing takes seconds.
#pragma once

#include <chrono>
#include <cstdint>

#include "base/retry_policy.h"

namespace tessarock {

// No chat request gets less time than this, whatever LOCAL_AI_TIMEOUT_SECONDS
// says: a model that loads first needs it.
inline constexpr std::chrono::seconds kMinChat{30};

struct Limits {
  // A scan's interpreter is ended after this long.
  std::chrono::milliseconds scanDeadline = std::chrono::seconds(120);
  // No chat request gets less time than this, whatever the setting says.
  std::chrono::milliseconds minChat = kMinChat;
  // A model pull may take this long.
  std::chrono::milliseconds pullDeadline = std::chrono::seconds(3600);
  // The checks at start: how long the model server may take to list its
  // models, and the interpreter to say its version and import Qiskit. They
  // must never hold the start up for long; a peer that is slower is
  // reported as such.
  std::chrono::milliseconds modelServerCheck = std::chrono::seconds(3);
  std::chrono::milliseconds pythonCheck = std::chrono::seconds(6);

  // The kept report, the lease back-off and the stop's last report: see
  // base/retry_policy.h for what each means.
  std::chrono::milliseconds reportFirstGap = kReportFirstGap;
  std::chrono::milliseconds reportMaxGap = kReportMaxGap;
  std::chrono::milliseconds reportGiveUp = kReportGiveUp;
  std::chrono::milliseconds reportRetryAfterCap = kReportRetryAfterCap;
  std::chrono::milliseconds leaseRetryAfterCap = kLeaseRetryAfterCap;
  std::chrono::milliseconds leaseMaxWait = kLeaseMaxWait;
  std::chrono::milliseconds stopReport = kStopReport;
  std::chrono::milliseconds leaseGrace = kLeaseGrace;
  // While paused (on battery, outside the active hours, in use) the worker
  // looks at the computer again this often.
  std::chrono::milliseconds pauseCheck = std::chrono::seconds(5);
  // The log file (WORKER_LOG_FILE) moves aside at this size.
  std::uint64_t logRotateBytes = std::uint64_t{1} << 20;
  // A minute of WORKER_SUMMARY_MINUTES: the summary line's period is that
  // many of these, and it counts its time in them.
  std::chrono::milliseconds summaryMinute = std::chrono::minutes(1);
};

}  // namespace tessarock
