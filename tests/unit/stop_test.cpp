#include "platform/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#ifndef _WIN32
#include <signal.h>
#endif

namespace tessarock {
namespace {

TEST(StopLevel, FirstInterruptIsGracefulAnythingMoreStopsNow) {
  struct Case {
    StopLevel from;
    StopRequest request;
    StopLevel to;
  };
  constexpr Case kCases[] = {
      {StopLevel::kNone, StopRequest::kInterrupt, StopLevel::kGraceful},
      {StopLevel::kGraceful, StopRequest::kInterrupt, StopLevel::kNow},
      {StopLevel::kNow, StopRequest::kInterrupt, StopLevel::kNow},
      {StopLevel::kNone, StopRequest::kTerminate, StopLevel::kNow},
      {StopLevel::kGraceful, StopRequest::kTerminate, StopLevel::kNow},
      {StopLevel::kNow, StopRequest::kTerminate, StopLevel::kNow},
  };
  for (const auto& c : kCases) EXPECT_EQ(nextStopLevel(c.from, c.request), c.to);
}

#ifndef _WIN32
// Each case runs in a child of its own: the stop level cannot go down again.
TEST(StopSignalsDeathTest, SignalsRaiseTheLevelAndCutTheSleepShort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        (void)installStopHandlers();
        raise(SIGINT);
        const bool graceful = stopLevel() == StopLevel::kGraceful;
        const auto start = std::chrono::steady_clock::now();
        const bool whole = sleepUnlessStopped(std::chrono::seconds(30));
        const bool quick = std::chrono::steady_clock::now() - start < std::chrono::seconds(5);
        raise(SIGINT);
        const bool now = stopLevel() == StopLevel::kNow;
        std::exit(graceful && !whole && quick && now && stopExitStatus() == 130 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        (void)installStopHandlers();
        raise(SIGTERM);
        std::exit(stopLevel() == StopLevel::kNow && stopExitStatus() == 143 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
  EXPECT_EXIT(
      {
        (void)installStopHandlers();
        raise(SIGHUP);
        std::exit(stopLevel() == StopLevel::kNow && stopExitStatus() == 129 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// Started under nohup (or as a background job), the worker keeps ignoring
// what it was told to ignore.
TEST(StopSignalsDeathTest, InheritedIgnoreStays) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        signal(SIGHUP, SIG_IGN);
        signal(SIGCHLD, SIG_IGN);
        (void)installStopHandlers();
        raise(SIGHUP);
        struct sigaction chld {};
        sigaction(SIGCHLD, nullptr, &chld);
        std::exit(stopLevel() == StopLevel::kNone && chld.sa_handler == SIG_DFL &&
                          sleepUnlessStopped(std::chrono::milliseconds(20))
                      ? 0
                      : 1);
      },
      ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace tessarock
