#include "platform/console.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/text.h"
#include "platform/clock.h"
#include "platform/terminal.h"

namespace tessarock {

// Per platform (console_posix.cpp, console_windows.cpp): whatever the
// console needs before the first line, and the log's file.
void prepareNativeConsole();
// Opens `path` for appending, made with missing folders above it and
// private to the user; `size` learns its length now.
Result<std::intptr_t> openLogFile(const std::string& path, std::uint64_t& size);
Status appendLogFile(std::intptr_t file, std::string_view data);
void closeLogFile(std::intptr_t file);
// Renames `from` to `to`, replacing `to`; a missing `from` is no error.
Status moveLogFile(const std::string& from, const std::string& to);

namespace {

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// What the console knows between writes. Lines come mostly from the loop's
// thread, but nothing stops another thread from printing one, and a line's
// time, its log entry and its bytes on the console must stay together.
struct ConsoleState {
  std::mutex mutex;
  std::vector<std::string> secrets;
  bool times = false;
  // The next byte begins a line, which then takes the time `stamp`.
  bool atLineStart = true;
  std::string stamp;

  std::optional<std::intptr_t> log;
  std::string logPath;
  std::uint64_t logSize = 0;
  std::uint64_t rotateAt = kLogRotateBytes;
  // The current line as far as it came, for the log.
  std::string pending;
};

ConsoleState& state() {
  static ConsoleState s;
  return s;
}

void writeStdout(const std::string& text) {
  // A console that cannot be written to has nowhere to say so.
  (void)std::fwrite(text.data(), 1, text.size(), stdout);
  (void)std::fflush(stdout);
}

void closeLog(ConsoleState& s) {
  if (s.log) closeLogFile(*s.log);
  s.log.reset();
  s.pending.clear();
}

// The log stops at its first failure rather than failing on every line; the
// console says so once, outside the log.
void logFailed(ConsoleState& s, const Error& error) {
  closeLog(s);
  writeStdout(escapeTerminalControls("Log: " + error.message() +
                                     "; lines go to the console only from now on.\n"));
}

Status rotate(ConsoleState& s) {
  closeLogFile(*s.log);
  s.log.reset();
  for (int i = kLogKeptFiles - 1; i >= 1; --i) {
    TRY(moveLogFile(s.logPath + "." + std::to_string(i), s.logPath + "." + std::to_string(i + 1)));
  }
  TRY(moveLogFile(s.logPath, s.logPath + ".1"));
  auto reopened = openLogFile(s.logPath, s.logSize);
  if (!reopened) return fail(std::move(reopened).error());
  s.log = *reopened;
  return {};
}

void logLine(ConsoleState& s, std::string line) {
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.pop_back();
  std::string entry = s.stamp;
  if (!line.empty()) entry += " " + line;
  if (entry.size() >= s.rotateAt) entry.resize(s.rotateAt > 0 ? s.rotateAt - 1 : 0);
  entry += "\n";
  if (s.logSize > 0 && s.logSize + entry.size() > s.rotateAt) {
    if (auto moved = rotate(s); !moved) return logFailed(s, moved.error());
  }
  if (auto written = appendLogFile(*s.log, entry); !written) return logFailed(s, written.error());
  s.logSize += entry.size();
}

}  // namespace

std::string hideSecret(std::string_view text, std::string_view secret) {
  if (secret.empty()) return std::string(text);
  const bool whole = secret.size() < kWholeTokenLength;
  std::string shown;
  std::size_t copied = 0;
  for (auto at = text.find(secret); at != std::string_view::npos; at = text.find(secret, at + 1)) {
    if (at < copied) continue;  // overlaps an occurrence already hidden
    const std::size_t end = at + secret.size();
    if (whole &&
        ((at > 0 && isTokenChar(text[at - 1])) || (end < text.size() && isTokenChar(text[end]))))
      continue;
    shown.append(text, copied, at - copied);
    shown += "[hidden]";
    copied = end;
  }
  shown.append(text, copied, std::string_view::npos);
  return shown;
}

void consoleHideSecret(std::string secret) {
  if (secret.empty()) return;
  ConsoleState& s = state();
  std::lock_guard lock(s.mutex);
  s.secrets.push_back(std::move(secret));
}

void consoleWrite(std::string_view text) {
  static const bool prepared = (prepareNativeConsole(), true);
  (void)prepared;
  ConsoleState& s = state();
  std::lock_guard lock(s.mutex);
  std::string shown(text);
  for (const std::string& secret : s.secrets) shown = hideSecret(shown, secret);
  shown = escapeTerminalControls(shown);
  if (!s.times && !s.log) {
    // Nothing to stamp: only where the next line begins matters.
    if (!shown.empty()) s.atLineStart = shown.back() == '\n';
    writeStdout(shown);
    return;
  }
  std::string out;
  out.reserve(shown.size() + 32);
  for (char c : shown) {
    if (s.atLineStart) {
      s.stamp = localDateTimeText(std::chrono::system_clock::now());
      s.atLineStart = false;
      if (s.times && c != '\n') out += s.stamp + " ";
    }
    out += c;
    if (c == '\n') {
      if (s.log) logLine(s, std::move(s.pending));
      s.pending.clear();
      s.atLineStart = true;
    } else if (s.log) {
      s.pending += c;
    }
  }
  writeStdout(out);
}

void consoleReturnToLineStart() {
  ConsoleState& s = state();
  std::lock_guard lock(s.mutex);
  // The line is drawn again from its start: the log keeps only its last
  // drawing, written when the line ends.
  s.atLineStart = true;
  s.pending.clear();
  writeStdout("\r");
}

Status consoleOpenLog(const std::string& path, std::uint64_t rotateAt) {
  ConsoleState& s = state();
  std::lock_guard lock(s.mutex);
  closeLog(s);
  std::uint64_t size = 0;
  auto file = openLogFile(path, size);
  if (!file) return fail(std::move(file).error());
  s.log = *file;
  s.logPath = path;
  s.logSize = size;
  s.rotateAt = rotateAt;
  return {};
}

void consoleCloseLog() {
  ConsoleState& s = state();
  std::lock_guard lock(s.mutex);
  closeLog(s);
}

void consoleShowTimes(bool on) {
  ConsoleState& s = state();
  std::lock_guard lock(s.mutex);
  s.times = on;
}

}  // namespace tessarock
