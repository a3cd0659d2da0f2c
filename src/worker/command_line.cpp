#include "worker/command_line.h"

#include <string_view>

#include "base/text.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/files.h"
#include "version.h"
#include "worker/history.h"
#include "worker/self_test.h"
#include "worker/worker.h"

namespace tessarock {

CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine line;
  if (args.empty()) return line;
  const std::string_view first = args.front() != nullptr ? args.front() : "";
  if (args.size() == 1 && first == "--version") {
    line.action = CommandLine::Action::kVersion;
  } else if (args.size() == 1 && (first == "--help" || first == "-h")) {
    line.action = CommandLine::Action::kHelp;
  } else if (args.size() == 1 && first == "--self-test") {
    line.action = CommandLine::Action::kSelfTest;
  } else if (first == "history") {
    line.action = CommandLine::Action::kHistory;
    for (std::size_t i = 1; i < args.size(); ++i) {
      const std::string_view word = args[i] != nullptr ? args[i] : "";
      if (word == "--json" && !line.json) {
        line.json = true;
        continue;
      }
      if (word == "--days" && !line.days && i + 1 < args.size()) {
        const std::string_view n = args[i + 1] != nullptr ? args[i + 1] : "";
        const auto days = parseInt(n);
        if (days && *days >= 1 && *days <= kMaxHistoryDays && n.front() != '+') {
          line.days = static_cast<int>(*days);
          ++i;
          continue;
        }
        line.action = CommandLine::Action::kRefuse;
        line.refused = std::string(n);
        return line;
      }
      line.action = CommandLine::Action::kRefuse;
      line.refused = std::string(word);
      return line;
    }
  } else {
    line.action = CommandLine::Action::kRefuse;
    // The first word the worker does not take; with --help, --version or
    // --self-test followed by more, the extra word is the one it refuses.
    const bool known =
        first == "--version" || first == "--help" || first == "-h" || first == "--self-test";
    line.refused = known && args.size() > 1 ? std::string(args[1] != nullptr ? args[1] : "")
                                            : std::string(first);
  }
  return line;
}

std::string helpText() {
  auto exe = executablePath();
  const std::string settingsFile =
      exe ? joinPath(directoryOf(*exe), std::string(kEnvFileName)) : std::string(kEnvFileName);
  return "tessarock-worker " + std::string(kWorkerVersion) +
         ": the contributor's worker of the Tessarock service.\n"
         "\n"
         "It asks the site for tasks, runs them on this computer and reports the results:\n"
         "Pine Script strategies written by your local model server (Ollama or an\n"
         "OpenAI-compatible server such as LM Studio), and strategy scans ranked by your\n"
         "Python (with Qiskit when it is installed). At start it checks the model server,\n"
         "Python and the settings, and says what to fix.\n"
         "\n"
         "Settings come from environment variables, and from the settings file\n"
         "  " +
         settingsFile +
         "\n"
         "for every variable that is not set. WORKER_TOKEN (your token from the site) is\n"
         "the one setting you must give; README.md or README.txt lists the others.\n"
         "\n"
         "To stop it: Ctrl+C stops after the current task, Ctrl+C twice stops at once;\n"
         "closing the window stops it at once.\n"
         "\n"
         "Usage: tessarock-worker              run\n"
         "       tessarock-worker --self-test  try a sample task of each type, without the site\n"
         "       tessarock-worker history      tasks and credits of today, the last 7 and 30\n"
         "                                     days and all time (--json; --days N adds a row)\n"
         "       tessarock-worker --version    print the version\n"
         "       tessarock-worker --help       print this text (also -h)\n";
}

int workerMain(int argc, const char* const* argv, const Limits& limits) {
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0),
                                          argc > 1 ? static_cast<std::size_t>(argc - 1) : 0);
  const CommandLine line = parseCommandLine(args);
  switch (line.action) {
    case CommandLine::Action::kRun:
      return runWorker(limits);
    case CommandLine::Action::kVersion:
      consoleWrite("tessarock-worker " + std::string(kWorkerVersion) + "\n");
      return 0;
    case CommandLine::Action::kHelp:
      consoleWrite(helpText());
      return 0;
    case CommandLine::Action::kHistory:
      return historyCommand(line.json, line.days);
    case CommandLine::Action::kSelfTest:
      return runSelfTest(limits);
    case CommandLine::Action::kRefuse:
      break;
  }
  consoleWrite("tessarock-worker: unknown argument " + quote(line.refused) +
               "; it takes no arguments besides --help, --version, --self-test and history "
               "[--json] [--days N] (settings come from the environment and "
               "tessarock-worker.env).\n");
  return 2;
}

}  // namespace tessarock
