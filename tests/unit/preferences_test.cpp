/*
 * Checks when a worker pauses and what it says about it. Active hours are parsed into minute
 * ranges and searched for the next start; PauseRules judges hours, power, input and programs at
 * one moment, through readers the tests replace; PauseTracker turns a series of such looks into
 * single pause and resume changes. Expected lines are compared in full, so wording counts as
 * behaviour. The time zone is shared by the whole process, so tests that need one set it for their
 * own duration, and only outside Windows. The last tests cover the real power and idle readers.
 */
#include "worker/preferences.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

#include "config/active_hours.h"
#include "fakes/env_vars.h"
#include "platform/clock.h"
#include "platform/computer.h"

namespace tessarock {
namespace {

using namespace std::chrono;

// Ranges come out as minutes since midnight, in the order written, and one bad range refuses the
// whole text with a message that quotes the offending part.
TEST(ActiveHours, ParsesRangesAndSaysWhatIsWrong) {
  struct Good {
    const char* text;
    std::vector<HourRange> ranges;
  };
  // 22:00-07:00 becomes 22 * 60 = 1320 to 7 * 60 = 420; an end below the start means the range
  // runs over midnight. 24:00 stays 1440 as an end but turns into 0 as a start. Blanks, one-digit
  // hours and a trailing comma are accepted.
  const std::vector<Good> good = {
      {"22:00-07:00", {{1320, 420}}},
      {" 8:00 - 12:30 ,13:00-17:45, ", {{480, 750}, {780, 1065}}},
      {"00:00-24:00", {{0, 1440}}},
      {"18:00-24:00", {{1080, 1440}}},
      {"24:00-06:00", {{0, 360}}},
  };
  for (const auto& g : good) {
    auto r = parseActiveHours(g.text);
    ASSERT_TRUE(r) << g.text << ": " << r.error().message();
    EXPECT_EQ(*r, g.ranges) << g.text;
  }
  // Formatting is not a copy of the input: it pads 8:00 to 08:00, so text that is parsed and
  // formatted settles on one spelling.
  EXPECT_EQ(formatActiveHours(*parseActiveHours("8:00-12:30, 22:00-07:00")),
            "08:00-12:30, 22:00-07:00");

  // Equal ends are refused rather than read as a whole day, which is written 00:00-24:00. Only
  // commas separate ranges, so with a semicolon everything after the first dash is taken as one
  // end time, and the message quotes it that way.
  const std::map<std::string, std::string> bad = {
      {"25:00-07:00", "25:00 is not a time of day HH:MM"},
      {"22:00-7", "7 is not a time of day HH:MM"},
      {"22:60-07:00", "22:60 is not a time of day HH:MM"},
      {"24:01-07:00", "24:01 is not a time of day HH:MM"},
      {"-1:00-07:00", "-1:00-07:00 is not a range HH:MM-HH:MM"},
      {"22:00", "22:00 is not a range HH:MM-HH:MM"},
      {"08:00-08:00", "08:00-08:00 starts and ends at the same time"},
      {"00:00-00:00, 01:00-02:00", "00:00-00:00 starts and ends at the same time"},
      {"nights", "nights is not a range HH:MM-HH:MM"},
      {" , ", "holds no range HH:MM-HH:MM"},
      {"22:00-07:00; 08:00-09:00", "07:00; 08:00-09:00 is not a time of day HH:MM"},
  };
  for (const auto& [text, why] : bad) {
    auto r = parseActiveHours(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().message(), why) << text;
  }
}

TEST(ActiveHours, InsideIncludesTheStartAndNotTheEnd) {
  // Covers minutes 1320 to 1439 and 0 to 419. The checks sit on both sides of each end: 1320 is in
  // and 1319 out, 419 is in and 420 out.
  const auto night = *parseActiveHours("22:00-07:00");
  EXPECT_TRUE(insideActiveHours(night, 22 * 60));
  EXPECT_TRUE(insideActiveHours(night, 0));
  EXPECT_TRUE(insideActiveHours(night, 6 * 60 + 59));
  EXPECT_FALSE(insideActiveHours(night, 7 * 60));
  EXPECT_FALSE(insideActiveHours(night, 21 * 60 + 59));
  // The end, 1440, is never reached by a minute of the day, so leaving the end out costs nothing
  // here: 1439 is the last minute and is inside.
  const auto day = *parseActiveHours("00:00-24:00");
  EXPECT_TRUE(insideActiveHours(day, 0));
  EXPECT_TRUE(insideActiveHours(day, 1439));
}

#ifndef _WIN32
// Sets the process's time zone for one test.
class LocalZone {
 public:
  // The old value is copied into a string before setenv, which may invalidate the pointer getenv
  // returned.
  explicit LocalZone(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Makes the C library take up the new TZ; without it, later local-time conversions could still
    // use the former zone.
    tzset();
  }
  // Puts back the exact earlier state: a variable that was not set is removed again, which is not
  // the same as setting it to an empty text.
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  // A copy would restore the zone a second time, at its own end, perhaps in the middle of another
  // test's zone.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> old_;
};

// Calendar arithmetic on sys_days, so the result does not depend on the TZ that a LocalZone has
// set.
SystemTime utc(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours(h) + minutes(mi) + seconds(s);
}

TEST(NextActiveTime, FindsTheNextStartByTheWallClock) {
  struct Case {
    const char* what;
    const char* tz;
    const char* hours;
    SystemTime now;
    SystemTime want;
  };
  // Central Europe with its daylight-saving rules, written out so that no
  // zone file is needed: +1 h, +2 h from the last Sunday of March 02:00 to
  // the last Sunday of October 03:00.
  constexpr const char* kCET = "CET-1CEST,M3.5.0,M10.5.0/3";
  // Both times are UTC while the ranges are local. In winter 22:00 at +1 h is 21:00 UTC, in summer
  // at +2 h it is 20:00 UTC. In the repeated hour the first 02:30 is still at +2 h, so 00:30 UTC;
  // 04:00 that day is already at +1 h, so 03:00 UTC. A time inside a range is returned unchanged,
  // seconds included, while a start that is still to come falls on a full minute.
  const std::vector<Case> cases = {
      {"inside: now", "UTC0", "22:00-07:00", utc(2026, 12, 15, 23, 10, 5),
       utc(2026, 12, 15, 23, 10, 5)},
      {"before the evening start", "UTC0", "22:00-07:00", utc(2026, 12, 15, 19, 33, 54),
       utc(2026, 12, 15, 22, 0)},
      {"the end is not inside", "UTC0", "22:00-07:00", utc(2026, 12, 15, 7, 0),
       utc(2026, 12, 15, 22, 0)},
      {"several ranges: the next one", "UTC0", "22:00-23:00, 08:00-09:00, 12:00-13:00",
       utc(2026, 12, 15, 9, 30), utc(2026, 12, 15, 12, 0)},
      {"several ranges: tomorrow's first", "UTC0", "12:00-13:00, 08:00-09:00",
       utc(2026, 12, 15, 13, 0), utc(2026, 12, 16, 8, 0)},
      {"seconds before a start", "UTC0", "22:00-07:00", utc(2026, 12, 15, 21, 59, 59),
       utc(2026, 12, 15, 22, 0)},
      {"local zone, winter", kCET, "22:00-07:00", utc(2026, 12, 15, 19, 0),
       utc(2026, 12, 15, 21, 0)},
      {"local zone, summer", kCET, "22:00-07:00", utc(2026, 7, 1, 12, 0), utc(2026, 7, 1, 20, 0)},
      // 29 March 2026: the wall clock jumps from 02:00 to 03:00, so a range
      // starting at 02:30 begins at 03:00.
      {"start in the skipped hour", kCET, "02:30-05:00", utc(2026, 3, 29, 0, 0),
       utc(2026, 3, 29, 1, 0)},
      {"start after the jump", kCET, "04:00-05:00", utc(2026, 3, 29, 0, 0),
       utc(2026, 3, 29, 2, 0)},
      // 25 October 2026: 03:00 comes back to 02:00; the first 02:30 counts.
      {"start in the repeated hour", kCET, "02:30-05:00", utc(2026, 10, 24, 23, 0),
       utc(2026, 10, 25, 0, 30)},
      {"start after the repeated hour", kCET, "04:00-05:00", utc(2026, 10, 24, 23, 0),
       utc(2026, 10, 25, 3, 0)},
      // Over midnight, on the day of the change: winter time from then on.
      {"over midnight across the change", kCET, "22:00-02:00", utc(2026, 10, 25, 12, 0),
       utc(2026, 10, 25, 21, 0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop, so each case gets its zone and the former one is back before the
    // next begins.
    LocalZone zone(c.tz);
    const auto got = nextActiveTime(*parseActiveHours(c.hours), c.now);
    ASSERT_TRUE(got);
    // On a mismatch the difference is printed in ticks of the clock, which tells an error of a
    // whole hour from one of a few seconds.
    EXPECT_EQ(*got, c.want) << (*got - c.want).count();
  }
  // Without ranges there is no start to find, so the answer is empty instead of the given time.
  EXPECT_FALSE(nextActiveTime({}, utc(2026, 12, 15, 0, 0)));
}

TEST(NextActiveTime, ARangeBeyondTheRepeatedHourIsLocalTime) {
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  // 01:30 local in summer time is 23:30 UTC the day before.
  EXPECT_EQ(localMinuteOfDay(utc(2026, 7, 1, 23, 30)), 90);
  // The same 23:30 UTC in winter is 00:30 local, minute 30; the hour between the two results is
  // the daylight-saving offset.
  EXPECT_EQ(localMinuteOfDay(utc(2026, 12, 1, 23, 30)), 30);
}
#endif

TEST(PauseTracker, OneLineWhenAPauseBeginsAndOneWhenAllHaveCleared) {
  using Kind = PauseTracker::Change::Kind;
  // The conditions are listed as battery, outside hours, in use and the name of a running program,
  // where an empty name means none.
  struct Step {
    PauseConditions now;
    Kind kind;
    // Compared only for a kPaused step; elsewhere the default merely fills the field.
    PauseCause cause = PauseCause::kBattery;
  };
  // The steps form one sequence through a single tracker, so each expectation depends on those
  // before it, and a step put in between can change what the later ones should give. A change of
  // cause during a pause is kNone: resuming takes a look with no condition left.
  const std::vector<Step> steps = {
      {{false, false, false, ""}, Kind::kNone},
      {{false, true, false, ""}, Kind::kPaused, PauseCause::kHours},
      {{false, true, false, ""}, Kind::kNone},
      // The battery begins later: the pause goes on, no new line.
      {{true, true, false, ""}, Kind::kNone},
      {{true, false, false, ""}, Kind::kNone},
      {{false, false, false, ""}, Kind::kResumed},
      {{false, false, false, ""}, Kind::kNone},
      // Both at once: the line names them in PauseCause order.
      {{false, true, true, ""}, Kind::kPaused, PauseCause::kHours},
      {{false, false, true, ""}, Kind::kNone},
      {{false, false, false, ""}, Kind::kResumed},
      {{true, true, true, ""}, Kind::kPaused, PauseCause::kBattery},
      {{false, false, false, ""}, Kind::kResumed},
      // A program: its pause goes on while another chosen one takes over.
      {{false, false, false, "steam"}, Kind::kPaused, PauseCause::kProgram},
      {{false, false, false, "blender"}, Kind::kNone},
      {{false, true, false, ""}, Kind::kNone},
      {{false, false, false, ""}, Kind::kResumed},
  };
  PauseTracker tracker;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE("step " + std::to_string(i));
    const auto change = tracker.update(steps[i].now);
    EXPECT_EQ(change.kind, steps[i].kind);
    if (change.kind == Kind::kPaused) {
      EXPECT_EQ(change.cause, steps[i].cause);
    }
    // paused() follows the conditions themselves, not the change just reported, so it stays true
    // through the silent steps in the middle of a pause.
    EXPECT_EQ(tracker.paused(), steps[i].now.onBattery || steps[i].now.outsideHours ||
                                    steps[i].now.inUse || !steps[i].now.program.empty());
  }
}

// A worker's choices read against a computer whose state the test sets.
struct FakeComputer {
  // By default on mains, input just now, no program running and a readable process list. Tests
  // change these fields between calls.
  Result<PowerSource> power = PowerSource::kMains;
  Result<milliseconds> idle = milliseconds(0);
  // The programs that run, in the list's order.
  std::vector<std::string> running;
  // Success as it stands; a failure assigned here makes the program reader fail with the same
  // error.
  Status processList;
  int listReads = 0;
  // The readers point back at this object, so they see later changes to its fields, and it has to
  // outlive the rules that use them.
  ComputerReaders readers() {
    return {[this] { return power; }, [this] { return idle; },
            [this](const std::vector<std::string>& names) -> Result<std::optional<std::string>> {
              // Counted before the failure check, so an attempt that fails is a read as well.
              ++listReads;
              if (!processList) return fail(processList.error());
              // Goes through the chosen names in their order, not through the running ones, so
              // with several running the earliest choice is reported.
              for (const std::string& name : names) {
                if (std::find(running.begin(), running.end(), name) != running.end())
                  return std::optional<std::string>(name);
              }
              return std::optional<std::string>();
            }};
  }
};

TEST(PauseRules, NothingIsReadWhenNoChoiceIsSet) {
  Config cfg = defaultConfig();
  int reads = 0;
  // Each reader would give a reason to pause if asked: battery power, input just now, a running
  // program. A rule that consulted one without being told to would show in the result as well as
  // in the count.
  PauseRules rules(cfg, {[&] {
                           ++reads;
                           return Result<PowerSource>(PowerSource::kBattery);
                         },
                         [&] {
                           ++reads;
                           return Result<milliseconds>(milliseconds(0));
                         },
                         [&](const std::vector<std::string>&) {
                           ++reads;
                           return Result<std::optional<std::string>>(std::string("steam"));
                         }});
  EXPECT_FALSE(rules.any());
  // With no choice set there is nothing to tell, so the start line is empty.
  EXPECT_EQ(rules.startLine(system_clock::now()), "");
  const auto c = rules.look(system_clock::now());
  EXPECT_FALSE(c.onBattery || c.outsideHours || c.inUse || !c.program.empty());
  EXPECT_EQ(reads, 0);
}

TEST(PauseRules, ChosenProgramsNameTheOneThatRuns) {
  const SystemTime now = system_clock::now();
  Config cfg = defaultConfig();
  cfg.PauseWhileRunning = {"game.exe", "obs64.exe", "steam"};
  FakeComputer computer;
  PauseRules rules(cfg, computer.readers());
  EXPECT_TRUE(rules.any());
  EXPECT_EQ(rules.startLine(now),
            "Preferences: pauses while game.exe, obs64.exe or steam runs (none runs now).");
  EXPECT_EQ(rules.look(now).program, "");
  // steam comes first among the running programs but obs64.exe comes first among the chosen ones,
  // and the lines name obs64.exe.
  computer.running = {"steam", "obs64.exe"};
  EXPECT_EQ(rules.startLine(now),
            "Preferences: pauses while game.exe, obs64.exe or steam runs (now obs64.exe runs: "
            "waits until it ends).");
  EXPECT_EQ(rules.look(now).program, "obs64.exe");
  EXPECT_EQ(rules.pausedLine(PauseCause::kProgram, now),
            "Paused: obs64.exe is running; work resumes when it ends.");
  // A list that cannot be read is no reason to pause.
  computer.processList = fail("opendir /proc: Permission denied");
  EXPECT_EQ(rules.look(now).program, "");
  EXPECT_EQ(rules.startLine(now),
            "Preferences: pauses while game.exe, obs64.exe or steam runs (the process list "
            "cannot be read: opendir /proc: Permission denied; counts as none running).");

  // One name, beside another choice; nothing else reads the list.
  cfg.PauseWhileRunning = {"blender"};
  cfg.PauseOnBattery = true;
  FakeComputer other;
  PauseRules two(cfg, other.readers());
  EXPECT_EQ(two.startLine(now),
            "Preferences: pauses on battery (now on mains power); pauses while blender runs "
            "(none runs now).");
  // Battery remains chosen, so look() still has work to do, yet an empty list of names must keep
  // it from reading the processes. The count is compared with its earlier value because startLine
  // above has already read the list.
  cfg.PauseWhileRunning.clear();
  const int before = other.listReads;
  (void)PauseRules(cfg, other.readers()).look(now);
  EXPECT_EQ(other.listReads, before);
}

// Goes through the choices one after another on a shared config and computer, so each block first
// switches off what the block before it had set. A reading that fails never pauses the worker, but
// the start line says so.
TEST(PauseRules, StartLineAndPausedLinesSayWhatHolds) {
#ifndef _WIN32
  // With local time equal to UTC, the 22:00 in the expected lines does not depend on the zone of
  // the machine.
  LocalZone zone("UTC0");
  const SystemTime evening = utc(2026, 12, 15, 19, 33, 54);
#else
  // Any time will do here, since the checks that depend on the time of day are left out on
  // Windows.
  const SystemTime evening = system_clock::now();
#endif
  Config cfg = defaultConfig();
  cfg.PauseOnBattery = true;
  FakeComputer computer;
  EXPECT_EQ(PauseRules(cfg, computer.readers()).startLine(evening),
            "Preferences: pauses on battery (now on mains power).");
  computer.power = PowerSource::kBattery;
  EXPECT_EQ(PauseRules(cfg, computer.readers()).startLine(evening),
            "Preferences: pauses on battery (now on battery power: waits until plugged in).");
  // An unreadable power source counts as mains: the worker goes on working instead of waiting for
  // something it cannot see.
  computer.power = fail("opendir /sys/class/power_supply: Permission denied");
  PauseRules unreadable(cfg, computer.readers());
  EXPECT_EQ(unreadable.startLine(evening),
            "Preferences: pauses on battery (the power source cannot be read: opendir "
            "/sys/class/power_supply: Permission denied; counts as mains power).");
  EXPECT_FALSE(unreadable.look(evening).onBattery);

  cfg.PauseOnBattery = false;
  cfg.PauseWhenInUseMinutes = 10;
  // Three minutes without input is less than the ten asked for, so the computer still counts as in
  // use.
  computer.idle = minutes(3);
  PauseRules inUse(cfg, computer.readers());
  EXPECT_EQ(inUse.startLine(evening),
            "Preferences: pauses while in use until 10 minutes without input (now in use: "
            "waits).");
  EXPECT_TRUE(inUse.look(evening).inUse);
  EXPECT_EQ(inUse.pausedLine(PauseCause::kInUse, evening),
            "Paused: the computer is in use; work resumes after 10 minutes without input.");
  // The limit itself is enough: at exactly ten minutes the pause is over.
  computer.idle = minutes(10);
  EXPECT_FALSE(inUse.look(evening).inUse);
  // Where idle time cannot be read the choice has no effect, and the start line says it is off
  // instead of promising a pause that would never come.
  computer.idle = fail("this worker cannot see keyboard and mouse input on this system");
  EXPECT_EQ(inUse.startLine(evening),
            "Preferences: pauses while in use: cannot be honoured here (this worker cannot see "
            "keyboard and mouse input on this system), so it is off.");
  EXPECT_FALSE(inUse.look(evening).inUse);
  cfg.PauseWhenInUseMinutes = 1;
  // One second short of the minute is still in use; the value of 1 also checks the singular
  // "minute" in the line.
  computer.idle = seconds(59);
  EXPECT_EQ(PauseRules(cfg, computer.readers()).pausedLine(PauseCause::kInUse, evening),
            "Paused: the computer is in use; work resumes after 1 minute without input.");

#ifndef _WIN32
  // Zero switches the in-use choice off, so the start line below no longer mentions it.
  cfg.PauseWhenInUseMinutes = 0;
  cfg.PauseOnBattery = true;
  computer.power = PowerSource::kMains;
  // At 19:33:54 the range has not begun, so the lines give its next start, 22:00, as the time work
  // resumes.
  cfg.ActiveHours = *parseActiveHours("22:00-07:00");
  PauseRules night(cfg, computer.readers());
  EXPECT_EQ(night.startLine(evening),
            "Preferences: pauses on battery (now on mains power); active 22:00-07:00 (now "
            "outside: waits until 22:00).");
  EXPECT_TRUE(night.look(evening).outsideHours);
  EXPECT_EQ(night.pausedLine(PauseCause::kHours, evening),
            "Paused: outside the active hours (22:00-07:00); work resumes at 22:00.");
  // The computer is on mains at this point: pausedLine puts the cause it is given into words and
  // does not check that it holds.
  EXPECT_EQ(night.pausedLine(PauseCause::kBattery, evening),
            "Paused: the computer is on battery power; work resumes when it is plugged in.");
  // An hour into the range, before midnight, so the first part of a range that runs over midnight
  // counts as inside.
  const SystemTime lateNight = utc(2026, 12, 15, 23, 0);
  EXPECT_EQ(night.startLine(lateNight),
            "Preferences: pauses on battery (now on mains power); active 22:00-07:00 (now "
            "inside).");
  EXPECT_FALSE(night.look(lateNight).outsideHours);
#endif
}

TEST(ComputerTicks, IdleTimeSurvivesTheTickCountWrap) {
  // The earlier tick comes first: 61000 - 1000 = 60000.
  EXPECT_EQ(ticksBetween(1000, 61000), 60000u);
  // Input 10 s before the wrap, now 50 s after it.
  EXPECT_EQ(ticksBetween(0xFFFFFFFFu - 9999, 50000), 60000u);
  // Equal ticks mean no time has passed, not one full turn of the counter.
  EXPECT_EQ(ticksBetween(5, 5), 0u);
}

#ifndef _WIN32
// A stand-in for /sys/class/power_supply: supply name to its files.
using Tree = std::map<std::string, std::map<std::string, std::string>>;

// Writes the tree to disk and lets the real reader loose on it, so the reading of files is tested
// along with the decision.
Result<PowerSource> readTree(const Tree& tree, const std::filesystem::path& dir) {
  // Starts from nothing, or a supply left by the case before would still count in this one.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  for (const auto& [supply, files] : tree) {
    std::filesystem::create_directories(dir / supply);
    for (const auto& [name, content] : files) {
      if (content == "<dir>") {
        // Reading it fails, as an unreadable file would (the tests may run
        // as root, who reads any file).
        std::filesystem::create_directories(dir / supply / name);
      } else {
        std::ofstream(dir / supply / name) << content;
      }
    }
  }
  // Any problem met while reading comes back as the result's error, which some cases expect.
  return powerSource(dir.string());
}

TEST(PowerSupplies, BatteryOnlyWhenNoChargerIsOnline) {
  // The process number keeps test programs that run at the same time out of each other's folders.
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessarock-power-" + std::to_string(::getpid()));
  // The values end in a line break, as the kernel writes them; some cases below leave it out, and
  // both forms must be understood.
  const std::map<std::string, std::string> mainsOn = {{"type", "Mains\n"}, {"online", "1\n"}};
  const std::map<std::string, std::string> mainsOff = {{"type", "Mains\n"}, {"online", "0\n"}};
  const std::map<std::string, std::string> battery = {
      {"type", "Battery\n"}, {"present", "1\n"}, {"status", "Discharging\n"}};
  struct Case {
    const char* what;
    Tree tree;
    std::optional<PowerSource> want;  // nullopt: an error
  };
  // One online charger outweighs any number of batteries, whatever its type is called. A battery
  // counts only if it is present and does not belong to a device such as a mouse. With no battery
  // that counts the answer is mains, even when the AC entry is offline. A supply that cannot be
  // judged gives an error rather than a guess.
  const std::vector<Case> cases = {
      {"desktop without supplies", {}, PowerSource::kMains},
      {"desktop with a wireless mouse",
       {{"hid-00:11:22:33:44:55-battery",
         {{"type", "Battery\n"}, {"scope", "Device\n"}, {"present", "1\n"}}}},
       PowerSource::kMains},
      {"laptop on AC", {{"AC", mainsOn}, {"BAT0", battery}}, PowerSource::kMains},
      {"laptop on battery", {{"AC", mainsOff}, {"BAT0", battery}}, PowerSource::kBattery},
      {"laptop on battery, no AC entry", {{"BAT0", battery}, {"BAT1", battery}},
       PowerSource::kBattery},
      {"empty battery slot", {{"AC", mainsOff}, {"BAT0", {{"type", "Battery"}, {"present", "0"}}}},
       PowerSource::kMains},
      {"USB-C charger",
       {{"AC", mainsOff},
        {"BAT0", battery},
        {"ucsi-source-psy-USBC000:001", {{"type", "USB\n"}, {"online", "1\n"}}}},
       PowerSource::kMains},
      {"USB-C port without a charger",
       {{"AC", mainsOff},
        {"BAT0", battery},
        {"ucsi-source-psy-USBC000:001", {{"type", "USB\n"}, {"online", "0\n"}}}},
       PowerSource::kBattery},
      {"older kernel's USB_C type",
       {{"BAT0", battery}, {"tcpm-source-psy", {{"type", "USB_C\n"}, {"online", "1\n"}}}},
       PowerSource::kMains},
      {"unreadable type", {{"AC", mainsOff}, {"BAT0", {{"type", "<dir>"}}}}, std::nullopt},
      {"charger without online", {{"AC", {{"type", "Mains"}}}, {"BAT0", battery}}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto got = readTree(c.tree, dir);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      // The message has to contain the path, so that a user can see which folder could not be
      // read.
      EXPECT_NE(got.error().message().find(dir.string()), std::string::npos)
          << got.error().message();
    }
  }
  // Removed before the check that follows, which needs a path that does not exist. There value_or
  // turns an error into battery, so a failed read cannot be mistaken for the expected mains.
  std::filesystem::remove_all(dir);
  // No class folder at all: no battery to run on.
  EXPECT_EQ(powerSource((dir / "absent").string()).value_or(PowerSource::kBattery),
            PowerSource::kMains);
}
#else
// Under wine (and on a desktop) there is no system battery: mains power,
// and an idle time that is some time since this process started.
TEST(ComputerReaders, WindowsReadersGiveSaneValues) {
  const auto power = powerSource();
  ASSERT_TRUE(power) << power.error().message();
  EXPECT_EQ(*power, PowerSource::kMains);
  const auto idle = inputIdleTime();
  ASSERT_TRUE(idle) << idle.error().message();
  EXPECT_GE(idle->count(), 0);
  // A 32-bit count of milliseconds wraps after about 49.7 days, so a correct difference stays
  // below 50 days.
  EXPECT_LT(*idle, hours(24 * 50));
}
#endif

}  // namespace
}  // namespace tessarock
