/*
 * Turns finished tasks into one-line history records, reads such lines back, and sums them into
 * the figures the history command prints. When a record is made, historyRecordOf picks the few
 * facts to keep, with classifyFailure naming the reason, and encodeHistoryLine writes them as
 * JSON. Reading runs the other way: historyCommand sets up the periods, readHistory hands each
 * monthly file to HistorySummary::addText, decodeHistoryLine checks each line, and add counts it
 * in the periods it falls in. historyText or historyJSON then renders the totals. Both directions
 * share the word tables, so changing a word there also changes how lines already on disk are read.
 */
#include "worker/history.h"

#include <array>
#include <charconv>
#include <cstdio>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/state_files.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;

// Read in both directions, by failureWord and failureFromWord, so both the kinds and the words
// must stay unique. The empty word for kNone means that an empty "failure" text reads back as no
// failure.
constexpr std::array<std::pair<FailureKind, std::string_view>, 11> kFailureWords{{
    {FailureKind::kUnreachable, "unreachable"},
    {FailureKind::kTooSlow, "too-slow"},
    {FailureKind::kErrorStatus, "error-status"},
    {FailureKind::kNoPineBlock, "no-pine-block"},
    {FailureKind::kModelOther, "model-error"},
    {FailureKind::kInterpreterNotFound, "interpreter-not-found"},
    {FailureKind::kScriptError, "script-error"},
    {FailureKind::kBadOutput, "bad-output"},
    {FailureKind::kStopped, "stopped"},
    {FailureKind::kOther, "other"},
    {FailureKind::kNone, ""},
}};

// Stricter than the failure words: a line whose outcome is not in this table is refused, because
// add could not tell which counter it belongs to.
constexpr std::array<std::pair<TaskOutcome, std::string_view>, 4> kOutcomeWords{{
    {TaskOutcome::kCompleted, "completed"},
    {TaskOutcome::kFailed, "failed"},
    {TaskOutcome::kHandedBack, "handed-back"},
    {TaskOutcome::kGivenUp, "given-up"},
}};

// The reason the generation task gives when the answer has no Pine block.
constexpr std::string_view kNoPineReason = "senza un blocco Pine Script valido";

