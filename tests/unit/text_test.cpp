/*
 * Checks the text that durationText gives for a duration in milliseconds, running one table of
 * inputs and expected strings that covers negative values, the rounding boundaries and the largest
 * 64-bit count.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessarock {
namespace {

using std::chrono::milliseconds;

TEST(DurationText, WholeSecondsFromTenTenthsFromOneHundredthsBelow) {
  struct Case {
    milliseconds d;
    const char* want;
  };
  const std::vector<Case> cases = {
      // The fixed limits and waits the contributor sees.
      {milliseconds(3000), "3 s"},
      {milliseconds(6000), "6 s"},
      {milliseconds(10000), "10 s"},
      {milliseconds(60000), "60 s"},
      {milliseconds(600000), "600 s"},
      // Tenths and hundredths, rounded to the nearest, trailing zeros gone.
      {milliseconds(1500), "1.5 s"},
      {milliseconds(1049), "1 s"},
      {milliseconds(1050), "1.1 s"},
      {milliseconds(9960), "10 s"},
      {milliseconds(10499), "10 s"},
      {milliseconds(10500), "11 s"},
      {milliseconds(300), "0.3 s"},
      {milliseconds(50), "0.05 s"},
      {milliseconds(104), "0.1 s"},
      {milliseconds(4), "0 s"},
      {milliseconds(0), "0 s"},
      {milliseconds(-20), "0 s"},
      {milliseconds(INT64_MAX), "9223372036854776 s"},
  };
  // A mismatch does not end the loop, since EXPECT_EQ is non-fatal. The streamed count tells which
  // row failed, as all rows share this line.
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace tessarock
