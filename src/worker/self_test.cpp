/*
 * Tries this computer's setup with one sample generation, one sample scan and one write in the
 * state folder, and turns the outcomes into console lines and an exit status. Each sample function
 * builds its own input, runs it, and hands back a Sample with a verdict, a line to print and, for
 * a failure, the words for the closing verdict. runSelfTest hides the secrets, runs the checks at
 * start and then walks the samples in order. The stop level is shared by all of them: the model
 * and scan calls get stopAsked to poll, and the loop looks at it again after each sample.
 */
#include "worker/self_test.h"

#include <chrono>
#include <cstdio>
#include <vector>

#include "base/console_text.h"
#include "base/json.h"
#include "base/text.h"
#include "generation/generation_task.h"
#include "platform/console.h"
#include "platform/state_files.h"
#include "platform/stop.h"
#include "scan/scan_runner.h"
#include "site/task.h"
#include "version.h"
#include "worker/history.h"
#include "worker/preferences.h"
#include "worker/readiness.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

bool stopAsked() { return stopLevel() != StopLevel::kNone; }

// The cast drops the fraction, so anything under a millisecond comes out as 0; tokensPerSecond
// guards against that.
milliseconds since(Clock::time_point start) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - start);
}

// Server and interpreter messages can be long and hold line breaks; squeezed to a limit of 200
// they fit into one printed line, and the dots show that something was left out.
std::string shortText(std::string_view text) {
  SqueezedText s = squeezeWhiteSpace(consoleText(text), 200);
  return s.leftOut > 0 ? s.text + " ..." : s.text;
}

// What a sample came to.
enum class Verdict { kPass, kFail, kStopped };

// Starts as a pass, so a sample sets the verdict only when it fails or is stopped. A stopped
// sample leaves `line` empty, so the caller must look at the verdict before it prints.
struct Sample {
  Verdict verdict = Verdict::kPass;
  std::string line;
  // For the verdict line, when it failed: what a real task would meet.
  std::string problem;
};

// Kinds without words of their own here, such as kModelOther, read "it failed". The sample's line
// adds the error message in brackets, so the detail still shows.
std::string failureText(FailureKind kind) {
  switch (kind) {
    case FailureKind::kUnreachable:
      return "the model server could not be reached";
    case FailureKind::kTooSlow:
      return "the model server did not answer in time";
    case FailureKind::kErrorStatus:
      return "the model server answered with an error status";
    case FailureKind::kInterpreterNotFound:
      return "the interpreter was not found";
    case FailureKind::kScriptError:
      return "the ranking script failed";
    case FailureKind::kBadOutput:
      return "the interpreter printed no JSON object";
    default:
      return "it failed";
  }
}

