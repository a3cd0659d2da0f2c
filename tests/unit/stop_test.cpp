#include "platform/stop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#ifdef _WIN32
#include <windows.h>

#include <future>

#include "platform/stop_windows.h"
#else
#include <signal.h>
#endif

namespace tessarock {
namespace {

using std::chrono::milliseconds;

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

// A level that another handler raises by `rival` right after the first
// read, before anything is written back: two handlers on two threads at
// the same moment.
struct RacedLevel {
  int value = static_cast<int>(StopLevel::kNone);
  StopRequest rival;
  bool rivalled = false;

  int load() {
    const int seen = value;
    if (!rivalled) {
      rivalled = true;
      value = static_cast<int>(nextStopLevel(static_cast<StopLevel>(value), rival));
    }
    return seen;
  }
  bool compare_exchange_weak(int& expected, int desired) {
    if (value != expected) {
      expected = value;
      return false;
    }
    value = desired;
    return true;
  }
};

// Whatever comes in between, the level ends where both requests in turn
// would take it: a Ctrl+C never lowers a stop-now to a graceful stop, and
// two Ctrl+C at once count twice.
TEST(StopLevel, RaiseNeverLosesARivalRaise) {
  struct Case {
    StopRequest ours;
    StopRequest rival;
  };
  constexpr Case kCases[] = {
      {StopRequest::kInterrupt, StopRequest::kTerminate},
      {StopRequest::kInterrupt, StopRequest::kInterrupt},
      {StopRequest::kTerminate, StopRequest::kInterrupt},
  };
  for (const auto& c : kCases) {
    RacedLevel level{.rival = c.rival};
    EXPECT_EQ(raiseStopLevel(level, c.ours), StopLevel::kNow);
    EXPECT_EQ(static_cast<StopLevel>(level.value), StopLevel::kNow);
  }
  std::atomic<int> real{static_cast<int>(StopLevel::kNone)};
  EXPECT_EQ(raiseStopLevel(real, StopRequest::kInterrupt), StopLevel::kGraceful);
  EXPECT_EQ(raiseStopLevel(real, StopRequest::kInterrupt), StopLevel::kNow);
  EXPECT_EQ(static_cast<StopLevel>(real.load()), StopLevel::kNow);
}

// A sleep of `huge` (past what the clock can add to now) is still asleep a
// moment later, and ends once `stop` raises a stop. The handlers must be
// installed; the stop cannot be undone, so one call per process.
bool hugeSleepLastsUntilAStop(milliseconds huge, void (*stop)()) {
  std::atomic<bool> returned{false};
  bool whole = true;
  std::thread sleeper([&] {
    whole = sleepUnlessStopped(huge);
    returned = true;
  });
  // A wrong sum makes the wait look over at once; a busy machine can only
  // hide that here, never fake it.
  std::this_thread::sleep_for(milliseconds(500));
  const bool asleep = !returned;
  stop();
  sleeper.join();
  return asleep && !whole;
}

#ifdef _WIN32
// The console control handler, called as Windows calls it (a test cannot
// close its console or log off). The stop level never goes down, so the
// events come in the order a contributor would send them.
TEST(ConsoleControl, CtrlCIsGracefulThenCloseStopsNowAndHoldsTheProcessOpen) {
  ASSERT_TRUE(installStopHandlers().has_value());
  EXPECT_EQ(onConsoleControl(12345), 0);  // not ours: the next handler's
  // A logoff event reaches only a process that outlives logoffs, and may be
  // anyone's: taken (or the default handler would end us) and ignored.
  EXPECT_NE(onConsoleControl(CTRL_LOGOFF_EVENT), 0);
  EXPECT_EQ(stopLevel(), StopLevel::kNone);
  EXPECT_EQ(stopExitStatus(), 0);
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
  // Once finished, a shutdown returns at once.
  EXPECT_NE(onConsoleControl(CTRL_SHUTDOWN_EVENT), 0);
  EXPECT_NE(onConsoleControl(CTRL_BREAK_EVENT), 0);
  EXPECT_EQ(stopLevel(), StopLevel::kNow);
  EXPECT_EQ(stopExitStatus(), 130);
}

// With user32.dll loaded, the session's end reaches only windows: the
// hidden one agrees to the query, ignores an end that did not happen, and
// on the real end stops now and holds until the stop is done.
TEST(SessionWindow, EndOfSessionStopsNowAndHoldsTheProcessOpen) {
  ASSERT_TRUE(installStopHandlers().has_value());
  const auto window = static_cast<HWND>(sessionWindow());
  // A headless wine whose desktop came up before its null display driver
  // was chosen makes no window at all; Windows always has a desktop.
  if (window == nullptr) GTEST_SKIP() << "no desktop to make the hidden window on";
  // Top-level (a message-only window hears no broadcast) and never shown.
  EXPECT_EQ(GetAncestor(window, GA_PARENT), GetDesktopWindow());
  EXPECT_FALSE(IsWindowVisible(window));

  EXPECT_NE(SendMessageW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF), 0);
  SendMessageW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF);  // someone refused
  EXPECT_EQ(stopLevel(), StopLevel::kNone);

  auto ended = std::async(std::launch::async,
                          [window] { return SendMessageW(window, WM_ENDSESSION, TRUE, 0); });
  EXPECT_EQ(ended.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  EXPECT_EQ(stopLevel(), StopLevel::kNow);
  EXPECT_EQ(stopExitStatus(), 143);
  EXPECT_FALSE(sleepUnlessStopped(std::chrono::seconds(30)));
  stopFinished();
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(3)), std::future_status::ready);
}

TEST(SleepUnlessStopped, AnyDurationSleepsUntilAStop) {
  ASSERT_TRUE(installStopHandlers().has_value());
  EXPECT_TRUE(sleepUnlessStopped(milliseconds(0)));
  EXPECT_TRUE(sleepUnlessStopped(milliseconds::min()));
  EXPECT_TRUE(
      hugeSleepLastsUntilAStop(milliseconds::max(), [] { onConsoleControl(CTRL_C_EVENT); }));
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

// Any duration is safe: past what the clock can add to now (the most a
// millisecond count holds, and one whose nanoseconds overflow) the sleep
// lasts until a stop; zero or less returns at once.
TEST(StopSignalsDeathTest, AnyDurationSleepsUntilAStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const milliseconds huge : {milliseconds::max(), milliseconds(10'000'000'000'000)}) {
    SCOPED_TRACE(huge.count());
    EXPECT_EXIT(
        {
          (void)installStopHandlers();
          const bool none = sleepUnlessStopped(milliseconds(0)) &&
                            sleepUnlessStopped(milliseconds(-5)) &&
                            sleepUnlessStopped(milliseconds::min());
          std::exit(none && hugeSleepLastsUntilAStop(huge, [] { raise(SIGTERM); }) ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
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
