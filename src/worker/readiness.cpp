/*
 * Builds the lines of the start checks and prints them: task kinds first, then the state folder,
 * the settings and the preferences. settingsReadiness only returns its lines, with shellWord
 * quoting the path in the chmod advice, and checkReadiness does the printing.
 */
#include "worker/readiness.h"

#include <string_view>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/permissions.h"
#include "version.h"
#include "worker/task_kinds.h"

namespace tessarock {
namespace {

// `path` as a POSIX shell takes it.
std::string shellWord(const std::string& path) {
  if (path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
      std::string::npos)
    return path;
  std::string out = "'";
  // Nothing can be escaped inside single quotes, so each quote in the path closes the string, adds
  // an escaped quote and opens it again: it's becomes 'it'\''s'.
  for (char c : path) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

}  // namespace

std::vector<std::string> settingsReadiness(const ConfigReport& report) {
  std::vector<std::string> lines;
  const std::string version = "worker version " + std::string(kWorkerVersion) + ".";
  if (report.settingsFile) {
    lines.push_back("Settings: read " + *report.settingsFile + "; " + version);
    if (othersMayAccess(*report.settingsFile)) {
      lines.push_back("Settings: other users of this computer may read " + *report.settingsFile +
                      ", which holds your token; run chmod 600 " +
                      shellWord(*report.settingsFile));
    }
  } else {
    auto exe = executablePath();
    // Stays empty when the executable's path cannot be found, and the line then names no folder.
    const std::string where =
        exe ? " (" + joinPath(directoryOf(*exe), std::string(kEnvFileName)) + ")" : "";
    lines.push_back("Settings: no " + std::string(kEnvFileName) + " beside the executable" + where +
                    ", so environment variables only; " + version);
  }
  for (const SettingNote& note : report.notes) {
    lines.push_back("Settings: " + note.name + "=" + note.value + " " + note.reason + ", so " +
                    note.used + " is used.");
  }
  return lines;
}

void checkReadiness(const Config& cfg, const ConfigReport& report, const Limits& limits,
                    const std::vector<std::string>& stateLines, const PauseRules* pauses) {
  // Each line is written as soon as its check ends, so a slow check does not hold back those
  // before it.
  for (const TaskKind& kind : taskKinds())
    if (auto line = kind.check(cfg, limits)) consoleWrite(*line + "\n");
  for (const std::string& line : stateLines) consoleWrite(line + "\n");
  std::string settings;
  for (const std::string& line : settingsReadiness(report)) settings += line + "\n";
  if (pauses != nullptr) settings += preferencesReadiness(*pauses);
  // Each line gathered here already ends in a newline, so the one added makes the closing empty
  // line.
  consoleWrite(settings + "\n");
}

}  // namespace tessarock
