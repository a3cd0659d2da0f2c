/*
 * Turns the outcome of a site call into a wait or a verdict, taking the current time and the
 * random point as arguments. A Retry-After value passes from siteAskedWait, which looks at the
 * status first, to retryAfterWait and, when it isn't plain digits, to httpDate.
 * ReportRetry::afterFailure asks surelyNotRecorded before anything else and only then draws on
 * ReportGaps. Only LeaseBackoff and ReportGaps keep state that changes between calls, so the order
 * of calls matters there.
 */
#include "base/retry_policy.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <vector>

#include "base/text.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;

#ifdef TESSAROCK_NO_BACKOFF
constexpr bool kBackoffBuilt = false;
#else
constexpr bool kBackoffBuilt = true;
#endif

constexpr double kSpread = 0.2;
// The idle wait's reach either side of the poll interval, as a share of it;
// wider after a reply the site held back.
constexpr double kIdleSpread = 0.5;
constexpr double kHeldBackSpread = 1.0;
// A reply that took more than this share of the poll interval was held back.
constexpr double kHeldBackShare = 0.2;

// Four characters at most keep the value far from overflow. A minus sign never arrives here,
// because httpDate splits at hyphens.
std::optional<int> number(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> month(std::string_view s) {
  static constexpr std::array<std::string_view, 12> kMonths = {
      "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (unsigned i = 0; i < kMonths.size(); ++i)
    if (s == kMonths[i]) return i + 1;
  return std::nullopt;
}

// The three date forms that HTTP allows, split at blanks, commas, hyphens
// and colons:
//   Sun, 06 Nov 1994 08:49:37 GMT   -> Sun 06 Nov 1994 08 49 37 GMT
//   Sunday, 06-Nov-94 08:49:37 GMT  -> Sunday 06 Nov 94 08 49 37 GMT
//   Sun Nov  6 08:49:37 1994        -> Sun Nov 6 08 49 37 1994
std::optional<std::chrono::sys_seconds> httpDate(std::string_view v) {
  std::vector<std::string_view> t;
  std::size_t i = 0;
  while (i < v.size()) {
    const auto sep = [](char c) { return c == ' ' || c == ',' || c == '-' || c == ':'; };
    while (i < v.size() && sep(v[i])) ++i;
    const std::size_t start = i;
    while (i < v.size() && !sep(v[i])) ++i;
    if (i > start) t.push_back(v.substr(start, i - start));
  }
  std::optional<int> day, year, h, m, s;
  std::optional<unsigned> mon;
  // Eight parts ending in GMT are the first two forms, seven are the third, which names no zone.
  // The weekday in t[0] is not checked.
  if (t.size() == 8 && t[7] == "GMT") {
    day = number(t[1]);
    mon = month(t[2]);
    year = number(t[3]);
    // Two-digit years pivot at 70: "94" becomes 1994 and "69" becomes 2069.
    if (year && t[3].size() == 2) *year += *year < 70 ? 2000 : 1900;
    h = number(t[4]);
    m = number(t[5]);
    s = number(t[6]);
  } else if (t.size() == 7) {
    mon = month(t[1]);
    day = number(t[2]);
    h = number(t[3]);
    m = number(t[4]);
    s = number(t[5]);
    year = number(t[6]);
  } else {
    return std::nullopt;
  }
  if (!day || !mon || !year || !h || !m || !s) return std::nullopt;
  // Second 60 allows for a leap second; the sum below carries it into the next minute.
  if (*h > 23 || *m > 59 || *s > 60 || *day < 1) return std::nullopt;
  const std::chrono::year_month_day date{std::chrono::year(*year), std::chrono::month(*mon),
                                         std::chrono::day(static_cast<unsigned>(*day))};
  if (!date.ok()) return std::nullopt;
  return std::chrono::sys_days(date) + std::chrono::hours(*h) + std::chrono::minutes(*m) +
         std::chrono::seconds(*s);
}

}  // namespace

milliseconds idleWait(milliseconds poll, double spread, bool heldBack) {
  const double reach = heldBack ? kHeldBackSpread : kIdleSpread;
  // Without the clamp, a spread below -1 after a held-back reply would make the wait negative. A
  // 10 s poll with spread 0.5 gives 12.5 s, or 15 s when held back.
  const double factor = 1.0 + reach * std::clamp(spread, -1.0, 1.0);
  return milliseconds(std::llround(static_cast<double>(poll.count()) * factor));
}

bool replyHeldBack(milliseconds took, milliseconds poll) {
  return static_cast<double>(took.count()) > kHeldBackShare * static_cast<double>(poll.count());
}

bool cutLeaseInFlight(bool stopNow, std::chrono::steady_clock::duration sinceStop,
                      milliseconds grace) {
  return stopNow || sinceStop >= grace;
}

bool statusAllowsResend(long status) { return status == 429 || status == 503; }

bool surelyNotRecorded(const SiteFailure& failure) {
  if (!failure.mayHaveReached) return true;
  // Tested before the kind and the status, so a 503 that follows a redirected POST still counts as
  // possibly recorded.
  if (failure.postRedirected) return false;
  return failure.kind == ErrorKind::kNotSent || statusAllowsResend(failure.status);
}

std::optional<milliseconds> retryAfterWait(std::string_view value,
                                           std::chrono::system_clock::time_point now,
                                           milliseconds cap) {
  value = trimSpace(value);
  if (value.empty()) return std::nullopt;
  if (std::all_of(value.begin(), value.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    // Any number of digits: a huge one is simply the cap.
    std::int64_t seconds = 0;
    for (char c : value) {
      seconds = seconds * 10 + (c - '0');
      // Leaving the loop here keeps `seconds` from overflowing on a long run of digits. With a cap
      // of 600 s it returns once the value passes 601.
      if (seconds > cap.count() / 1000 + 1) return cap;
    }
    return std::min(milliseconds(seconds * 1000), cap);
  }
  const auto date = httpDate(value);
  if (!date) return std::nullopt;
  // A past date yields zero, not nullopt: the site did ask, and callers apply their own minimum.
  if (*date <= now) return milliseconds(0);
  // Rounded up, so that the wait doesn't end just before the date.
  return std::min(std::chrono::ceil<milliseconds>(*date - now), cap);
}

std::optional<milliseconds> siteAskedWait(long status, std::string_view retryAfter,
                                          std::chrono::system_clock::time_point now,
                                          milliseconds cap) {
  if (!statusAllowsResend(status)) return std::nullopt;
  return retryAfterWait(retryAfter, now, cap);
}

LeaseBackoff::LeaseBackoff(milliseconds poll, milliseconds maxWait)
    : LeaseBackoff(poll, maxWait, kBackoffBuilt) {}

// A poll interval above `maxWait` becomes the bound itself, so the back-off never waits less than
// the poll.
LeaseBackoff::LeaseBackoff(milliseconds poll, milliseconds maxWait, bool enabled)
    : poll_(poll), cap_(std::max(poll, maxWait)), enabled_(enabled) {}

milliseconds LeaseBackoff::afterError(std::optional<milliseconds> retryAfter, double spread) {
  if (!enabled_) return poll_;
  // The series advances even when Retry-After decides this wait, so a later error without one
  // continues from the higher step.
  ++errors_;
  if (errors_ == 1) {
    doubled_ = poll_;
    below_ = poll_;
  } else {
    // With a 10 s poll and a 60 s bound, doubled_ runs 10, 20, 40, 60, 60 and below_ runs 10, 10,
    // 20, 40, 40. Once doubled_ sits at the bound, below_ stays put.
    if (doubled_ < cap_) below_ = doubled_;
    doubled_ = doubled_ >= cap_ / 2 ? cap_ : doubled_ * 2;
  }
  // cap_ doesn't limit this wait; the caller has already capped it.
  if (retryAfter) return std::max(*retryAfter, poll_);
  if (errors_ == 1) return poll_;
  const double factor = 1.0 + kSpread * std::clamp(spread, -1.0, 1.0);
  const double spreadWait = static_cast<double>(doubled_.count()) * factor;
  if (spreadWait >= static_cast<double>(cap_.count())) return cap_;
  // The floor matters when the last step is short: with a 50 s poll and a 60 s bound, spread -1
  // gives 48 s, which is raised to 50 s.
  return std::max(milliseconds(static_cast<std::int64_t>(spreadWait)), below_);
}

milliseconds ReportGaps::next() {
  const milliseconds gap = std::min(next_, max_);
  // Comparing with half the maximum avoids overshooting it: from 1 s up to 60 s the gaps are 1, 2,
  // 4, 8, 16, 32, 60, 60.
  next_ = next_ >= max_ / 2 ? max_ : next_ * 2;
  return gap;
}

ReportVerdict ReportRetry::afterFailure(const SiteFailure& failure, bool last,
                                       std::chrono::system_clock::time_point now,
                                       milliseconds left) {
  using Kind = ReportVerdict::Kind;
  // Comes before the parking test, so a report the site may have recorded is never kept for a
  // later attempt.
  if (!surelyNotRecorded(failure)) return {Kind::kFinal, milliseconds(0)};
  // An attempt a stop cut short used up the stop's budget: no other now.
  if (last || failure.kind == ErrorKind::kCancelled || left.count() <= 0)
    return {Kind::kPark, milliseconds(0)};
  // Taken even if the site asks for longer, so the gaps keep growing; a parked report uses none.
  milliseconds gap = gaps_.next();
  if (auto asked = siteAskedWait(failure.status, failure.retryAfter, now, retryAfterCap_))
    gap = std::max(*asked, gap);
  // With 5 s left and a 32 s gap, the wait is 5 s, which puts a last attempt at the give-up time.
  return {Kind::kWait, std::min(gap, left)};
}

// Zero bits give exactly -1 and all bits set give exactly 1.
double spreadPoint(std::uint32_t bits) {
  return static_cast<double>(bits) / static_cast<double>(UINT32_MAX) * 2.0 - 1.0;
}

}  // namespace tessarock
