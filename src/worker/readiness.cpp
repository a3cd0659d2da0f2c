/*
 * Finds out at start whether the model server, Python and the settings are fit for work, and says
 * so in console lines. checkReadiness runs the checks in turn: modelServerReadiness sends one
 * request for the list of models, pythonReadiness runs a small probe script, and settingsReadiness
 * words what loading the settings found. A problem becomes a sentence that names its effect on
 * tasks and mostly a remedy; it is not returned as an error. Both probes have a time limit and
 * watch stopAsked, and give nullopt when a stop cut them short.
 */
#include "worker/readiness.h"

#include <chrono>
#include <initializer_list>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include "base/console_text.h"
#include "base/http_status.h"
#include "base/json.h"
#include "base/text.h"
#include "generation/model_servers.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/http.h"
#include "platform/permissions.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "scan/scan_runner.h"
#include "version.h"

namespace tessarock {
namespace {

// The checks end early once the contributor asks the worker to stop.
bool stopAsked() { return stopLevel() != StopLevel::kNone; }

// A peer's own text (a reply body, a traceback line) as a part of one
// console line: white space runs become one blank, and it is cut short.
std::string oneLine(std::string_view text, std::size_t maxBytes = 200) {
  text = trimSpace(text);
  if (std::string html = consoleText(text); html != text) return html;
  SqueezedText line = squeezeWhiteSpace(text, maxBytes);
  if (line.leftOut > 0) line.text += " ...";
  return std::move(line.text);
}

// What happens to generation tasks while the model server cannot serve them.
std::string withoutModel(const Config& cfg) {
  // Worded to follow "so " inside a longer sentence, hence the small first letter and the missing
  // full stop.
  return cfg.LocalAIFallbackOnError
             ? "generation tasks will get the built-in strategy"
             : "generation tasks will fail (LOCAL_AI_FALLBACK_ON_ERROR is off)";
}

// The model names of a list reply: Ollama's {"models": [{"name", "model"}]}
// or the OpenAI-compatible {"data": [{"id"}]}; nullopt when the reply is not
// such a list.
std::optional<std::vector<std::string>> listedModels(const std::string& body,
                                                     std::string_view listKey,
                                                     std::initializer_list<const char*> nameKeys) {
  auto reply = decodeJSON(body);
  if (!reply || !reply->is_object()) return std::nullopt;
  const auto list = reply->find(std::string(listKey));
  if (list == reply->end()) return std::nullopt;
  // A null list counts as an empty one, so the caller says which model is missing instead of
  // treating the reply as no list at all.
  if (list->is_null()) return std::vector<std::string>{};
  if (!list->is_array()) return std::nullopt;
  std::vector<std::string> names;
  for (const Json& entry : *list) {
    for (const char* key : nameKeys) {
      const std::string name = str(entry, key, "");
      if (!name.empty()) names.push_back(name);
    }
  }
  return names;
}

// Ollama takes a name without a tag for its ":latest".
bool ollamaHas(const std::vector<std::string>& names, const std::string& model) {
  // A name with a tag has to match in full: llama3 is met by llama3:latest, but llama3:8b is not.
  const bool untagged = model.find(':') == std::string::npos;
  for (const std::string& name : names) {
    if (name == model || (untagged && name == model + ":latest")) return true;
  }
  return false;
}

std::string someOf(const std::vector<std::string>& names) {
  if (names.empty()) return "no model";
  std::string out;
  constexpr std::size_t kShown = 5;
  for (std::size_t i = 0; i < names.size() && i < kShown; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  // Seven names give the first five and " and 2 more"; five names are shown without a tail.
  if (names.size() > kShown) out += " and " + std::to_string(names.size() - kShown) + " more";
  return out;
}

// Tests from the outside in: no reply, a failing status, a reply of another shape, then a missing
// model. Each step needs the one before to have passed, since reply and names are dereferenced
// without a further test. A missing model is bad news only when OllamaAutoPull is off, so that
// case comes last.
std::optional<std::string> ollamaReadiness(const Config& cfg, const Limits& limits) {
  const std::string where = "Ollama at " + cfg.OllamaHost;
  const auto reply = modelClient().get(cfg.OllamaHost + "/api/tags", {},
                                       HttpRequestOptions{limits.modelServerCheck, stopAsked, {}});
  // A request cut short by a stop says nothing about the server.
  if (!reply && stopAsked()) return std::nullopt;
  if (!reply) {
    return "Model server: cannot reach " + where + " (" + oneLine(reply.error().message()) +
           "), so " + withoutModel(cfg) +
           " until it runs. Start Ollama (\"ollama serve\") or set OLLAMA_HOST to its address.";
  }
  if (!isSuccessStatus(reply->status)) {
    return "Model server: " + where + " answered " + std::to_string(reply->status) +
           " to its list of models (" + oneLine(reply->body) + "), so " + withoutModel(cfg) +
           ". Check that OLLAMA_HOST is Ollama's address.";
  }
  const auto names = listedModels(reply->body, "models", {"name"});
  if (!names) {
    return "Model server: " + where +
           " answered, but not with Ollama's list of models, so " + withoutModel(cfg) +
           ". Check that OLLAMA_HOST is Ollama's address (port 11434 unless you changed it).";
  }
  if (ollamaHas(*names, cfg.OllamaModel))
    return "Model server: " + where + " is running and has " + cfg.OllamaModel + ".";
  if (cfg.OllamaAutoPull) {
    return "Model server: " + where + " is running but does not have " + cfg.OllamaModel +
           " yet; the first generation task will download it (several GB, up to an hour).";
  }
  return "Model server: " + where + " is running but does not have " + cfg.OllamaModel +
         " and OLLAMA_AUTO_PULL is off, so " + withoutModel(cfg) + ". Run \"ollama pull " +
         cfg.OllamaModel + "\" or set OLLAMA_MODEL to one it has (" + someOf(*names) + ").";
}

// Takes the same steps as ollamaReadiness but judges more mildly: after a failing status or an odd
// reply it says that tasks will still try the server, since a server can answer generation
// requests without offering a list of models.
std::optional<std::string> openAIReadiness(const Config& cfg, const Limits& limits) {
  const std::string where = "the OpenAI-compatible server at " + cfg.LocalAIBaseURL;
  HttpHeaders headers;
  // Without a key the header is left out altogether, rather than sent as a Bearer with nothing
  // after it.
  if (!cfg.LocalAIAPIKey.empty()) headers.emplace_back("Authorization", "Bearer " + cfg.LocalAIAPIKey);
  const auto reply = modelClient().get(cfg.LocalAIBaseURL + "/models", headers,
                                       HttpRequestOptions{limits.modelServerCheck, stopAsked, {}});
  if (!reply && stopAsked()) return std::nullopt;
  if (!reply) {
    return "Model server: cannot reach " + where + " (" + oneLine(reply.error().message()) +
           "), so " + withoutModel(cfg) +
           " until it runs. Start the server (LM Studio: its local server) or set "
           "LOCAL_AI_BASE_URL to its address.";
  }
  if (!isSuccessStatus(reply->status)) {
    return "Model server: " + where + " answered " + std::to_string(reply->status) +
           " to its list of models (" + oneLine(reply->body) +
           "); generation tasks will still try it. Check LOCAL_AI_BASE_URL (it usually ends in "
           "/v1).";
  }
  const auto names = listedModels(reply->body, "data", {"id"});
  if (!names) {
    return "Model server: " + where +
           " answered, but not with a list of models; generation tasks will still try it. Check "
           "LOCAL_AI_BASE_URL (it usually ends in /v1).";
  }
  for (const std::string& name : *names) {
    if (name == cfg.LocalAIModel)
      return "Model server: " + where + " is running and lists " + cfg.LocalAIModel + ".";
  }
  return "Model server: " + where + " is running but does not list " + cfg.LocalAIModel +
         " (it lists " + someOf(*names) +
         "); load that model in the server or set LOCAL_AI_MODEL to one it lists.";
}

// Says its version first (flushed, so it shows even when the Qiskit import
// then runs past the deadline), then imports what the ranking script
// imports. Written for Python 2 as well, so an old interpreter can say what
// it is.
constexpr std::string_view kPythonProbeName = "python_check.py";
// pythonReadiness reads the first line for the version and the last one for Qiskit, so the output
// must keep that shape: python 3.11.4, then qiskit with its version or no-qiskit with the error.
// Line breaks in the error are replaced so that the whole of it stays on the last line. Catching
// the exception lets the script end normally, so a missing Qiskit is not mistaken for an
// interpreter that fails.
constexpr std::string_view kPythonProbe =
    "import sys\n"
    "sys.stdout.write('python %d.%d.%d\\n' % tuple(sys.version_info[:3]))\n"
    "sys.stdout.flush()\n"
    "try:\n"
    "    from qiskit import QuantumCircuit\n"
    "    from qiskit.quantum_info import Statevector\n"
    "    import qiskit\n"
    "    sys.stdout.write('qiskit %s\\n' % getattr(qiskit, '__version__', ''))\n"
    "except Exception as exc:\n"
    "    sys.stdout.write('no-qiskit %s\\n' % str(exc).replace('\\n', ' '))\n";

std::string lastLine(std::string_view text) {
  // Trimmed first, since output that ends in a line break would otherwise have an empty last line.
  // In a Python traceback the last line is normally the one that names the error.
  text = trimSpace(text);
  const auto nl = text.find_last_of('\n');
  return std::string(trimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1)));
}

// The "X.Y.Z" after "python " on the first line, or "".
std::string probedVersion(std::string_view out, std::string_view& rest) {
  const auto nl = out.find('\n');
  const std::string_view first = out.substr(0, nl);
  // Set before any return, and empty when there is just one line. It views the same text as out
  // and is valid only as long as that text lives.
  rest = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
  constexpr std::string_view kPrefix = "python ";
  if (!first.starts_with(kPrefix)) return "";
  const std::string_view version = trimSpace(first.substr(kPrefix.size()));
  if (version.empty() || version.find_first_not_of("0123456789.") != std::string_view::npos)
    return "";
  return std::string(version);
}

bool atLeast36(const std::string& version) {
  const auto dot = version.find('.');
  const auto major = parseInt(version.substr(0, dot));
  if (!major) return false;
  if (*major != 3) return *major > 3;
  if (dot == std::string::npos) return false;
  const std::string after = version.substr(dot + 1);
  const auto minor = parseInt(after.substr(0, after.find('.')));
  return minor && *minor >= 6;
}

constexpr std::string_view kFixPython =
    "Install Python 3 (python.org) or set PYTHON to your interpreter's full path";

}  // namespace

