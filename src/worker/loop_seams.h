// What the loop works through: the site (lease, report), a clock that it
// also sleeps and learns of stops through, and the task runner. The program
// passes the HTTP site client, the real clock and runTask; the loop's tests
// pass a scripted site, a virtual clock and scripted tasks, and check the
// loop's rules in-process as tables of cases.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include "base/error.h"
#include "config/config.h"
#include "platform/http.h"
#include "platform/stop.h"
#include "site/site_client.h"
#include "site/task.h"
#include "worker/outbox.h"

namespace tessarock {

// The site's two calls. Each fills `call` (status, Retry-After, whether the
// request can have reached the site) and honours its cancel hook.
class SiteApi {
 public:
  virtual ~SiteApi() = default;
  virtual Result<std::optional<Task>> lease(SiteCall& call) = 0;
  // Sends `report` with the ids it carries.
  virtual Status report(const KeptReport& report, SiteCall& call) = 0;
};

// Time, sleep and stop as the loop sees them.
class LoopClock {
 public:
  virtual ~LoopClock() = default;
  // For durations and deadlines.
  virtual std::chrono::steady_clock::time_point now() = 0;
  // For what the contributor reads (pauses, Retry-After dates, kept-at).
  virtual std::chrono::system_clock::time_point wallNow() = 0;
  // Sleeps for `duration` unless a stop comes (kStopped) or the loop is
  // woken by a request from outside (kWoken).
  virtual SleepEnd sleep(std::chrono::milliseconds duration) = 0;
  virtual StopLevel stopLevel() = 0;
  // A point in [-1, 1], at random, for the spread of a wait.
  virtual double spread() = 0;
};

// Runs a task; once `cancelled` returns true the runner abandons it and
// fails with ErrorKind::kCancelled.
using TaskRunner =
    std::function<Result<ResultMap>(const Task& task, const std::function<bool()>& cancelled)>;

// The site through the HTTP site client.
class HttpSiteApi final : public SiteApi {
 public:
  HttpSiteApi(const HttpClient& client, const Config& cfg) : client_(client), cfg_(cfg) {}
  Result<std::optional<Task>> lease(SiteCall& call) override;
  Status report(const KeptReport& report, SiteCall& call) override;

 private:
  const HttpClient& client_;
  const Config& cfg_;
};

// The system's clocks, sleepUnlessWoken, stopLevel and the random source.
class SystemLoopClock final : public LoopClock {
 public:
  std::chrono::steady_clock::time_point now() override;
  std::chrono::system_clock::time_point wallNow() override;
  SleepEnd sleep(std::chrono::milliseconds duration) override;
  StopLevel stopLevel() override;
  double spread() override;
};

}  // namespace tessarock
