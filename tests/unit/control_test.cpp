// The control of a running worker: the pause's length, the contributor's
// pause on disk, the status in words, the protocol's answers, and the
// endpoint itself (POSIX: peers, a silent client, a huge line, a dead
// worker's socket).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json.h"
#include "fakes/fake_model_server.h"
#include "generation/model_servers.h"
#include "platform/control_endpoint.h"
#include "platform/files.h"
#include "worker/control.h"
#include "worker/model_memory.h"
#include "worker/user_pause.h"

#ifndef _WIN32
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

// 2026-03-10 12:00:00 UTC, a whole minute.
const SystemTime kNoon = SystemTime(seconds(1773144000));

// A zone one hour ahead of UTC: noon UTC is 13:00 there.
int plusOne(SystemTime t) {
  // Counts whole minutes since the epoch, so seconds are dropped before the zone is added. kNoon
  // gives 720 minutes into the UTC day, and 720 + 60 = 780 is 13:00.
  const auto m = std::chrono::floor<minutes>(t.time_since_epoch()).count() + 60;
  // The remainder of a negative number is negative in C++, so a time before 1970 needs the second
  // step: -1 becomes 1439, the last minute of a day.
  return static_cast<int>(((m % 1440) + 1440) % 1440);
}

// A zone whose clock jumps from 01:59 to 03:00 at 01:00 UTC of the day
// after kNoon (UTC+1 before, UTC+2 after).
int springForward(SystemTime t) {
  // 13 hours after kNoon is 01:00 UTC of the next day. The minute before it shows 59 + 60 = 119,
  // which is 01:59, and the jump itself shows 60 + 120 = 180, which is 03:00.
  const SystemTime jump = kNoon + hours(13);
  const auto m = std::chrono::floor<minutes>(t.time_since_epoch()).count() + (t < jump ? 60 : 120);
  return static_cast<int>(((m % 1440) + 1440) % 1440);
}

// Gives a test its own empty folder. The process id keeps test programs running side by side
// apart, and the removal clears what an earlier run with the same id may have left. The caller
// removes the folder at its end, so a test that stops at a failed ASSERT leaves it behind.
fs::path freshDir(const std::string& name) {
  const fs::path dir = fs::temp_directory_path() /
                       ("tessarock-control-" + std::to_string(thisProcessId()) + "-" + name);
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

// Every case is asked at kNoon, when the zone of plusOne shows 13:00. A clock time still ahead
// falls on the same local day, and one already past falls on the next: 18:30 is 330 minutes away,
// while 8:05 is 19 hours and 5 minutes away.
TEST(PauseEnd, LengthsAndClockTimes) {
  struct Case {
    std::string text;
    std::optional<SystemTime> end;  // nullopt: refused
  };
  // The accepted forms allow outer blanks, any letter case and more than 59 minutes, up to 24
  // hours in all. The refused ones fix the limits: zero, more than 24 hours, a number without a
  // unit, minutes before hours, a blank inside a length, and minutes of a clock time that are not
  // two digits.
  const Case cases[] = {
      {"30m", kNoon + minutes(30)},
      {"2h", kNoon + hours(2)},
      {"1h30m", kNoon + minutes(90)},
      {" 1H30M ", kNoon + minutes(90)},
      {"90m", kNoon + minutes(90)},
      {"24h", kNoon + hours(24)},
      // The local clock shows 13:00 at kNoon.
      {"until 18:30", kNoon + minutes(330)},
      {"until 8:05", kNoon + minutes(19 * 60 + 5)},
      {"UNTIL   13:01", kNoon + minutes(1)},
      // Now itself is not "the next such moment": a day later.
      {"until 13:00", kNoon + hours(24)},
      {"until 00:00", kNoon + hours(11)},
      {"", std::nullopt},
      {"0m", std::nullopt},
      {"25h", std::nullopt},
      {"1h30", std::nullopt},
      {"30", std::nullopt},
      {"m", std::nullopt},
      {"30m2h", std::nullopt},
      {"-5m", std::nullopt},
      {"2 h", std::nullopt},
      {"99999m", std::nullopt},
      {"until", std::nullopt},
      {"until18:30", std::nullopt},
      {"until 24:00", std::nullopt},
      {"until 18:60", std::nullopt},
      {"until 18:5", std::nullopt},
      {"until 123:00", std::nullopt},
      {"until 18:30pm", std::nullopt},
      {"tomorrow", std::nullopt},
  };
  for (const Case& c : cases) {
    auto end = pauseEnd(c.text, kNoon, plusOne);
    if (!c.end) {
      ASSERT_FALSE(end) << c.text;
      // A refusal has to name the forms that are accepted, so whoever typed the text can correct
      // it from the message alone.
      EXPECT_NE(end.error().message().find(std::string(kPauseLengthForms)), std::string::npos);
      continue;
    }
    ASSERT_TRUE(end) << c.text << ": " << end.error().message();
    EXPECT_EQ(*end, *c.end) << c.text;
  }
}

TEST(PauseEnd, ALengthEndsOnTheWholeMinuteAfterIt) {
  // 30 minutes after 12:00:10 is 12:30:10 UTC. The end is rounded up to 12:31, never down, so the
  // pause is not shorter than what was asked for.
  auto end = pauseEnd("30m", kNoon + seconds(10), plusOne);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, kNoon + minutes(31));
  // 12:59:50 local: 13:00 is ten seconds away, not a day.
  end = pauseEnd("until 13:00", kNoon - seconds(10), plusOne);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, kNoon);
}

