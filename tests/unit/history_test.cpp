// The history's lines (written, read back, damaged) and the figures of
// `history` over them.
#include "worker/history.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/files.h"

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::sys_days;
using namespace std::chrono_literals;

// Hours, minutes and seconds default to zero, so utc(2026, 12, 28) is midnight UTC, which lets the
// tests below write the start of a period as a bare date.
SystemTime utc(int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
  return sys_days(std::chrono::year(y) / m / d) + hours(h) + std::chrono::minutes(min) + seconds(s);
}

// The provider and the model reappear in the expected lines of generation tasks. The API key and
// the worker token are set so that the records test can search the encoded lines for them and must
// not find them.
Config config() {
  Config c = defaultConfig();
  c.LocalAIProvider = "ollama";
  c.OllamaModel = "qwen2.5-coder:7b";
  c.LocalAIAPIKey = "key-5ecret-9a8b";
  c.WorkerToken = "tok-5ecret-unit-1234";
  return c;
}

// A failure's kind is chosen from the task type and the message text together. The stop message
// gives kStopped for a generation and a scan alike, while a type that is neither of the two gives
// kOther.
TEST(HistoryTest, FailureKindsFromMessages) {
  struct Case {
    std::string_view type;
    std::string message;
    FailureKind kind;
  };
  const Case cases[] = {
      {kGenerationType,
       "Post \"http://127.0.0.1:9/api/chat\": Couldn't connect to server (Failed to connect to "
       "127.0.0.1 port 9)",
       FailureKind::kUnreachable},
      {kGenerationType,
       "Post \"http://127.0.0.1:5/api/chat\": Timeout was reached (Operation timed out after "
       "2000 milliseconds)",
       FailureKind::kTooSlow},
      {kGenerationType, "http://127.0.0.1:5/api/chat returned 500: model exploded",
       FailureKind::kErrorStatus},
      {kGenerationType,
       "il modello locale ha risposto senza un blocco Pine Script valido con //@version=6",
       FailureKind::kNoPineBlock},
      {kGenerationType, "Ollama returned an empty response", FailureKind::kModelOther},
      // "returned" without a status is no error status.
      {kGenerationType, "server returned nothing: 12", FailureKind::kModelOther},
      {kScanType, "exec: \"python9\": executable file not found in $PATH",
       FailureKind::kInterpreterNotFound},
      {kScanType, "qiskit worker failed: Traceback ...\nValueError: x", FailureKind::kScriptError},
      {kScanType, "invalid qiskit JSON: hello", FailureKind::kBadOutput},
      {kScanType, "process exited with status 1", FailureKind::kOther},
      {kScanType, std::string(kStoppedError), FailureKind::kStopped},
      {kGenerationType, std::string(kStoppedError), FailureKind::kStopped},
      {"other_type", "unsupported task type \"other_type\"", FailureKind::kOther},
  };
  // The round trip through the word is checked just for the kinds the table names, so a new
  // FailureKind needs a row here to be covered.
  for (const Case& c : cases) {
    EXPECT_EQ(classifyFailure(c.type, c.message), c.kind) << c.message;
    // Every kind has a word that reads back as itself.
    EXPECT_EQ(failureFromWord(failureWord(c.kind)), c.kind);
  }
}

