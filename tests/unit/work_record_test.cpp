// The summary line, the streak warnings and the observer that says them and
// writes the history.
#include "worker/work_record.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/files.h"

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;
using std::chrono::minutes;
using namespace std::chrono_literals;

// Goes to periodLine directly and to WorkRecord through Recorder::make, so the wording tests and
// the observer tests run with the same setting.
constexpr milliseconds kMinute = 1min;

// Each tally is built by copying another and changing a few fields, so a difference between two
// expected lines comes from those fields alone. An empty optional as the expected line means that
// nothing is to be said for the period.
TEST(PeriodLineTest, Wording) {
  struct Case {
    const char* name;
    PeriodTally tally;
    std::int64_t periodMinutes;
    std::optional<std::string> line;
  };
  PeriodTally busy;
  busy.completed = 14;
  busy.credits = 410;
  busy.failed = 1;
  busy.builtIn = 3;
  busy.leased = 15;
  busy.noTask = 20;
  // The odd seconds test the rounding. Working for 40 min 50 s must read as 41, which truncation
  // would miss, and waiting must read as 19, so that the two add up to the 60 minutes of the
  // period although the tally itself is 20 s longer.
  busy.length = 60min + 20s;
  busy.working = 41min - 10s;
  PeriodTally quietBusy = busy;
  // A zero count of built-in answers drops its clause, while a zero count of failures is still
  // printed. The 15 paused minutes come out of the waiting time: 60 - 41 - 15 = 4.
  quietBusy.builtIn = 0;
  quietBusy.failed = 0;
  quietBusy.undelivered = 2;
  quietBusy.paused = 15min;
  PeriodTally idle;
  idle.noTask = 712;
  idle.length = 60min;
  PeriodTally failing;
  failing.leaseErrors = 40;
  failing.lastError = "Post \"https://tessarock.app/api/worker/tasks/lease\": Couldn't connect";
  failing.length = 60min;
  PeriodTally both = failing;
  both.noTask = 3;
  PeriodTally once = failing;
  // A single failure has its own wording: "1 request", and no "the last with", since there is no
  // earlier one to tell it from.
  once.leaseErrors = 1;
  PeriodTally paused;
  paused.length = 60min;
  // The pause covers the whole length, so no line is expected at all, not even one that says "no
  // task".
  paused.paused = 60min;
  // A long task leased in the period and not yet done: busy, not idle.
  PeriodTally inTask;
  inTask.leased = 1;
  inTask.length = 60min;
  // Working time may exceed the period. It has to be cut to 60 min in the line, or the waiting
  // time would come out as -15.
  inTask.working = 75min;
  const Case cases[] = {
      {"busy", busy, 60,
       "Last hour: 14 completed (+410 credits), 1 failed, 3 answered with the built-in "
       "strategy; working 41 min, waiting for tasks 19 min."},
      {"busy, with reports lost and a pause", quietBusy, 60,
       "Last hour: 14 completed (+410 credits), 0 failed, 2 reports not delivered; working 41 "
       "min, waiting for tasks 4 min, paused 15 min."},
      {"idle", idle, 60, "Last hour: no task; the site answered 712 requests for work with none."},
      {"site failing", failing, 60,
       "Last hour: no task; 40 requests for work failed, the last with: Post "
       "\"https://tessarock.app/api/worker/tasks/lease\": Couldn't connect."},
      {"site failing now and then", both, 60,
       "Last hour: no task; the site answered 3 requests for work with none and 40 failed, the "
       "last with: Post \"https://tessarock.app/api/worker/tasks/lease\": Couldn't connect."},
      {"one failure", once, 60,
       "Last hour: no task; 1 request for work failed with: Post "
       "\"https://tessarock.app/api/worker/tasks/lease\": Couldn't connect."},
      {"wholly paused", paused, 60, std::nullopt},
      {"one long task", inTask, 60,
       "Last hour: 0 completed (+0 credits), 0 failed; working 60 min, waiting for tasks 0 min."},
      {"another period", idle, 30,
       "Last 30 min: no task; the site answered 712 requests for work with none."},
  };
  // The comparison is between optionals, so an unexpected line and a missing one both fail, and
  // the case's name tells which row it was.
  for (const Case& c : cases)
    EXPECT_EQ(periodLine(c.tally, c.periodMinutes, kMinute), c.line) << c.name;
}