TEST(PauseEnd, AClockTimeTheDaylightSavingJumpSkipsIsTheFirstMinuteAfterIt) {
  // 02:30 never shows that night: the pause ends when the clock shows 03:00.
  auto end = pauseEnd("until 02:30", kNoon, springForward);
  ASSERT_TRUE(end);
  // The skipped time ends the pause at the jump, 01:00 UTC, rather than a day later when 02:30
  // shows again.
  EXPECT_EQ(*end, kNoon + hours(13));
  EXPECT_EQ(springForward(*end), 180);
  // 03:01 does exist that night, one minute after the jump. Adding the difference on the clock, 14
  // hours and 1 minute, to kNoon would come out an hour late.
  end = pauseEnd("until 03:01", kNoon, springForward);
  ASSERT_TRUE(end);
  EXPECT_EQ(*end, kNoon + hours(13) + minutes(1));
}

TEST(UserPauseLine, WithAndWithoutAnEnd) {
  // The end is 17:30 UTC. The line shows it through the given zone, hence 18:30.
  EXPECT_EQ(userPausedLine(kNoon + minutes(330), plusOne),
            "Paused: you asked for a pause until 18:30; work resumes then.");
  EXPECT_EQ(userPausedLine(std::nullopt, plusOne),
            "Paused: you asked for a pause; work resumes when you run \"tessarock-worker "
            "resume\".");
}

TEST(UserPause, IsKeptInTheStateFolderUntilItEnds) {
  const fs::path dir = freshDir("userpause");
  const fs::path file = dir / "control" / "pause.json";
  {
    // The block ends this object's life before the next one is made, so what the next one knows
    // can only come from the file.
    UserPause pause(dir.string());
    ASSERT_TRUE(pause.ask(kNoon + hours(2)));
    EXPECT_TRUE(pause.holds(kNoon));
  }
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask keeps the permission bits and drops the file type that st_mode also carries. The file
  // is readable and writable by its owner alone, and the folder below can be entered by its owner
  // alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "control").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif
  {
    // A restart takes it up.
    UserPause pause(dir.string());
    ASSERT_TRUE(pause.load(kNoon + hours(1)));
    auto held = pause.holds(kNoon + hours(1));
    ASSERT_TRUE(held);
    // The end is stored as a moment, not as a length: loaded an hour later, it is still kNoon plus
    // two hours and does not start over.
    EXPECT_EQ(held->until, kNoon + hours(2));
    // Its end ends it, and the file goes with it.
    EXPECT_FALSE(pause.holds(kNoon + hours(2)));
    // The end is exclusive: at exactly kNoon + 2 h the pause no longer holds. The call to holds()
    // that finds this out also removes the file, so a later start has nothing to load.
    EXPECT_FALSE(fs::exists(file));
  }
  {
    UserPause pause(dir.string());
    ASSERT_TRUE(pause.ask(std::nullopt));
    // A second object on the same folder stands for the restarted worker. It finds the pause
    // without an end still holding after 1000 hours, since no passing of time ends it.
    UserPause again(dir.string());
    ASSERT_TRUE(again.load(kNoon + hours(1000)));
    auto held = again.holds(kNoon + hours(1000));
    ASSERT_TRUE(held);
    EXPECT_FALSE(held->until);
    auto resumed = again.resume(kNoon);
    ASSERT_TRUE(resumed);
    // The value tells whether there was a pause to end. A second resume is still a success, but
    // carries false, and the service chooses its words by that.
    EXPECT_TRUE(*resumed);
    EXPECT_FALSE(fs::exists(file));
    resumed = again.resume(kNoon);
    ASSERT_TRUE(resumed);
    EXPECT_FALSE(*resumed);
  }
  // The folder "control" exists by now from the calls to ask() above. That matters here, because
  // an ofstream creates a file but no folder.
  for (const std::string text : {"{\"until\":1}", "not json", "{\"until\":\"soon\"}", ""}) {
    // Ended long ago, or not a record: none, and the file is removed.
    std::ofstream(file) << text;
    UserPause pause(dir.string());
    // An unusable record does not make load() fail, so a damaged file cannot keep a worker from
    // starting; it just counts as no pause.
    EXPECT_TRUE(pause.load(kNoon));
    EXPECT_FALSE(pause.holds(kNoon)) << text;
    EXPECT_FALSE(fs::exists(file)) << text;
  }
  fs::remove_all(dir);
}

