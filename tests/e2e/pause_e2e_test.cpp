// The contributor's choices of when the worker takes new tasks, against the
// built worker: the hours through TZ and ranges around the current time;
// the battery through a stand-in power-supply folder and the idle time
// through a file, both read by the worker built for tests. Most cases are
// POSIX (signals, the power-supply layout); the last one runs on Windows
// too, against the system's own power status.
#include "e2e_support.h"

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/active_hours.h"
#include "platform/clock.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeSite;
using fakes::Reply;
using fakes::WorkerProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

const std::string kInUse =
    "Paused: the computer is in use; work resumes after 1 minute without input.\n";

// The one line of the checks at start that says the choices, or "".
std::string preferencesLine(const std::string& out) { return readinessLine(out, "Preferences: "); }

void write(const fs::path& file, const std::string& text) {
  // Whole or not at all: the worker may read it at any moment.
  const fs::path tmp = file.string() + ".new";
  std::ofstream(tmp) << text;
  fs::rename(tmp, file);
}

class Pause : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = caseDir("pause");
    fs::create_directories(power() / "AC");
    fs::create_directories(power() / "BAT0");
    write(power() / "AC" / "type", "Mains\n");
    write(power() / "BAT0" / "type", "Battery\n");
    write(power() / "BAT0" / "present", "1\n");
    plugIn(true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path power() const { return dir_ / "power_supply"; }
  fs::path idleFile() const { return dir_ / "idle_ms"; }
  void plugIn(bool on) { write(power() / "AC" / "online", on ? "1\n" : "0\n"); }

  std::map<std::string, std::string> env(const FakeSite& site) const {
    auto e = workerEnv(site);
    e["LOCAL_AI_PROVIDER"] = "demo";
    e["TZ"] = "UTC0";
    e["TESSAROCK_TEST_POWER_SUPPLY_DIR"] = power().string();
    e["TESSAROCK_TEST_IDLE_MS_FILE"] = idleFile().string();
    return e;
  }

  fs::path dir_;
};

TEST_F(Pause, OnBatteryTheTaskInHandIsReportedThenNoLeaseUntilPluggedIn) {
  FakeSite site;
  // The task is on its way while the computer goes on battery.
  site.queueLease({200, demoLease("t1"), seconds(4)});
  auto e = env(site);
  e["WORKER_PAUSE_ON_BATTERY"] = "true";
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  plugIn(false);
  ASSERT_TRUE(worker.waitForOutput(kOnBattery, kWait)) << worker.output();
  EXPECT_EQ(site.requestsTo(kLease).size(), 1u);
  expectNoLeaseFor(site, seconds(1));
  plugIn(true);
  ASSERT_TRUE(worker.waitForOutput("Resumed.\n", kWait)) << worker.output();
  ASSERT_TRUE(site.waitForCount(kLease, 2, kWait)) << worker.output();
  kill(worker.pid(), SIGINT);
  EXPECT_EQ(worker.waitExit(seconds(20)), 130);
  const std::string out = worker.output();
  EXPECT_EQ(preferencesLine(out), "Preferences: pauses on battery (now on mains power).\n");
  EXPECT_EQ(withoutReadiness(out), banner(site.url(), "demo") +
                                       "Leased t1 (ai_pinescript_generation)\n"
                                       "Completed t1; reward +3 credits\n" +
                                       kOnBattery +
                                       "Resumed.\n"
                                       "Stopped. Completed: 1 (+3 credits), failed: 0, reports "
                                       "not delivered: 0\n");
  ASSERT_EQ(site.requestsTo(kReport).size(), 1u);
  EXPECT_NE(site.requestsTo(kReport)[0].body.find(R"("failed":false)"), std::string::npos);
}

