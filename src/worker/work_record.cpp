/*
 * Keeps account of the worker's tasks and tells of them in three ways: a summary line for each
 * period, a warning when one type of task keeps failing alike, and a history line for each
 * finished task. leaseAnswered counts the site's answers and opens a span of working time, taskRan
 * feeds the streaks, and taskDone counts the outcome, closes the span and writes the history.
 * checkpoint adds up paused time and, once the period is full, prints the summary and starts a new
 * tally. The spans rest on workingSince_, lastMark_ and periodStart_, which these calls share.
 */
#include "worker/work_record.h"

#include <algorithm>
#include <utility>

#include "base/console_text.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/state_files.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;

// Whole minutes of `d`, rounded to the nearest.
std::int64_t minutesOf(milliseconds d, milliseconds minute) {
  // `minute` is the length of a minute in milliseconds and a divisor, so zero is caught here. With
  // 60000, a duration of 90000 gives 2 and one of 89999 gives 1.
  if (d.count() <= 0 || minute.count() <= 0) return 0;
  return (d.count() + minute.count() / 2) / minute.count();
}

std::string requests(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " request" : " requests") + " for work";
}

// An error message as one short piece of a line.
std::string shortError(std::string_view message) {
  SqueezedText s = squeezeWhiteSpace(consoleText(message), 200);
  return s.leftOut > 0 ? s.text + " ..." : s.text;
}

bool openAIProvider(const Config& cfg) {
  return cfg.LocalAIProvider == "openai-compatible" || cfg.LocalAIProvider == "lmstudio";
}

// What went wrong, in words, and what to do about it (the advice of the
// checks at start where they give one).
std::pair<std::string, std::string> failureWords(FailureKind kind, const Config& cfg) {
  const std::string fixPython =
      "Check that PYTHON names a Python 3.6 or newer interpreter (its full path if need be).";
  switch (kind) {
    case FailureKind::kUnreachable:
      return {"the model server could not be reached",
              openAIProvider(cfg) ? "Start the server (LM Studio: its local server) or set "
                                    "LOCAL_AI_BASE_URL to its address."
                                  : "Start Ollama (\"ollama serve\") or set OLLAMA_HOST to its "
                                    "address."};
    case FailureKind::kTooSlow:
      return {"the model server did not answer in time",
              "Raise LOCAL_AI_TIMEOUT_SECONDS, or choose a smaller model."};
    case FailureKind::kErrorStatus:
      return {"the model server answered with an error status",
              openAIProvider(cfg)
                  ? "Check LOCAL_AI_MODEL and LOCAL_AI_BASE_URL (it usually ends in /v1)."
                  : "Check OLLAMA_MODEL and OLLAMA_HOST."};
    case FailureKind::kNoPineBlock:
      return {"the model answered without a Pine Script v6 block",
              "Choose a model that writes code (OLLAMA_MODEL or LOCAL_AI_MODEL)."};
    case FailureKind::kModelOther:
      return {"the model server's answer could not be used",
              "Check that the address and the model name are the model server's."};
    case FailureKind::kInterpreterNotFound:
      return {"the interpreter was not found",
              "Install Python 3 (python.org) or set PYTHON to your interpreter's full path."};
    case FailureKind::kScriptError:
      return {"the ranking script failed", fixPython};
    case FailureKind::kBadOutput:
      return {"the interpreter printed no JSON object", fixPython};
    // Named one by one and without a default, so that a compiler that checks switches can point
    // out a kind added later. StreakTracker::add returns early for a stop and for kNone.
    case FailureKind::kStopped:
    case FailureKind::kOther:
    case FailureKind::kNone:
      break;
  }
  return {"the task failed", fixPython};
}

}  // namespace