// Names the provider explicitly because the advice in a streak warning depends on it: "ollama" and
// "lmstudio" get different sentences below.
Config config() {
  Config c = defaultConfig();
  c.LocalAIProvider = "ollama";
  return c;
}

// One tracker is fed all the steps in order, so each expectation depends on the rows before it;
// inserting or moving a row changes the later ones. Generation tasks and scans are counted apart,
// and a warning is due at the third failure of one kind.
TEST(StreakTest, ThreeInARowOfOneKindAndAgainOnlyAfterASuccess) {
  const Config cfg = config();
  const auto gen = kGenerationType;
  const auto scan = kScanType;
  using K = FailureKind;
  struct Step {
    std::string_view type;
    FailureKind kind;
    bool warns;
  };
  // By index from 0: generation warns at step 4, because the kStopped at step 3 neither counts nor
  // breaks the streak. Steps 5 to 8 stay silent until the kNone at step 9 rearms it. The
  // kUnreachable at step 12 breaks a run of two, so kNoPineBlock needs steps 13 to 15 to warn. The
  // scans at steps 2, 16 and 17 make three, whatever generation did in between.
  const Step steps[] = {
      {gen, K::kUnreachable, false},
      {gen, K::kUnreachable, false},
      // A scan between them is another streak.
      {scan, K::kScriptError, false},
      {gen, K::kStopped, false},
      {gen, K::kUnreachable, true},
      {gen, K::kUnreachable, false},
      // Another kind starts a new count, but the warning was said.
      {gen, K::kTooSlow, false},
      {gen, K::kTooSlow, false},
      {gen, K::kTooSlow, false},
      {gen, K::kNone, false},
      {gen, K::kNoPineBlock, false},
      {gen, K::kNoPineBlock, false},
      {gen, K::kUnreachable, false},
      {gen, K::kNoPineBlock, false},
      {gen, K::kNoPineBlock, false},
      {gen, K::kNoPineBlock, true},
      {scan, K::kScriptError, false},
      {scan, K::kScriptError, true},
  };
  StreakTracker t;
  int i = 0;
  for (const Step& s : steps) {
    const auto line = t.add(s.type, s.kind, true, "boom", cfg);
    EXPECT_EQ(line.has_value(), s.warns) << "step " << i << (line ? ": " + *line : "");
    ++i;
  }
  // Both streaks are still open at the end, so holding must name both. The space that starts the
  // scan text requires it to follow something else, not to open the string.
  EXPECT_NE(t.holding(cfg).find("3 generation tasks in a row"), std::string::npos);
  EXPECT_NE(t.holding(cfg).find(" 3 scans in a row failed"), std::string::npos);
}

TEST(StreakTest, LinesSayWhatAndWhatToDo) {
  Config cfg = config();
  struct Case {
    std::string_view type;
    FailureKind kind;
    bool builtIn;
    std::string provider;
    std::string line;
  };
  // Every warning ends with this hint whatever the kind of failure, so it is appended to each
  // expected line.
  const std::string selfTest =
      " \"tessarock-worker --self-test\" tries the setup without the site.";
  const Case cases[] = {
      {kGenerationType, FailureKind::kUnreachable, true, "ollama",
       "Warning: 3 generation tasks in a row were answered with the built-in strategy: the model "
       "server could not be reached (last error: boom). Start Ollama (\"ollama serve\") or set "
       "OLLAMA_HOST to its address." +
           selfTest},
      {kGenerationType, FailureKind::kUnreachable, false, "lmstudio",
       "Warning: 3 generation tasks in a row failed: the model server could not be reached (last "
       "error: boom). Start the server (LM Studio: its local server) or set LOCAL_AI_BASE_URL to "
       "its address." +
           selfTest},
      {kGenerationType, FailureKind::kTooSlow, true, "ollama",
       "Warning: 3 generation tasks in a row were answered with the built-in strategy: the model "
       "server did not answer in time (last error: boom). Raise LOCAL_AI_TIMEOUT_SECONDS, or "
       "choose a smaller model." +
           selfTest},
      {kGenerationType, FailureKind::kNoPineBlock, true, "ollama",
       "Warning: 3 generation tasks in a row were answered with the built-in strategy: the model "
       "answered without a Pine Script v6 block (last error: boom). Choose a model that writes "
       "code (OLLAMA_MODEL or LOCAL_AI_MODEL)." +
           selfTest},
      {kScanType, FailureKind::kInterpreterNotFound, false, "ollama",
       "Warning: 3 scans in a row failed: the interpreter was not found (last error: boom). "
       "Install Python 3 (python.org) or set PYTHON to your interpreter's full path." +
           selfTest},
  };
  // A fresh tracker per case keeps one case's count and its already given warning out of the next.
  // The line is overwritten on each pass, so what is compared is the answer to the third call.
  // Holding must give the same text without the "Warning: " prefix.
  for (const Case& c : cases) {
    cfg.LocalAIProvider = c.provider;
    StreakTracker t;
    std::optional<std::string> line;
    for (int i = 0; i < 3; ++i) line = t.add(c.type, c.kind, c.builtIn, "boom", cfg);
    EXPECT_EQ(line, c.line);
    EXPECT_EQ("Warning: " + t.holding(cfg), c.line);
  }
}