// A snapshot in the middle of a task, shared by the tests below. The task began 95 seconds before
// kNoon, which the status words show as 1:35.
LoopSnapshot working() {
  LoopSnapshot s;
  s.activity = LoopActivity::kWorking;
  s.since = kNoon - seconds(95);
  s.taskId = "t-42";
  s.taskType = "qiskit_strategy_scan";
  s.siteAnswer = SiteAnswer::kTask;
  s.siteAnsweredAt = kNoon - seconds(95);
  s.tally.completed = 3;
  s.tally.credits = 30;
  s.tally.failed = 1;
  s.reportsWaiting = 2;
  return s;
}

TEST(StatusWords, WhatTheLoopDoesNow) {
  struct Case {
    LoopSnapshot state;
    std::string words;
  };
  // One snapshot is changed step by step and copied into each case, so a field set for one case
  // stays set for the following ones until it is cleared. Moving a case can therefore change its
  // expected words.
  std::vector<Case> cases;
  LoopSnapshot s;
  cases.push_back({s, "starting (the checks, and reports an earlier run left)"});
  s.activity = LoopActivity::kAskingForWork;
  cases.push_back({s, "asking the site for work"});
  s.activity = LoopActivity::kIdle;
  s.waitUntil = kNoon + std::chrono::milliseconds(4200);
  cases.push_back({s, "waiting 4.2 s before asking for work again (the site had no task)"});
  s.activity = LoopActivity::kWaitingAfterErrors;
  s.waitUntil = kNoon + std::chrono::milliseconds(9600);
  cases.push_back({s, "waiting 9.6 s after site errors"});
  // A wait that has already run out is shown as 0 s, not as a negative time.
  s.waitUntil = kNoon - seconds(1);
  cases.push_back({s, "waiting 0 s after site errors"});
  cases.push_back({working(), "working on t-42 (qiskit_strategy_scan) for 1:35"});
  LoopSnapshot longTask = working();
  // 3723 seconds are 1 hour, 2 minutes and 3 seconds. Hours appear only once there are any; 95
  // seconds stay 1:35.
  longTask.since = kNoon - seconds(3723);
  cases.push_back({longTask, "working on t-42 (qiskit_strategy_scan) for 1:02:03"});
  // Starts from a fresh snapshot so that the wait set above is gone. With a waitUntil left in
  // place the words would be "waiting ... before sending", as the case after next shows.
  s = LoopSnapshot{};
  s.activity = LoopActivity::kSendingKeptReport;
  s.taskId = "t-7";
  cases.push_back({s, "sending a kept report again (t-7)"});
  s.waitUntil = kNoon + std::chrono::milliseconds(400);
  cases.push_back({s, "waiting 0.4 s before sending a kept report again (t-7)"});
  s.stopping = true;
  // Without a wait the report counts as being sent now, and "stopping;" goes in front. For a task
  // in hand the prefix is longer, "stopping after the current task;".
  s.waitUntil.reset();
  cases.push_back({s, "stopping; sending a kept report again (t-7)"});
  LoopSnapshot finishing = working();
  finishing.stopping = true;
  cases.push_back(
      {finishing,
       "stopping after the current task; working on t-42 (qiskit_strategy_scan) for 1:35"});
  s.stopping = false;
  s.activity = LoopActivity::kPaused;
  s.taskId.clear();
  // Each pause is a reason and the moment work resumes. For "then" the part in brackets is left
  // out, because the reason already names its end.
  s.pauses = {{"the computer is on battery power", "when it is plugged in"},
              {"you asked for a pause until 18:30", "then"}};
  cases.push_back({s,
                   "paused: the computer is on battery power (work resumes when it is plugged "
                   "in); you asked for a pause until 18:30"});
  // The pauses set above are still in the snapshot, yet the activity alone decides the words here.
  s.activity = LoopActivity::kStopping;
  cases.push_back({s, "stopping"});
  for (const Case& c : cases) EXPECT_EQ(activityWords(c.state, kNoon), c.words);
}

