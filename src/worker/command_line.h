// The few words a contributor may try on the command line. The worker takes
// its settings from the environment and the settings file only; with no
// argument it just runs.
#pragma once

#include <span>
#include <string>

#include "config/limits.h"
#include "worker/control.h"

namespace tessarock {

// What the arguments (without the program's own name) ask for.
struct CommandLine {
  enum class Action { kRun, kVersion, kHelp, kAutostart, kRefuse, kControl };
  Action action = Action::kRun;
  // kAutostart: "on", "off", or "" to say how it stands.
  std::string autostart;
  // The argument that was refused.
  std::string refused;
  // kControl: the verb for the running workers.
  ControlVerb control;
};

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
// (autostartMain); refuses anything else with a one-line error and returns
// 2.
int workerMain(int argc, const char* const* argv, const Limits& limits);

}  // namespace tessarock