std::optional<std::string> periodLine(const PeriodTally& t, std::int64_t periodMinutes,
                                      milliseconds minute) {
  const std::string head = periodMinutes == 60 ? std::string("Last hour: ")
                                               : "Last " + std::to_string(periodMinutes) + " min: ";
  const std::int64_t tasks = t.completed + t.failed + t.undelivered;
  // The test of `leased` matters for a task still unfinished at the period's end: the line then
  // takes the long form with its zeros, rather than saying there was no task.
  if (tasks == 0 && t.leased == 0) {
    // Nothing was asked and nothing failed, for instance through a whole period of pause: no line
    // at all.
    if (t.noTask == 0 && t.leaseErrors == 0) return std::nullopt;
    std::string line = head + "no task; ";
    if (t.leaseErrors == 0) return line + "the site answered " + requests(t.noTask) + " with none.";
    if (t.noTask == 0) {
      // One failure reads "1 request for work failed with: ...", three read "3 requests for work
      // failed, the last with: ...", since only the last error is kept.
      line += requests(t.leaseErrors) + (t.leaseErrors == 1 ? " failed" : " failed, the last");
    } else {
      line += "the site answered " + requests(t.noTask) + " with none and " +
              std::to_string(t.leaseErrors) +
              (t.leaseErrors == 1 ? " failed" : " failed, the last");
    }
    return line + " with: " + shortError(t.lastError) + ".";
  }
  std::string line = head + std::to_string(t.completed) + " completed (+" +
                     std::to_string(t.credits) + " credits), " + std::to_string(t.failed) +
                     " failed";
  if (t.undelivered > 0) {
    line += ", " + std::to_string(t.undelivered) + (t.undelivered == 1 ? " report" : " reports") +
            " not delivered";
  }
  if (t.builtIn > 0)
    line += ", " + std::to_string(t.builtIn) + " answered with the built-in strategy";
  const std::int64_t all = minutesOf(t.length, minute);
  // The parts are rounded one by one and could add up to more than the whole, so each is capped by
  // what is left. Of 60 minutes, 20.5 paused and 39.5 working round to 21 and 40; working is cut
  // to 39 and waiting comes to 0 instead of -1.
  const std::int64_t paused = std::min(all, minutesOf(t.paused, minute));
  const std::int64_t working = std::min(all - paused, minutesOf(t.working, minute));
  line += "; working " + std::to_string(working) + " min, waiting for tasks " +
          std::to_string(all - paused - working) + " min";
  if (paused > 0) line += ", paused " + std::to_string(paused) + " min";
  return line + ".";
}

// Uses the streak's count at this moment, so the text from holding goes on counting after add has
// given its one warning.
std::string StreakTracker::words(std::string_view taskType, const Streak& s, const Config& cfg) {
  const bool generation = taskType == kGenerationType;
  const auto [what, fix] = failureWords(s.kind, cfg);
  std::string line =
      std::to_string(s.count) + (generation ? " generation tasks" : " scans") + " in a row " +
      (s.builtIn ? "were answered with the built-in strategy" : "failed") + ": " + what;
  if (!s.lastError.empty()) line += " (last error: " + shortError(s.lastError) + ")";
  return line + ". " + fix + " \"tessarock-worker --self-test\" tries the setup without the site.";
}

// A streak is a run of tasks of one type that went wrong in the same way, with the same kind and
// the same use of the built-in strategy. Generations and scans are counted apart, so a good scan
// does not end a streak of bad generations.
std::optional<std::string> StreakTracker::add(std::string_view taskType, FailureKind kind,
                                              bool builtIn, std::string_view message,
                                              const Config& cfg) {
  // Any other task type has no streak, and the null check below lets it pass without a word.
  Streak* s = taskType == kGenerationType ? &generation_ : taskType == kScanType ? &scan_ : nullptr;
  // A stop says nothing of the setup.
  if (s == nullptr || kind == FailureKind::kStopped) return std::nullopt;
  // Only a generation has a built-in answer.
  builtIn = builtIn && s == &generation_;
  if (kind == FailureKind::kNone) {
    *s = Streak{};
    return std::nullopt;
  }
  // Another way of failing starts the count anew but leaves `said` alone: between two successes
  // there is at most one warning, while holding reports the new kind once its count is high
  // enough.
  if (s->kind != kind || s->builtIn != builtIn) {
    s->kind = kind;
    s->builtIn = builtIn;
    s->count = 0;
  }
  ++s->count;
  s->lastError = std::string(message);
  if (s->count < kStreak || s->said) return std::nullopt;
  s->said = true;
  return "Warning: " + words(taskType, *s, cfg);
}

// Does not look at `said`: the text stands as long as a streak does, and is empty when neither
// type has one.
std::string StreakTracker::holding(const Config& cfg) const {
  std::string out;
  if (generation_.count >= kStreak) out = words(kGenerationType, generation_, cfg);
  if (scan_.count >= kStreak) {
    if (!out.empty()) out += ' ';
    out += words(kScanType, scan_, cfg);
  }
  return out;
}

WorkRecord::WorkRecord(const Config& cfg, const std::string& stateDir, std::int64_t periodMinutes,
                       milliseconds minute, LoopState* state, Sink sink, Now now)
    : cfg_(cfg),
      historyDir_(stateDir.empty() ? std::string()
                                   : joinPath(stateDir, std::string(kHistoryFolder))),
      periodMinutes_(periodMinutes),
      minute_(minute),
      state_(state),
      sink_(std::move(sink)),
      now_(std::move(now)) {
  // An empty clock falls back to the system's, so now_ can be called without a check; an empty
  // sink is dealt with in say.
  if (!now_) now_ = [] { return std::chrono::system_clock::now(); };
}

void WorkRecord::say(const std::string& line) const {
  if (sink_) {
    sink_(line);
  } else {
    consoleWrite(line + "\n");
  }
}

void WorkRecord::endWork(SystemTime now) {
  // Both taskDone and checkpoint end the span, and the second call finds nothing open, so the time
  // is not added twice.
  if (!workingSince_) return;
  // If the clock was set back, the span adds nothing but is still closed.
  if (now > *workingSince_)
    tally_.working += std::chrono::duration_cast<milliseconds>(now - *workingSince_);
  workingSince_.reset();
}