// The observer over a scripted hour, on a clock of its own.
struct Recorder {
  std::vector<std::string> lines;
  // A fixed instant, so that no result depends on when the test runs. It moves only when a test
  // assigns it.
  SystemTime now = SystemTime{} + std::chrono::hours(24 * 20000);
  // The callbacks capture this Recorder by pointer, so it must stay where it is and outlive the
  // record; the tests declare it first for that reason. The state pointer may be null, as in the
  // history test.
  WorkRecord make(const Config& cfg, const std::string& stateDir, LoopState* state) {
    return WorkRecord(
        cfg, stateDir, 60, kMinute, state, [this](const std::string& l) { lines.push_back(l); },
        [this] { return now; });
  }
};

LoopSnapshot activity(LoopActivity a, SystemTime since) {
  LoopSnapshot s;
  s.activity = a;
  s.since = since;
  return s;
}

// Minutes of the hour: tasks run from 1 to 11 and from 21 to 31, and the pause from 45 to 60. That
// makes 20 working and 15 paused, and leaves 1 + 10 + 14 = 25 for waiting.
TEST(WorkRecordTest, AnHourOfTasksAndAPause) {
  const Config cfg = config();
  Recorder r;
  LoopState state;
  WorkRecord record = r.make(cfg, "", &state);
  const SystemTime t0 = r.now;
  record.checkpoint(activity(LoopActivity::kStarting, t0), t0);
  // Two tasks of 10 minutes, the second answered with the built-in strategy.
  const ResultMap model = Json{{"content", "x"}, {"provider", "ollama"}};
  // The fallbackReason key is what sets this result apart from the model's, and only this one may
  // be counted as a built-in answer.
  const ResultMap builtIn = Json{{"fallbackReason", "Timeout was reached"}};
  for (int i = 0; i < 2; ++i) {
    const SystemTime start = t0 + minutes(1 + 20 * i);
    record.leaseAnswered(SiteAnswer::kTask, "", start);
    const ResultMap& result = i == 0 ? model : builtIn;
    record.taskRan(std::string(kGenerationType), result, std::nullopt);
    r.now = start + 10min;
    TaskDone done;
    done.taskId = "t";
    done.taskType = std::string(kGenerationType);
    done.leasedAt = start;
    done.outcome = TaskOutcome::kCompleted;
    done.rewardCredits = 30;
    // The record gets a pointer, not a copy; the maps it points to are declared outside the loop
    // and outlive the call.
    done.result = &result;
    record.taskDone(done);
    record.leaseAnswered(SiteAnswer::kNoTask, "", r.now);
    record.checkpoint(activity(LoopActivity::kIdle, r.now), r.now);
  }
  // Paused from minute 45 on, looked at every 5 minutes.
  const SystemTime pauseFrom = t0 + 45min;
  // Looks at minutes 45, 50 and 55 only. The hour is not over, so nothing may be said before the
  // checkpoint at minute 60.
  for (SystemTime t = pauseFrom; t < t0 + 60min; t += 5min)
    record.checkpoint(activity(LoopActivity::kPaused, pauseFrom), t);
  EXPECT_TRUE(r.lines.empty());
  record.checkpoint(activity(LoopActivity::kPaused, pauseFrom), t0 + 60min);
  EXPECT_EQ(r.lines, std::vector<std::string>{
                         "Last hour: 2 completed (+60 credits), 0 failed, 1 answered with the "
                         "built-in strategy; working 20 min, waiting for tasks 25 min, paused 15 "
                         "min."});
  // The next hour is a pause from end to end: nothing is said.
  for (SystemTime t = t0 + 65min; t <= t0 + 125min; t += 5min)
    record.checkpoint(activity(LoopActivity::kPaused, pauseFrom), t);
  // The pause began in the hour before, so only its part inside the second hour may count; that
  // part fills the hour, and the checkpoint past minute 120 adds no line.
  EXPECT_EQ(r.lines.size(), 1u);
  EXPECT_EQ(state.snapshot().warning, "");
}