// Each row goes the whole way: a TaskDone becomes a record, the record an exact line, and the line
// a record again. The comparison is on full text, so a change to a key's name, its order or its
// presence fails here.
TEST(HistoryTest, RecordsFromTasksDoneHoldNoResultNorSecret) {
  const Config cfg = config();
  // The fractions show that times are cut to whole seconds, not rounded: 23:59:58.750 is written
  // as 23:59:58Z, where rounding would give 23:59:59Z. The two times lie 42.37 s apart, yet the
  // lines expect 42000 ms, because that figure comes from the task's own ran value.
  const SystemTime leased = utc(2027, 1, 2, 23, 59, 58) + 750ms;
  const SystemTime at = utc(2027, 1, 3, 0, 0, 41) + 120ms;
  struct Case {
    const char* name;
    std::string type;
    TaskOutcome outcome;
    std::optional<Json> result;
    bool kept;
    std::string line;
  };
  // The pieces every line has, in the order of its keys.
  const std::string A = R"({"at":"2027-01-03T00:00:41Z",)", C = R"("credits":30,)",
                    L = R"("leasedAt":"2027-01-02T23:59:58Z",)",
                    R = R"("ranMs":42000,"reportMs":350,"taskId":"t-1",)",
                    M = R"("model":"qwen2.5-coder:7b",)", P = R"("provider":"ollama",)",
                    G = R"("type":"ai_pinescript_generation","v":1})",
                    S = R"("type":"qiskit_strategy_scan","v":1})";
  // A key without a value is left out of the line rather than written empty: the scans carry no
  // model or provider, and the handed-back generation has no builtIn. In the rows with the
  // built-in strategy, model and provider are still the configured ones, not the "worker-fallback"
  // that the result names, and the outcome stays completed although a failure is recorded beside
  // it.
  const Case cases[] = {
      {"the model's answer", std::string(kGenerationType), TaskOutcome::kCompleted,
       Json{{"content", "```pine\n//@version=6\nstrategy(\"x\")```"},
            {"provider", "ollama"},
            {"model", "qwen2.5-coder:7b"},
            {"generatedAt", "2027-01-03T00:00:40Z"}},
       false, A + R"("builtIn":false,)" + C + L + M + R"("outcome":"completed",)" + P + R + G},
      {"the built-in strategy for a server that is down", std::string(kGenerationType),
       TaskOutcome::kCompleted,
       Json{{"content", "Fallback attivato ... //@version=6 strategy("},
            {"provider", "worker-fallback"},
            {"model", "deterministic-pinescript-template"},
            {"fallbackReason",
             "Post \"http://127.0.0.1:9/api/chat\": Couldn't connect to server (key-5ecret-9a8b)"}},
       false,
       A + R"("builtIn":true,)" + C + R"("failure":"unreachable",)" + L + M +
           R"("outcome":"completed",)" + P + R + G},
      {"the built-in strategy for an answer without Pine", std::string(kGenerationType),
       TaskOutcome::kCompleted,
       Json{{"content", "..."},
            {"provider", "worker-fallback"},
            {"fallbackReason",
             "il modello locale ha risposto senza un blocco Pine Script valido con "
             "//@version=6"}},
       false,
       A + R"("builtIn":true,)" + C + R"("failure":"no-pine-block",)" + L + M +
           R"("outcome":"completed",)" + P + R + G},
      {"a scan with Qiskit", std::string(kScanType), TaskOutcome::kCompleted,
       Json{{"qiskit_available", true}, {"best_candidate", {{"fastEma", 9}}}}, false,
       A + C + R"("engine":"qiskit",)" + L + R"("outcome":"completed",)" + R + S},
      {"a failed scan", std::string(kScanType), TaskOutcome::kFailed,
       Json{{"error", "exec: \"/secret/python\": executable file not found in $PATH"}}, false,
       A + C + R"("failure":"interpreter-not-found",)" + L + R"("outcome":"failed",)" + R + S},
      {"a generation handed back at a stop", std::string(kGenerationType), TaskOutcome::kHandedBack,
       Json{{"error", std::string(kStoppedError)}}, false,
       A + C + R"("failure":"stopped",)" + L + M + R"("outcome":"handed-back",)" + P + R + G},
      {"a report an earlier run kept, given up", "", TaskOutcome::kGivenUp, std::nullopt, true,
       R"({"at":"2027-01-03T00:00:41Z","credits":30,"outcome":"given-up","ranMs":0,)"
       R"("reportMs":350,"taskId":"t-1","v":1})"},
  };
  for (const Case& c : cases) {
    TaskDone done;
    done.taskId = "t-1";
    done.taskType = c.type;
    // A report kept from an earlier run has no lease time or run time to give. The fields stay at
    // their defaults, which the last row expects as "ranMs":0 and no leasedAt key at all.
    if (!c.kept) {
      done.leasedAt = leased;
      done.ran = 42000ms;
    }
    done.reporting = 350ms;
    done.outcome = c.outcome;
    done.rewardCredits = 30;
    // The task takes the address of this map, so it must stay alive until historyRecordOf has run.
    // A null pointer stands for a task whose result is no longer at hand.
    const ResultMap result = c.result;
    done.result = c.kept ? nullptr : &result;
    const HistoryRecord record = historyRecordOf(done, cfg, at);
    const std::string line = encodeHistoryLine(record);
    EXPECT_EQ(line, c.line + "\n") << c.name;
    // These fragments come from the configuration, from the error messages and from the generated
    // content. They are present in the input of one row or another, so the search shows that a
    // line holds the word for a failure and not its message.
    for (const char* secret : {"key-5ecret", "tok-5ecret", "secret/python", "Couldn't", "//@"})
      EXPECT_EQ(line.find(secret), std::string::npos) << c.name << ": " << secret;
    // And it reads back as it was.
    auto back = decodeHistoryLine(std::string_view(line).substr(0, line.size() - 1));
    // The next line dereferences the decoded record, so a failed decode has to end the test here.
    ASSERT_TRUE(back) << c.name;
    EXPECT_EQ(encodeHistoryLine(*back), line) << c.name;
  }
}

