/*
 * Builds a Config from one table, in which a row ties a variable's name to its default, its
 * description and a function that fills the field. loadConfig first copies the settings file into
 * the process environment, then runs the row readers over that environment; defaultConfig runs the
 * same readers with empty values. A reader that checks its input answers a bad value with a
 * substitute and a note instead of failing. Rows are read in table order, and the log file's row
 * depends on the state folder stored by an earlier one.
 */
#include "config/config.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <charconv>
#include <cmath>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/retry_policy.h"
#include "base/text.h"
#include "config/limits.h"
#include "platform/env.h"
#include "platform/files.h"
#include "platform/random.h"
#include "platform/state_files.h"

namespace tessarock {
namespace {

std::string withoutTrailingSlashes(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

// Fills gaps in the process environment and never replaces a variable that already has a non-empty
// value. For the same reason, when a name stands twice in the text, the first non-empty value that
// could be set stays.
void applyEnvText(std::string_view text) {
  // Windows editors may save the file with a UTF-8 byte-order mark; it is
  // not part of the first name.
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  while (!text.empty()) {
    const auto nl = text.find('\n');
    // Trimming also removes the carriage return that a CRLF line end leaves behind.
    const std::string_view line = trimSpace(text.substr(0, nl));
    // The last line needs its own case: npos + 1 wraps to 0, so substr would return the same text
    // again and the loop would never end.
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.empty() || line.front() == '#') continue;
    // Only the first equals sign splits the line, so a value may contain more of them. A # after
    // the name is part of the value, because comments are recognised only at the start of a line.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    const std::string name(trimSpace(line.substr(0, eq)));
    std::string_view value = trimSpace(line.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // A variable that is set but empty counts as unset here, so the file can still supply it.
    if (auto current = getEnv(name); current && !current->empty()) continue;
    (void)setEnv(name, std::string(value));
  }
}

// Looks beside the executable, not in the current directory. The path is returned only once the
// file has been read and applied; an unknown executable path and an unreadable file both give
// nullopt.
std::optional<std::string> loadEnvFile() {
  auto exe = executablePath();
  if (!exe) return std::nullopt;
  std::string path = joinPath(directoryOf(*exe), std::string(kEnvFileName));
  auto text = readFile(path);
  if (!text) return std::nullopt;
  applyEnvText(*text);
  return path;
}

// Unset, empty and blank-only variables all give `fallback`, which is returned as it is, without
// trimming.
std::string env(const std::string& name, std::string_view fallback) {
  const auto v = getEnv(name);
  const std::string_view t = v ? trimSpace(*v) : std::string_view{};
  return t.empty() ? std::string(fallback) : std::string(t);
}

// The whole text must be one decimal number in the 64-bit range: "12ms", " 12" and an overflowing
// value all give nullopt. Blanks are not trimmed here; env does that for its callers.
std::optional<std::int64_t> parseInt(std::string_view text) {
  std::string_view s = text;
  // from_chars takes "-" but not "+".
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    // Without this check "+-5" would pass as -5, since from_chars accepts the minus left after the
    // plus is removed.
    if (!s.empty() && (s.front() == '-' || s.front() == '+')) return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  std::int64_t out = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  return out;
}

// Takes the sign off first and applies it at the end, so words, decimal and hexadecimal forms
// share one rule for it. Infinity and NaN are results here, not errors, and a caller that needs a
// finite number has to test for it.
std::optional<double> parseFloat(std::string_view text) {
  std::string_view s = text;
  if (s.empty()) return std::nullopt;
  bool negative = false;
  if (s.front() == '+' || s.front() == '-') {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  const std::string word = lowerASCII(s);
  double out = 0;
  if (word == "inf" || word == "infinity") {
    out = HUGE_VAL;
  } else if (word == "nan") {
    out = std::nan("");
  } else {
    auto format = std::chars_format::general;
    // The prefix is removed because from_chars in hex format does not take it: "0x1p-2" is parsed
    // as "1p-2" and gives 0.25.
    if (word.size() > 2 && word[0] == '0' && word[1] == 'x') {
      // Hexadecimal digits need a power-of-two exponent.
      if (word.find('p') == std::string::npos) return std::nullopt;
      s.remove_prefix(2);
      format = std::chars_format::hex;
    }
    // Digits or a point only: from_chars would also take the words above in
    // other spellings, "nan(123)" among them.
    if (s.empty()) return std::nullopt;
    // Kept as unsigned char because isdigit and isxdigit are undefined for negative values, which
    // a plain char holding a non-ASCII byte can have. A second sign, as in "+-1", is also refused
    // by the test below.
    const auto first = static_cast<unsigned char>(s.front());
    const bool digit =
        format == std::chars_format::hex ? std::isxdigit(first) != 0 : std::isdigit(first) != 0;
    if (!digit && first != '.') return std::nullopt;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, format);
    // Refuses leftovers such as the "s" in "2.5s", and values out of a double's range such as
    // "1e999".
    if (ec != std::errc{} || end != s.data() + s.size()) return std::nullopt;
  }
  return negative ? -out : out;
}

// An unset variable reaches parseInt as an empty string and fails like a malformed one, so both
// give `fallback` with no sign of which it was.
std::int64_t envInt(const std::string& name, std::int64_t fallback) {
  return parseInt(env(name, "")).value_or(fallback);
}

double envFloat(const std::string& name, double fallback) {
  return parseFloat(env(name, "")).value_or(fallback);
}

// The fallback covers only an empty value. Any word outside the four below is false, even when
// `fallback` is true.
bool envBool(const std::string& name, bool fallback) {
  const std::string v = lowerASCII(env(name, ""));
  if (v.empty()) return fallback;
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

namespace {

using Notes = std::vector<SettingNote>;

// Only records what happened. `used` is text for the reader, so the caller must itself return or
// store the value that it describes.
void note(Notes& notes, const Setting& row, const std::string& value, std::string reason,
          std::string used) {
  notes.push_back({std::string(row.name), value, std::move(reason), std::move(used)});
}

std::string text(const Setting& row, const std::string& value) {
  return value.empty() ? std::string(row.fallback) : value;
}

std::int64_t integer(const Setting& row, const std::string& value, Notes& notes) {
  // Dereferenced without a check, so a row read through this function must have a default that
  // parseInt accepts; an empty default would be undefined behaviour. The function number needs the
  // same of parseFloat.
  const std::int64_t fallback = *parseInt(row.fallback);
  if (value.empty()) return fallback;
  if (auto v = parseInt(value)) return *v;
  note(notes, row, value, "is not a whole number", std::string(row.fallback));
  return fallback;
}

// One end of an integer setting's range: a value beyond `limit` is refused
// for `reason`, and `used` takes its place.
struct Bound {
  std::int64_t limit;
  std::string_view reason;
  std::int64_t used;
};

// An integer setting that must lie within [low.limit, high.limit].
std::int64_t boundedInteger(const Setting& row, const std::string& value, Notes& notes,
                            const Bound& low, const Bound& high) {
  // A malformed value has already been noted and replaced by the row's default. As long as that
  // default lies within the bounds, one value leads to at most one note.
  const std::int64_t v = integer(row, value, notes);
  const Bound* crossed = v < low.limit ? &low : v > high.limit ? &high : nullptr;
  if (crossed == nullptr) return v;
  note(notes, row, value, std::string(crossed->reason), std::to_string(crossed->used));
  return crossed->used;
}

double number(const Setting& row, const std::string& value, Notes& notes) {
  const double fallback = *parseFloat(row.fallback);
  if (value.empty()) return fallback;
  if (auto v = parseFloat(value)) return *v;
  note(notes, row, value, "is not a number", std::string(row.fallback));
  return fallback;
}

// An unknown word turns the setting off even where the default is true: OLLAMA_AUTO_PULL=maybe is
// noted and gives false. Only an empty value takes the row's default.
bool boolean(const Setting& row, const std::string& value, Notes& notes) {
  const std::string v = lowerASCII(value);
  if (v.empty()) return row.fallback == "true";
  if (v == "1" || v == "true" || v == "yes" || v == "on") return true;
  if (v != "0" && v != "false" && v != "no" && v != "off")
    note(notes, row, value, "is not one of true, false, yes, no, on, off, 1, 0", "false");
  return false;
}

// The programs of WORKER_PAUSE_WHILE_RUNNING, in their order: an empty entry
// and a name with a path in it (the process list has names only) are noted
// and dropped, and so is a name given twice.
std::vector<std::string> programNames(const Setting& row, const std::string& value, Notes& notes) {
  std::vector<std::string> names;
  if (value.empty()) return names;
  // Problems are gathered over the whole list so that one note can cover them all.
  bool empty = false;
  std::vector<std::string> withPath;
  for (std::string_view rest = value;;) {
    const auto comma = rest.find(',');
    const std::string name(trimSpace(rest.substr(0, comma)));
    if (name.empty()) {
      empty = true;
    } else if (name.find_first_of("/\\") != std::string::npos) {
      withPath.push_back(name);
    } else if (std::find(names.begin(), names.end(), name) == names.end()) {
      names.push_back(name);
    }
    // Tested after the entry is handled, so the last name needs no comma behind it. With "a," the
    // text after the comma is still visited and counts as an empty entry.
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  // A repeated name sets neither marker, so on its own it is dropped without a note.
  if (!empty && withPath.empty()) return names;
  // For "a,,b/c" the reason becomes "has an empty entry and a name with a path in it (b/c), which
  // the worker drops", and the value in use is "a".
  std::string reason = "has";
  if (empty) reason += " an empty entry";
  if (!withPath.empty()) {
    reason += std::string(empty ? " and " : " ") +
              (withPath.size() == 1 ? "a name with a path in it (" : "names with a path in them (");
    for (std::size_t i = 0; i < withPath.size(); ++i) reason += (i > 0 ? ", " : "") + withPath[i];
    reason += ")";
  }
  std::string used;
  for (std::size_t i = 0; i < names.size(); ++i) used += (i > 0 ? ", " : "") + names[i];
  note(notes, row, value, reason + ", which the worker drops",
       names.empty() ? std::string("no program") : used);
  return names;
}

// A day: longer would only mean never while someone uses the computer, and
// the minutes must stay far from overflow as milliseconds.
constexpr std::int64_t kMaxInUseMinutes = std::chrono::minutes(std::chrono::days(1)).count();

// A day: a summary less often than daily says little while it runs.
constexpr std::int64_t kMaxSummaryMinutes = kMaxInUseMinutes;

// The meanings that quote a limit, made from the constant they quote.
std::string_view pollMeaning() {
  // The row keeps only a view, so the string has to outlive the call. Being a function-local
  // static, it is built at the first call, while kTable is being filled, and lasts until the
  // program exits.
  static const std::string text =
      "Milliseconds to wait after an empty lease (on average: each wait is drawn between half "
      "and one and a half times it) or a first lease error; further errors in a row wait longer, up to " +
      durationText(kLeaseMaxWait) + " (zero or less takes the default; at most " +
      std::to_string(kMaxPollMs) + ", one day).";
  return text;
}

std::string_view chatTimeoutMeaning() {
  static const std::string text =
      "Time allowed for one chat answer; never less than " + std::to_string(kMinChat.count()) + ".";
  return text;
}

std::string_view inUseMeaning() {
  static const std::string text =
      "Take no new task until the keyboard and mouse have been left alone for this many "
      "minutes, at most " +
      std::to_string(kMaxInUseMinutes) +
      " (Windows; elsewhere the checks at start say that it cannot be honoured).";
  return text;
}

// `expr` is pasted into the lambda's body and may use c, row, value and notes; the casts to void
// avoid warnings about those it leaves out. A comma in `expr` must stand inside parentheses, or
// the preprocessor takes it for another macro argument. Rows that need several statements write
// their lambda out.
#define TESSAROCK_FIELD(field, expr)                                                   \
  [](Config& c, const Setting& row, const std::string& value, Notes& notes) {          \
    (void)row, (void)value, (void)notes;                                               \
    c.field = expr;                                                                    \
  }

// Built once before main: three meanings are made from constants.
// NOLINTNEXTLINE(cert-err58-cpp): only running out of memory before main throws here
const Setting kTable[] = {
    {"SITE_URL", kDefaultSiteURL, "`https://tessarock.app`",
     "The site's address; API paths are appended to it as written.",
     TESSAROCK_FIELD(SiteURL, text(row, value))},
    {"WORKER_TOKEN", "", "(none; required)",
     "Your worker token from the site. Sent only in the `Authorization` header, never printed.",
     TESSAROCK_FIELD(WorkerToken, value)},
    {"WORKER_USER_ID", "local-contributor", "`local-contributor`",
     "Your contributor id, sent with every lease and report.",
     TESSAROCK_FIELD(WorkerUserID, text(row, value))},
    // The default is made anew on every start, before the variable is read.
    {"WORKER_ID", "", "`worker_` + 12 random hex digits",
     "This worker's id; a new one every start unless set.",
     TESSAROCK_FIELD(WorkerID, value.empty() ? "worker_" + randomHex(6) : value)},
    {"WORKER_POLL_MS", "5000", "`5000`", pollMeaning(),
     [](Config& c, const Setting& row, const std::string& value, Notes& notes) {
       // The two ends are treated differently: a value below the minimum goes back to the row's
       // default, 5000, while one above the maximum is held at the maximum.
       c.PollMS = boundedInteger(row, value, notes,
                                 {kMinPollMs, "is not above zero", *parseInt(row.fallback)},
                                 {kMaxPollMs, "is above one day", kMaxPollMs});
     }},
    {"LOCAL_AI_PROVIDER", "ollama", "`ollama`",
     "`ollama`, `openai-compatible` (or `lmstudio`), or `demo` (built-in answer, no model). Any "
     "case; any other value means Ollama.",
     [](Config& c, const Setting& row, const std::string& value, Notes& notes) {
       // The name is stored in lower case before it is checked, and an unknown one stays in the
       // field although the note says ollama. Code that reads the field therefore has to treat
       // every other name as Ollama.
       c.LocalAIProvider = lowerASCII(text(row, value));
       const std::string& p = c.LocalAIProvider;
       if (p != "ollama" && p != "openai-compatible" && p != "lmstudio" && p != "demo")
         note(notes, row, value, "is not a provider name", "ollama");
     }},
    {"OLLAMA_HOST", "http://127.0.0.1:11434", "`http://127.0.0.1:11434`",
     "Ollama's address (trailing slashes dropped).",
     TESSAROCK_FIELD(OllamaHost, withoutTrailingSlashes(text(row, value)))},
    {"OLLAMA_MODEL", "qwen2.5-coder:7b", "`qwen2.5-coder:7b`", "The Ollama model.",
     TESSAROCK_FIELD(OllamaModel, text(row, value))},
    {"LOCAL_AI_BASE_URL", "http://127.0.0.1:1234/v1", "`http://127.0.0.1:1234/v1`",
     "Base address of the OpenAI-compatible server (trailing slashes dropped).",
     TESSAROCK_FIELD(LocalAIBaseURL, withoutTrailingSlashes(text(row, value)))},
    {"LOCAL_AI_MODEL", "local-model", "`local-model`",
     "Model name sent to the OpenAI-compatible server.",
     TESSAROCK_FIELD(LocalAIModel, text(row, value))},
    {"LOCAL_AI_API_KEY", "vexil", "`vexil`",
     "Bearer key for the OpenAI-compatible server (local servers ignore it). Never sent to "
     "Ollama.",
     TESSAROCK_FIELD(LocalAIAPIKey, text(row, value))},
    {"LOCAL_AI_TEMPERATURE", "0.25", "`0.25`", "Sampling temperature.",
     TESSAROCK_FIELD(LocalAITemperature, number(row, value, notes))},
    {"LOCAL_AI_MAX_TOKENS", "1800", "`1800`", "Answer length budget.",
     TESSAROCK_FIELD(LocalAIMaxTokens, integer(row, value, notes))},
    {"LOCAL_AI_TIMEOUT_SECONDS", "600", "`600`",
     chatTimeoutMeaning(),
     TESSAROCK_FIELD(LocalAITimeoutSeconds, integer(row, value, notes))},
    {"PYTHON", "python", "`python`",
     "The Python 3.6+ interpreter for scans: one program name or path (blanks allowed, no "
     "arguments), looked up in `PATH`, never in the current directory.",
     TESSAROCK_FIELD(Python, text(row, value))},
    {"OLLAMA_AUTO_PULL", "true", "`true`",
     "Download the model once when Ollama says it is missing.",
     TESSAROCK_FIELD(OllamaAutoPull, boolean(row, value, notes))},
    {"LOCAL_AI_FALLBACK_ON_ERROR", "true", "`true`",
     "On a model server error, answer with the built-in strategy instead of failing the task.",
     TESSAROCK_FIELD(LocalAIFallbackOnError, boolean(row, value, notes))},
    // The default depends on the user's folders, known only at start.
    {"WORKER_STATE_DIR", "",
     "`$XDG_STATE_HOME/tessarock-worker` (else `~/.local/state/tessarock-worker`); Windows: "
     "`%LOCALAPPDATA%\\Tessarock\\Worker`",
     "Folder for reports the site could not take yet: they wait in its `outbox` folder and are "
     "sent at the next start. Your task history is in its `history` folder. Created private to "
     "you.",
     TESSAROCK_FIELD(StateDir, value.empty() ? defaultStateDir().value_or("") : value)},
    {"WORKER_PAUSE_ON_BATTERY", "false", "`false`",
     "Take no new task while the computer runs on battery power.",
     TESSAROCK_FIELD(PauseOnBattery, boolean(row, value, notes))},
    {"WORKER_ACTIVE_HOURS", "", "(all hours)",
     "Take new tasks only within these local times of day: `HH:MM-HH:MM` ranges separated by "
     "commas, a range may run over midnight (`22:00-07:00`).",
     [](Config& c, const Setting& row, const std::string& value, Notes& notes) {
       // An empty list stands for every hour, so an unset value and one that cannot be parsed both
       // leave the worker without a time limit; only the second is noted. One bad range discards
       // the whole list, because parseActiveHours returns either all ranges or an error.
       c.ActiveHours.clear();
       if (value.empty()) return;
       auto ranges = parseActiveHours(value);
       if (ranges) {
         c.ActiveHours = std::move(*ranges);
       } else {
         note(notes, row, value,
              "is not a list of ranges such as 22:00-07:00 (" + ranges.error().message() + ")",
              "every hour");
       }
     }},
    {"WORKER_PAUSE_WHEN_IN_USE_MINUTES", "0", "`0` (off)", inUseMeaning(),
     [](Config& c, const Setting& row, const std::string& value, Notes& notes) {
       // Zero is within the bounds and means off. A value of -5 becomes 0 and 2000 becomes 1440,
       // each with a note.
       c.PauseWhenInUseMinutes =
           boundedInteger(row, value, notes, {0, "is below zero", 0},
                          {kMaxInUseMinutes, "is more than a day", kMaxInUseMinutes});
     }},
    {"WORKER_PAUSE_WHILE_RUNNING", "", "(none)",
     "Take no new task while one of these programs runs, under any user: names separated by "
     "commas (`game.exe, obs64.exe`; `steam, blender`), without a path. Windows ignores case "
     "and takes a name with or without `.exe`; Linux compares with the process's name and its "
     "program file's name.",
     [](Config& c, const Setting& row, const std::string& value, Notes& notes) {
       c.PauseWhileRunning = programNames(row, value, notes);
     }},
    // Read after WORKER_STATE_DIR: "on" names a file in that folder.
    {"WORKER_LOG_FILE", "", "(no log)",
     "A log of every console line, the local date and time in front (secrets hidden as on the "
     "console): `on` for `worker.log` in the state folder, or the path of a file. At 1 MiB it "
     "moves to `.1` (older ones to `.2`, `.3`), so it never takes more than 4 MiB. Private to "
     "you.",
     [](Config& c, const Setting& row, const std::string& value, Notes& notes) {
       c.LogFile.clear();
       // An unset value takes this branch too and leaves the path empty, which means no log. Other
       // text is used as a path exactly as given; only the word "on", in any case, is special.
       if (lowerASCII(value) != "on") {
         c.LogFile = value;
       } else if (c.StateDir.empty()) {
         note(notes, row, value, "needs a state folder, and none is known", "no log");
       } else {
         c.LogFile = joinPath(c.StateDir, std::string(kLogFileName));
       }
     }},
    {"WORKER_CONSOLE_TIMES", "false", "`false`",
     "Put the local date and time in front of every console line after the banner.",
     TESSAROCK_FIELD(ConsoleTimes, boolean(row, value, notes))},
    {"WORKER_SUMMARY_MINUTES", "60", "`60`",
     "Print a line of what the last period brought (tasks, credits, time working and waiting, "
     "or why no task came) every this many minutes, at most 1440; `0` for none.",
     [](Config& c, const Setting& row, const std::string& value, Notes& notes) {
       // Zero passes as a valid choice that turns the summary off, and a negative value is noted
       // and ends up there too.
       c.SummaryMinutes =
           boundedInteger(row, value, notes, {0, "is below zero", 0},
                          {kMaxSummaryMinutes, "is more than a day", kMaxSummaryMinutes});
     }},
    {"TESSAROCK_NO_PAUSE", "", "(unset)",
     "When exactly `1`, the worker does not wait for Enter before exiting on the missing-token "
     "error.",
     nullptr},
};

#undef TESSAROCK_FIELD

// Asks `valueOf` once for each row that has a reader. A row with a null reader, such as
// TESSAROCK_NO_PAUSE, is in the table for its description and fills no field. Since the readers
// share one Config, a later row can use what an earlier one stored.
Config readSettings(const std::function<std::string(std::string_view)>& valueOf, Notes& notes) {
  Config c;
  for (const Setting& row : kTable) {
    if (row.read != nullptr) row.read(c, row, valueOf(row.name), notes);
  }
  return c;
}

}  // namespace

// The span points at the table itself and stays good until the program exits. The rows are filled
// during start-up, so a static initialiser in another source file must not count on them being
// ready.
std::span<const Setting> settingsTable() { return kTable; }

// Returns an empty string when the key equals the table's default, so a result with text in it is
// a key that somebody chose. The row is found by its name: if that is changed in the table but not
// here, the default key would be returned as a private one.
std::string privateAPIKey(const Config& cfg) {
  for (const Setting& row : kTable) {
    if (row.name == "LOCAL_AI_API_KEY" && cfg.LocalAIAPIKey == row.fallback) return "";
  }
  return cfg.LocalAIAPIKey;
}

// Readers that compute their default still do so, which means that each call draws a new worker id
// and looks up the state folder. An empty value is never malformed, so the notes have nothing to
// tell about it.
Config defaultConfig() {
  Notes ignored;
  return readSettings([](std::string_view) { return std::string(); }, ignored);
}

Config loadConfig(ConfigReport* report) {
  // Has to come before readSettings, because the file's values reach the rows only through the
  // environment.
  auto file = loadEnvFile();
  Notes notes;
  Config c = readSettings([](std::string_view name) { return env(std::string(name), ""); }, notes);
  // Moved out only after the rows have been read, as `notes` is filled by them. With a null
  // `report` the settings are the same, but the file's path and the notes are lost.
  if (report != nullptr) *report = ConfigReport{std::move(file), std::move(notes)};
  return c;
}

}  // namespace tessarock