std::optional<std::string> pythonReadiness(const Config& cfg, const Limits& limits) {
  auto path = findProgram(cfg.Python);
  if (!path) {
    return "Python: PYTHON=" + cfg.Python + " was not found (" + path.error().message() +
           "), so scans will fail. " + std::string(kFixPython) + ".";
  }
  // One deadline covers both the start of the interpreter and its imports; the search for the
  // program comes before and does not use it up.
  const auto until = std::chrono::steady_clock::now() + limits.pythonCheck;
  ProcessOptions options;
  options.cancelled = stopAsked;
  // At normal priority, unlike a scan: the check must not be slow to say
  // what it found.
  auto run = runPythonScript(*path, kPythonProbeName, kPythonProbe, {}, until, options);
  if (!run) {
    return "Python: " + *path + " could not be started (" + oneLine(run.error().message()) +
           "), so scans will fail. " + std::string(kFixPython) + ".";
  }
  if (run->cancelled) return std::nullopt;
  // The Microsoft Store's stand-in for python.exe says this and ends with
  // 9009 instead of running anything.
  constexpr std::string_view kStoreAlias = "Python was not found";
  // Tested before the exit status, which would otherwise report the placeholder as an ordinary
  // failure of an interpreter, without the advice on how to install one.
  if (run->exitStatus == 9009 || run->out.find(kStoreAlias) != std::string::npos ||
      run->err.find(kStoreAlias) != std::string::npos) {
    return "Python: " + *path +
           " is the Microsoft Store's placeholder, not Python, so scans will fail. Install "
           "Python from python.org (tick \"Add python.exe to PATH\") or from the Store, set "
           "PYTHON to your interpreter's full path, or use PYTHON=py.";
  }
  std::string_view rest;
  const std::string version = probedVersion(run->out, rest);
  // The probe flushes its version line before the imports, so a version here means that Python
  // runs and the import was slow; no version means that the interpreter itself did not answer in
  // time. This comes before the exit status, since a run cut off at the deadline did not end by
  // itself.
  if (run->timedOut) {
    if (version.empty()) {
      return "Python: " + *path + " did not answer within " + durationText(limits.pythonCheck) +
             ", so scans may fail. Check that PYTHON names a Python 3 interpreter.";
    }
    return "Python: " + *path + " (Python " + version + ") took longer than " +
           durationText(limits.pythonCheck) + " to import Qiskit; scans will still try it.";
  }
  if (auto status = exitError(*run); !status) {
    const std::string why = lastLine(run->err);
    return "Python: " + *path + " failed (" + status.error().message() +
           (why.empty() ? "" : ": " + oneLine(why)) +
           "), so scans will fail. Check that PYTHON names a Python 3 interpreter.";
  }
  if (version.empty()) {
    return "Python: " + *path + " answered, but not as Python does (" +
           oneLine(lastLine(run->out).empty() ? std::string("nothing") : lastLine(run->out)) +
           "), so scans may fail. Check that PYTHON names a Python 3 interpreter.";
  }
  // Comes before the Qiskit answer: on an interpreter this old scans fail whether Qiskit is there
  // or not, so advice to install it would mislead.
  if (!atLeast36(version)) {
    return "Python: " + *path + " is Python " + version +
           "; scans need Python 3.6 or newer, so they will fail. " + std::string(kFixPython) +
           ".";
  }
  const std::string head = "Python: " + *path + " (Python " + version + ")";
  const std::string answer = lastLine(rest);
  // The answer no-qiskit does not start with qiskit, so it goes on to the lines below. There a
  // last line of neither form is shown whole as the reason, and an empty one leaves out the
  // brackets.
  if (answer.starts_with("qiskit")) {
    const std::string_view qiskitVersion = trimSpace(std::string_view(answer).substr(6));
    return head + " with Qiskit" +
           (qiskitVersion.empty() ? "" : " " + std::string(qiskitVersion)) +
           ": scans simulate with Qiskit.";
  }
  std::string why(trimSpace(std::string_view(answer).substr(
      answer.starts_with("no-qiskit") ? std::string_view("no-qiskit").size() : 0)));
  return head + " without Qiskit" + (why.empty() ? "" : " (" + oneLine(why) + ")") +
         ": scans will use the classical score. \"pip install qiskit\" adds the simulation.";
}

