// When the worker tries a site call again and how long it waits first: the
// lease back-off, the gaps between attempts at a kept report, the site's
// Retry-After, which failures allow a second attempt, and the fixed time
// budgets of the site calls and of a stop. Pure arithmetic: the callers
// bring the clock and the random source, and only carry out what this
// module decides.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace tessarock {

// ---- Fixed budgets ----

// One site call, lease or report, from start to the end of the reply.
inline constexpr std::chrono::milliseconds kSiteTimeout = std::chrono::seconds(120);
// Any HTTP connection, up to the socket being connected.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
// After a stop-now, the one report of the interrupted task (and a report
// that was already on its way) gets this long: Windows ends a console
// program a few seconds after its window is closed.
inline constexpr std::chrono::milliseconds kStopReport = std::chrono::seconds(3);
// Under a graceful stop, a report's attempt that the site has not answered
// after this long is said to be waited for (the site may take up to its
// whole time-out, and Ctrl+C again cuts it).
inline constexpr std::chrono::milliseconds kReportWaitNotice = std::chrono::seconds(1);
// A graceful stop lets a lease request already on its way finish for this
// long, so that a task the site has just handed out is handed back at once
// rather than left until its lease runs out.
inline constexpr std::chrono::milliseconds kLeaseGrace = std::chrono::seconds(2);
// Windows ends the process about 5 s after its console is closed; the close
// handler holds the process open a little less than that, so that the
// handler's return, not the kill, ends it.
inline constexpr std::chrono::milliseconds kHoldOpen = std::chrono::milliseconds(4500);

// A report that surely did not reach the site is sent again after the first
// gap, then after twice the gap before, up to the largest gap...
inline constexpr std::chrono::milliseconds kReportFirstGap = std::chrono::seconds(1);
inline constexpr std::chrono::milliseconds kReportMaxGap = std::chrono::seconds(60);
// ...for this long after the first attempt; then it is given up.
inline constexpr std::chrono::milliseconds kReportGiveUp = std::chrono::minutes(15);
// The longest Retry-After the worker obeys for a report and for a lease.
inline constexpr std::chrono::milliseconds kReportRetryAfterCap = std::chrono::minutes(10);
inline constexpr std::chrono::milliseconds kLeaseRetryAfterCap = std::chrono::hours(1);
// Lease errors in a row double the wait up to the larger of this and the
// poll interval.
inline constexpr std::chrono::milliseconds kLeaseMaxWait = std::chrono::seconds(60);

// ---- Poll interval ----

// The smallest poll interval the worker takes: zero or less would send lease
// requests without a pause between them.
inline constexpr std::int64_t kMinPollMs = 1;
// The largest, one day: a sleep whose end lies past the clock's range would
// end at once.
inline constexpr std::int64_t kMaxPollMs =
    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::days(1)).count();

// ---- The idle wait ----

// The wait after a lease reply without a task: drawn at random between half
// and one and a half times the poll interval, `spread` in [-1, 1] picking
// the point, so that its mean stays the poll interval. When the site held
// the reply back (`heldBack`: it took more than a fifth of the poll
// interval, as a stalled site that answers its queue at once), the wait is
// drawn between none and twice the interval, the mean again unchanged.
// Workers that a site answered in the same instant (after an outage, a
// stall, a burst of tasks) would otherwise go on asking in step: a narrow
// spread dissolves such a beat only over many minutes, this one within a
// few polls.
std::chrono::milliseconds idleWait(std::chrono::milliseconds poll, double spread,
                                   bool heldBack = false);

// Whether a lease reply that took `took` was held back by the site (see
// idleWait).
bool replyHeldBack(std::chrono::milliseconds took, std::chrono::milliseconds poll);

// ---- A stop while a lease is on its way ----

// True when a lease request on its way is to be cut short: at once on a
// stop-now, and `grace` after the loop first saw a graceful stop.
bool cutLeaseInFlight(bool stopNow, std::chrono::steady_clock::duration sinceStop,
                      std::chrono::milliseconds grace);

// ---- Which failures allow a second attempt ----

// True when the reply's status says the site refused the call for now and
// recorded nothing: 429 and 503.
bool statusAllowsResend(long status);

// What a failed site call came to, as far as the policy needs to know.
struct SiteFailure {
  // The error's kind: ErrorKind::kNotSent when the transport proved that
  // nothing reached the site (refused, unresolved, connect time-out, reset
  // before sending).
  ErrorKind kind = ErrorKind::kOther;
  // The reply's status; 0 when no reply came.
  long status = 0;
  // The reply's Retry-After header; empty when none.
  std::string_view retryAfter;
  // The request can have reached the site (a connection was open and the
  // request on its way); false when it was cut short before that.
  bool mayHaveReached = true;
  // A hop answered the POST with 301, 302 or 303: the site may have acted
  // on it, so no final status proves anything.
  bool postRedirected = false;
};

