// The record of the contributor's work: one JSON line for each task done
// with, appended to history/YYYY-MM.jsonl in the state folder (the month of
// the line's "at", in UTC), and the figures that `tessarock-worker history`
// shows from those lines.
//
// A line holds when the task was leased and done with, how long it ran and
// how long its report took, its id and type, its outcome, the promised
// credits, for a generation the provider and model and whether the built-in
// strategy went to the site and why, for a scan whether Qiskit ranked it,
// and for a failure its kind. Never the task's input, its result, an error
// message, the token or the API key: a line is built only from the fields
// below, each a fixed word, a number, a time, or a name the worker was given
// (task id and type, provider, model).
//
// Lines are written whole in one append (appendLine in
// platform/state_files.h); a reader skips every line that does not decode,
// as a line cut short by a full disk or a power cut does not.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "site/task_fwd.h"
#include "worker/loop_state.h"

namespace tessarock {

// The folder of the history files, inside the state folder.
inline constexpr std::string_view kHistoryFolder = "history";

// Why a task failed or its generation was answered with the built-in
// strategy, as far as the message says. The streak warnings group failures
// by it; the history lines name it.
enum class FailureKind {
  kNone,
  // Generation: the model server could not be reached, did not answer in
  // time, answered with an error status, answered without a Pine Script v6
  // block, or failed otherwise (an answer it could not decode, a pull).
  kUnreachable,
  kTooSlow,
  kErrorStatus,
  kNoPineBlock,
  kModelOther,
  // Scan: the interpreter was not found, the script failed (its error), or
  // it printed something that is not a JSON object.
  kInterpreterNotFound,
  kScriptError,
  kBadOutput,
  // A stop cut the task short or handed it back.
  kStopped,
  kOther,
};

// The kind's word in a history line ("unreachable", "too-slow", ...);
// empty for kNone.
std::string_view failureWord(FailureKind kind);
// The word read back; nullopt for a word it does not know.
std::optional<FailureKind> failureFromWord(std::string_view word);

// The kind of a task's failure message for a task of `taskType`
// (kStoppedError is kStopped whatever the type).
FailureKind classifyFailure(std::string_view taskType, std::string_view message);

// How a generation's result came about: the built-in strategy in the place
// of the model's answer (`builtIn`), and why (kNoPineBlock, or the kind of
// the model server's error). kNone for the model's own answer, the demo
// answer, or a result that is not a generation's.
FailureKind builtInReason(const ResultMap& result);

// One line of the history.
struct HistoryRecord {
  // When the task was done with (the line's time); whole seconds.
  SystemTime at{};
  // When it was leased; nullopt for a report an earlier run kept.
  std::optional<SystemTime> leasedAt;
  std::chrono::milliseconds ran{0};
  std::chrono::milliseconds reporting{0};
  std::string taskId;
  // Empty when not known (a report an earlier run kept).
  std::string taskType;
  TaskOutcome outcome = TaskOutcome::kCompleted;
  std::int64_t credits = 0;
  // A generation's provider and model: those of the answer, or the
  // configured ones when the built-in strategy was sent or the task failed.
  std::string provider;
  std::string model;
  // Generations only: whether the built-in strategy was sent.
  std::optional<bool> builtIn;
  // A scan's engine: "qiskit" or "classical"; empty when unknown.
  std::string engine;
  // Why the built-in strategy was sent, or why the task failed.
  FailureKind failure = FailureKind::kNone;
};

inline constexpr std::string_view kGenerationType = "ai_pinescript_generation";
inline constexpr std::string_view kScanType = "qiskit_strategy_scan";

// The record of a task done with, taken at `at`: the figures of `done`,
// and from its result only the provider, model, engine and the kinds of
// failure. `cfg` gives the configured provider and model.
HistoryRecord historyRecordOf(const TaskDone& done, const Config& cfg, SystemTime at);

// One line: compact JSON, keys in ascending order, ending in "\n".
std::string encodeHistoryLine(const HistoryRecord& record);
// The record of one line (without its line break); nullopt for a line that
// is not one (damaged, cut short, of an unknown shape).
std::optional<HistoryRecord> decodeHistoryLine(std::string_view line);

// The name of the file a record at `at` goes to: "YYYY-MM.jsonl" (UTC).
std::string historyFileName(SystemTime at);
// Whether `name` is such a name.
bool isHistoryFileName(std::string_view name);

// ---- The figures of `history` ----

// One period of the figures: the lines whose "at" is at or after `since`
// (every line when nullopt).
struct HistoryPeriod {
  // "today", "last 7 days", "all time", ...
  std::string name;
  std::optional<SystemTime> since;
};

struct TypeFigures {
  // Tasks that ran (completed or failed; not those handed back unrun or
  // cut short).
  std::int64_t tasks = 0;
  std::chrono::milliseconds total{0};
  std::chrono::milliseconds longest{0};
  std::chrono::milliseconds average() const {
    return tasks == 0 ? std::chrono::milliseconds(0) : total / tasks;
  }
};

struct HistoryFigures {
  HistoryPeriod period;
  std::int64_t completed = 0;
  std::int64_t failed = 0;
  std::int64_t handedBack = 0;
  std::int64_t givenUp = 0;
  // The credits the completed tasks promised.
  std::int64_t credits = 0;
  // By task type, in byte order of the type.
  std::map<std::string, TypeFigures> types;
  // Generations completed, and how many of them the built-in strategy
  // answered.
  std::int64_t generations = 0;
  std::int64_t builtIn = 0;
};

// Sums records into the figures of each period.
class HistorySummary final {
 public:
  explicit HistorySummary(std::vector<HistoryPeriod> periods);
  void add(const HistoryRecord& record);
  // Decodes each line of `text` (a file's content) and adds it; counts the
  // lines that do not decode (an empty last line is none).
  void addText(std::string_view text);
  const std::vector<HistoryFigures>& figures() const { return figures_; }
  std::int64_t skipped() const { return skipped_; }

 private:
  std::vector<HistoryFigures> figures_;
  std::int64_t skipped_ = 0;
};

// The periods `history` shows at `now`: today, the last 7 days, the last
// 30 days, the last `days` days when given, and all time. `dayStart(now,
// n)` is the local midnight n days before today's (localDayStart).
std::vector<HistoryPeriod> historyPeriods(SystemTime now, std::optional<int> days,
                                          SystemTime (*dayStart)(SystemTime, int));

// The text of `history`: one line per period, then a line for skipped
// lines when there were any.
std::string historyText(const HistorySummary& summary);
// The same as JSON (compact, one line, ending in "\n").
std::string historyJSON(const HistorySummary& summary);

// Reads every history file in stateDir/history into `summary`. An error
// when the folder cannot be listed or a file cannot be read; a missing
// folder is no history yet (no error, nothing added).
Status readHistory(const std::string& stateDir, HistorySummary& summary);

// `tessarock-worker history`: the figures of the state folder's history
// (the settings say where it is) as text or, with `json`, as JSON, with a
// row for the last `days` days when given. Reads the files only: no
// worker needs to run, and the site is never asked. Returns 0, or 1 when
// the folder is not known or its files cannot be read.
int historyCommand(bool json, std::optional<int> days);

}  // namespace tessarock
