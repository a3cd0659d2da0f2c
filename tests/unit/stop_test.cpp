#include "platform/stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>

#ifdef _WIN32
#include <windows.h>

#include <future>
#include <thread>

#include "platform/stop_windows.h"
#else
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

#ifdef _WIN32
// The console control handler, called as Windows calls it (a test cannot
// close its console or log off). The stop level never goes down, so the
// events come in the order a contributor would send them.
TEST(ConsoleControl, CtrlCIsGracefulThenCloseStopsNowAndHoldsTheProcessOpen) {
  ASSERT_TRUE(installStopHandlers().has_value());
  EXPECT_EQ(onConsoleControl(12345), 0);  // not ours: the next handler's
  EXPECT_EQ(stopLevel(), StopLevel::kNone);
  EXPECT_TRUE(sleepUnlessStopped(std::chrono::milliseconds(10)));

  EXPECT_NE(onConsoleControl(CTRL_C_EVENT), 0);
  EXPECT_EQ(stopLevel(), StopLevel::kGraceful);
  EXPECT_EQ(stopExitStatus(), 130);
  EXPECT_FALSE(sleepUnlessStopped(std::chrono::seconds(30)));

  // A close waits for the loop to finish its stop before it returns.
  auto closed = std::async(std::launch::async, [] { return onConsoleControl(CTRL_CLOSE_EVENT); });
  EXPECT_EQ(closed.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(stopLevel(), StopLevel::kNow);
  EXPECT_EQ(stopExitStatus(), 143);
  stopFinished();
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(3)), std::future_status::ready);
  EXPECT_NE(closed.get(), 0);
  // Once finished, logoff and shutdown return at once.
  EXPECT_NE(onConsoleControl(CTRL_LOGOFF_EVENT), 0);
  EXPECT_NE(onConsoleControl(CTRL_SHUTDOWN_EVENT), 0);
  EXPECT_NE(onConsoleControl(CTRL_BREAK_EVENT), 0);
  EXPECT_EQ(stopLevel(), StopLevel::kNow);
  EXPECT_EQ(stopExitStatus(), 130);
}
#else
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