void WorkRecord::leaseAnswered(SiteAnswer answer, const std::string& error, SystemTime at) {
  // The first call, here or in checkpoint, starts the period, so time before the first answer or
  // checkpoint is not counted as waiting.
  if (!periodStart_) periodStart_ = lastMark_ = at;
  switch (answer) {
    case SiteAnswer::kTask:
      ++tally_.leased;
      // Working time runs from the lease to taskDone, so it covers more than the run of the task
      // itself.
      workingSince_ = at;
      break;
    case SiteAnswer::kNoTask:
      ++tally_.noTask;
      break;
    case SiteAnswer::kError:
      ++tally_.leaseErrors;
      tally_.lastError = error;
      break;
    case SiteAnswer::kNone:
      break;
  }
}

void WorkRecord::taskRan(const std::string& taskType, const ResultMap& result,
                         const std::optional<std::string>& error) {
  FailureKind kind = FailureKind::kNone;
  bool builtIn = false;
  std::string message;
  if (error) {
    kind = classifyFailure(taskType, *error);
    message = *error;
  } else if (taskType == kGenerationType) {
    // A generation can succeed and still carry the built-in strategy. Its reason is passed on as
    // the kind, so the streak sees a setup that does not work although the task did not fail.
    kind = builtInReason(result);
    builtIn = kind != FailureKind::kNone;
    if (builtIn) message = str(*result, "fallbackReason", "");
  }
  if (auto line = streaks_.add(taskType, kind, builtIn, message, cfg_)) say(*line);
  if (state_ != nullptr) {
    // After a success the text is empty again, which clears the warning in the shared state.
    std::string holding = streaks_.holding(cfg_);
    state_->update([&](LoopSnapshot& s) { s.warning = std::move(holding); });
  }
}

void WorkRecord::taskDone(const TaskDone& done) {
  const SystemTime now = now_();
  switch (done.outcome) {
    case TaskOutcome::kCompleted:
      ++tally_.completed;
      {
        // Held at the range's ends, as the run's tally is.
        RunTally sum;
        sum.credits = tally_.credits;
        sum.addCredits(done.rewardCredits);
        tally_.credits = sum.credits;
      }
      // Counted on top of `completed`, not instead of it. The result may be null, so that is
      // tested first.
      if (done.result != nullptr && done.taskType == kGenerationType &&
          builtInReason(*done.result) != FailureKind::kNone)
        ++tally_.builtIn;
      break;
    case TaskOutcome::kFailed:
    // A task handed back goes into the same count as a failed one; the summary has no words of its
    // own for it.
    case TaskOutcome::kHandedBack:
      ++tally_.failed;
      break;
    case TaskOutcome::kGivenUp:
      ++tally_.undelivered;
      break;
  }
  // Comes before the return below, so that working time is kept also when there is no history
  // folder.
  endWork(now);
  if (historyDir_.empty()) return;
  const HistoryRecord record = historyRecordOf(done, cfg_, now);
  // The file's name comes from the record's own time, so a record and the file it lands in agree.
  const Status written =
      appendLine(historyDir_, historyFileName(record.at), encodeHistoryLine(record));
  // Tried again with every task (the disk may have room again), said once.
  if (!written && !historyFailed_) {
    historyFailed_ = true;
    say("History: " + written.error().message() +
        "; tasks go on, but this run's history may have gaps.");
  }
}

void WorkRecord::checkpoint(const LoopSnapshot& state, SystemTime now) {
  if (!periodStart_) periodStart_ = lastMark_ = now;
  // Closes a span that no taskDone has ended, so a lease cannot go on counting as work past this
  // point.
  endWork(now);
  if (state.activity == LoopActivity::kPaused) {
    // Starts at the later of the last mark and the pause's beginning. With a mark at 10:00, a
    // pause since 10:05 and a checkpoint at 10:10, 5 minutes are added; the next one at 10:15
    // counts from 10:10.
    const SystemTime from = std::max(*lastMark_, state.since);
    if (now > from) tally_.paused += std::chrono::duration_cast<milliseconds>(now - from);
  }
  lastMark_ = now;
  // A period of zero or less turns the summary off; the streaks and the history do not depend on
  // it.
  if (periodMinutes_ <= 0) return;
  const auto length = std::chrono::duration_cast<milliseconds>(now - *periodStart_);
  // Looked at only when checkpoint is called, so a period can run over. The tally then takes the
  // real length, and the minutes in the line add up to that.
  if (length < minute_ * periodMinutes_) return;
  tally_.length = length;
  if (auto line = periodLine(tally_, periodMinutes_, minute_)) say(*line);
  // The new period begins even when periodLine had nothing to say, so a silent period does not
  // stretch the next one.
  tally_ = PeriodTally{};
  periodStart_ = now;
}

}  // namespace tessarock
