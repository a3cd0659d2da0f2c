/*
 * Pins the retry rules with plain calls on values: how long to wait after a failed or an idle
 * lease poll, whether a failed report may be sent again, and how a Retry-After text becomes a
 * wait. Times and spread points go in as arguments, so nothing here sleeps and the waits come out
 * the same on each run. LeaseBackoff, ReportGaps and ReportRetry carry a streak from call to call,
 * which makes the order of calls on one object part of what is checked. Table rows therefore start
 * with a fresh object, while the steps inside one back-off row share theirs.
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
  // With nullopt the wait comes from the streak of errors. A value replaces that wait, even past
  // the 60 s cap, but not below the poll interval, and it has no effect when back-off is off.
  std::optional<milliseconds> retryAfter;
  // From -1 (20 % less) to 1 (20 % more); a larger value such as 7 counts as 1. The first wait of
  // a streak ignores it.
  double spread;
  milliseconds want;
  // Defaulted so that a row can leave it out and simply go on with the streak.
  bool reset = false;
};

// A wait doubles with the streak, is spread, and is then held between a floor and the cap. The
// floor is the last smaller step: from 7 s the steps run 7, 14, 28, 56, 60, so 60 s - 20 % = 48 s
// is lifted to 56 s, and stays there on repeats at the cap. From 5 s the step below the cap is 40
// s, so there the same 48 s stands.
TEST(LeaseBackoff, SeriesOfWaits) {
  struct Case {
    const char* what;
    milliseconds poll;
    // When false, doubling, spread and Retry-After all drop out and each error waits the plain
    // poll interval.
    bool enabled;
    std::vector<Step> steps;
  };
  // Twice this value is 13 more than INT64_MAX, so one unchecked doubling would overflow. The wait
  // must also come back exact, to the last millisecond.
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
        {seconds(7), 0, seconds(7)},
        {nullopt, 0, seconds(40)}}},
      // "0", or a date already past (a clock ahead of the site's), must not
      // turn a crowd of workers into a flood.
      {"Retry-After never shortens the wait below the poll interval",
       seconds(5),
       true,
       {{milliseconds(0), 0, seconds(5)},
        {milliseconds(0), 0, seconds(5)},
        {seconds(1), -1.0, seconds(5)},
        {nullopt, 0, seconds(40)}}},
      {"the spread never goes below the poll interval",
       milliseconds(50000),
       true,
       {{nullopt, -1.0, milliseconds(50000)},
        {nullopt, -1.0, milliseconds(50000)},
        {nullopt, -1.0, milliseconds(50000)},
        {nullopt, 0.5, milliseconds(60000)},
        {nullopt, -0.5, milliseconds(54000)}}},
      {"a poll interval beyond the cap is never spread below itself",
       seconds(120),
       true,
       {{nullopt, -1.0, seconds(120)}, {nullopt, -1.0, seconds(120)}, {nullopt, -1.0, seconds(120)}}},
      {"the spread never goes below the step before it",
       seconds(7),
       true,
       {{nullopt, -1.0, seconds(7)},
        {nullopt, -1.0, milliseconds(11200)},  // 14 s - 20 %
        {nullopt, -1.0, milliseconds(22400)},  // 28 s - 20 %
        {nullopt, -1.0, milliseconds(44800)},  // 56 s - 20 %
        {nullopt, -1.0, seconds(56)},          // 60 s - 20 % would be 48 s
        {nullopt, -1.0, seconds(56)},
        {nullopt, 1.0, seconds(60)}}},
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
    // One object for the whole row, since each expected wait depends on the errors before it. The
    // cap is 60 s throughout; a longer poll interval takes its place.
    LeaseBackoff backoff(c.poll, seconds(60), c.enabled);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE("step " + std::to_string(i));
      const Step& s = c.steps[i];
      // Must come before the error is counted, so that this step's wait is the first of a new
      // streak.
      if (s.reset) backoff.reset();
      EXPECT_EQ(backoff.afterError(s.retryAfter, s.spread), s.want);
    }
  }
}

// Random 32-bit values map linearly onto -1 to 1, with both ends reached exactly.
TEST(LeaseBackoff, SpreadPointCoversMinusOneToOne) {
  EXPECT_EQ(spreadPoint(0), -1.0);
  EXPECT_EQ(spreadPoint(UINT32_MAX), 1.0);
  // The integer halving drops a half, so the point lies about 2.3e-10 below zero; hence a
  // tolerance instead of equality.
  EXPECT_NEAR(spreadPoint(UINT32_MAX / 2), 0.0, 1e-9);
}

// The spread reaches half the poll interval either way, or the whole of it after a reply held
// back. For 5 s at 0.5 that is 5000 + 5000 * 0.5 * 0.5 = 6250 ms.
TEST(IdleWait, SpreadsWideAroundThePollIntervalAndWiderAfterAReplyHeldBack) {
  struct Case {
    milliseconds poll;
    double spread;
    // Widens the range for 5 s from 2.5 to 7.5 s to 0 to 10 s, so here a wait of zero is a valid
    // result.
    bool heldBack;
    milliseconds want;
  };
  const std::vector<Case> cases = {
      {seconds(5), 0.0, false, seconds(5)},
      {seconds(5), -1.0, false, milliseconds(2500)},
      {seconds(5), 1.0, false, milliseconds(7500)},
      {seconds(5), 0.5, false, milliseconds(6250)},
      {seconds(5), -7.0, false, milliseconds(2500)},  // taken as -1
      {seconds(5), -1.0, true, milliseconds(0)},
      {seconds(5), 1.0, true, seconds(10)},
      {seconds(5), 0.0, true, seconds(5)},
      {milliseconds(1), -1.0, false, milliseconds(1)},  // half a millisecond rounds up
      {milliseconds(86400000), 1.0, false, milliseconds(129600000)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(idleWait(c.poll, c.spread, c.heldBack), c.want)
        << c.poll.count() << " " << c.spread << " " << c.heldBack;
  // Over evenly spread random bits the mean is the poll interval, both ways.
  for (bool heldBack : {false, true}) {
    std::int64_t sum = 0;
    const int n = 10001;
    for (int i = 0; i < n; ++i) {
      // The product is formed in double because it outgrows 32 bits. Dividing by n - 1 makes the
      // last step land on UINT32_MAX itself, so both ends are sampled and the points lie evenly
      // around the middle.
      const auto bits = static_cast<std::uint32_t>(static_cast<double>(UINT32_MAX) * i / (n - 1));
      sum += idleWait(seconds(5), spreadPoint(bits), heldBack).count();
    }
    // The tolerance leaves room for waits being whole milliseconds.
    EXPECT_NEAR(static_cast<double>(sum) / n, 5000.0, 0.5) << heldBack;
  }
}

// The limit for a 5 s poll is 1000 ms and is itself still in time: only a longer reply counts as
// held back.
TEST(IdleWait, AReplyIsHeldBackWhenItTookMoreThanAFifthOfThePollInterval) {
  EXPECT_FALSE(replyHeldBack(milliseconds(1000), seconds(5)));
  EXPECT_TRUE(replyHeldBack(milliseconds(1001), seconds(5)));
  EXPECT_FALSE(replyHeldBack(milliseconds(3), seconds(5)));
  EXPECT_TRUE(replyHeldBack(seconds(30), seconds(5)));
}

TEST(ReportGaps, DoubleFromTheFirstGapUpToTheLargest) {
  ReportGaps gaps(seconds(1), seconds(60));
  std::vector<milliseconds> got;
  // Each call hands out a gap and moves on to the next. Doubling 32 s would give 64 s, which is
  // cut to 60 s; the last two calls show that it stays there.
  for (int i = 0; i < 9; ++i) got.push_back(gaps.next());
  EXPECT_EQ(got, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                            seconds(16), seconds(32), seconds(60), seconds(60),
                                            seconds(60)}));
}

// A report is tried again or parked only if the site surely did not record it; otherwise the
// verdict is final, since a second attempt could leave a second record. A wait is the larger of
// the gap and the capped Retry-After, cut to the time left: with "30" and 7 s left it is 7 s.
TEST(ReportRetry, EachFailedAttemptGetsOneVerdict) {
  // Needed to turn a Retry-After date into a wait; the row with a 1994 date relies on it being
  // later than that.
  const auto now = std::chrono::system_clock::now();
  using Kind = ReportVerdict::Kind;
  const ReportVerdict final{Kind::kFinal, milliseconds(0)};
  // For a report that surely was not recorded but gets no further attempt now, through a stop or
  // for lack of time.
  const ReportVerdict park{Kind::kPark, milliseconds(0)};
  const auto wait = [](milliseconds w) { return ReportVerdict{Kind::kWait, w}; };
  struct Case {
    const char* what;
    SiteFailure failure;
    // True when no further attempt may follow. A cancelled attempt counts as the last one even
    // when this is false.
    bool last;
    // Time until the give-up. It bounds each wait, and zero parks the report.
    milliseconds left;
    ReportVerdict want;
  };
  // The first flag tells whether the request may have reached the site, the second whether it was
  // redirected. Here the first is true, yet the kind kNotSent alone is enough to allow another
  // attempt.
  const SiteFailure notSent{ErrorKind::kNotSent, 0, "", true, false};
  const std::vector<Case> cases = {
      {"nothing went out", notSent, false, seconds(900), wait(seconds(1))},
      {"429", {ErrorKind::kOther, 429, "", true, false}, false, seconds(900), wait(seconds(1))},
      {"503 with Retry-After", {ErrorKind::kOther, 503, "30", true, false}, false, seconds(900),
       wait(seconds(30))},
      {"Retry-After 0 waits the gap", {ErrorKind::kOther, 503, "0", true, false}, false,
       seconds(900), wait(seconds(1))},
      {"a date already past waits the gap",
       {ErrorKind::kOther, 429, "Sun, 06 Nov 1994 08:49:37 GMT", true, false}, false,
       seconds(900), wait(seconds(1))},
      {"Retry-After beyond the cap", {ErrorKind::kOther, 503, "9000", true, false}, false,
       seconds(900), wait(seconds(600))},
      {"never past the give-up", {ErrorKind::kOther, 503, "30", true, false}, false, seconds(7),
       wait(seconds(7))},
      {"500 may have left a record", {ErrorKind::kOther, 500, "", true, false}, false,
       seconds(900), final},
      {"a reply cut short may have left a record", {ErrorKind::kOther, 0, "", true, false},
       false, seconds(900), final},
      {"other statuses may have left a record", {ErrorKind::kOther, 502, "", true, false}, false,
       seconds(900), final},
      {"a stop allows no further attempt: parked", notSent, true, seconds(900), park},
      {"no time left: parked", notSent, false, milliseconds(0), park},
      {"cut by a stop once it may have reached the site", {ErrorKind::kCancelled, 0, "", true,
       false}, true, seconds(900), final},
      {"cut by a stop before it could reach the site", {ErrorKind::kCancelled, 0, "", false,
       false}, true, seconds(900), park},
      {"a cut attempt is the last one, even when the stop came during it",
       {ErrorKind::kCancelled, 0, "", false, false}, false, seconds(900), park},
      {"a connect that hung never reached the site", {ErrorKind::kOther, 0, "", false, false},
       false, seconds(900), wait(seconds(1))},
      {"503 after the POST was redirected with 302", {ErrorKind::kOther, 503, "", true, true},
       false, seconds(900), final},
      {"429 after a 303 with Retry-After", {ErrorKind::kOther, 429, "5", true, true}, false,
       seconds(900), final},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new object for each row, so the gap is the first one, 1 s. Retry-After has its own cap of
    // 600 s and may exceed the largest gap: "9000" gives 600 s, not 60 s.
    ReportRetry retry(seconds(1), seconds(60), seconds(600));
    EXPECT_EQ(retry.afterFailure(c.failure, c.last, now, c.left), c.want);
  }
}

TEST(ReportRetry, GapsGrowAcrossAttempts) {
  const auto now = std::chrono::system_clock::now();
  // The gap streak lives in this object, so all four failures must go through it.
  ReportRetry retry(milliseconds(100), milliseconds(400), seconds(600));
  std::vector<milliseconds> got;
  // The same 3 s left is passed each time, well above the largest gap, so the growth shows without
  // being cut.
  for (int i = 0; i < 4; ++i)
    got.push_back(retry.afterFailure({ErrorKind::kNotSent, 0, "", true, false}, false, now,
                                     seconds(3))
                      .wait);
  EXPECT_EQ(got, (std::vector<milliseconds>{milliseconds(100), milliseconds(200),
                                            milliseconds(400), milliseconds(400)}));
}

TEST(RetryPolicy, WhichStatusesAllowASecondAttempt) {
  // Status 0 means that no status came in. Gateway errors such as 502 and 504 are here too,
  // because the report may have been recorded behind them.
  for (long status : {0L, 200L, 400L, 404L, 408L, 500L, 502L, 504L}) {
    EXPECT_FALSE(statusAllowsResend(status)) << status;
    // Takes the whole failure, as the status alone does not settle it: a redirected 503 is final
    // in the verdict table above.
    EXPECT_FALSE(surelyNotRecorded({ErrorKind::kOther, status, "", true, false})) << status;
  }
  for (long status : {429L, 503L}) {
    EXPECT_TRUE(statusAllowsResend(status)) << status;
    EXPECT_TRUE(surelyNotRecorded({ErrorKind::kOther, status, "", true, false})) << status;
  }
}

// The first argument asks for a cut whatever the time passed. Without it the lease runs on until
// the grace is used up, and the limit counts as used up: 1999 ms goes on, 2000 ms is cut.
TEST(RetryPolicy, ALeaseOnItsWayIsCutAtOnceOnAStopNowAndAfterTheGraceOtherwise) {
  using std::chrono::steady_clock;
  const milliseconds grace = seconds(2);
  EXPECT_TRUE(cutLeaseInFlight(true, steady_clock::duration::zero(), grace));
  EXPECT_FALSE(cutLeaseInFlight(false, steady_clock::duration::zero(), grace));
  EXPECT_FALSE(cutLeaseInFlight(false, milliseconds(1999), grace));
  EXPECT_TRUE(cutLeaseInFlight(false, seconds(2), grace));
}

// The clock is a fixed moment, so a date of 08:49:37 is exactly 30 s ahead. All three forms must
// give that same wait, including the one with a two-digit year.
TEST(RetryAfter, SecondsAndTheThreeDateFormsWithTheirCap) {
  // Sun, 06 Nov 1994 08:49:07 GMT
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + std::chrono::hours(8) +
                   std::chrono::minutes(49) + seconds(7);
  const milliseconds cap = seconds(600);
  struct Case {
    const char* value;
    // nullopt means the text is unusable, which differs from zero: a valid "0" or a date already
    // past.
    std::optional<milliseconds> wait;
  };
  // Numbers too long for 64 bits count as very long waits and give the cap instead of being
  // refused. 10:00:00 is 4253 s away and is capped as well. A day, hour or zone that does not fit
  // makes the whole date unusable.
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
  // The text is as valid as in the calls above, so the status alone turns it down.
  EXPECT_EQ(siteAskedWait(500, "120", now, cap), nullopt);
  EXPECT_EQ(siteAskedWait(0, "120", now, cap), nullopt);
}

}  // namespace
}  // namespace tessarock
