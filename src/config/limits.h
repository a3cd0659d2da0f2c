// The worker's fixed time limits, in one record. The program builds it once
// with the values below and hands it down; tests build one with short values
// so that a hung interpreter, a model that never answers or a site that keeps
// failing takes seconds.
#pragma once

#include <chrono>

namespace tessarock {

struct Limits {
  // A scan's interpreter is ended after this long.
  std::chrono::milliseconds scanDeadline = std::chrono::seconds(120);
  // No chat request gets less time than this, whatever the setting says.
  std::chrono::milliseconds minChat = std::chrono::seconds(30);
  // A model pull may take this long.
  std::chrono::milliseconds pullDeadline = std::chrono::seconds(3600);
  // The checks at start: how long the model server may take to list its
  // models, and the interpreter to say its version and import Qiskit. They
  // must never hold the start up for long; a peer that is slower is
  // reported as such.
  std::chrono::milliseconds modelServerCheck = std::chrono::seconds(3);
  std::chrono::milliseconds pythonCheck = std::chrono::seconds(6);

  // A report that surely did not reach the site is sent again after this
  // gap, then after twice the gap before, up to reportMaxGap...
  std::chrono::milliseconds reportFirstGap = std::chrono::seconds(1);
  std::chrono::milliseconds reportMaxGap = std::chrono::seconds(60);
  // ...for this long after the first attempt; then it is given up.
  std::chrono::milliseconds reportGiveUp = std::chrono::minutes(15);
  // The longest Retry-After the worker obeys for a report...
  std::chrono::milliseconds reportRetryAfterCap = std::chrono::minutes(10);
  // ...and for a lease.
  std::chrono::milliseconds leaseRetryAfterCap = std::chrono::hours(1);
  // Lease errors in a row double the wait up to the larger of this and
  // WORKER_POLL_MS.
  std::chrono::milliseconds leaseMaxWait = std::chrono::seconds(60);
  // After a stop-now, the one report of the interrupted task (and a report
  // that was already on its way) gets this long: Windows ends a console
  // program a few seconds after its window is closed.
  std::chrono::milliseconds stopReport = std::chrono::seconds(3);
  // While paused (on battery, outside the active hours, in use) the worker
  // looks at the computer again this often.
  std::chrono::milliseconds pauseCheck = std::chrono::seconds(5);
};

}  // namespace tessarock