// The one rule that decides whether a report may be sent again: true only
// when the failed attempt surely left nothing behind at the site, so that a
// second copy cannot be credited twice. The request never reached the site
// (it was never on its way, or the transport proved nothing went out), or
// the site itself answered 429 or 503 (and no hop on the way answered the
// POST with a redirect that may have acted on it).
bool surelyNotRecorded(const SiteFailure& failure);

// ---- Retry-After ----

// The wait that a Retry-After value asks for, from `now`: whole seconds
// ("120") or an HTTP date (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", or
// the older RFC 850 and asctime forms), at most `cap`; a date already past
// asks for no wait. nullopt when the value is empty or neither form.
std::optional<std::chrono::milliseconds> retryAfterWait(std::string_view value,
                                                        std::chrono::system_clock::time_point now,
                                                        std::chrono::milliseconds cap);

// The wait the site asked for with a reply of `status`: its Retry-After
// counts only with 429 and 503. nullopt when it asked for none.
std::optional<std::chrono::milliseconds> siteAskedWait(long status, std::string_view retryAfter,
                                                       std::chrono::system_clock::time_point now,
                                                       std::chrono::milliseconds cap);

// ---- The lease back-off ----

// The wait before the next lease request after errors in a row. The first
// error waits the poll interval; each further one doubles the wait, up to
// the larger of the poll interval and `maxWait`, and a doubled wait is
// spread by up to 20 % either way so that many workers do not come back in
// step: never beyond that bound, and never below the step of the series
// before it (the last one below the bound) nor the poll interval. A
// Retry-After wait replaces the doubled one, but no wait is shorter than
// the poll interval: "0", or a date already past (a clock ahead of the
// site's), must not turn a crowd of workers into a flood. Built without
// back-off (TESSAROCK_NO_BACKOFF), every error waits the poll interval and
// Retry-After is not obeyed.
class LeaseBackoff final {
 public:
  LeaseBackoff(std::chrono::milliseconds poll, std::chrono::milliseconds maxWait);
  // `enabled` false is the build without back-off.
  LeaseBackoff(std::chrono::milliseconds poll, std::chrono::milliseconds maxWait, bool enabled);

  // Counts one more error in a row and returns the wait after it.
  // `spread` in [-1, 1] picks the point in the ±20 % range; `retryAfter` is
  // the site's wish, already capped.
  std::chrono::milliseconds afterError(std::optional<std::chrono::milliseconds> retryAfter,
                                       double spread);
  // A good lease reply: the next error is the first again.
  void reset() { errors_ = 0; }
  // The quiet wait: the poll interval.
  std::chrono::milliseconds poll() const { return poll_; }

 private:
  std::chrono::milliseconds poll_;
  std::chrono::milliseconds cap_;
  bool enabled_;
  int errors_ = 0;
  std::chrono::milliseconds doubled_{0};
  // The step of the series before doubled_ that was below the bound.
  std::chrono::milliseconds below_{0};
};

// A point in [-1, 1] for LeaseBackoff::afterError from 32 random bits.
double spreadPoint(std::uint32_t bits);

// ---- The kept report ----

// The gaps between attempts at a kept report: first, twice that, four
// times... never more than `maxGap`.
class ReportGaps final {
 public:
  ReportGaps(std::chrono::milliseconds first, std::chrono::milliseconds maxGap)
      : next_(first), max_(maxGap) {}
  std::chrono::milliseconds next();

 private:
  std::chrono::milliseconds next_;
  std::chrono::milliseconds max_;
};

// What becomes of a report after a failed attempt.
struct ReportVerdict {
  enum class Kind {
    // The site may have recorded it: never sent again (given up).
    kFinal,
    // Sent again after `wait`.
    kWait,
    // Surely not recorded, but no attempt now (a stop, or the give-up
    // time passed): it waits in the outbox for a later attempt.
    kPark,
  };
  Kind kind = Kind::kFinal;
  std::chrono::milliseconds wait{0};

  friend bool operator==(const ReportVerdict&, const ReportVerdict&) = default;
};

// The attempts at one report. Only a failure that surely left nothing at
// the site (surelyNotRecorded) is tried again, after the next gap or the
// site's Retry-After (up to `retryAfterCap`) when that is longer, and never
// past the give-up time; any other failure is final.
class ReportRetry final {
 public:
  ReportRetry(std::chrono::milliseconds firstGap, std::chrono::milliseconds maxGap,
              std::chrono::milliseconds retryAfterCap)
      : gaps_(firstGap, maxGap), retryAfterCap_(retryAfterCap) {}

  // The verdict on a failed attempt. `last` is true when no further attempt
  // is allowed now anyway (after a stop), as after an attempt that a stop
  // cut short (ErrorKind::kCancelled); `left` is the time until the give-up.
  ReportVerdict afterFailure(const SiteFailure& failure, bool last,
                             std::chrono::system_clock::time_point now,
                             std::chrono::milliseconds left);

 private:
  ReportGaps gaps_;
  std::chrono::milliseconds retryAfterCap_;
};

}  // namespace tessarock
