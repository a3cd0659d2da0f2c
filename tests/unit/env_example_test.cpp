#include "config/env_example.h"

#include <gtest/gtest.h>

#include <string>

#include "config/config.h"

namespace tessarock {
namespace {

// The example names every setting of the table, the token first and the
// only one not commented out; applied as a settings file it sets nothing.
TEST(EnvExample, EverySettingTokenFirstAndNothingElseSet) {
  const std::string text = envExample();
  const auto token = text.find("\nWORKER_TOKEN=\n");
  ASSERT_NE(token, std::string::npos) << text;
  for (const Setting& row : settingsTable()) {
    if (row.name == "WORKER_TOKEN") continue;
    const std::string line = "\n#" + std::string(row.name) + "=" + std::string(row.fallback) + "\n";
    const auto at = text.find(line);
    EXPECT_NE(at, std::string::npos) << row.name;
    EXPECT_GT(at, token) << row.name;
  }
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    EXPECT_LE(line.size(), 78u) << line;
    EXPECT_TRUE(line.empty() || line[0] == '#' || line == "WORKER_TOKEN=") << line;
    start = end + 1;
  }
  EXPECT_EQ(text.back(), '\n');
  EXPECT_EQ(text.find("`"), std::string::npos);
}

}  // namespace
}  // namespace tessarock