bool has(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

// " returned 503: " from unsuccessfulReply: an error status.
bool namesErrorStatus(std::string_view message) {
  // Looks at each " returned " in turn, since the same word may also stand earlier in the message
  // without a status after it.
  for (auto at = message.find(" returned "); at != std::string_view::npos;
       at = message.find(" returned ", at + 1)) {
    // 10 is the length of " returned " with both its spaces, so i starts at the first character
    // that could be a digit.
    std::size_t i = at + 10;
    std::size_t digits = 0;
    while (i < message.size() && message[i] >= '0' && message[i] <= '9') ++i, ++digits;
    // Exactly three digits and a colon: " returned 503:" matches, while " returned 5031:" and "
    // returned 503 " do not.
    if (digits == 3 && i < message.size() && message[i] == ':') return true;
  }
  return false;
}

// Parses "YYYY-MM-DDTHH:MM:SSZ" exactly.
std::optional<SystemTime> parseTime(std::string_view t) {
  // The length is tested first, so the fixed positions used here and below all exist.
  if (t.size() != 20 || t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' ||
      t[16] != ':' || t[19] != 'Z')
    return std::nullopt;
  // Reads n digits starting at `at`. Gives -1 for anything else, which the range checks below turn
  // into a refusal, so a sign or a space inside a field is not accepted.
  auto num = [&](std::size_t at, std::size_t n) -> int {
    int v = 0;
    for (std::size_t i = at; i < at + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return -1;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  const int y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
            s = num(17, 2);
  // A second of 60 is let through for leap seconds; the sum below carries it over, so 23:59:60
  // becomes 00:00:00 of the next day.
  if (y < 0 || mo < 1 || mo > 12 || d < 1 || h < 0 || h > 23 || mi < 0 || mi > 59 || s < 0 ||
      s > 60)
    return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year(y), month(static_cast<unsigned>(mo)),
                           day(static_cast<unsigned>(d))};
  // The checks above leave the day's upper end open; this one knows the length of each month and
  // refuses, for example, 30 February.
  if (!ymd.ok()) return std::nullopt;
  return sys_days(ymd) + hours(h) + minutes(mi) + seconds(s);
}

// A flat JSON object of strings, integers and booleans, read in one pass
// without building a document: `history` reads a year of lines in a
// fraction of a second this way. Anything else (a nested value, a float, a
// null, a line cut short, bytes after the object) is not a history line.
struct FlatValue {
  // Says which of the members below holds the value. The reader reuses one FlatValue for the whole
  // object, so the other two may still hold what an earlier member left there.
  enum class Kind { kString, kInt, kBool } kind = Kind::kString;
  std::string text;
  std::int64_t number = 0;
  bool flag = false;
};

// A cursor over text it does not own: the text must outlive the reader. Each helper moves i_ past
// what it accepted, and a failed read may leave it anywhere, so a reader serves for one object
// only.
class FlatReader final {
 public:
  explicit FlatReader(std::string_view text) : t_(text) {}

  // Calls field(key, value) for each member; false when the text is not a
  // flat object or field returns false.
  template <class F>
  bool read(F&& field) {
    // Members are handed over as they are met, before the rest of the text is checked. A caller
    // must therefore drop what it gathered when the result is false. A repeated key is reported
    // each time.
    space();
    if (!eat('{')) return false;
    space();
    if (eat('}')) return end();
    std::string key;
    FlatValue value;
    for (;;) {
      // Reached again after a comma, where a key must follow, so {"a":1,} is refused.
      space();
      if (!string(key)) return false;
      space();
      if (!eat(':')) return false;
      space();
      // `this->` is needed because the local variable hides the method of the same name.
      if (!this->value(value) || !field(key, value)) return false;
      space();
      if (eat('}')) return end();
      if (!eat(',')) return false;
    }
  }

 private:
  bool end() {
    space();
    return i_ == t_.size();
  }
  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\r' || t_[i_] == '\n'))
      ++i_;
  }
  bool eat(char c) {
    if (i_ >= t_.size() || t_[i_] != c) return false;
    ++i_;
    return true;
  }
  bool word(std::string_view w) {
    // i_ never passes the end of the text, so substr cannot throw; near the end it gives a shorter
    // piece, which does not match. What follows the word is checked by read, which wants a comma
    // or a brace, so "truex" fails there.
    if (t_.substr(i_, w.size()) != w) return false;
    i_ += w.size();
    return true;
  }
  // A string without escapes (every history line the worker writes, but
  // for an id or a name that needs one) is taken as it stands; one with an
  // escape goes to the JSON reader, which knows every escape.
  bool string(std::string& out) {
    // Also brings the string back to a known state after the callback has moved its content away.
    out.clear();
    if (i_ >= t_.size() || t_[i_] != '"') return false;
    const std::size_t open = i_;
    std::size_t k = i_ + 1;
    bool escaped = false;
    for (; k < t_.size() && t_[k] != '"'; ++k) {
      // JSON allows no raw control characters inside a string, and the quick path below never
      // reaches the JSON reader that would refuse them.
      if (static_cast<unsigned char>(t_[k]) < 0x20) return false;
      if (t_[k] == '\\') {
        escaped = true;
        // Steps over the escaped character so that \" does not end the string. If the text ends in
        // a backslash, k lands beyond the end, which the test after the loop catches.
        ++k;
      }
    }
    if (k >= t_.size()) return false;
    i_ = k + 1;
    if (!escaped) {
      out.assign(t_.substr(open + 1, k - open - 1));
      return true;
    }
    // The slice includes both quotes, which makes it a complete JSON document of its own.
    auto decoded = decodeJSON(t_.substr(open, i_ - open));
    if (!decoded || !decoded->is_string()) return false;
    out = decoded->get<std::string>();
    return true;
  }
  bool value(FlatValue& v) {
    if (i_ >= t_.size()) return false;
    const char c = t_[i_];
    if (c == '"') {
      v.kind = FlatValue::Kind::kString;
      return string(v.text);
    }
    if (c == 't' || c == 'f') {
      v.kind = FlatValue::Kind::kBool;
      v.flag = c == 't';
      return word(v.flag ? "true" : "false");
    }
    // An integer: an optional minus and digits, with no fraction or
    // exponent after them.
    const std::size_t start = i_;
    if (c == '-') ++i_;
    const std::size_t digits = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') ++i_;
    // Refuses a lone minus and, as JSON does, leading zeros: "-" and "007" fail, "0" and "-12"
    // pass.
    if (i_ == digits || (t_[digits] == '0' && i_ - digits > 1)) return false;
    if (i_ < t_.size() && (t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E')) return false;
    v.kind = FlatValue::Kind::kInt;
    // from_chars reports a number outside the 64-bit range as an error, so 9223372036854775808
    // makes the line unreadable instead of wrapping round.
    const auto [ptr, ec] = std::from_chars(t_.data() + start, t_.data() + i_, v.number);
    return ec == std::errc{} && ptr == t_.data() + i_;
  }

  std::string_view t_;
  std::size_t i_ = 0;
};

std::string plural(std::int64_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// "41 %": the share, rounded to the nearest whole per cent.
std::string percent(std::int64_t part, std::int64_t whole) {
  // Adds half of the divisor before dividing, so halves round up: 1 of 8 gives (200 + 8) / 16 =
  // 13, and 5 of 12 gives (1000 + 12) / 24 = 42. An empty whole counts as 0 %.
  const std::int64_t p = whole == 0 ? 0 : (part * 200 + whole) / (whole * 2);
  return std::to_string(p) + " %";
}

// "generations" / "scans" / the type itself.
std::string typeWords(const std::string& type) {
  if (type == kGenerationType) return "generations";
  if (type == kScanType) return "scans";
  return type.empty() ? std::string("reports of an earlier run") : "tasks of type " + type;
}

}  // namespace

std::string_view failureWord(FailureKind kind) {
  for (const auto& [k, word] : kFailureWords) {
    if (k == kind) return word;
  }
  return "";
}

// A linear search, as in failureWord. An unknown word is told apart from the empty one, which
// gives kNone; decodeHistoryLine relies on this to file unknown words under kOther.
std::optional<FailureKind> failureFromWord(std::string_view word) {
  for (const auto& [k, w] : kFailureWords) {
    if (w == word) return k;
  }
  return std::nullopt;
}

// Works from the wording of the message alone, so the texts matched here must change together with
// the places that produce them. The first match wins, and the result is never kNone, which
// builtInReason depends on.
FailureKind classifyFailure(std::string_view taskType, std::string_view message) {
  if (message == kStoppedError) return FailureKind::kStopped;
  if (taskType == kScanType) {
    // Both parts are needed: an "exec: " message without "not found" falls through to kOther.
    if (message.starts_with("exec: ") && has(message, "not found")) {
      return FailureKind::kInterpreterNotFound;
    }
    if (message.starts_with("qiskit worker failed:")) return FailureKind::kScriptError;
    if (message.starts_with("invalid qiskit JSON:")) return FailureKind::kBadOutput;
    return FailureKind::kOther;
  }
  if (taskType == kGenerationType) {
    if (has(message, kNoPineReason)) return FailureKind::kNoPineBlock;
    // curl's words for a deadline that passed.
    if (has(message, "Timeout was reached") || has(message, "timed out")) {
      return FailureKind::kTooSlow;
    }
    // Tested after the time-outs, so a message that says both "Failed to connect" and "timed out"
    // counts as too slow, not as unreachable.
    if (has(message, "Couldn't connect") || has(message, "Could not resolve") ||
        has(message, "Connection refused") || has(message, "Failed to connect")) {
      return FailureKind::kUnreachable;
    }
    if (namesErrorStatus(message)) return FailureKind::kErrorStatus;
    return FailureKind::kModelOther;
  }
  return FailureKind::kOther;
}

// Sorts the result's "fallbackReason" by the rules for generation errors. Any non-empty reason
// gives a kind other than kNone, so callers can take kNone to mean that the built-in strategy was
// not used.
FailureKind builtInReason(const ResultMap& result) {
  if (!result || !result->is_object()) return FailureKind::kNone;
  const std::string reason = str(*result, "fallbackReason", "");
  if (reason.empty()) return FailureKind::kNone;
  const FailureKind kind = classifyFailure(kGenerationType, reason);
  return kind;
}

HistoryRecord historyRecordOf(const TaskDone& done, const Config& cfg, SystemTime at) {
  HistoryRecord r;
  // A line stores its times to the second. Rounding here makes the record equal to what decoding
  // its line gives back.
  r.at = std::chrono::floor<std::chrono::seconds>(at);
  if (done.leasedAt) r.leasedAt = std::chrono::floor<std::chrono::seconds>(*done.leasedAt);
  r.ran = done.ran;
  r.reporting = done.reporting;
  r.taskId = done.taskId;
  r.taskType = done.taskType;
  r.outcome = done.outcome;
  r.credits = done.rewardCredits;
  const Json* result = done.result != nullptr && *done.result ? &**done.result : nullptr;
  const bool object = result != nullptr && result->is_object();
  const std::string error = object ? str(*result, "error", "") : std::string();
  // A result holding nothing but an error is also taken as a failure, whatever the outcome. This
  // way a report that was given up still tells why its task failed.
  const bool failed = done.outcome == TaskOutcome::kFailed ||
                      done.outcome == TaskOutcome::kHandedBack ||
                      (object && result->size() == 1 && !error.empty());
  if (failed && !error.empty()) r.failure = classifyFailure(done.taskType, error);
  // Set after the message was classified, so it overrides that: a task handed back counts as
  // stopped even when its error says something else or is missing.
  if (done.outcome == TaskOutcome::kHandedBack) r.failure = FailureKind::kStopped;
  if (done.taskType == kGenerationType) {
    const bool openAI =
        cfg.LocalAIProvider == "openai-compatible" || cfg.LocalAIProvider == "lmstudio";
    r.provider = cfg.LocalAIProvider;
    // The demo provider has no model to name, so the field stays empty and is left out of the
    // line.
    r.model = cfg.LocalAIProvider == "demo" ? std::string()
              : openAI                      ? cfg.LocalAIModel
                                            : cfg.OllamaModel;
    // For a failed generation builtIn stays unset, which differs from false: nothing was answered,
    // by the model or otherwise.
    if (object && !failed) {
      const FailureKind why = builtInReason(*done.result);
      r.builtIn = why != FailureKind::kNone;
      r.failure = why;
      // The answer's own names, unless the built-in strategy took its
      // place: then the model that was asked is the one to tell.
      if (!*r.builtIn) {
        r.provider = str(*result, "provider", r.provider);
        r.model = str(*result, "model", r.model);
      }
    }
  } else if (done.taskType == kScanType && object && !failed) {
    // The engine is named only when the flag is there and is a boolean; otherwise it stays empty,
    // meaning unknown.
    const auto q = result->find("qiskit_available");
    if (q != result->end() && q->is_boolean()) r.engine = q->get<bool>() ? "qiskit" : "classical";
  }
  return r;
}

std::string encodeHistoryLine(const HistoryRecord& r) {
  Json line = Json::object();
  // decodeHistoryLine refuses any other number here, so raising it makes the new lines unreadable
  // to a reader that still expects 1.
  line["v"] = 1;
  line["at"] = toRFC3339(r.at);
  if (r.leasedAt) line["leasedAt"] = toRFC3339(*r.leasedAt);
  line["ranMs"] = r.ran.count();
  line["reportMs"] = r.reporting.count();
  line["taskId"] = r.taskId;
  if (!r.taskType.empty()) line["type"] = r.taskType;
  for (const auto& [k, word] : kOutcomeWords) {
    if (k == r.outcome) line["outcome"] = std::string(word);
  }
  line["credits"] = r.credits;
  if (!r.provider.empty()) line["provider"] = r.provider;
  if (!r.model.empty()) line["model"] = r.model;
  // Tests whether the value is set, not whether it is true, so a false is written as well.
  // Optional fields that are unset or empty are left out, and decoding gives them back as their
  // defaults.
  if (r.builtIn) line["builtIn"] = *r.builtIn;
  if (!r.engine.empty()) line["engine"] = r.engine;
  if (r.failure != FailureKind::kNone) line["failure"] = std::string(failureWord(r.failure));
  // Only numbers that JSON carries and texts the encoder takes: it cannot fail.
  return encodeJSON(line).value_or("{}") + "\n";
}

std::optional<HistoryRecord> decodeHistoryLine(std::string_view line) {
  // Lets a file whose line ends were changed to CR LF still be read, since addText splits at "\n"
  // alone.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (line.empty() || line.front() != '{') return std::nullopt;
  HistoryRecord r;
  // The three members a line cannot do without. The others may be missing and keep the defaults of
  // HistoryRecord, so a line holding just "v", "at" and "outcome" decodes.
  bool version = false, at = false, outcome = false;
  FlatReader reader(line);
  const bool ok = reader.read([&](const std::string& key, FlatValue& v) {
    using K = FlatValue::Kind;
    const bool text = v.kind == K::kString, integer = v.kind == K::kInt;
    if (key == "v") {
      version = integer && v.number == 1;
      return version;
    }
    if (key == "at" || key == "leasedAt") {
      // A time that is present but malformed refuses the whole line, even for the optional
      // "leasedAt".
      auto t = text ? parseTime(v.text) : std::nullopt;
      if (!t) return false;
      (key == "at" ? r.at : r.leasedAt.emplace()) = *t;
      at = at || key == "at";
      return true;
    }
    if (key == "ranMs" || key == "reportMs" || key == "credits") {
      if (!integer) return false;
      // Credits may be negative, the two durations may not: "ranMs":-5 refuses the line.
      if (key == "credits") {
        r.credits = v.number;
        return true;
      }
      if (v.number < 0) return false;
      (key == "ranMs" ? r.ran : r.reporting) = milliseconds(v.number);
      return true;
    }
    if (key == "outcome") {
      if (!text) return false;
      for (const auto& [k, word] : kOutcomeWords) {
        if (word == v.text) r.outcome = k, outcome = true;
      }
      return outcome;
    }
    if (key == "builtIn") {
      if (v.kind != K::kBool) return false;
      r.builtIn = v.flag;
      return true;
    }
    if (key == "failure") {
      auto kind = text ? failureFromWord(v.text) : std::nullopt;
      // A word a later version adds still counts as some failure.
      r.failure = kind.value_or(FailureKind::kOther);
      return true;
    }
    // A known name with a value that is not text is passed over, and the field stays empty. An
    // unknown key is harmless only while its value is flat; a nested value, a float or a null
    // makes the reader refuse the line.
    if (text) {
      if (key == "taskId") r.taskId = std::move(v.text);
      if (key == "type") r.taskType = std::move(v.text);
      if (key == "provider") r.provider = std::move(v.text);
      if (key == "model") r.model = std::move(v.text);
      if (key == "engine") r.engine = std::move(v.text);
    }
    // Any other key is a later version's: its value is not needed.
    return true;
  });
  if (!ok || !version || !at || !outcome) return std::nullopt;
  return r;
}

std::string historyFileName(SystemTime at) {
  using namespace std::chrono;
  // Takes the day in UTC, so the name does not depend on the machine's time zone:
  // 2024-02-29T23:59:59Z goes to "2024-02.jsonl" even where the local date is already 1 March.
  const year_month_day ymd{floor<days>(at)};
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02u.jsonl", static_cast<int>(ymd.year()),
                      static_cast<unsigned>(ymd.month()));
  return buf;
}

bool isHistoryFileName(std::string_view name) {
  // 13 is four digits, a dash, two digits and the six characters of ".jsonl". Testing it first
  // also makes the positions read below exist.
  if (name.size() != 13 || !name.ends_with(".jsonl") || name[4] != '-') return false;
  for (std::size_t i : {0, 1, 2, 3, 5, 6}) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

// The figures keep the order of the periods given, and both outputs show them in that order.
HistorySummary::HistorySummary(std::vector<HistoryPeriod> periods) {
  for (HistoryPeriod& p : periods) {
    HistoryFigures f;
    f.period = std::move(p);
    figures_.push_back(std::move(f));
  }
}

// Periods overlap, so one record may be counted in several: a task done today also counts in the
// last 7 days and in all time.
void HistorySummary::add(const HistoryRecord& r) {
  for (HistoryFigures& f : figures_) {
    if (f.period.since && r.at < *f.period.since) continue;
    switch (r.outcome) {
      case TaskOutcome::kCompleted:
        ++f.completed;
        {
          // Held at the range's ends, as the run's tally is.
          RunTally sum;
          sum.credits = f.credits;
          sum.addCredits(r.credits);
          f.credits = sum.credits;
        }
        if (r.taskType == kGenerationType) {
          ++f.generations;
          if (r.builtIn.value_or(false)) ++f.builtIn;
        }
        break;
      case TaskOutcome::kFailed:
        ++f.failed;
        break;
      case TaskOutcome::kHandedBack:
        ++f.handedBack;
        break;
      case TaskOutcome::kGivenUp:
        ++f.givenUp;
        break;
    }
    // A task handed back did not run its course: its time says nothing of
    // how long tasks take.
    if (r.outcome == TaskOutcome::kHandedBack || !r.leasedAt) continue;
    // Creates the entry on first use, so a type appears only with at least one task behind it.
    TypeFigures& t = f.types[r.taskType];
    ++t.tasks;
    t.total += r.ran;
    if (r.ran > t.longest) t.longest = r.ran;
  }
}

void HistorySummary::addText(std::string_view text) {
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Without a line break nl is npos, and substr then takes all that is left, so a last line with
    // no line end is still decoded.
    const std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // An empty line is passed over without being counted as skipped.
    if (line.empty()) continue;
    if (auto r = decodeHistoryLine(line)) {
      add(*r);
    } else {
      ++skipped_;
    }
  }
}

std::vector<HistoryPeriod> historyPeriods(SystemTime now, std::optional<int> days,
                                          SystemTime (*dayStart)(SystemTime, int)) {
  std::vector<HistoryPeriod> periods;
  periods.push_back({"today", dayStart(now, 0)});
  // Today is one of the days, so 7 days reach back 6 midnights and 30 days reach back 29.
  periods.push_back({"last 7 days", dayStart(now, 6)});
  periods.push_back({"last 30 days", dayStart(now, 29)});
  // The number is used as given, without a range check. With 1 the period starts at today's
  // midnight, the same as "today"; with 90 it starts 89 midnights before that.
  if (days) {
    periods.push_back(
        {*days == 1 ? std::string("last day") : "last " + std::to_string(*days) + " days",
         dayStart(now, *days - 1)});
  }
  periods.push_back({"all time", std::nullopt});
  return periods;
}

std::string historyText(const HistorySummary& summary) {
  std::string out;
  for (const HistoryFigures& f : summary.figures()) {
    std::string name = f.period.name;
    // Needs a name that is not empty. The cast to unsigned char matters because toupper is
    // undefined for negative values.
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    std::string line = name + ": ";
    if (f.completed == 0 && f.failed == 0 && f.handedBack == 0 && f.givenUp == 0) {
      out += line + "no task.\n";
      continue;
    }
    line += std::to_string(f.completed) + " completed (+" + std::to_string(f.credits) +
            " credits), " + std::to_string(f.failed) + " failed";
    if (f.handedBack > 0) line += ", " + std::to_string(f.handedBack) + " handed back at a stop";
    if (f.givenUp > 0) line += ", " + plural(f.givenUp, "report", "reports") + " given up";
    for (const auto& [type, t] : f.types) {
      line += "; " + typeWords(type) + " " + durationText(t.average()) + " on average, longest " +
              durationText(t.longest);
    }
    // Shown only when a generation was completed; failed ones are not part of the share.
    if (f.generations > 0) {
      line += "; " + percent(f.builtIn, f.generations) + " of generations (" +
              std::to_string(f.builtIn) + " of " + std::to_string(f.generations) +
              ") answered with the built-in strategy";
    }
    out += line + ".\n";
  }
  if (summary.skipped() > 0) {
    out += "Skipped " + plural(summary.skipped(), "line", "lines") + " that could not be read.\n";
  }
  return out;
}

std::string historyJSON(const HistorySummary& summary) {
  Json periods = Json::array();
  for (const HistoryFigures& f : summary.figures()) {
    Json types = Json::object();
    for (const auto& [type, t] : f.types) {
      // A JSON reader gets "unknown" for a type that was not recorded, since an empty key would be
      // easy to miss. The times are whole milliseconds, not the rounded words of the text output.
      types[type.empty() ? std::string("unknown") : type] = {
          {"tasks", t.tasks}, {"averageMs", t.average().count()}, {"longestMs", t.longest.count()}};
    }
    periods.push_back({{"name", f.period.name},
                       {"since", f.period.since ? Json(toRFC3339(*f.period.since)) : Json()},
                       {"completed", f.completed},
                       {"failed", f.failed},
                       {"handedBack", f.handedBack},
                       {"givenUp", f.givenUp},
                       {"credits", f.credits},
                       {"types", std::move(types)},
                       {"generations", f.generations},
                       {"builtIn", f.builtIn}});
  }
  Json all = {{"periods", std::move(periods)}, {"skippedLines", summary.skipped()}};
  return encodeJSON(all).value_or("{}") + "\n";
}

Status readHistory(const std::string& stateDir, HistorySummary& summary) {
  const std::string dir = joinPath(stateDir, std::string(kHistoryFolder));
  // No folder yet: no history yet.
  if (!folderExists(dir)) return {};
  auto names = listFiles(dir);
  if (!names) return fail(std::move(names).error());
  for (const std::string& name : *names) {
    // Other files in the folder are left alone and do not count as skipped lines.
    if (!isHistoryFileName(name)) continue;
    auto text = readFile(joinPath(dir, name));
    // Stops at the first file that cannot be read. What earlier files added stays in `summary`, so
    // a caller should not show the figures after an error; historyCommand returns before printing
    // them.
    if (!text) return fail(std::move(text).error());
    summary.addText(*text);
  }
  return {};
}

int historyCommand(bool json, std::optional<int> days) {
  const Config cfg = loadConfig();
  if (cfg.StateDir.empty()) {
    consoleWrite(
        "No history: the state folder is not known (HOME or LOCALAPPDATA is not set); "
        "set WORKER_STATE_DIR to the worker's folder.\n");
    return 1;
  }
  // The periods start at local midnights although the files are split by UTC month. That works
  // because readHistory goes through all the months and add compares the times themselves.
  HistorySummary summary(historyPeriods(std::chrono::system_clock::now(), days, &localDayStart));
  if (Status read = readHistory(cfg.StateDir, summary); !read) {
    consoleWrite("History: " + read.error().message() + "\n");
    return 1;
  }
  if (json) {
    consoleWrite(historyJSON(summary));
  } else {
    consoleWrite("Work recorded in " + joinPath(cfg.StateDir, std::string(kHistoryFolder)) +
                 ", in local time:\n" + historyText(summary));
  }
  return 0;
}

}  // namespace tessarock