TEST(WorkRecordTest, StreakGoesToTheConsoleAndTheLoopState) {
  const Config cfg = config();
  Recorder r;
  LoopState state;
  WorkRecord record = r.make(cfg, "", &state);
  const ResultMap failed = Json{{"error", "exec: \"python9\": executable file not found in $PATH"}};
  // The third failure prints the warning and the fourth prints nothing, but the loop state follows
  // the running count and so reads "4 scans" while the console line keeps its 3.
  for (int i = 0; i < 4; ++i)
    record.taskRan(std::string(kScanType), failed,
                   std::string("exec: \"python9\": executable file not found in $PATH"));
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(
      r.lines[0].starts_with("Warning: 3 scans in a row failed: the interpreter was not "
                             "found (last error: exec: \"python9\""))
      << r.lines[0];
  EXPECT_TRUE(state.snapshot().warning.starts_with("4 scans in a row failed"))
      << state.snapshot().warning;
  // A result without an error ends the streak, and the warning must leave the loop state at once.
  record.taskRan(std::string(kScanType), Json{{"qiskit_available", false}}, std::nullopt);
  EXPECT_EQ(state.snapshot().warning, "");
}

TEST(WorkRecordTest, HistoryLinesAndOneLineForAFailedWrite) {
  const Config cfg = config();
  const fs::path dir = fs::path(testing::TempDir()) / "work-record-history";
  // Clears what an earlier run may have left: the cleanup at the end is skipped when an ASSERT
  // fails, and old lines would break the exact comparison of the file.
  fs::remove_all(dir);
  Recorder r;
  WorkRecord record = r.make(cfg, dir.string(), nullptr);
  const ResultMap result = Json{{"qiskit_available", true}, {"best_candidate", {{"x", 1}}}};
  TaskDone done;
  done.taskId = "s-1";
  done.taskType = std::string(kScanType);
  done.leasedAt = r.now - 2s;
  done.ran = 1500ms;
  done.reporting = 20ms;
  done.rewardCredits = 20;
  done.result = &result;
  // The same task is recorded twice on purpose: lines are appended, neither replaced nor merged.
  // The clock stands still, so both lines are identical.
  record.taskDone(done);
  record.taskDone(done);
  const fs::path file = dir / "history" / historyFileName(r.now);
  // Read while the record is still alive, so the lines must reach the file during taskDone and not
  // when the record is destroyed.
  auto text = readFile(file.string());
  ASSERT_TRUE(text);
  // The expected text comes from the program's own encoder, so this checks what is appended and
  // where, not the format of a line.
  const std::string line = encodeHistoryLine(historyRecordOf(done, cfg, r.now));
  EXPECT_EQ(*text, line + line);
  EXPECT_TRUE(r.lines.empty());
#ifndef _WIN32
  // The history is readable and writable by its owner alone; the mask leaves out the special bits,
  // and Windows has no such modes to compare.
  EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // A folder in the place of the month's file: each write fails, one line
  // says so.
  fs::remove(file);
  // Opening a directory for writing fails even for root, which removing write permission would not
  // ensure.
  fs::create_directories(file);
  record.taskDone(done);
  record.taskDone(done);
  ASSERT_EQ(r.lines.size(), 1u);
  EXPECT_TRUE(r.lines[0].starts_with("History: open " + file.string() + ": "));
  EXPECT_TRUE(r.lines[0].ends_with("; tasks go on, but this run's history may have gaps."));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessarock
