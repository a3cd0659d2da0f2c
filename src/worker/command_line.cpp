/*
 * Turns the program's arguments into one action and carries it out. workerMain strips the program
 * name, parseCommandLine chooses the action without printing anything, and a switch runs it and
 * returns its exit status. Words for running workers have a parser of their own, because they take
 * other options. A refusal travels as data in the CommandLine, and workerMain prints it and
 * returns 2.
 */
#include "worker/command_line.h"

#include <string_view>

#include "base/text.h"
#include "config/config.h"
#include "platform/autostart.h"
#include "platform/console.h"
#include "platform/files.h"
#include "version.h"
#include "worker/history.h"
#include "worker/self_test.h"
#include "worker/worker.h"

namespace tessarock {

namespace {

// A verb for the running workers and its words: --json, --pid N and, for
// pause, its length ("2h", or "until" "18:30").
CommandLine parseControlVerb(std::span<const char* const> args) {
  CommandLine line;
  line.action = CommandLine::Action::kControl;
  // args must not be empty and its first entry not null; parseCommandLine has matched that entry
  // as a verb before it calls this. The verb is stored before the other words are read, so a
  // refusal still carries it and workerMain can word its message by it.
  line.control.verb = args.front();
  for (std::size_t i = 1; i < args.size(); ++i) {
    // A null entry reads as an empty word, because a string_view must not be built from a null
    // pointer.
    const std::string_view word = args[i] != nullptr ? args[i] : "";
    if (word == "--json") {
      line.control.json = true;
    } else if (word == "--pid" && i + 1 < args.size() && args[i + 1] != nullptr &&
               !std::string_view(args[i + 1]).empty() &&
               std::string_view(args[i + 1]).find_first_not_of("0123456789") ==
                   std::string_view::npos &&
               std::string_view(args[i + 1]).size() <= 18) {
      // Digits alone and at most 18 of them always fit a long long, so stoll cannot throw here.
      // The increment steps over the number. With a bad value, as in "--pid 12x", the tests above
      // fail and "--pid" itself is the word refused.
      line.control.pid = std::stoll(args[++i]);
    } else if (line.control.verb == "pause" && !word.starts_with("--")) {
      // The words are joined with single blanks, so "until" and "18:30" become "until 18:30". The
      // length is not checked here.
      if (!line.control.length.empty()) line.control.length += ' ';
      line.control.length += word;
    } else {
      line.action = CommandLine::Action::kRefuse;
      line.refused = std::string(word);
      return line;
    }
  }
  return line;
}

}  // namespace

// The first word picks the branch and the others are judged by it. The options that stand alone
// match only when they are the sole argument; with more words they fall to the last branch, which
// refuses the extra one.
CommandLine parseCommandLine(std::span<const char* const> args) {
  CommandLine line;
  // The default action is kRun, so no argument means run the worker.
  if (args.empty()) return line;
  const std::string_view first = args.front() != nullptr ? args.front() : "";
  if (isControlVerb(first)) return parseControlVerb(args);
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
      // Each option is taken once: a second --json or --days fails its test and is refused at the
      // end of the loop.
      if (word == "--json" && !line.json) {
        line.json = true;
        continue;
      }
      if (word == "--days" && !line.days && i + 1 < args.size()) {
        const std::string_view n = args[i + 1] != nullptr ? args[i + 1] : "";
        const auto days = parseInt(n);
        // "--days 7" is taken; 0, 36501 and "+7" are refused. The upper bound also keeps the cast
        // to int below in range.
        if (days && *days >= 1 && *days <= kMaxHistoryDays && n.front() != '+') {
          line.days = static_cast<int>(*days);
          ++i;
          continue;
        }
        // The value is named as the culprit, not the option: "--days 0" refuses "0". A --days with
        // nothing after it never gets here and is refused by its own name.
        line.action = CommandLine::Action::kRefuse;
        line.refused = std::string(n);
        return line;
      }
      line.action = CommandLine::Action::kRefuse;
      line.refused = std::string(word);
      return line;
    }
  } else if (first == "--autostart" && args.size() <= 2) {
    const std::string_view second = args.size() == 2 && args[1] != nullptr ? args[1] : "";
    // Alone, the option leaves autostart empty, which asks how things stand. An empty second word
    // is not the same as none and is refused.
    if (args.size() == 1 || second == "on" || second == "off") {
      line.action = CommandLine::Action::kAutostart;
      line.autostart = std::string(second);
    } else {
      line.action = CommandLine::Action::kRefuse;
      line.refused = std::string(second);
    }
  } else if (first == "--autostart") {
    line.action = CommandLine::Action::kRefuse;
    // At least three words are left here, as the branch above took one and two, so args[2] exists.
    // "--autostart on now" refuses "now".
    line.refused = args[2] != nullptr ? args[2] : "";
  } else {
    line.action = CommandLine::Action::kRefuse;
    // The first word the worker does not take; with --help, --version or
    // --self-test followed by more, the extra word is the one it refuses.
    const bool known =
        first == "--version" || first == "--help" || first == "-h" || first == "--self-test";
    // "--version x" refuses "x", while "x --version" refuses "x" as an unknown first word.
    line.refused = known && args.size() > 1 ? std::string(args[1] != nullptr ? args[1] : "")
                                            : std::string(first);
  }
  return line;
}

std::string helpText() {
  // When the program's own path cannot be found, the help still prints and shows the settings file
  // by its bare name.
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
         "While it runs, a second invocation (or the same words typed into the\n"
         "worker's own window, then Enter) sees and steers it:\n"
         "  tessarock-worker status              what each running worker does now\n"
         "  tessarock-worker pause [DURATION]    no new task (the task in hand is finished)\n"
         "                                       until resume, or for 30m, 2h, 1h30m, or\n"
         "                                       until 18:30 (local time)\n"
         "  tessarock-worker resume              end the pause you asked for\n"
         "  tessarock-worker finish              finish the task in hand, then stop\n"
         "Each takes --json (the answer as JSON) and --pid N (one worker of several).\n"
         "\n"
         "Usage: tessarock-worker            run\n"
         "       tessarock-worker --self-test  try a sample task of each type, without the site\n"
         "       tessarock-worker history [--json] [--days N]\n"
         "                                   tasks and credits of today, the last 7 and 30\n"
         "                                   days and all time, from the state folder\n"
         "       tessarock-worker --version  print the version\n"
         "       tessarock-worker --help     print this text (also -h)\n"
         "       tessarock-worker --autostart on|off\n"
         "                                   start the worker when you log on to Windows, or\n"
         "                                   no longer; alone, say whether it does\n";
}

namespace {

constexpr char kUserService[] =
    "systemctl --user enable --now tessarock-worker";

}  // namespace

// `request` must be "on", "off" or empty: whatever is neither empty nor "on" is carried out as
// "off". parseCommandLine lets no other word through.
int autostartMain(const std::string& request, const std::string& exePath) {
  if (!autostartSupported()) {
    consoleWrite(std::string("On this system the installed user service starts the worker when "
                             "you log on: ") +
                 kUserService + " (nothing was changed).\n");
    // Asking how things stand was answered, so that is 0; "on" or "off" was not carried out, so
    // that is 1.
    return request.empty() ? 0 : 1;
  }
  // The present entry is read even before a change, so that "on" can say what it replaced. If it
  // cannot be read, nothing is changed.
  auto now = autostartCommand();
  if (!now) {
    consoleWrite("Autostart: " + now.error().message() + "\n");
    return 1;
  }
  // nullopt means there is no entry. Otherwise the program is taken out of the stored command, to
  // be compared with exePath.
  const std::optional<std::string> before =
      *now ? std::optional<std::string>(autostartProgramOf(**now)) : std::nullopt;
  if (request.empty()) {
    if (!before) {
      consoleWrite("Autostart is off; tessarock-worker --autostart on makes the worker start "
                   "when you log on.\n");
    } else if (*before == exePath) {
      consoleWrite("Autostart is on for " + *before + ".\n");
    } else {
      consoleWrite("Autostart is on for " + *before + ", not for this worker (" + exePath +
                   "); tessarock-worker --autostart on points it here.\n");
    }
    return 0;
  }
  if (request == "on") {
    // The entry is written even when it already names this program; the message then leaves out
    // "in place of".
    if (auto set = setAutostartCommand(autostartCommandFor(exePath)); !set) {
      consoleWrite("Autostart: " + set.error().message() + "\n");
      return 1;
    }
    std::string line = "Autostart on: " + exePath + " starts when you log on";
    if (before && *before != exePath) line += " (in place of " + *before + ")";
    consoleWrite(line + ".\n");
    return 0;
  }
  auto removed = removeAutostart();
  if (!removed) {
    consoleWrite("Autostart: " + removed.error().message() + "\n");
    return 1;
  }
  // A false value means there was no entry to remove. That still returns 0, since autostart is off
  // as asked.
  consoleWrite(*removed ? "Autostart off: the worker no longer starts when you log on.\n"
                        : "Autostart was already off.\n");
  return 0;
}

int workerMain(int argc, const char* const* argv, const Limits& limits) {
  // With argc 0 the span is empty and starts at argv itself; with argc 3 it holds the two entries
  // after the program name. Testing argc first keeps a negative count from turning into a huge
  // size.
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
    case CommandLine::Action::kControl:
      // Of the whole configuration only the state folder is passed on.
      return runControlVerb(line.control, loadConfig().StateDir);
    case CommandLine::Action::kAutostart: {
      auto exe = executablePath();
      if (!exe) {
        consoleWrite("Autostart: " + exe.error().message() + "\n");
        return 1;
      }
      return autostartMain(line.autostart, *exe);
    }
    case CommandLine::Action::kRefuse:
      // Every other case returns, so the code after the switch deals with refusals alone.
      break;
  }
  // The verb is filled by parseControlVerb alone, so a refusal that carries one gets the message
  // listing what that verb takes.
  if (!line.control.verb.empty()) {
    consoleWrite("tessarock-worker " + line.control.verb + ": unknown argument " +
                 quote(line.refused) + "; it takes --json and --pid N" +
                 (line.control.verb == "pause" ? " and a duration" : "") + ".\n");
    return 2;
  }
  consoleWrite("tessarock-worker: unknown argument " + quote(line.refused) +
               "; it takes no arguments besides --help, --version, --autostart, --self-test and "
               "history (settings come from the environment and tessarock-worker.env).\n");
  return 2;
}

}  // namespace tessarock
