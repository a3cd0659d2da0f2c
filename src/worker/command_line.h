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
  enum class Action { kRun, kVersion, kHelp, kRefuse, kControl };
  Action action = Action::kRun;
  // The argument that was refused.
  std::string refused;
  // kControl: the verb for the running workers.
  ControlVerb control;
};

CommandLine parseCommandLine(std::span<const char* const> args);

// The text of --help.
std::string helpText();

// The program: runs the worker (runWorker) when there is no argument;
// prints the version or the help and returns 0; asks the running workers
// for a verb (runControlVerb); refuses anything else with a one-line error
// and returns 2.
int workerMain(int argc, const char* const* argv, const Limits& limits);

}  // namespace tessarock
