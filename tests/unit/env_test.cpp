#include "platform/env.h"

#include <gtest/gtest.h>

#include "fakes/env_vars.h"

namespace tessarock {
namespace {

TEST(Env, SetAndGetKeepUtf8AndTheEmptyText) {
  ASSERT_TRUE(setEnv("TR_ENV_X", "v \xc3\xbc\xe4\xb8\xad =x").has_value());
  EXPECT_EQ(getEnv("TR_ENV_X"), "v \xc3\xbc\xe4\xb8\xad =x");

  // Set to the empty text is not unset: the settings file fills it, and a
  // child sees it.
  ASSERT_TRUE(setEnv("TR_ENV_X", "").has_value());
  EXPECT_EQ(getEnv("TR_ENV_X"), std::optional<std::string>(""));

  ::unsetenv("TR_ENV_X");
  EXPECT_EQ(getEnv("TR_ENV_X"), std::nullopt);

  for (const char* bad : {"", "A=B"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(setEnv(bad, "x").has_value());
  }
}

}  // namespace
}  // namespace tessarock
