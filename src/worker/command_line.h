// The few words a contributor may try on the command line. The worker takes
// its settings from the environment and the settings file only; with no
// argument it just runs.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "config/limits.h"
#include "worker/control.h"

namespace tessarock {

// What the arguments (without the program's own name) ask for.
struct CommandLine {
  enum class Action { kRun, kVersion, kHelp, kAutostart, kHistory, kSelfTest, kRefuse, kControl };
  Action action = Action::kRun;
  // kAutostart: "on", "off", or "" to say how it stands.
  std::string autostart;
  // kHistory: --json, and --days N (1 to kMaxHistoryDays).
  bool json = false;
  std::optional<int> days;
  // The argument that was refused.
  std::string refused;
  // kControl: the verb for the running workers.
  ControlVerb control;
};

// The longest --days of history: a hundred years.
inline constexpr int kMaxHistoryDays = 36500;

CommandLine parseCommandLine(std::span<const char* const> args);

// The text of --help.
std::string helpText();

// `--autostart on|off`, or alone: sets, removes or tells the logon entry
// (platform/autostart) for the executable `exePath`, one line on the
// console; where the system keeps no such entry, says to use the installed
// user service and changes nothing. Returns 0, or 1 when it could not do
// what was asked.
int autostartMain(const std::string& request, const std::string& exePath);

// The program: runs the worker (runWorker) when there is no argument;
// prints the version or the help and returns 0; asks the running workers
// for a verb (runControlVerb); sets or tells the logon entry
// (autostartMain); shows the history (`history`, reading the state
// folder's files only) or runs the self-test (`--self-test`, runSelfTest)
// and returns their status; refuses anything else with a one-line error and
// returns 2.
int workerMain(int argc, const char* const* argv, const Limits& limits);

}  // namespace tessarock
