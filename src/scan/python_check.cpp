/*
 * Turns one trial run of the configured interpreter into a single console line. pythonReadiness()
 * finds the program, runs the probe script under the limits.pythonCheck deadline, then tests the
 * outcome step by step, from a failed start down to the Qiskit answer. The order matters: a
 * stopped or timed-out run may leave partial output that a later test would misread. The probe
 * answers in two lines, of which probedVersion() takes the first and leaves the rest for
 * lastLine().
 */
#include "scan/python_check.h"

#include <chrono>
#include <string_view>

#include "base/console_text.h"
#include "base/text.h"
#include "platform/process.h"
#include "platform/stop.h"
#include "scan/scan_runner.h"

namespace tessarock {
namespace {

// The check ends early once the contributor asks the worker to stop.
bool stopAsked() { return stopLevel() != StopLevel::kNone; }

// Says its version first (flushed, so it shows even when the Qiskit import
// then runs past the deadline), then imports what the ranking script
// imports. Written for Python 2 as well, so an old interpreter can say what
// it is.
constexpr std::string_view kPythonProbeName = "python_check.py";
// A failed import is caught and printed, so a missing Qiskit does not by itself make the exit
// status a failure. Newlines in the exception's text become spaces because the reader takes just
// the last line of the answer.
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

// Trimmed before the search, or a final newline would give an empty last line: "a\nb\n" yields
// "b".
std::string lastLine(std::string_view text) {
  text = trimSpace(text);
  const auto nl = text.find_last_of('\n');
  return std::string(trimSpace(nl == std::string_view::npos ? text : text.substr(nl + 1)));
}

// The "X.Y.Z" after "python " on the first line, or "".
std::string probedVersion(std::string_view out, std::string_view& rest) {
  const auto nl = out.find('\n');
  const std::string_view first = out.substr(0, nl);
  // Set before the early returns, so the caller gets it even when no version is found. It is a
  // view into `out`, whose text must outlive it.
  rest = nl == std::string_view::npos ? std::string_view{} : out.substr(nl + 1);
  constexpr std::string_view kPrefix = "python ";
  if (!first.starts_with(kPrefix)) return "";
  // Trimming also drops the carriage return that Windows text output puts before the newline; the
  // digit check below would refuse it.
  const std::string_view version = trimSpace(first.substr(kPrefix.size()));
  if (version.empty() || version.find_first_not_of("0123456789.") != std::string_view::npos)
    return "";
  return std::string(version);
}

// Compares numbers, not text, so "3.10.2" passes with minor 10. "2.7.18" fails on its major, "4.0"
// passes on it, and a bare "3" fails for want of a minor.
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
  // A stopped run says nothing about the interpreter, so it leaves before the output and exit
  // status are judged.
  if (run->cancelled) return std::nullopt;
  // The Microsoft Store's stand-in for python.exe says this and ends with
  // 9009 instead of running anything.
  constexpr std::string_view kStoreAlias = "Python was not found";
  if (run->exitStatus == 9009 || run->out.find(kStoreAlias) != std::string::npos ||
      run->err.find(kStoreAlias) != std::string::npos) {
    return "Python: " + *path +
           " is the Microsoft Store's placeholder, not Python, so scans will fail. Install "
           "Python from python.org (tick \"Add python.exe to PATH\") or from the Store, set "
           "PYTHON to your interpreter's full path, or use PYTHON=py.";
  }
  std::string_view rest;
  const std::string version = probedVersion(run->out, rest);
  // Tested ahead of the exit status: a version already flushed tells a slow Qiskit import from an
  // interpreter that never answered.
  if (run->timedOut) {
    if (version.empty()) {
      return "Python: " + *path + " did not answer within " + durationText(limits.pythonCheck) +
             ", so scans may fail. Check that PYTHON names a Python 3 interpreter.";
    }
    return "Python: " + *path + " (Python " + version + ") took longer than " +
           durationText(limits.pythonCheck) + " to import Qiskit; scans will still try it.";
  }
  if (auto status = exitError(*run); !status) {
    // An uncaught Python exception ends its traceback with the error itself, so the last line is
    // the one worth showing.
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
  if (!atLeast36(version)) {
    return "Python: " + *path + " is Python " + version +
           "; scans need Python 3.6 or newer, so they will fail. " + std::string(kFixPython) +
           ".";
  }
  const std::string head = "Python: " + *path + " (Python " + version + ")";
  const std::string answer = lastLine(rest);
  if (answer.starts_with("qiskit")) {
    // 6 is the length of "qiskit": "qiskit 1.2.0" gives "1.2.0", and a bare "qiskit" gives an
    // empty version, which the message leaves out.
    const std::string_view qiskitVersion = trimSpace(std::string_view(answer).substr(6));
    return head + " with Qiskit" +
           (qiskitVersion.empty() ? "" : " " + std::string(qiskitVersion)) +
           ": scans simulate with Qiskit.";
  }
  // Whatever does not start with "qiskit" lands here. The "no-qiskit" prefix is cut off if
  // present; otherwise the whole line serves as the reason, and an empty one is left out.
  std::string why(trimSpace(std::string_view(answer).substr(
      answer.starts_with("no-qiskit") ? std::string_view("no-qiskit").size() : 0)));
  return head + " without Qiskit" + (why.empty() ? "" : " (" + oneLine(why) + ")") +
         ": scans will use the classical score. \"pip install qiskit\" adds the simulation.";
}

}  // namespace tessarock