TEST_F(Pause, AKeptReportIsStillDeliveredWhenAPauseBegins) {
  FakeSite site;
  site.queueLease({200, demoLease("t1"), {}});
  site.setReportReply({503, "busy", {}});
  auto e = env(site);
  e["WORKER_PAUSE_ON_BATTERY"] = "1";
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(site.waitForCount(kReport, 1, kWait)) << worker.output();
  plugIn(false);
  const auto sent = site.requestsTo(kReport).size();
  site.setReportReply({200, R"({"ok":true})", {}});
  ASSERT_TRUE(worker.waitForOutput(kOnBattery, kWait)) << worker.output();
  // The report went on being sent while the computer was on battery.
  EXPECT_GT(site.requestsTo(kReport).size(), sent);
  expectNoLeaseFor(site, milliseconds(500));
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string out = withoutReadiness(worker.output());
  EXPECT_NE(out.find("Completed t1; reward +3 credits\n" + kOnBattery +
                     "Stopped. Completed: 1 (+3 credits), failed: 0, reports not delivered: 0\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(site.requestsTo(kLease).size(), 1u);
}

TEST_F(Pause, AStopDuringAPauseStopsAtOnceWithoutALease) {
  plugIn(false);
  FakeSite site;
  auto e = env(site);
  e["WORKER_PAUSE_ON_BATTERY"] = "on";
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(worker.waitForOutput(kOnBattery, kWait)) << worker.output();
  kill(worker.pid(), SIGINT);
  EXPECT_EQ(worker.waitExit(seconds(20)), 130);
  const std::string out = worker.output();
  EXPECT_EQ(preferencesLine(out),
            "Preferences: pauses on battery (now on battery power: waits until plugged in).\n");
  EXPECT_EQ(withoutReadiness(out),
            banner(site.url(), "demo") + kOnBattery +
                "Stopped. Completed: 0 (+0 credits), failed: 0, reports not delivered: 0\n");
  EXPECT_TRUE(site.requestsTo(kLease).empty());
}

TEST_F(Pause, InUseUntilTheInputHasRestedLongEnough) {
  write(idleFile(), "1500\n");
  FakeSite site;
  auto e = env(site);
  e["WORKER_PAUSE_WHEN_IN_USE_MINUTES"] = "1";
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(worker.waitForOutput(kInUse, kWait)) << worker.output();
  write(idleFile(), "59999\n");
  expectNoLeaseFor(site, milliseconds(500));
  write(idleFile(), "60000\n");
  ASSERT_TRUE(worker.waitForOutput("Resumed.\n", kWait)) << worker.output();
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  write(idleFile(), "0\n");
  ASSERT_TRUE(worker.waitFor([](const std::string& o) { return count(o, kInUse) == 2; }, kWait))
      << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string out = worker.output();
  EXPECT_EQ(preferencesLine(out),
            "Preferences: pauses while in use until 1 minute without input (now in use: "
            "waits).\n");
  EXPECT_EQ(withoutReadiness(out),
            banner(site.url(), "demo") + kInUse + "Resumed.\n" + kInUse +
                "Stopped. Completed: 0 (+0 credits), failed: 0, reports not delivered: 0\n");
}

// The wall clock of the test machine in the worker's zone (UTC), `minutes`
// from now, as HH:MM.
std::string clockIn(int minutes) {
  const int now = localMinuteOfDay(std::chrono::system_clock::now());
  return clockText(((now + minutes) % 1440 + 1440) % 1440);
}

TEST_F(Pause, OutsideTheActiveHoursNoLeaseIsSent) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // Two hours from now, far from the minute turning while the test runs.
  const std::string from = clockIn(120), to = clockIn(180);
  FakeSite site;
  auto e = env(site);
  e["WORKER_ACTIVE_HOURS"] = from + "-" + to;
  WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  const std::string paused =
      "Paused: outside the active hours (" + from + "-" + to + "); work resumes at " + from + ".\n";
  ASSERT_TRUE(worker.waitForOutput(paused, kWait)) << worker.output();
  expectNoLeaseFor(site, milliseconds(500));
  kill(worker.pid(), SIGINT);
  EXPECT_EQ(worker.waitExit(seconds(20)), 130);
  const std::string out = worker.output();
  EXPECT_EQ(preferencesLine(out), "Preferences: active " + from + "-" + to +
                                      " (now outside: waits until " + from + ").\n");
  EXPECT_EQ(withoutReadiness(out),
            banner(site.url(), "demo") + paused +
                "Stopped. Completed: 0 (+0 credits), failed: 0, reports not delivered: 0\n");
  EXPECT_TRUE(site.requestsTo(kLease).empty());
}

TEST_F(Pause, InsideTheActiveHoursTheWorkerWorks) {
  setenv("TZ", "UTC0", 1);
  tzset();
  // A range over midnight when the clock is late in the day.
  const std::string hours =
      clockIn(-60) + "-" + clockIn(60) + ", " + clockIn(200) + "-" + clockIn(230);
  FakeSite site;
  site.queueLease({200, demoLease("t1"), {}});
  auto e = env(site);
  e["WORKER_ACTIVE_HOURS"] = hours;
  const std::string out = runUntilReports(site, e, 1);
  EXPECT_EQ(out, banner(site.url(), "demo") +
                     "Leased t1 (ai_pinescript_generation)\nCompleted t1; reward +3 credits\n");
}

// Values that cannot be used, readers that fail: the worker says so once at
// start and works at all hours, never pausing on a guess.
TEST_F(Pause, UnusableValuesAndUnreadableStateNeverPause) {
  fs::remove(power() / "BAT0" / "type");
  fs::create_directories(power() / "BAT0" / "type");
  FakeSite site;
  site.queueLease({200, demoLease("t1"), {}});
  auto e = env(site);
  e["WORKER_ACTIVE_HOURS"] = "22:00-7";
  e["WORKER_PAUSE_ON_BATTERY"] = "true";
  e["WORKER_PAUSE_WHEN_IN_USE_MINUTES"] = "-3";
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(site.waitForCount(kReport, 1, kWait)) << worker.output();
  ASSERT_TRUE(site.waitForCount(kLease, 3, kWait)) << worker.output();
  worker.stop();
  const std::string out = worker.output();
  const std::string ready = readinessOf(out);
  EXPECT_NE(ready.find("Settings: WORKER_ACTIVE_HOURS=22:00-7 is not a list of ranges such as "
                       "22:00-07:00 (7 is not a time of day HH:MM), so every hour is used.\n"
                       "Settings: WORKER_PAUSE_WHEN_IN_USE_MINUTES=-3 is below zero, so 0 is "
                       "used.\n"
                       "Preferences: pauses on battery (the power source cannot be read: read " +
                       (power() / "BAT0" / "type").string() +
                       ": Is a directory; counts as mains power).\n\n"),
            std::string::npos)
      << ready;
  EXPECT_EQ(out.find("Paused"), std::string::npos) << out;

  // Linux offers no idle time to this worker: said once, then off.
  FakeSite plain;
  auto e2 = workerEnv(plain);
  e2["LOCAL_AI_PROVIDER"] = "demo";
  e2["WORKER_PAUSE_WHEN_IN_USE_MINUTES"] = "10";
  WorkerProcess release(TESSAROCK_WORKER_EXE, e2);
  ASSERT_TRUE(plain.waitForCount(kLease, 2, kWait)) << release.output();
  release.stop();
  EXPECT_EQ(preferencesLine(release.output()),
            "Preferences: pauses while in use: cannot be honoured here (this worker cannot see "
            "keyboard and mouse input on this system), so it is off.\n");
  EXPECT_EQ(release.output().find("Paused"), std::string::npos);
}

}  // namespace
}  // namespace tessarock::e2e

