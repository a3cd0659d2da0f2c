// The second invocation: "tessarock-worker status" and the other verbs,
// asked of each running worker's endpoint in turn.
#include <chrono>

#include "base/console_text.h"
#include "base/json.h"
#include "base/text.h"
#include "platform/console.h"
#include "worker/control.h"

namespace tessarock {
namespace {

// A worker answers at once (its endpoint's thread only reads a record);
// this is for one that is being swapped out or stopping.
constexpr std::chrono::seconds kAnswerWithin{5};

std::string noWorkerLine(const ControlVerb& verb, const std::string& stateDir) {
  const std::string where = stateDir.empty() ? "no state folder known" : "state folder " + stateDir;
  if (verb.pid)
    return "No worker with pid " + std::to_string(*verb.pid) + " is running for this user (" +
           where + ").\n";
  return "No worker is running for this user (" + where + ").\n";
}

}  // namespace

// The request is built and encoded once, so each worker gets the same line. Workers are asked one
// after another, and a failure with one is recorded in its entry without ending the loop.
int runControlVerb(const ControlVerb& verb, const std::string& stateDir) {
  Json request{{"verb", verb.verb}};
  if (verb.verb == "pause" && !verb.length.empty()) {
    // The length becomes an absolute time before any worker is asked, so all of them pause until
    // the same moment however long the asking takes. "2h" typed at Unix second 1000000 sends
    // "until" 1007200; a fraction of a second is dropped.
    auto end = pauseEnd(verb.length, std::chrono::system_clock::now());
    if (!end) {
      consoleWrite("tessarock-worker pause: " + end.error().message() + ".\n");
      return 2;
    }
    request["until"] =
        std::chrono::duration_cast<std::chrono::seconds>(end->time_since_epoch()).count();
  }
  std::vector<ControlEndpoint> endpoints;
  if (!stateDir.empty()) {
    // A failed listing returns 1 rather than 3, because it does not show that no worker runs.
    auto found = runningControlEndpoints(stateDir);
    if (!found) {
      consoleWrite("tessarock-worker " + verb.verb + ": " + found.error().message() + "\n");
      return 1;
    }
    for (ControlEndpoint& e : *found)
      if (!verb.pid || e.pid == *verb.pid) endpoints.push_back(std::move(e));
  }
  Json all = Json::array();
  // Also reached when workers run but none has the pid asked for. With --json style output the
  // caller still gets an object, its "workers" an empty array.
  if (endpoints.empty()) {
    if (verb.json) {
      auto text = encodeJSON(Json{{"stateDir", stateDir}, {"workers", all}});
      consoleWrite((text ? *text : std::string("{}")) + "\n");
    } else {
      consoleWrite(noWorkerLine(verb, stateDir));
    }
    return 3;
  }
  const auto line = encodeJSON(request);
  if (!line) return 1;
  std::size_t reached = 0;
  for (const ControlEndpoint& endpoint : endpoints) {
    const std::string who = "pid " + std::to_string(endpoint.pid);
    Json entry{{"pid", endpoint.pid}};
    auto answer = controlExchange(endpoint.address, *line, kAnswerWithin);
    std::optional<Json> reply;
    std::string why;
    // Each failing branch fills `why` and leaves `reply` empty, which is what the test below goes
    // by. A reply object without "ok" counts as a refusal.
    if (!answer) {
      why = answer.error().message();
    } else if (auto decoded = decodeJSON(*answer); !decoded || !decoded->is_object()) {
      why = "the worker's reply is not JSON";
    } else if (!decoded->value("ok", false)) {
      why = str(*decoded, "error", "the worker refused");
    } else {
      reply = std::move(*decoded);
    }
    if (!reply) {
      entry["ok"] = false;
      entry["error"] = why;
      if (!verb.json) consoleWrite("Worker " + who + ": no answer (" + consoleText(why) + ").\n");
      all.push_back(std::move(entry));
      continue;
    }
    ++reached;
    entry["ok"] = true;
    entry["reply"] = str(*reply, "reply", "");
    // The key is present in each successful entry, null when the reply carries no status.
    entry["worker"] = reply->contains("worker") ? (*reply)["worker"] : Json(nullptr);
    if (!verb.json) {
      std::string words = str(*reply, "reply", "");
      if (verb.verb == "status") {
        // Status words are a block of lines that normally ends in a newline already; one is added
        // only where it is missing.
        if (!words.empty() && words.back() != '\n') words += "\n";
        consoleWrite(words);
      } else {
        const Json& w = entry["worker"];
        const std::string id = w.is_object() ? str(w, "workerId", "?") : "?";
        consoleWrite("Worker " + id + " (" + who + "): " + words + "\n");
      }
    }
    all.push_back(std::move(entry));
  }
  // Printed once after the loop, so the output stays a single JSON object.
  if (verb.json) {
    auto text = encodeJSON(Json{{"stateDir", stateDir}, {"workers", all}});
    consoleWrite((text ? *text : std::string("{}")) + "\n");
  }
  // One answer is enough for 0: with three workers asked and two silent, `reached` is 1.
  if (reached == 0) {
    if (!verb.json) consoleWrite("No running worker answered.\n");
    return 1;
  }
  return 0;
}

}  // namespace tessarock