TEST(StatusWords, TheWholeStatus) {
  // Started 3695 seconds before kNoon, which is 1:01:35. That is 10:58:25 UTC, shown as 11:58 in
  // the local zone with the seconds dropped.
  const WorkerFacts facts{"worker_ab12", "1.2.3", 4242, kNoon - seconds(3600 + 95)};
  EXPECT_EQ(statusText(facts, working(), UserPause::Held{kNoon + minutes(330)}, kNoon, plusOne),
            "Worker worker_ab12 (tessarock-worker 1.2.3, pid 4242), running since 11:58 (for "
            "1:01:35)\n"
            "  Now: working on t-42 (qiskit_strategy_scan) for 1:35\n"
            "  Pause asked for: no new task until 18:30\n"
            "  Site's last answer: a task, 1:35 ago\n"
            "  This run: completed 3 (+30 credits), failed 1\n"
            "  Reports waiting in the outbox: 2\n");
  // The paused case. The line "Pause asked for" is absent although a pause is passed in, since
  // "Now" already gives it as the reason.
  LoopSnapshot s;
  s.activity = LoopActivity::kPaused;
  s.since = kNoon;
  s.pauses = {{"you asked for a pause", "when you run \"tessarock-worker resume\""}};
  s.siteAnswer = SiteAnswer::kError;
  s.siteAnsweredAt = kNoon - seconds(7);
  s.siteError = "site returned 503: busy";
  // Undelivered reports are named only when there are some, while completed and failed are shown
  // even at zero. The warning, too, gets a line only when it is set.
  s.tally.undelivered = 1;
  s.warning = "the last 5 tasks failed the same way";
  EXPECT_EQ(statusText(facts, s, UserPause::Held{}, kNoon, plusOne),
            "Worker worker_ab12 (tessarock-worker 1.2.3, pid 4242), running since 11:58 (for "
            "1:01:35)\n"
            "  Now: paused: you asked for a pause (work resumes when you run \"tessarock-worker "
            "resume\")\n"
            "  Site's last answer: an error (site returned 503: busy), 0:07 ago\n"
            "  This run: completed 0 (+0 credits), failed 0, reports not delivered 1\n"
            "  Reports waiting in the outbox: 0\n"
            "  Warning: the last 5 tasks failed the same way\n");
  // A graceful stop: the pause asked for no longer matters.
  LoopSnapshot finishing = working();
  // The stop comes before the pause: no new task will be taken anyway, so the line about the pause
  // is dropped even though one is passed in.
  finishing.stopping = true;
  EXPECT_EQ(statusText(facts, finishing, UserPause::Held{}, kNoon, plusOne),
            "Worker worker_ab12 (tessarock-worker 1.2.3, pid 4242), running since 11:58 (for "
            "1:01:35)\n"
            "  Now: stopping after the current task; working on t-42 (qiskit_strategy_scan) for "
            "1:35\n"
            "  Site's last answer: a task, 1:35 ago\n"
            "  This run: completed 3 (+30 credits), failed 1\n"
            "  Reports waiting in the outbox: 2\n");
  EXPECT_EQ(statusJson(facts, finishing, std::nullopt, kNoon)["stopping"], true);
  const Json json = statusJson(facts, working(), std::nullopt, kNoon);
  EXPECT_EQ(json["stopping"], false);
  EXPECT_EQ(json["activity"], "working");
  EXPECT_EQ(json["task"]["id"], "t-42");
  EXPECT_EQ(json["pid"], 4242);
  EXPECT_EQ(json["credits"], 30);
  EXPECT_EQ(json["reportsWaiting"], 2);
  // No pause is a null value, which a reader of the JSON can tell from a pause without an end.
  EXPECT_TRUE(json["userPause"].is_null());
  EXPECT_EQ(json["siteAnswer"], "task");
}

// The service against a state the test sets, with the loop's wake and the
// finish counted.
struct ServiceFixture {
  // The state, the pause and the counters stand before the service, because members are built in
  // this order and the service is given the first two. Its callbacks hold the fixture's address,
  // so a fixture must stay where it was made.
  LoopState state;
  UserPause pause{""};
  int wakes = 0;
  int finishes = 0;
  ControlService service{
      state,
      pause,
      {"worker_ab12", "1.2.3", 4242, kNoon},
      {[this] { ++wakes; }, [this] { ++finishes; }, [] { return kNoon; }, plusOne}};

  // Sends one line as the endpoint would and reads the reply back. A reply that is not JSON fails
  // the test and yields an empty value, so the caller's checks fail too instead of the program
  // stopping.
  Json ask(const std::string& line) {
    auto reply = decodeJSON(service.handle({ControlRequest::Kind::kLine, line}));
    EXPECT_TRUE(reply) << line;
    return reply ? *reply : Json();
  }
};