// Texts that need escapes (an id the site chose, a model's name) read back
// as they were written.
TEST(HistoryTest, TextsWithEscapesReadBackWhole) {
  HistoryRecord r;
  r.at = utc(2027, 1, 3, 0, 0, 41);
  // The id mixes quotes, a backslash, markup characters, a control byte, and UTF-8 sequences of
  // two and four bytes, so both the escaped and the multi-byte paths are used in one string.
  r.taskId = "id \"q\" \\ <&> \x01 \xc3\xa9 \xf0\x9f\x98\x80";
  r.taskType = "ai_pinescript_generation";
  // The tab is also what the damaged line further down is made from.
  r.model = "m\tx";
  const std::string line = encodeHistoryLine(r);
  auto back = decodeHistoryLine(std::string_view(line).substr(0, line.size() - 1));
  ASSERT_TRUE(back) << line;
  EXPECT_EQ(back->taskId, r.taskId);
  EXPECT_EQ(back->model, r.model);
  EXPECT_EQ(encodeHistoryLine(*back), line);
  // An escape that is not JSON's makes the line damaged.
  std::string bad = line.substr(0, line.size() - 1);
  bad.replace(bad.find("\\t"), 2, "\\x");
  EXPECT_FALSE(decodeHistoryLine(bad)) << bad;
}

// A line is taken whole or not at all, and each refused line adds one to the skipped count without
// stopping the rest of the text from being read.
TEST(HistoryTest, DamagedLinesAreSkipped) {
  // This line has no type, leasedAt or model, so it also shows that those keys may be missing from
  // a valid record.
  const std::string good =
      R"({"at":"2027-01-03T00:00:41Z","credits":5,"outcome":"completed","ranMs":10,)"
      R"("reportMs":1,"taskId":"a","v":1})";
  // Several rows differ from a valid line in one point only, so that each check is tried by
  // itself. The last one must not count as its first half: two records run together are one
  // damaged line.
  const std::string damaged[] = {
      good.substr(0, 40),                                              // cut short
      "garbage",                                                       //
      R"({"at":"2027-01-03T00:00:41Z","outcome":"completed","v":2})",  // a later version
      R"({"at":"2027-01-03","outcome":"completed","v":1})",            // not a time
      R"({"at":"2027-02-30T00:00:00Z","outcome":"completed","v":1})",  // no such day
      R"({"at":"2027-01-03T00:00:41Z","outcome":"won","v":1})",        // no such outcome
      R"({"at":"2027-01-03T00:00:41Z","credits":1.5,"outcome":"completed","v":1})",
      R"({"at":"2027-01-03T00:00:41Z","outcome":"completed","v":1,"x":{"y":1}})",
      R"({"at":"2027-01-03T00:00:41Z","outcome":"completed","ranMs":-1,"v":1})",
      R"({"outcome":"completed","v":1})",  // no time
      good + good,                         // two mixed
  };
  std::string text = good + "\n";
  for (const std::string& d : damaged) text += d + "\n";
  // A Windows line end, an empty line and a last line without its end are
  // fine.
  text += good + "\r\n\n" + good;
  HistorySummary summary({{"all time", std::nullopt}});
  summary.addText(text);
  // The good line occurs three times, once before the damaged ones and twice after, which gives 3
  // completed and 3 * 5 = 15 credits. The empty line counts neither as a record nor as skipped.
  EXPECT_EQ(summary.figures()[0].completed, 3);
  EXPECT_EQ(summary.figures()[0].credits, 15);
  EXPECT_EQ(summary.skipped(), static_cast<std::int64_t>(std::size(damaged)));
}

