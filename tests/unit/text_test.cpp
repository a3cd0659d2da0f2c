#include "base/text.h"

#include <gtest/gtest.h>

#include <string>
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
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.want) << c.d.count();
}

// Only A-Z fold; every other byte, UTF-8 included, must match exactly, so a
// locale can never make two different header names or words equal.
TEST(Text, AsciiCaseFolding) {
  EXPECT_EQ(lowerASCII("Retry-AFTER \xC3\x89t\xC3\xA9 [Z]@"), "retry-after \xC3\x89t\xC3\xA9 [z]@");
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {"Authorization", "authorization", true},
      {"RETRY-AFTER", "retry-after", true},
      {"", "", true},
      {"a", "", false},
      {"[", "{", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"@", "`", false},
  };
  for (const auto& c : cases) EXPECT_EQ(equalsNoCaseASCII(c.a, c.b), c.equal) << c.a << "|" << c.b;

  EXPECT_TRUE(containsNoCaseASCII("Error: Model 'x' NOT Found", "not found"));
  EXPECT_TRUE(containsNoCaseASCII("<!DOCTYPE html>", "<!doctype"));
  EXPECT_TRUE(containsNoCaseASCII("anything", ""));
  EXPECT_FALSE(containsNoCaseASCII("model n\xC3\xB8t found", "not found"));
  EXPECT_FALSE(containsNoCaseASCII("short", "longer word"));
}

}  // namespace
}  // namespace tessarock