TEST(ControlService, RefusesWhatIsNotARequest) {
  ServiceFixture f;
  struct Case {
    ControlRequest request;
    std::string error;
  };
  const Case cases[] = {
      {{ControlRequest::Kind::kTooLong, ""}, "the request is longer than 64 KiB"},
      {{ControlRequest::Kind::kTimedOut, ""}, "no whole request line came in time"},
      {{ControlRequest::Kind::kLine, "[1,2]"}, "the request is not a JSON object"},
      {{ControlRequest::Kind::kLine, "{}"}, "the request has no \"verb\""},
      {{ControlRequest::Kind::kLine, R"({"verb":"reboot"})"},
       "unknown verb \"reboot\"; the verbs are status, pause, resume and finish"},
      {{ControlRequest::Kind::kLine, R"({"verb":"pause","until":"soon"})"},
       "\"until\" is not a number of seconds"},
      {{ControlRequest::Kind::kLine, R"({"verb":"pause","until":1})"},
       "\"until\" is not within the next 24 hours"},
  };
  // The whole reply is compared, so a refusal carries "ok" and "error" and nothing else, such as a
  // status of the worker.
  for (const Case& c : cases) {
    auto reply = decodeJSON(f.service.handle(c.request));
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, (Json{{"ok", false}, {"error", c.error}})) << c.request.line;
  }
  auto garbage = decodeJSON(f.service.handle({ControlRequest::Kind::kLine, "\x01garbage{"}));
  ASSERT_TRUE(garbage);
  EXPECT_EQ((*garbage)["ok"], false);
  // Only the start is compared; what follows is the reason why the text could not be read.
  EXPECT_TRUE(str(*garbage, "error", "").starts_with("the request is not JSON: "));
  // A client that has gone gets an empty reply, as there is nobody to read one.
  EXPECT_EQ(f.service.handle({ControlRequest::Kind::kClosed, ""}), "");
  // None of the refused requests may have had an effect: the loop was not woken, no finish was
  // asked for and no pause was taken.
  EXPECT_EQ(f.wakes + f.finishes, 0);
  EXPECT_FALSE(f.pause.holds(kNoon));
}

TEST(ControlService, TheVerbs) {
  ServiceFixture f;
  // The request carries the end as seconds since the epoch, so client and worker need not agree on
  // a zone. The words of the reply are in local time, 18:30, while its JSON gives the same moment
  // in UTC, 17:30.
  Json reply = f.ask(
      R"({"verb":"pause","until":)" +
      std::to_string(
          std::chrono::duration_cast<seconds>((kNoon + minutes(330)).time_since_epoch()).count()) +
      "}");
  EXPECT_EQ(reply["reply"], "Pause taken: no new task until 18:30.");
  // Taking a pause wakes the loop once, so that a loop in the middle of a wait can act on it at
  // once.
  EXPECT_EQ(f.wakes, 1);
  EXPECT_EQ(f.pause.holds(kNoon)->until, kNoon + minutes(330));
  EXPECT_EQ(reply["worker"]["userPause"]["until"], "2026-03-10T17:30:00Z");

  reply = f.ask(R"({"verb":"pause"})");
  EXPECT_EQ(reply["reply"], "Pause taken: no new task until you resume.");
  // The second pause replaces the first: the end at 18:30 is gone and it now holds until a resume.
  EXPECT_FALSE(f.pause.holds(kNoon)->until);

  // A setting's pause still holds: resume says so.
  f.state.update([](LoopSnapshot& s) {
    s.activity = LoopActivity::kPaused;
    s.pauses = {{"you asked for a pause", "when you run \"tessarock-worker resume\""},
                {"the computer is on battery power", "when it is plugged in"}};
  });
  reply = f.ask(R"({"verb":"resume"})");
  // The snapshot still lists the contributor's own pause, since no loop has refreshed it. The
  // reply leaves that one out and names only what really still holds.
  EXPECT_EQ(reply["reply"],
            "Resumed. Still paused: the computer is on battery power (work resumes when it is "
            "plugged in).");
  EXPECT_FALSE(f.pause.holds(kNoon));
  reply = f.ask(R"({"verb":"resume"})");
  EXPECT_EQ(reply["reply"],
            "No pause you asked for was holding. Still paused: the computer is on battery power "
            "(work resumes when it is plugged in).");

  reply = f.ask(R"({"verb":"status"})");
  EXPECT_EQ(reply["ok"], true);
  EXPECT_TRUE(str(reply, "reply", "").starts_with("Worker worker_ab12 (tessarock-worker 1.2.3"));
  EXPECT_EQ(reply["worker"]["activity"], "paused");

  // With a task in hand the reply to finish promises that it will be finished and reported.
  // Without one the words are shorter, as the next test shows.
  f.state.update([](LoopSnapshot& s) { s = working(); });
  reply = f.ask(R"({"verb":"finish"})");
  EXPECT_EQ(reply["reply"],
            "Finishing: the task in hand is finished and reported, then the worker stops.");
  EXPECT_EQ(f.finishes, 1);
}

TEST(ControlService, TheWindowsWords) {
  ServiceFixture f;
  // The local clock shows 13:00, so two hours end at 15:00. Typed words get the same replies as
  // requests, but as plain text with a line end instead of JSON.
  EXPECT_EQ(f.service.typed("pause 2h"), "Pause taken: no new task until 15:00.\n");
  EXPECT_EQ(f.service.typed("  RESUME "), "Resumed.\n");
  EXPECT_EQ(f.service.typed("pause until 18:30"), "Pause taken: no new task until 18:30.\n");
  EXPECT_EQ(f.service.typed("pause soon"), "cannot read \"soon\" as a pause's length; use " +
                                               std::string(kPauseLengthForms) + ".\n");
  EXPECT_EQ(f.service.typed(""), "");
  const std::string hint =
      "Type status, pause (or pause 30m, pause 2h, pause until 18:30), resume or finish, then "
      "Enter.\n";
  EXPECT_EQ(f.service.typed("help"), hint);
  // A word after "finish" makes the line unknown, and the hint is shown. The count below makes
  // sure that such a line did not stop the worker.
  EXPECT_EQ(f.service.typed("finish now"), hint);
  EXPECT_TRUE(f.service.typed("status").starts_with("Worker worker_ab12"));
  EXPECT_EQ(f.finishes, 0);
  EXPECT_EQ(f.service.typed("finish"), "Finishing: the worker stops.\n");
  EXPECT_EQ(f.finishes, 1);
}

TEST(ControlStartLines, SayWhatHolds) {
  // With a working endpoint, no typed control and no pause there is nothing to say, so a usual
  // start prints no line.
  EXPECT_TRUE(controlStartLines({}, false, std::nullopt, plusOne).empty());
  // All three at once, which also fixes their order: the endpoint that failed, what can be typed,
  // then the pause that still holds.
  EXPECT_EQ(controlStartLines(fail("the state folder cannot be used"), true,
                              UserPause::Held{kNoon + minutes(330)}, plusOne),
            (std::vector<std::string>{
                "Control: off (the state folder cannot be used); \"tessarock-worker status\", "
                "pause, resume and finish cannot reach this worker.",
                "Control: type status, pause (or pause 30m, pause 2h, pause until 18:30), resume "
                "or finish, then Enter.",
                "Control: the pause you asked for still holds: no new task until 18:30."}));
  EXPECT_EQ(controlStartLines({}, false, UserPause::Held{}, plusOne),
            (std::vector<std::string>{"Control: the pause you asked for still holds: no new task "
                                      "until you run \"tessarock-worker resume\"."}));
}

TEST(ModelMemory, EachPauseUnloadsTheOllamaModelOnce) {
  Config cfg;
  cfg.LocalAIProvider = "ollama";
  cfg.OllamaHost = "http://127.0.0.1:1";
  cfg.OllamaModel = "qwen";
  std::vector<std::string> asked;
  FreeModelOnPause free(cfg, [&](const std::string& host, const std::string& model) {
    asked.push_back(host + " " + model);
    return Status();
  });
  LoopSnapshot paused;
  paused.activity = LoopActivity::kPaused;
  LoopSnapshot idle;
  idle.activity = LoopActivity::kIdle;
  // The unload belongs to the step into a pause, not to each checkpoint during it. Three paused
  // checkpoints in a row give one request, and the pause after the idle one gives the second.
  for (const LoopSnapshot& s : {idle, paused, paused, paused, idle, paused})
    free.checkpoint(s, kNoon);
  EXPECT_EQ(asked,
            (std::vector<std::string>{"http://127.0.0.1:1 qwen", "http://127.0.0.1:1 qwen"}));

  cfg.LocalAIProvider = "openai-compatible";
  FreeModelOnPause none(cfg, [&](const std::string&, const std::string&) {
    ADD_FAILURE() << "asked an OpenAI-compatible server to unload";
    return Status();
  });
  none.checkpoint(paused, kNoon);

  const Error why("Post \"http://127.0.0.1:1/api/generate\": refused");
  // A pointer to an error selects the words for a failed unload; a null pointer, as below, means
  // that it worked.
  EXPECT_EQ(modelUnloadLine("qwen", &why),
            "Ollama: could not unload model qwen (Post \"http://127.0.0.1:1/api/generate\": "
            "refused); it stays in memory until Ollama lets it go.");
  EXPECT_EQ(modelUnloadLine("qwen", nullptr),
            "Ollama: model qwen unloaded, its memory free until work resumes.");
}

TEST(ModelMemory, TheUnloadRequestIsOllamasKeepAliveZero) {
  fakes::FakeModelServer server;
  ASSERT_TRUE(unloadOllamaModel(server.url(), "qwen2.5-coder:7b", seconds(5)));
  const auto sent = server.requests(fakes::kOllamaGeneratePath);
  ASSERT_EQ(sent.size(), 1u);
  // The body is compared as text, so the order of its keys counts as well. There is no prompt in
  // it: with a keep_alive of 0 Ollama drops the model from memory.
  EXPECT_EQ(sent[0].body, R"({"keep_alive":0,"model":"qwen2.5-coder:7b"})");
  EXPECT_EQ(sent[0].header("Content-Type"), "application/json");
  EXPECT_FALSE(sent[0].header("Authorization"));
  // What Ollama refuses is the server's own words.
  const Status refused = unloadOllamaModel(server.url(), "", seconds(5));
  ASSERT_FALSE(refused);
  // The message joins the address, the status code and the server's body unchanged.
  EXPECT_EQ(refused.error().message(),
            server.url() + R"(/api/generate returned 400: {"error":"not an unload"})");
  const std::string closed = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
  const Status failed = unloadOllamaModel(closed, "m", seconds(5));
  ASSERT_FALSE(failed);
  // The failure to connect names the request that was tried. The rest of the message is not
  // compared, but it is printed if the start does not match.
  EXPECT_TRUE(failed.error().message().starts_with("Post \"" + closed + "/api/generate\": "))
      << failed.error().message();
}

#ifndef _WIN32

// An endpoint served on a thread of the test, with short limits.
struct Served {
  explicit Served(const fs::path& stateDir, std::size_t maxClients = 4) {
    auto opened = ControlListener::open(stateDir.string());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    listener = std::move(*opened);
    ControlServeLimits limits;
    // Short, so that a test with a silent client waits 0.3 seconds for it to be cut off.
    limits.readTimeout = std::chrono::milliseconds(300);
    limits.maxClients = maxClients;
    // The limits are copied into the thread because they are a local of this constructor, which
    // returns while serve() is still running. The members are all initialised before this body
    // runs, so the thread finds the counter ready.
    thread = std::thread([this, limits] {
      listener->serve(
          [this](const ControlRequest& r) {
            // Counts every call of the handler, whatever the kind of request. A client refused
            // before its request gets here leaves the number unchanged.
            ++served;
            switch (r.kind) {
              case ControlRequest::Kind::kLine:
                // Long lines are cut to 20 characters; the requests whose echo is compared are
                // shorter and come back whole.
                return "echo " + r.line.substr(0, 20);
              case ControlRequest::Kind::kTooLong:
                return std::string("too long");
              case ControlRequest::Kind::kTimedOut:
                return std::string("timed out");
              case ControlRequest::Kind::kClosed:
                break;
            }
            return std::string("closed");
          },
          limits);
    });
  }
  ~Served() {
    // Closing comes first, because it makes serve() return. Joining before that would wait for
    // ever, and destroying a thread that was not joined would end the program.
    listener->close();
    thread.join();
  }
  std::unique_ptr<ControlListener> listener;
  std::thread thread;
  // Atomic, since the handler raises it on the serving side while the test reads it on its own
  // thread.
  std::atomic<int> served{0};
};

// Connects without sending anything, which controlExchange cannot do, so a test can stay silent or
// send half a line. Returns -1 when the connection is refused; otherwise the caller closes the
// descriptor.
int rawConnect(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path longer than sun_path would be cut here and name another socket, so the temporary
  // folder's path has to be short.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads until the other side closes or an error occurs, so it returns only once the endpoint is
// done with the connection. An empty result means that no answer came.
std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
    got.append(buf, static_cast<std::size_t>(n));
  return got;
}