// The time given is when the task ended, and the lease time is worked back from it. The builtIn
// argument is left out for scans, which keeps "not applicable" apart from false.
HistoryRecord rec(SystemTime at, std::string_view type, TaskOutcome outcome, std::int64_t credits,
                  milliseconds ran, std::optional<bool> builtIn = {}) {
  HistoryRecord r;
  r.at = at;
  r.leasedAt = at - ran;
  r.ran = ran;
  r.taskId = "t";
  r.taskType = std::string(type);
  r.outcome = outcome;
  r.credits = credits;
  r.builtIn = builtIn;
  return r;
}

// A period includes its first instant, and a record belongs to it by its end time. The 80 s
// generation that ends exactly at midnight was leased at 23:58:40 the day before and still counts
// for today, while the scan that ended at 23:59:59 does not.
TEST(HistoryTest, FiguresOfEachPeriodAcrossMonths) {
  const auto gen = kGenerationType;
  const auto scan = kScanType;
  const auto done = TaskOutcome::kCompleted;
  // "Today" begins at 2027-01-03T00:00Z, the 7 days on 2026-12-28, the 30
  // days on 2026-12-05; the last line is older than all of them.
  const std::vector<HistoryRecord> records = {
      rec(utc(2027, 1, 3, 9), gen, done, 30, 40s, false),
      rec(utc(2027, 1, 3, 0, 0, 0), gen, done, 30, 80s, true),
      rec(utc(2027, 1, 3, 10), scan, TaskOutcome::kFailed, 20, 2s),
      rec(utc(2027, 1, 2, 23, 59, 59), scan, done, 20, 4s),
      rec(utc(2026, 12, 28), gen, done, 30, 20s, true),
      rec(utc(2026, 12, 27, 23), scan, TaskOutcome::kHandedBack, 20, 1s),
      rec(utc(2026, 12, 5), scan, TaskOutcome::kGivenUp, 20, 6s),
      rec(utc(2026, 11, 1), gen, done, 1000, 100s, false),
  };
  // The periods overlap, so one record can count in several of them; nullopt means no lower bound.
  HistorySummary summary({{"today", utc(2027, 1, 3)},
                          {"last 7 days", utc(2026, 12, 28)},
                          {"last 30 days", utc(2026, 12, 5)},
                          {"all time", std::nullopt}});
  for (const HistoryRecord& r : records) summary.add(r);
  struct Want {
    std::int64_t completed, failed, handedBack, givenUp, credits, generations, builtIn;
    std::int64_t genTasks, genAverageMs, genLongestMs, scanTasks, scanAverageMs, scanLongestMs;
  };
  // Averages are cut to whole milliseconds: over 7 days (40 + 80 + 20) s / 3 gives 46666 ms.
  // Credits are summed for completed tasks only. Run times leave out the handed-back scan but keep
  // the failed and the given-up one, so the 30-day average for scans is (2 + 4 + 6) s / 3 = 4000
  // ms.
  const Want want[] = {
      {2, 1, 0, 0, 60, 2, 1, 2, 60000, 80000, 1, 2000, 2000},
      {4, 1, 0, 0, 110, 3, 2, 3, 46666, 80000, 2, 3000, 4000},
      {4, 1, 1, 1, 110, 3, 2, 3, 46666, 80000, 3, 4000, 6000},
      {5, 1, 1, 1, 1110, 4, 2, 4, 60000, 100000, 3, 4000, 6000},
  };
  ASSERT_EQ(summary.figures().size(), std::size(want));
  for (std::size_t i = 0; i < std::size(want); ++i) {
    const HistoryFigures& f = summary.figures()[i];
    const Want& w = want[i];
    SCOPED_TRACE(f.period.name);
    EXPECT_EQ(f.completed, w.completed);
    EXPECT_EQ(f.failed, w.failed);
    EXPECT_EQ(f.handedBack, w.handedBack);
    EXPECT_EQ(f.givenUp, w.givenUp);
    EXPECT_EQ(f.credits, w.credits);
    EXPECT_EQ(f.generations, w.generations);
    EXPECT_EQ(f.builtIn, w.builtIn);
    // A type without tasks in a period may have no entry, and at() would throw for it; an empty
    // TypeFigures stands in.
    const TypeFigures g =
        f.types.count(std::string(gen)) ? f.types.at(std::string(gen)) : TypeFigures{};
    const TypeFigures s =
        f.types.count(std::string(scan)) ? f.types.at(std::string(scan)) : TypeFigures{};
    EXPECT_EQ(g.tasks, w.genTasks);
    EXPECT_EQ(g.average().count(), w.genAverageMs);
    EXPECT_EQ(g.longest.count(), w.genLongestMs);
    EXPECT_EQ(s.tasks, w.scanTasks);
    EXPECT_EQ(s.average().count(), w.scanAverageMs);
    EXPECT_EQ(s.longest.count(), w.scanLongestMs);
  }
  // The text rounds where the figures are cut: 46666 ms reads as 47 s, and 2 of 3 as 67 %. The
  // handed-back and given-up parts appear only in periods that have such tasks.
  EXPECT_EQ(historyText(summary),
            "Today: 2 completed (+60 credits), 1 failed; generations 60 s on average, longest 80 "
            "s; scans 2 s on average, longest 2 s; 50 % of generations (1 of 2) answered with the "
            "built-in strategy.\n"
            "Last 7 days: 4 completed (+110 credits), 1 failed; generations 47 s on average, "
            "longest 80 s; scans 3 s on average, longest 4 s; 67 % of generations (2 of 3) "
            "answered with the built-in strategy.\n"
            "Last 30 days: 4 completed (+110 credits), 1 failed, 1 handed back at a stop, 1 "
            "report given up; generations 47 s on average, longest 80 s; scans 4 s on average, "
            "longest 6 s; 67 % of generations (2 of 3) answered with the built-in strategy.\n"
            "All time: 5 completed (+1110 credits), 1 failed, 1 handed back at a stop, 1 report "
            "given up; generations 60 s on average, longest 100 s; scans 4 s on average, longest "
            "6 s; 50 % of generations (2 of 4) answered with the built-in strategy.\n");
  // Unlike the text, the JSON keeps milliseconds, zero counts and the period's name in lower case.
  // Only the first period and the end of the last one are compared.
  const std::string json = historyJSON(summary);
  EXPECT_TRUE(json.starts_with(
      R"({"periods":[{"builtIn":1,"completed":2,"credits":60,"failed":1,"generations":2,)"
      R"("givenUp":0,"handedBack":0,"name":"today","since":"2027-01-03T00:00:00Z","types":)"
      R"({"ai_pinescript_generation":{"averageMs":60000,"longestMs":80000,"tasks":2},)"
      R"("qiskit_strategy_scan":{"averageMs":2000,"longestMs":2000,"tasks":1}}},)"))
      << json;
  // A period without a lower bound is written with a null since. No lines were parsed here, as the
  // records were added directly, so skippedLines is 0.
  EXPECT_TRUE(json.ends_with(R"("name":"all time","since":null,)"
                             R"("types":{"ai_pinescript_generation":{"averageMs":60000,)"
                             R"("longestMs":100000,"tasks":4},"qiskit_strategy_scan":)"
                             R"({"averageMs":4000,"longestMs":6000,"tasks":3}}}],)"
                             R"("skippedLines":0})"
                             "\n"))
      << json;
}