#endif

namespace tessarock::e2e {
namespace {

// A computer without a battery (a desktop, a server, wine) is on mains
// power: asked to pause on battery, the worker says so and works.
TEST(PauseOnBattery, WithoutABatteryTheWorkerWorks) {
  fakes::FakeSite site;
  site.queueLease(
      {200,
       leaseReply("t1", kGenerationType, 3, R"({"messages":[{"role":"user","content":"RSI"}]})"),
       {}});
  auto e = workerEnv(site);
  e["LOCAL_AI_PROVIDER"] = "demo";
  e["WORKER_PAUSE_ON_BATTERY"] = "true";
#ifdef _WIN32
  const std::string exe = TESSAROCK_WORKER_EXE;
#else
  // Whatever this machine is: no power-supply folder at all.
  const std::string exe = TESSAROCK_SHORT_DEADLINE_WORKER_EXE;
  e["TESSAROCK_TEST_POWER_SUPPLY_DIR"] = "/nonexistent/power_supply";
#endif
  std::string ready;
  const std::string out = runUntilReports(
      site, e, 1, exe, [&](fakes::WorkerProcess& worker) { ready = readinessOf(worker.output()); });
  EXPECT_NE(ready.find("\nPreferences: pauses on battery (now on mains power).\n\n"),
            std::string::npos)
      << ready;
  EXPECT_EQ(out, banner(site.url(), "demo") +
                     "Leased t1 (ai_pinescript_generation)\nCompleted t1; reward +3 credits\n");
}

}  // namespace
}  // namespace tessarock::e2e
