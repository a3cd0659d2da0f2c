#include "base/text.h"

#include <gtest/gtest.h>

namespace tessarock {
namespace {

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
