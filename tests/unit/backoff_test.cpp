/*
 * Pins down how long the worker waits: after failed attempts, between reports, and when a server
 * names a Retry-After. The spread and the current time are passed in as arguments, so the expected
 * waits are exact; the random source is checked for its range alone.
 */
#include "worker/backoff.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessarock {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(LeaseBackoff, DoublesFromThePollIntervalUpToTheCapAndResets) {
  struct Case {
    const char* what;
    milliseconds poll;
    std::vector<milliseconds> waits;  // with no spread
  };
  const std::vector<Case> cases = {
      {"5 s poll", seconds(5),
       {seconds(5), seconds(10), seconds(20), seconds(40), seconds(60), seconds(60)}},
      {"short poll", milliseconds(700),
       {milliseconds(700), milliseconds(1400), milliseconds(2800), milliseconds(5600)}},
      // A poll interval beyond 60 s is its own cap: the wait never grows.
      {"long poll", seconds(90), {seconds(90), seconds(90), seconds(90)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LeaseBackoff backoff(c.poll, seconds(60), true);
    for (int round = 0; round < 2; ++round) {
      // With 5 s the waits double to 40 s, and the next, 80 s, is cut to 60 s. The second round
      // must repeat the first, which shows that reset() forgets the whole streak.
      for (const auto& want : c.waits) EXPECT_EQ(backoff.afterError(std::nullopt, 0.0), want);
      backoff.reset();
    }
  }
}

TEST(LeaseBackoff, SpreadsDoubledWaitsByTwentyPercentWithinTheCap) {
  LeaseBackoff backoff(seconds(5), seconds(60), true);
  // The first error waits the poll interval exactly, whatever the spread.
  EXPECT_EQ(backoff.afterError(std::nullopt, 1.0), seconds(5));
  // The spread applies to the doubled base and does not carry over: after 8 s the next base is 20
  // s, not 16 s, and 20 s + 20 % is 24 s.
  EXPECT_EQ(backoff.afterError(std::nullopt, -1.0), seconds(8));   // 10 s - 20 %
  EXPECT_EQ(backoff.afterError(std::nullopt, 1.0), seconds(24));   // 20 s + 20 %
  EXPECT_EQ(backoff.afterError(std::nullopt, 0.5), seconds(44));   // 40 s + 10 %
  EXPECT_EQ(backoff.afterError(std::nullopt, 1.0), seconds(60));   // never past the cap
  // The base is capped before the spread and the result again after it. 80 s becomes 60 s, less 20
  // % is 48 s; with a single cap at the end, 80 s - 20 % = 64 s would have given 60 s.
  EXPECT_EQ(backoff.afterError(std::nullopt, -1.0), seconds(48));  // 60 s - 20 %
  EXPECT_EQ(backoff.afterError(std::nullopt, 7.0), seconds(60));   // spread taken as 1
}

TEST(LeaseBackoff, RetryAfterReplacesTheWaitAndTheStreakGoesOn) {
  LeaseBackoff backoff(seconds(5), seconds(60), true);
  // A wait named by the server is used as given, even beyond the 60 s cap or at zero. It still
  // counts as an error, so the waits around it are those of the second (10 s) and fourth (40 s)
  // error.
  EXPECT_EQ(backoff.afterError(seconds(1800), 0.0), seconds(1800));
  EXPECT_EQ(backoff.afterError(std::nullopt, 0.0), seconds(10));
  EXPECT_EQ(backoff.afterError(milliseconds(0), 0.0), milliseconds(0));
  EXPECT_EQ(backoff.afterError(std::nullopt, 0.0), seconds(40));
}

TEST(LeaseBackoff, WithoutBackoffEveryErrorWaitsThePollInterval) {
  LeaseBackoff backoff(seconds(5), seconds(60), false);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(backoff.afterError(std::nullopt, 1.0), seconds(5));
    // With backoff off, a wait named by the server is ignored as well.
    EXPECT_EQ(backoff.afterError(seconds(600), 1.0), seconds(5));
  }
}

TEST(LeaseBackoff, HugePollIntervalsDoNotOverflow) {
  // Twice this count is past INT64_MAX, so a plain doubling would overflow before any cap could
  // apply.
  const milliseconds huge(INT64_MAX / 2 + 7);
  LeaseBackoff backoff(huge, seconds(60), true);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(backoff.afterError(std::nullopt, 1.0), huge);
}

TEST(ReportGaps, DoubleFromTheFirstGapUpToTheLargest) {
  ReportGaps gaps(seconds(1), seconds(60));
  std::vector<milliseconds> got;
  for (int i = 0; i < 9; ++i) got.push_back(gaps.next());
  // The first call gives the first gap itself; after 32 s, 64 s is cut to 60 s.
  EXPECT_EQ(got, (std::vector<milliseconds>{seconds(1), seconds(2), seconds(4), seconds(8),
                                            seconds(16), seconds(32), seconds(60), seconds(60),
                                            seconds(60)}));
}

TEST(RetryAfter, SecondsAndTheThreeDateFormsWithTheirCap) {
  // Sun, 06 Nov 1994 08:49:37 GMT
  const auto now = std::chrono::sys_days(std::chrono::year(1994) / 11 / 6) + std::chrono::hours(8) +
                   std::chrono::minutes(49) + seconds(7);
  const milliseconds cap = seconds(600);
  struct Case {
    const char* value;
    std::optional<milliseconds> wait;
  };
  // `now` is 08:49:07, so the three spellings of 08:49:37 all give 30 s, and 10:00:00, 4253 s
  // ahead, is cut to 600 s. A number too long for 64 bits counts as large, not as malformed. Zero
  // means retry at once, while nullopt means the value could not be read.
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
      {"", std::nullopt},
      {"-5", std::nullopt},
      {"1.5", std::nullopt},
      {"soon", std::nullopt},
      {"Sun, 31 Feb 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 25:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49:37 CET", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(retryAfterWait(c.value, now, cap), c.wait);
  }
}

TEST(RetryAfter, RandomSpreadStaysWithinOneEitherWay) {
  for (int i = 0; i < 200; ++i) {
    const double s = randomSpread();
    EXPECT_GE(s, -1.0);
    EXPECT_LE(s, 1.0);
  }
}

}  // namespace
}  // namespace tessarock