// Asks the model server through openAICompatible or ollama directly, not through the task table's
// runLocalAI. The verdict is thus about the server's own answer, and what the fallback setting
// would make of a failure is only put into words.
Sample sampleGeneration(const Config& cfg, const Limits& limits) {
  Sample s;
  // A pass without any request: this provider has no server whose answer could be judged.
  if (cfg.LocalAIProvider == "demo") {
    s.line =
        "Generation test: the demo provider answers with its built-in demo strategy; no model "
        "server is asked.";
    return s;
  }
  Task task;
  task.ID = "self-test";
  task.Type = std::string(kGenerationType);
  task.Input =
      Json{{"messages", Json::array({{{"role", "user"},
                                      {"content",
                                       "Write a Pine Script v6 strategy: EMA 9/21 crossover on "
                                       "BTCUSDT 1h with an ATR stop."}}})}};
  // With "demo" dealt with above, every provider name but these two is taken as Ollama. The advice
  // in work_record.cpp splits the providers the same way.
  const bool openAI =
      cfg.LocalAIProvider == "openai-compatible" || cfg.LocalAIProvider == "lmstudio";
  const std::string who = openAI ? "the OpenAI-compatible server at " + cfg.LocalAIBaseURL + " (" +
                                       cfg.LocalAIModel + ")"
                                 : "Ollama at " + cfg.OllamaHost + " (" + cfg.OllamaModel + ")";
  ChatFigures figures;
  const auto start = Clock::now();
  auto answer = openAI ? openAICompatible(task, cfg, limits, stopAsked, &figures)
                       : ollama(task, cfg, limits, stopAsked, &figures);
  const milliseconds took = since(start);
  // Must come before the general failure branch: a cancelled request is an error too, and would
  // otherwise be printed as a fault of the model server.
  if (!answer && answer.error().kind() == ErrorKind::kCancelled) {
    s.verdict = Verdict::kStopped;
    return s;
  }
  const std::string after = " after " + durationText(took);
  const std::string instead = cfg.LocalAIFallbackOnError
                                  ? "a task would get the built-in strategy"
                                  : "a task would fail (LOCAL_AI_FALLBACK_ON_ERROR is off)";
  if (!answer) {
    // The kind is worked out from the message's text, so the wording of the model calls' errors
    // decides which phrase is shown.
    const FailureKind kind = classifyFailure(kGenerationType, answer.error().message());
    // A failure even when the fallback is on: a real task would then get an answer, but not one
    // from the model.
    s.verdict = Verdict::kFail;
    s.line = "Generation test: " + who + " failed" + after + ": " + failureText(kind) + " (" +
             shortText(answer.error().message()) + "), so " + instead + ".";
    s.problem = cfg.LocalAIFallbackOnError ? "generation tasks would get the built-in strategy"
                                           : "generation tasks would fail";
    return s;
  }
  const std::string rate = tokensPerSecond(figures, took);
  const std::string answered = "Generation test: " + who + " answered in " + durationText(took) +
                               (rate.empty() ? "" : " (" + rate + ")");
  // An answer that arrives is not enough; without a valid block the model is of no use for this
  // type of task, and the sample fails although the server works.
  if (!hasValidPineBlock(str(*answer, "content", ""))) {
    s.verdict = Verdict::kFail;
    s.line = answered +
             " without a Pine Script v6 block, so a task would get the built-in strategy. "
             "Choose a model that writes code (OLLAMA_MODEL or LOCAL_AI_MODEL).";
    s.problem = "generation tasks would get the built-in strategy";
    return s;
  }
  s.line = answered + " with a Pine Script v6 block.";
  return s;
}

// Goes through runQiskit, the function the task table names for scans, so the interpreter, the
// script and the reading of its output are tried together on three small candidates.
Sample sampleScan(const Config& cfg, const Limits& limits) {
  Sample s;
  Task task;
  task.ID = "self-test";
  task.Type = std::string(kScanType);
  task.Input = Json{
      {"objective", "self-test"},
      {"candidates", Json::array({
                         {{"fastEma", 9}, {"slowEma", 26}, {"rsiLength", 14}, {"atrMult", 2}},
                         {{"fastEma", 12}, {"slowEma", 50}, {"rsiLength", 10}, {"atrMult", 1.5}},
                         {{"fastEma", 5}, {"slowEma", 20}, {"rsiLength", 21}, {"atrMult", 3}},
                     })}};
  const auto start = Clock::now();
  auto ranked = runQiskit(task, cfg, limits, stopAsked);
  const milliseconds took = since(start);
  if (!ranked && ranked.error().kind() == ErrorKind::kCancelled) {
    s.verdict = Verdict::kStopped;
    return s;
  }
  if (!ranked) {
    const FailureKind kind = classifyFailure(kScanType, ranked.error().message());
    s.verdict = Verdict::kFail;
    s.line = "Scan test: PYTHON=" + cfg.Python + " failed after " + durationText(took) + ": " +
             failureText(kind) + " (" + shortText(ranked.error().message()) +
             "), so scans would fail.";
    s.problem = "scans would fail";
    return s;
  }
  // A result without a value becomes a null Json here, which is why each lookup below first asks
  // whether it is an object.
  const Json result = ranked->value_or(Json());
  const auto q = result.is_object() ? result.find("qiskit_available") : result.end();
  // Counts as Qiskit only when the key holds the boolean true. A missing key, a number or a string
  // gives the wording for the classical score, and the sample passes either way.
  const bool qiskit = result.is_object() && q != result.end() && q->is_boolean() && q->get<bool>();
  // Stays "none" when the result names no best candidate; a candidate that cannot be encoded shows
  // as "?".
  std::string top = "none";
  if (result.is_object()) {
    if (const auto best = result.find("best_candidate"); best != result.end())
      top = shortText(encodeJSON(*best).value_or("?"));
  }
  s.line = "Scan test: PYTHON=" + cfg.Python + " ranked 3 candidates in " + durationText(took) +
           (qiskit ? " with Qiskit" : " with the classical score (Qiskit is not installed)") +
           "; top candidate " + top + ".";
  return s;
}