TEST(HistoryTest, PeriodsFromLocalMidnights) {
  // A stand-in for localDayStart: a zone 5 hours behind UTC.
  auto dayStart = [](SystemTime t, int back) -> SystemTime {
    // The time is shifted to local, cut to the day, moved back and shifted to UTC again. For
    // 2027-01-03T02:00Z the local time is 21:00 on January 2, so today began at 05:00Z on January
    // 2.
    const auto local = t - hours(5);
    return std::chrono::floor<std::chrono::days>(local) - std::chrono::days(back) + hours(5);
  };
  // The unary plus turns the captureless lambda into a plain function pointer.
  const auto periods = historyPeriods(utc(2027, 1, 3, 2), 3, +dayStart);
  ASSERT_EQ(periods.size(), 5u);
  EXPECT_EQ(periods[0].name, "today");
  EXPECT_EQ(periods[0].since, utc(2027, 1, 2, 5));
  // A period of N days counts today as one of them, so it starts N - 1 midnights back: 6 for the
  // week, 29 for the 30 days and 2 for the 3 days asked for.
  EXPECT_EQ(periods[1].since, utc(2026, 12, 27, 5));
  EXPECT_EQ(periods[2].since, utc(2026, 12, 4, 5));
  EXPECT_EQ(periods[3].name, "last 3 days");
  EXPECT_EQ(periods[3].since, utc(2026, 12, 31, 5));
  EXPECT_EQ(periods[4].name, "all time");
  EXPECT_FALSE(periods[4].since);
  // A count of one drops the number from the name.
  EXPECT_EQ(historyPeriods(utc(2027, 1, 3, 2), 1, +dayStart)[3].name, "last day");
}

