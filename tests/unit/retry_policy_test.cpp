/*
 * Checks the rules for waiting and trying again after failed requests. LeaseBackoff and ReportGaps
 * keep a growing wait between calls, so their tests depend on the order of the calls and make a
 * new object for each series. ReportRetry joins such gaps with the question whether a failure may
 * be repeated at all, and the free functions answer the smaller questions about statuses and
 * Retry-After values. Time and spread are passed in, so the expected waits are exact and nothing
 * sleeps.
 */
#include "base/retry_policy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tessarock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::nullopt;

// One step of a lease back-off series: the site's Retry-After (already
// capped), the spread point, and the wait expected; `reset` marks a good
// reply before the step.
struct Step {
  std::optional<milliseconds> retryAfter;
  double spread;
  milliseconds want;
  // Set in one step alone; the other rows leave it out.
  bool reset = false;
};

// Each case is one series of errors in a row, since a wait depends on how many came before it. A
// site's own wait takes the place of the computed one but still counts as an error: after 1800 s
// comes 10 s, and after a wait of 0 comes 40 s. It may also exceed the 60 s cap.
TEST(LeaseBackoff, SeriesOfWaits) {
  struct Case {
    const char* what;
    milliseconds poll;
    bool enabled;
    std::vector<Step> steps;
  };
  // Twice this value is more than an int64 can hold, so doubling before comparing with the cap
  // would overflow.
  const milliseconds huge(INT64_MAX / 2 + 7);
  const std::vector<Case> cases = {
      {"doubles from the poll interval up to the cap, and a good reply starts again",
       seconds(5),
       true,
       {{nullopt, 0, seconds(5)},
        {nullopt, 0, seconds(10)},
        {nullopt, 0, seconds(20)},
        {nullopt, 0, seconds(40)},
        {nullopt, 0, seconds(60)},
        {nullopt, 0, seconds(60)},
        {nullopt, 0, seconds(5), true},
        {nullopt, 0, seconds(10)}}},
      {"a short poll interval",
       milliseconds(700),
       true,
       {{nullopt, 0, milliseconds(700)},
        {nullopt, 0, milliseconds(1400)},
        {nullopt, 0, milliseconds(2800)},
        {nullopt, 0, milliseconds(5600)}}},
      {"a poll interval beyond 60 s is its own cap: the wait never grows",
       seconds(90),
       true,
       {{nullopt, 0, seconds(90)}, {nullopt, 0, seconds(90)}, {nullopt, 0, seconds(90)}}},
      {"doubled waits are spread by 20 % within the cap; the first is exact",
       seconds(5),
       true,
       {{nullopt, 1.0, seconds(5)},
        {nullopt, -1.0, seconds(8)},   // 10 s - 20 %
        {nullopt, 1.0, seconds(24)},   // 20 s + 20 %
        {nullopt, 0.5, seconds(44)},   // 40 s + 10 %
        {nullopt, 1.0, seconds(60)},   // never past the cap
        {nullopt, -1.0, seconds(48)},  // 60 s - 20 %
        {nullopt, 7.0, seconds(60)}}},  // spread taken as 1
      {"Retry-After replaces the wait and the streak goes on",
       seconds(5),
       true,
       {{seconds(1800), 0, seconds(1800)},
        {nullopt, 0, seconds(10)},
        {milliseconds(0), 0, milliseconds(0)},
        {nullopt, 0, seconds(40)}}},
      {"built without back-off every error waits the poll interval",
       seconds(5),
       false,
       {{nullopt, 1.0, seconds(5)},
        {seconds(600), 1.0, seconds(5)},
        {nullopt, 1.0, seconds(5)},
        {seconds(600), 1.0, seconds(5)}}},
      {"huge poll intervals do not overflow",
       huge,
       true,
       {{nullopt, 1.0, huge}, {nullopt, 1.0, huge}, {nullopt, 1.0, huge}, {nullopt, 1.0, huge}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The cap is 60 s in each case; a longer poll interval takes its place.
    LeaseBackoff backoff(c.poll, seconds(60), c.enabled);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // The good reply comes before the error of its step, so that step waits the plain poll
      // interval again.
      if (s.reset) backoff.reset();
      // The spread point scales the 20 %: 0.5 on a wait of 40 s adds 10 %, which makes 44 s. The
      // result is cut to the cap after the spread, so 60 s can become shorter but not longer.
      EXPECT_EQ(backoff.afterError(s.retryAfter, s.spread), s.want);
    }
  }
}

// UINT32_MAX is odd, so no whole number lies exactly in the middle. Its half, rounded down, gives
// about -2.3e-10, hence the tolerance.
TEST(LeaseBackoff, SpreadPointCoversMinusOneToOne) {
  EXPECT_EQ(spreadPoint(0), -1.0);
  EXPECT_EQ(spreadPoint(UINT32_MAX), 1.0);
  EXPECT_NEAR(spreadPoint(UINT32_MAX / 2), 0.0, 1e-9);
}

// The seventh gap would be 64 s and is cut to 60 s, where the series then stays.
TEST(ReportGaps, DoubleFromTheFirstGapUpToTheLargest) {
  ReportGaps gaps(seconds(1), seconds(60));
  std::vector<milliseconds> got;
  for (int i = 0; i < 9; ++i) got.push_back(gaps.next());
  EXPECT_EQ(got, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                            seconds(16), seconds(32), seconds(60), seconds(60),
                                            seconds(60)}));
}

// A failure is repeated only when it cannot have left a record: nothing was sent, or the site
// answered 429 or 503. The wait is the gap or the site's Retry-After, and it is cut to the time
// left, so 30 s with 7 s left becomes 7 s. With no time left or on the last attempt there is no
// wait at all, which nullopt says.
TEST(ReportRetry, WhichFailuresAreTriedAgainAndAfterHowLong) {
  const auto now = std::chrono::system_clock::now();
  struct Case {
    const char* what;
    bool last;
    ErrorKind kind;
    long status;
    const char* retryAfter;
    milliseconds left;
    std::optional<milliseconds> want;
  };
  const std::vector<Case> cases = {
      {"nothing went out", false, ErrorKind::kNotSent, 0, "", seconds(900), seconds(1)},
      {"429", false, ErrorKind::kOther, 429, "", seconds(900), seconds(1)},
      {"503 with Retry-After", false, ErrorKind::kOther, 503, "30", seconds(900), seconds(30)},
      {"Retry-After beyond the cap", false, ErrorKind::kOther, 503, "9000", seconds(900),
       seconds(600)},
      {"never past the give-up", false, ErrorKind::kOther, 503, "30", seconds(7), seconds(7)},
      {"500 may have left a record", false, ErrorKind::kOther, 500, "", seconds(900), nullopt},
      {"a reply cut short may have left a record", false, ErrorKind::kOther, 0, "", seconds(900),
       nullopt},
      {"a stop allows no further attempt", true, ErrorKind::kNotSent, 0, "", seconds(900),
       nullopt},
      {"no time left", false, ErrorKind::kNotSent, 0, "", milliseconds(0), nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each row, so that each starts with the first gap of 1 s. The third argument
    // limits Retry-After: 9000 s become 600 s.
    ReportRetry retry(seconds(1), seconds(60), seconds(600));
    EXPECT_EQ(retry.afterFailure(c.last, c.kind, c.status, c.retryAfter, now, c.left), c.want);
  }
}

// The object counts its own attempts. The 3 s left are more than the largest gap, so they cut
// nothing here.
TEST(ReportRetry, GapsGrowAcrossAttempts) {
  const auto now = std::chrono::system_clock::now();
  ReportRetry retry(milliseconds(100), milliseconds(400), seconds(600));
  std::vector<std::optional<milliseconds>> got;
  for (int i = 0; i < 4; ++i)
    got.push_back(retry.afterFailure(false, ErrorKind::kNotSent, 0, "", now, seconds(3)));
  EXPECT_EQ(got, (std::vector<std::optional<milliseconds>>{milliseconds(100), milliseconds(200),
                                                            milliseconds(400), milliseconds(400)}));
}

// Status 0 with kOther stands for a failure without a usable status, after which the request may
// already have had its effect. The same 0 with kNotSent allows another attempt, so the kind has to
// be looked at along with the status.
TEST(RetryPolicy, WhichStatusesAllowASecondAttempt) {
  for (long status : {0L, 200L, 400L, 404L, 408L, 500L, 502L, 504L})
    EXPECT_FALSE(mayResend(ErrorKind::kOther, status)) << status;
  for (long status : {429L, 503L}) EXPECT_TRUE(mayResend(ErrorKind::kOther, status)) << status;
  EXPECT_TRUE(mayResend(ErrorKind::kNotSent, 0));
  EXPECT_FALSE(mayResend(ErrorKind::kCancelled, 0));
}

// The current time is a fixed argument, so a date in the header gives an exact wait: 08:49:37 is
// 30 s after 08:49:07.
TEST(RetryAfter, SecondsAndTheThreeDateFormsWithTheirCap) {
  // Sun, 06 Nov 1994 08:49:07 GMT
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + std::chrono::hours(8) +
                   std::chrono::minutes(49) + seconds(7);
  // Applies to both forms: 601 s is cut to 600 s, and so is 10:00:00, more than an hour ahead.
  const milliseconds cap = seconds(600);
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
  };
  // Zero and nullopt differ: a date already past means no further wait, while a value that cannot
  // be read means the site asked for nothing. A number too long for an integer is still a number
  // and gives the cap. The day, the hour and the zone are checked, so 31 February, hour 25 and CET
  // are refused.
  const std::vector<Case> cases = {
      {"120", seconds(120)},
      {" 0 ", milliseconds(0)},
      {"601", cap},
      {"99999999999999999999999999", cap},
      {"Sun, 06 Nov 1994 08:49:37 GMT", seconds(30)},
      {"Sunday, 06-Nov-94 08:49:37 GMT", seconds(30)},
      {"Sun Nov  6 08:49:37 1994", seconds(30)},
      {"Sun, 06 Nov 1994 10:00:00 GMT", cap},
      {"Sun, 06 Nov 1994 08:00:00 GMT", milliseconds(0)},  // already past
      {"", nullopt},
      {"-5", nullopt},
      {"1.5", nullopt},
      {"soon", nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retryAfterWait(c.value, now, cap), c.wait);
  }
  // Only a 429 or 503 reply's Retry-After is a wish to wait.
  EXPECT_EQ(siteAskedWait(503, "120", now, cap), seconds(120));
  EXPECT_EQ(siteAskedWait(429, "120", now, cap), seconds(120));
  // The same readable value is ignored for another status, and for 0, where there was no status.
  EXPECT_EQ(siteAskedWait(500, "120", now, cap), nullopt);
  EXPECT_EQ(siteAskedWait(0, "120", now, cap), nullopt);
}

}  // namespace
}  // namespace tessarock