Sample sampleStateFolder(const Config& cfg) {
  Sample s;
  if (cfg.StateDir.empty()) {
    s.verdict = Verdict::kFail;
    s.line =
        "State folder test: no folder is known (HOME or LOCALAPPDATA is not set), so no "
        "history is written and reports the site cannot take are kept in memory only. Set "
        "WORKER_STATE_DIR.";
    s.problem = "the state folder cannot be used";
    return s;
  }
  // The folder is made first, so a first run on a new computer can pass. The write is tried only
  // when that worked, so `made` keeps the error of the step that failed.
  Status made = makePrivateDirs(cfg.StateDir);
  if (made) made = checkWritable(cfg.StateDir);
  if (!made) {
    s.verdict = Verdict::kFail;
    s.line = "State folder test: cannot write in " + cfg.StateDir + " (" +
             shortText(made.error().message()) +
             "), so no history is written and reports the site cannot take are kept in memory "
             "only. Set WORKER_STATE_DIR to a folder you may write to.";
    s.problem = "the state folder cannot be used";
    return s;
  }
  s.line = "State folder test: wrote and removed a file in " + cfg.StateDir + ".";
  return s;
}

}  // namespace

// For example, 250 tokens with a generating time of 20 s give "12.5 tokens/s"; without that time
// and with `took` at 25 s they give "10.0 tokens/s", as the wait for the server then counts too.
std::string tokensPerSecond(const ChatFigures& figures, milliseconds took) {
  if (!figures.tokens || *figures.tokens <= 0) return "";
  const double seconds = figures.generating
                             ? std::chrono::duration<double>(*figures.generating).count()
                             : std::chrono::duration<double>(took).count();
  // Keeps the division below from a zero or negative time.
  if (seconds <= 0) return "";
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.1f tokens/s",
                      static_cast<double>(*figures.tokens) / seconds);
  return buf;
}

int runSelfTest(const Limits& limits) {
  ConfigReport report;
  const Config cfg = loadConfig(&report);
  // Both secrets are registered before the first consoleWrite, because later lines quote settings
  // and error messages.
  consoleHideSecret(cfg.WorkerToken);
  consoleHideSecret(privateAPIKey(cfg));
  // Ctrl+C ends the sample in hand at once: its request is abandoned, its
  // interpreter ended and its folder removed.
  (void)installStopHandlers();
  consoleWrite("Tessarock worker " + std::string(kWorkerVersion) +
               " self-test: the checks at start, then one sample task of each type. Nothing is "
               "leased or reported.\n\n");
  const PauseRules pauses(cfg, computerReaders());
  checkReadiness(cfg, report, limits, {}, &pauses);
  std::vector<std::string> problems;
  // A stop during the checks at start is picked up here, so no sample begins after it.
  bool stopped = stopAsked();
  using SampleStep = Sample (*)(const Config&, const Limits&);
  // sampleStateFolder needs no limits; the lambda captures nothing, so it converts to the same
  // plain function pointer as the other two.
  const SampleStep samples[] = {sampleGeneration, sampleScan, [](const Config& c, const Limits&) {
                                  return sampleStateFolder(c);
                                }};
  for (const SampleStep sample : samples) {
    if (stopped) break;
    const Sample s = sample(cfg, limits);
    // The second test catches a stop that came as the sample was ending: its line is then dropped,
    // even if it passed.
    if (s.verdict == Verdict::kStopped || stopAsked()) {
      stopped = true;
      break;
    }
    consoleWrite(s.line + "\n");
    if (s.verdict == Verdict::kFail) problems.push_back(s.problem);
  }
  // A stop outranks failures already found: their lines have been printed, but the closing verdict
  // and the exit status are the stop's.
  if (stopped) {
    consoleWrite("Self-test stopped.\n");
    stopFinished();
    return stopExitStatus();
  }
  if (problems.empty()) {
    consoleWrite("Self-test passed: generation and scan tasks would succeed on this computer.\n");
    return 0;
  }
  std::string why;
  for (std::size_t i = 0; i < problems.size(); ++i) {
    // Joins the problems as a sentence would: "a", "a and b", "a, b and c".
    why += (i == 0 ? "" : i + 1 == problems.size() ? " and " : ", ") + problems[i];
  }
  consoleWrite("Self-test failed: " + why + "; see the lines above.\n");
  return 1;
}

}  // namespace tessarock