std::optional<std::string> modelServerReadiness(const Config& cfg, const Limits& limits) {
  if (cfg.LocalAIProvider == "demo")
    return "Model server: none needed; the demo provider's answers are built in.";
  if (cfg.LocalAIProvider == "openai-compatible" || cfg.LocalAIProvider == "lmstudio")
    return openAIReadiness(cfg, limits);
  // Any other provider name is treated as Ollama, so a new provider needs its own branch before
  // this line.
  return ollamaReadiness(cfg, limits);
}

namespace {

// `path` as a POSIX shell takes it.
std::string shellWord(const std::string& path) {
  if (path.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789/._-+") ==
      std::string::npos)
    return path;
  std::string out = "'";
  // Inside single quotes a POSIX shell takes each character as it is, except the quote itself. So
  // the quoting is closed, an escaped quote is added and the quoting is opened again: it's becomes
  // 'it'\''s'.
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
    // When the executable's own path cannot be found, the line is still written, just without the
    // place in brackets.
    auto exe = executablePath();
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
  // Each of the two slow checks is written as soon as it is done, so the contributor can read the
  // first while the second runs. No line means that a stop cut the check short; the lines after it
  // are still written.
  if (auto line = modelServerReadiness(cfg, limits)) consoleWrite(*line + "\n");
  if (auto line = pythonReadiness(cfg, limits)) consoleWrite(*line + "\n");
  for (const std::string& line : stateLines) consoleWrite(line + "\n");
  std::string settings;
  for (const std::string& line : settingsReadiness(report)) settings += line + "\n";
  // pauses may be null, and then nothing is said of preferences. These lines join the settings in
  // one write, and the extra line end there leaves a blank line after the checks.
  if (pauses != nullptr) settings += preferencesReadiness(*pauses);
  consoleWrite(settings + "\n");
}

}  // namespace tessarock
