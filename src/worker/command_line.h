// The few words a contributor may try on the command line. The worker takes
// its settings from the environment and the settings file only; with no
// argument it just runs.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "config/limits.h"

namespace tessarock {

// What the arguments (without the program's own name) ask for.
struct CommandLine {
  enum class Action { kRun, kVersion, kHelp, kHistory, kSelfTest, kRefuse };
  Action action = Action::kRun;
  // history: --json, and --days N (1 to kMaxHistoryDays).
  bool json = false;
  std::optional<int> days;
  // The argument that was refused.
  std::string refused;
};

// The longest --days of history: a hundred years.
inline constexpr int kMaxHistoryDays = 36500;

CommandLine parseCommandLine(std::span<const char* const> args);

// The text of --help.
std::string helpText();

// The program: runs the worker (runWorker) when there is no argument;
// prints the version or the help and returns 0; shows the history
// (`history`, reading the state folder's files only) or runs the self-test
// (`--self-test`, runSelfTest) and returns their status; refuses anything
// else with a one-line error and returns 2.
int workerMain(int argc, const char* const* argv, const Limits& limits);

}  // namespace tessarock