// The last second of January in UTC still belongs to the January file, and months have two digits.
// The check on names must refuse a one-digit month, another extension, a prefixed temporary name
// and a year that is not all digits.
TEST(HistoryTest, FileNamesByMonth) {
  EXPECT_EQ(historyFileName(utc(2027, 1, 31, 23, 59, 59)), "2027-01.jsonl");
  EXPECT_EQ(historyFileName(utc(2026, 12, 1)), "2026-12.jsonl");
  EXPECT_TRUE(isHistoryFileName("2026-12.jsonl"));
  for (const char* name : {"2026-12.json", "2026-1.jsonl", ".tmp-2026-12.jsonl", "x026-12.jsonl"})
    EXPECT_FALSE(isHistoryFileName(name)) << name;
}

TEST(HistoryTest, ReadsTheFolderSkippingOtherFiles) {
  const fs::path dir = fs::path(testing::TempDir()) / "history-read";
  // Clears what a run that stopped at a failed assertion may have left behind, since the removal
  // at the end is then not reached.
  fs::remove_all(dir);
  HistorySummary none({{"all time", std::nullopt}});
  // No folder yet: no history, no error.
  EXPECT_TRUE(readHistory(dir.string(), none));
  EXPECT_EQ(none.figures()[0].completed, 0);
  fs::create_directories(dir / "history");
  const std::string line =
      R"({"at":"2027-01-03T00:00:41Z","credits":5,"outcome":"completed","ranMs":10,)"
      R"("reportMs":1,"taskId":"a","v":1})"
      "\n";
  // Each stream is a temporary that is closed at the end of its statement, so the files are
  // complete before readHistory opens them. The record is dated January 2027 but sits in the
  // December file, and it counts all the same.
  std::ofstream(dir / "history" / "2026-12.jsonl") << line;
  std::ofstream(dir / "history" / "2027-01.jsonl") << line << line;
  std::ofstream(dir / "history" / "notes.txt") << line;
  HistorySummary summary({{"all time", std::nullopt}});
  ASSERT_TRUE(readHistory(dir.string(), summary));
  // One line from the first file and two from the second make 3; a fourth would mean that
  // notes.txt was read.
  EXPECT_EQ(summary.figures()[0].completed, 3);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tessarock