TEST(ControlEndpoint, APrivateSocketNamedAfterTheProcess) {
  const fs::path dir = freshDir("endpoint");
  {
    // The block ends the listener's life before the folder is looked at again below, where the
    // socket has to be gone.
    Served s(dir);
    const std::string address = s.listener->address();
    EXPECT_EQ(address, (dir / "control" / (std::to_string(::getpid()) + ".sock")).string());
    struct stat st {};
    ASSERT_EQ(::stat(address.c_str(), &st), 0);
    EXPECT_TRUE(S_ISSOCK(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat((dir / "control").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto reply = controlExchange(address, R"({"verb":"status"})", seconds(5));
    ASSERT_TRUE(reply) << reply.error().message();
    // The request is 17 characters long, so the echo is whole. controlExchange takes the line end
    // off the reply; a raw read, as in the next test, still shows it.
    EXPECT_EQ(*reply, R"(echo {"verb":"status"})");
    auto running = runningControlEndpoints(dir.string());
    ASSERT_TRUE(running);
    ASSERT_EQ(running->size(), 1u);
    EXPECT_EQ((*running)[0].pid, ::getpid());
    EXPECT_EQ((*running)[0].address, address);
  }
  // Gone with its listener.
  EXPECT_TRUE(fs::is_empty(dir / "control"));
  fs::remove_all(dir);
}

TEST(ControlEndpoint, SilentHugeAndManyClientsGetTheirAnswerAndTheEndpointStaysUp) {
  const fs::path dir = freshDir("clients");
  // Two places only, so that two silent clients are enough to fill the endpoint.
  Served s(dir, 2);
  const std::string address = s.listener->address();
  // Silent: connects and sends nothing, and is cut off.
  const int silent = rawConnect(address);
  ASSERT_GE(silent, 0);
  // The answer comes after the read timeout of 300 ms, and the connection is then closed, which is
  // what lets readAll return.
  EXPECT_EQ(readAll(silent), "timed out\n");
  ::close(silent);
  // A line without an end, then the client's side shut: still a line.
  int fd = rawConnect(address);
  ASSERT_EQ(::write(fd, "abc", 3), 3);
  ::shutdown(fd, SHUT_WR);
  EXPECT_EQ(readAll(fd), "echo abc\n");
  ::close(fd);
  // 1 MiB without a line end: refused after 64 KiB, and the client still
  // reads the answer.
  auto huge = controlExchange(address, std::string(1 << 20, 'x'), seconds(10));
  ASSERT_TRUE(huge) << huge.error().message();
  EXPECT_EQ(*huge, "too long");
  // Garbage bytes are a line like any other (the service judges them).
  auto garbage = controlExchange(address, std::string("\x00\xff\x01", 3), seconds(5));
  // Only an answer is asked for, not its text. The string is built with its length because it
  // begins with a zero byte, which would otherwise end it.
  ASSERT_TRUE(garbage);
  // Many at once, two served at a time while silent ones hold their places.
  std::vector<int> holders;
  // These two take both places and send nothing. The clients below can be served only as the read
  // timeout frees the places again.
  for (int i = 0; i < 2; ++i) holders.push_back(rawConnect(address));
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int i = 0; i < 16; ++i) {
    clients.emplace_back([&, i] {
      // The limit is generous because a client may have to wait for a place. Each sends its own
      // number and checks for that number, so answers that were swapped between clients would not
      // be counted.
      auto r = controlExchange(address, "n" + std::to_string(i), seconds(20));
      if (r && *r == "echo n" + std::to_string(i)) ++answered;
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered, 16);
  for (int h : holders) ::close(h);
  fs::remove_all(dir);
}

TEST(ControlEndpoint, ADeadWorkersSocketIsRemovedAndOthersAreLeftAlone) {
  const fs::path dir = freshDir("dead");
  Served live(dir);
  // A socket nobody listens on any more, as a killed worker leaves it.
  const std::string dead = (dir / "control" / "999999.sock").string();
  {
    // bind() creates the socket file and closing the descriptor does not remove it. As listen()
    // was never called, a connection to it is refused, just as after a worker was killed.
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", dead.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
  }
  std::ofstream(dir / "control" / "notes.txt") << "kept";
  auto running = runningControlEndpoints(dir.string());
  ASSERT_TRUE(running);
  // Listing also cleans up: the dead socket is neither returned nor left on disk, while the live
  // one and the file that is no socket stay.
  ASSERT_EQ(running->size(), 1u);
  EXPECT_EQ((*running)[0].pid, ::getpid());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(dir / "control" / "notes.txt"));
  auto gone = controlExchange(dead, "x", seconds(1));
  ASSERT_FALSE(gone);
  // The kind says that the request never left, so a caller can tell this from a request that was
  // sent but got no answer.
  EXPECT_EQ(gone.error().kind(), ErrorKind::kNotSent);
  // A folder that does not exist means no running workers, which is an empty list and not an
  // error.
  auto none = runningControlEndpoints((dir / "nothing").string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  fs::remove_all(dir);
}

TEST(ControlEndpoint, AnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a client as another user";
  const fs::path dir = freshDir("peer");
  Served s(dir);
  const std::string address = s.listener->address();
  // The folder keeps another user out; opened up, the peer check still does.
  for (const bool openedUp : {false, true}) {
    // The first pass leaves the permissions as the listener set them, and the client must fail to
    // connect. The second opens the folders and the socket to everybody, so connecting has to work
    // and the refusal has to come from the endpoint.
    if (openedUp) {
      fs::permissions(dir, fs::perms::all);
      fs::permissions(dir / "control", fs::perms::all);
      fs::permissions(address, fs::perms::all);
    }
    const int before = s.served;
    // The child is a process of its own because changing the user would otherwise change it for
    // the whole test program. The serving thread stays in the parent; only the calling thread is
    // carried over by fork().
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once the user is no longer root, the group could not be changed. The
      // exit codes tell the failures apart: 10 the change of user, 11 no connection although
      // opened up, 12 an answer was received. _exit skips the destructors and exit handlers copied
      // from the parent.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      const int fd = rawConnect(address);
      if (fd < 0) ::_exit(openedUp ? 11 : 0);
      (void)!::write(fd, "{\"verb\":\"finish\"}\n", 18);
      ::_exit(readAll(fd).empty() ? 0 : 12);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "opened up: " << openedUp;
    // The handler was not called at all, so the client was turned away before its "finish" could
    // reach it.
    EXPECT_EQ(s.served, before);
  }
  fs::remove_all(dir);
}

#endif  // _WIN32

}  // namespace
}  // namespace tessarock
