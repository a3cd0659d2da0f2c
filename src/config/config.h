// The worker's settings, read once at start from the environment (which the
// settings file beside the executable fills in first).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/active_hours.h"

namespace tessarock {

// The public site; paths are appended to it directly.
inline constexpr std::string_view kDefaultSiteURL = "https://tessarock.app";
inline constexpr std::string_view kEnvFileName = "tessarock-worker.env";

// Every field is filled from the settings table: loadConfig() from the
// environment, defaultConfig() with every variable taken as unset.
struct Config {
  std::string SiteURL;
  std::string WorkerToken;
  std::string WorkerUserID;
  std::string WorkerID;
  std::int64_t PollMS = 0;
  std::string LocalAIProvider;
  std::string OllamaHost;
  std::string OllamaModel;
  std::string LocalAIBaseURL;
  std::string LocalAIModel;
  std::string LocalAIAPIKey;
  double LocalAITemperature = 0;
  std::int64_t LocalAIMaxTokens = 0;
  std::int64_t LocalAITimeoutSeconds = 0;
  std::string Python;
  bool OllamaAutoPull = false;
  bool LocalAIFallbackOnError = false;
  // Where reports wait that the site has not taken yet; empty when no
  // folder was set and the default's base is unknown.
  std::string StateDir;
  // When the worker takes no new task: on battery power, outside these
  // hours (empty: at all hours), while there was keyboard or mouse input in
  // the last that many minutes (0: never).
  bool PauseOnBattery = false;
  std::vector<HourRange> ActiveHours;
  std::int64_t PauseWhenInUseMinutes = 0;
  // Take no new task while one of these programs runs (names as written,
  // without a path; empty: never).
  std::vector<std::string> PauseWhileRunning;
  // The log file's path; empty for no log.
  std::string LogFile;
  // The local time in front of every console line after the banner.
  bool ConsoleTimes = false;
  // A summary line every that many minutes while the worker runs (0: none).
  std::int64_t SummaryMinutes = 0;
};

// A setting whose value could not be used: `value` as it was set (trimmed),
// why it was refused ("is not a number") and what was used instead.
struct SettingNote {
  std::string name;
  std::string value;
  std::string reason;
  std::string used;
};

// One row of the settings table: every setting the worker reads, in the
// order it reads them, with its default and what it means. Loading, the
// README's table and the tests all come from this one table.
struct Setting {
  std::string_view name;
  // The default as the variable would hold it ("" when there is none or it
  // is computed at start).
  std::string_view fallback;
  // The README's default column (Markdown).
  std::string_view shownDefault;
  // The README's meaning column (Markdown).
  std::string_view meaning;
  // Stores `value` (the variable trimmed of white space; empty when unset)
  // or the default into `cfg`, noting a value it cannot use; null for a
  // setting that the loop reads itself (TESSAROCK_NO_PAUSE).
  void (*read)(Config& cfg, const Setting& row, const std::string& value,
               std::vector<SettingNote>& notes);
};

// The whole table, in reading order.
std::span<const Setting> settingsTable();

// What loading found besides the values themselves.
struct ConfigReport {
  // The settings file that was read, when there was one.
  std::optional<std::string> settingsFile;
  // Every setting whose value could not be used, in table order.
  std::vector<SettingNote> notes;
};

// Applies the settings file, then reads every setting with its default.
// `report`, when given, learns which file was read and which values were
// refused.
Config loadConfig(ConfigReport* report = nullptr);

// The log file's name in the state folder, for WORKER_LOG_FILE=on.
inline constexpr std::string_view kLogFileName = "worker.log";

// The API key as a secret to hide from the console: LocalAIAPIKey, or ""
// when it is the published default, which protects nothing and, hidden,
// would only mask a common word wherever it stands.
std::string privateAPIKey(const Config& cfg);

// Every setting at its default, as if no variable were set (a fresh
// generated WorkerID included). Tests start from it.
Config defaultConfig();

// Applies "tessarock-worker.env" from the executable's directory to the
// environment: a variable is set only while it is unset or empty. A missing
// or unreadable file is ignored, and so is a UTF-8 byte-order mark at its
// start. Returns the path of the file it read, if any.
std::optional<std::string> loadEnvFile();

// Applies settings-file text (the rules of loadEnvFile, without the file).
void applyEnvText(std::string_view text);

// The variable trimmed of white space, or `fallback` when that is empty.
std::string env(const std::string& name, std::string_view fallback);
// Base-10 signed 64-bit integer; anything unparsable gives `fallback`.
std::int64_t envInt(const std::string& name, std::int64_t fallback);
// A double (decimal, hex float, inf, infinity, nan); anything else (a NaN
// with a payload too), or out of range, gives `fallback`.
double envFloat(const std::string& name, double fallback);
// "1", "true", "yes", "on" (any case) are true; empty gives `fallback`;
// any other text is false.
bool envBool(const std::string& name, bool fallback);

// The parsers behind envInt and envFloat, on text already trimmed;
// nullopt for what they refuse.
std::optional<std::int64_t> parseInt(std::string_view text);
std::optional<double> parseFloat(std::string_view text);

}  // namespace tessarock
