// How long the loop waits after the site failed it: the lease back-off, the
// gaps between attempts at a kept report, and the site's Retry-After.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace tessarock {

// The wait that a Retry-After value asks for, from `now`: whole seconds
// ("120") or an HTTP date (IMF-fixdate "Sun, 06 Nov 1994 08:49:37 GMT", or
// the older RFC 850 and asctime forms), at most `cap`; a date already past
// asks for no wait. nullopt when the value is empty or neither form.
std::optional<std::chrono::milliseconds> retryAfterWait(std::string_view value,
                                                        std::chrono::system_clock::time_point now,
                                                        std::chrono::milliseconds cap);

// The wait before the next lease request after errors in a row. The first
// error waits the poll interval; each further one doubles the wait, up to
// the larger of the poll interval and `maxWait`, and a doubled wait is
// spread by up to 20 % either way (never beyond that bound) so that many
// workers do not come back in step. A Retry-After wait replaces the
// doubled one. Built without back-off (TESSAROCK_NO_BACKOFF), every error
// waits the poll interval and Retry-After is not obeyed.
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
};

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

// A random point in [-1, 1] for LeaseBackoff::afterError.
double randomSpread();

}  // namespace tessarock
