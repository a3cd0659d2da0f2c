/*
 * Answers status, pause, resume and finish for a running worker. Requests from other processes
 * arrive as JSON lines through ControlServer's thread, and words typed in the worker's window
 * through WindowVerbs' detached thread; both end in ControlService::act. That method reads a
 * snapshot of the loop, changes the contributor's pause, and wakes or finishes the loop through
 * ControlActions. The loop state and the pause are therefore used from several threads. The text
 * and JSON builders work from the values they are given, including the current time.
 */
#include "worker/control.h"

#include <iostream>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "base/text.h"
#include "config/active_hours.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/stop.h"
#include "platform/terminal.h"

namespace tessarock {
namespace {

using std::chrono::seconds;

// The first words of the pause line's reason for the contributor's pause.
constexpr std::string_view kUserReason = "you asked for a pause";

// Whole seconds, rounded down: 1.9 s gives 1. A `from` later than `to`, as after the clock was set
// back, gives 0 and not a negative age.
seconds secondsBetween(SystemTime from, SystemTime to) {
  return to > from ? std::chrono::floor<seconds>(to - from) : seconds(0);
}

// Pads to two digits, 5 to "05". It expects n of 0 or more.
std::string two(long long n) { return (n < 10 ? "0" : "") + std::to_string(n); }

std::string holdWords(const PauseHold& hold) {
  // The contributor's own pause with an end says "work resumes then": the
  // reason already names the time.
  if (hold.clears.empty() || hold.clears == "then") return hold.reason;
  // A reason "on battery" that clears "at 18:30" reads "on battery (work resumes at 18:30)".
  return hold.reason + " (work resumes " + hold.clears + ")";
}

std::string clockAt(SystemTime t, const std::function<int(SystemTime)>& localMinute) {
  return clockText(localMinute(t));
}

// Fixed names for programs that read the JSON, kept apart from the sentences of activityWords. The
// switch has no default, so a compiler that warns about unhandled values points here when an
// activity is added.
std::string activityName(LoopActivity a) {
  switch (a) {
    case LoopActivity::kStarting:
      return "starting";
    case LoopActivity::kAskingForWork:
      return "asking-for-work";
    case LoopActivity::kIdle:
      return "idle";
    case LoopActivity::kWorking:
      return "working";
    case LoopActivity::kWaitingAfterErrors:
      return "waiting-after-errors";
    case LoopActivity::kSendingKeptReport:
      return "sending-kept-report";
    case LoopActivity::kPaused:
      return "paused";
    case LoopActivity::kStopping:
      return "stopping";
  }
  return "unknown";
}

std::string answerName(SiteAnswer a) {
  switch (a) {
    case SiteAnswer::kNone:
      return "none";
    case SiteAnswer::kTask:
      return "task";
    case SiteAnswer::kNoTask:
      return "no-task";
    case SiteAnswer::kError:
      return "error";
  }
  return "none";
}

// An absent time becomes null, so its key still appears in the object.
Json timeJson(std::optional<SystemTime> t) {
  if (!t) return nullptr;
  return toRFC3339(*t);
}

Json errorReply(const std::string& why) { return Json{{"ok", false}, {"error", why}}; }

std::string encodeLine(const Json& value) {
  auto text = encodeJSON(value);
  // Ready-made text with the same keys as errorReply, so a client can read the answer even when
  // encoding failed.
  return text ? *text : std::string(R"({"error":"the reply could not be written","ok":false})");
}

// controlStartLines changes the first letter and cuts the last character, so the text must start
// with "T" and end in one newline.
std::string windowHint() {
  return "Type status, pause (or pause 30m, pause 2h, pause until 18:30), resume or finish, "
         "then Enter.\n";
}

}  // namespace

// 3725 seconds give "1:02:05", 65 give "1:05", and a negative span gives "0:00". Hours appear only
// when there are any, and they are not folded into days.
std::string elapsedText(seconds d) {
  const long long total = d.count() < 0 ? 0 : d.count();
  const long long h = total / 3600;
  const long long m = (total / 60) % 60;
  const long long s = total % 60;
  if (h > 0) return std::to_string(h) + ":" + two(m) + ":" + two(s);
  return std::to_string(m) + ":" + two(s);
}

std::string activityWords(const LoopSnapshot& state, SystemTime now) {
  // A graceful stop lets the task in hand (or the report on its way)
  // finish first: say both.
  if (state.stopping && state.activity != LoopActivity::kStopping) {
    // The copy without the flag ends the recursion after one step. A worker told to finish during
    // a task reads "stopping after the current task; working on ...".
    LoopSnapshot doing = state;
    doing.stopping = false;
    return std::string(state.activity == LoopActivity::kWorking ? "stopping after the current task"
                                                                : "stopping") +
           "; " + activityWords(doing, now);
  }
  // A missing end counts as now and gives zero. Rounding up keeps a last fraction of a millisecond
  // from reading as no wait left.
  const auto left = [&] {
    const auto until = state.waitUntil.value_or(now);
    return durationText(until > now ? std::chrono::ceil<std::chrono::milliseconds>(until - now)
                                    : std::chrono::milliseconds(0));
  };
  switch (state.activity) {
    case LoopActivity::kStarting:
      return "starting (the checks, and reports an earlier run left)";
    case LoopActivity::kAskingForWork:
      return "asking the site for work";
    case LoopActivity::kIdle:
      return "waiting " + left() + " before asking for work again (the site had no task)";
    case LoopActivity::kWorking:
      return "working on " + state.taskId + " (" + state.taskType + ") for " +
             elapsedText(secondsBetween(state.since, now));
    case LoopActivity::kWaitingAfterErrors:
      return "waiting " + left() + " after site errors";
    case LoopActivity::kSendingKeptReport:
      // A set waitUntil means the gap before the next attempt; without one the report is being
      // sent right now.
      return (state.waitUntil ? "waiting " + left() + " before sending a kept report again"
                              : std::string("sending a kept report again")) +
             (state.taskId.empty() ? std::string() : " (" + state.taskId + ")");
    case LoopActivity::kPaused: {
      std::string words = "paused: ";
      for (std::size_t i = 0; i < state.pauses.size(); ++i)
        words += (i > 0 ? "; " : "") + holdWords(state.pauses[i]);
      // With no hold listed, the "paused: " begun above would end in nothing, so it is replaced
      // whole.
      if (state.pauses.empty()) words = "paused";
      return words;
    }
    case LoopActivity::kStopping:
      return "stopping";
  }
  return "";
}

// Both ages and the activity are measured against the one `now` passed in, so the lines agree with
// each other. localMinute turns a time into the local minute of the day for display.
std::string statusText(const WorkerFacts& facts, const LoopSnapshot& state,
                       const std::optional<UserPause::Held>& userPause, SystemTime now,
                       const std::function<int(SystemTime)>& localMinute) {
  std::string text = "Worker " + facts.workerId + " (tessarock-worker " + facts.version + ", pid " +
                     std::to_string(facts.pid) + "), running since " +
                     clockAt(facts.startedAt, localMinute) + " (for " +
                     elapsedText(secondsBetween(facts.startedAt, now)) + ")\n";
  text += "  Now: " + activityWords(state, now) + "\n";
  // Shown while the pause is not yet in effect, as when a task is still in hand. Once the loop is
  // paused the "Now" line gives the reason, and a stopping worker takes no new task anyway.
  if (userPause && state.activity != LoopActivity::kPaused &&
      state.activity != LoopActivity::kStopping && !state.stopping) {
    text += "  Pause asked for: no new task ";
    text += userPause->until ? "until " + clockAt(*userPause->until, localMinute)
                             : std::string("until you resume");
    text += "\n";
  }
  text += "  Site's last answer: ";
  switch (state.siteAnswer) {
    case SiteAnswer::kNone:
      text += "none yet";
      break;
    case SiteAnswer::kTask:
      text += "a task";
      break;
    case SiteAnswer::kNoTask:
      text += "no task";
      break;
    case SiteAnswer::kError:
      text += "an error (" + state.siteError + ")";
      break;
  }
  // Before the first answer there is no time to count from, so the age is left out.
  if (state.siteAnsweredAt)
    text += ", " + elapsedText(secondsBetween(*state.siteAnsweredAt, now)) + " ago";
  text += "\n";
  text += "  This run: completed " + std::to_string(state.tally.completed) + " (+" +
          std::to_string(state.tally.credits) + " credits), failed " +
          std::to_string(state.tally.failed);
  if (state.tally.undelivered > 0)
    text += ", reports not delivered " + std::to_string(state.tally.undelivered);
  text += "\n";
  text += "  Reports waiting in the outbox: " + std::to_string(state.reportsWaiting) + "\n";
  if (!state.warning.empty()) text += "  Warning: " + state.warning + "\n";
  return text;
}

// The same facts as statusText for programs to read. Each key is present in every reply, with
// null, an empty text or an empty list where there is nothing to tell.
Json statusJson(const WorkerFacts& facts, const LoopSnapshot& state,
                const std::optional<UserPause::Held>& userPause, SystemTime now) {
  Json pauses = Json::array();
  for (const PauseHold& hold : state.pauses)
    pauses.push_back(Json{{"reason", hold.reason}, {"clears", hold.clears}});
  Json task = nullptr;
  if (!state.taskId.empty()) task = Json{{"id", state.taskId}, {"type", state.taskType}};
  Json user = nullptr;
  // Null means no pause was asked for; an object whose "until" is null means a pause without an
  // end.
  if (userPause) user = Json{{"until", timeJson(userPause->until)}};
  return Json{
      {"workerId", facts.workerId},
      {"version", facts.version},
      {"pid", facts.pid},
      {"startedAt", toRFC3339(facts.startedAt)},
      {"activity", activityName(state.activity)},
      {"activitySince", toRFC3339(state.since)},
      {"stopping", state.stopping || state.activity == LoopActivity::kStopping},
      {"doing", activityWords(state, now)},
      {"task", task},
      {"waitUntil", timeJson(state.waitUntil)},
      {"pauses", pauses},
      {"userPause", user},
      {"siteAnswer", answerName(state.siteAnswer)},
      {"siteAnsweredAt", timeJson(state.siteAnsweredAt)},
      {"siteError", state.siteError},
      {"completed", state.tally.completed},
      {"credits", state.tally.credits},
      {"failed", state.tally.failed},
      {"undelivered", state.tally.undelivered},
      {"reportsWaiting", state.reportsWaiting},
      {"warning", state.warning},
  };
}

ControlActions systemControlActions() {
  // The four functions are matched to the fields of ControlActions by position, so their order
  // must follow that type's.
  return {[] { wakeLoop(); }, [] { requestFinish(); },
          [] { return std::chrono::system_clock::now(); },
          [](SystemTime t) { return localMinuteOfDay(t); }};
}

ControlService::ControlService(const LoopState& state, UserPause& pause, WorkerFacts facts,
                               ControlActions actions)
    : state_(state), pause_(pause), facts_(std::move(facts)), actions_(std::move(actions)) {}

// Takes its own time and snapshot, after the verb has acted, so "worker" already shows a pause
// just taken or ended. The loop itself may not have reacted yet, so "activity" can still be the
// old one.
Json ControlService::reply(std::string words) {
  const SystemTime now = actions_.now();
  return Json{{"ok", true},
              {"reply", std::move(words)},
              {"worker", statusJson(facts_, state_.snapshot(), pause_.holds(now), now)}};
}

std::string ControlService::handle(const ControlRequest& request) {
  switch (request.kind) {
    case ControlRequest::Kind::kTooLong:
      return encodeLine(errorReply("the request is longer than 64 KiB"));
    case ControlRequest::Kind::kTimedOut:
      return encodeLine(errorReply("no whole request line came in time"));
    case ControlRequest::Kind::kClosed:
      // The other end is gone, so the empty text stands for no reply.
      return "";
    case ControlRequest::Kind::kLine:
      break;
  }
  auto json = decodeJSON(request.line);
  if (!json) return encodeLine(errorReply("the request is not JSON: " + json.error().message()));
  return encodeLine(act(*json));
}

// Both ways in meet here, so the rules for a request are checked in one place. Verbs must match
// exactly in lower case. A refusal comes back as an object with "ok" false, before anything was
// changed.
Json ControlService::act(const Json& request) {
  if (!request.is_object()) return errorReply("the request is not a JSON object");
  const std::string verb = str(request, "verb", "");
  const SystemTime now = actions_.now();
  if (verb == "status") {
    return reply(
        statusText(facts_, state_.snapshot(), pause_.holds(now), now, actions_.localMinute));
  }
  if (verb == "pause") {
    std::optional<SystemTime> until;
    if (request.contains("until") && !request["until"].is_null()) {
      const Json& at = request["until"];
      if (!at.is_number()) return errorReply("\"until\" is not a number of seconds");
      const double secs = at.get<double>();
      // Between now and a day and a minute ahead (the client rounds up).
      const double nowSecs =
          static_cast<double>(std::chrono::duration_cast<seconds>(now.time_since_epoch()).count());
      // Written as a negation so that a value that is not a number fails as well. The upper limit
      // is 24 * 3600 + 120 = 86520 seconds past now. Passing both tests keeps the cast below in
      // range.
      if (!(secs > nowSecs) || secs > nowSecs + 24 * 3600 + 120)
        return errorReply("\"until\" is not within the next 24 hours");
      // A fraction of a second is dropped.
      until = SystemTime(seconds(static_cast<std::int64_t>(secs)));
    }
    // A failed status does not undo the pause: the reply stays "ok" and adds that it holds for
    // this run only.
    const Status kept = pause_.ask(until);
    // Woken after the pause is stored, so that the loop finds it when it looks; the other way
    // round it could look too early and go back to waiting.
    actions_.wake();
    std::string words =
        until ? "Pause taken: no new task until " + clockAt(*until, actions_.localMinute) + "."
              : std::string("Pause taken: no new task until you resume.");
    if (!kept) words += " It holds for this run only: " + kept.error().message() + ".";
    return reply(std::move(words));
  }
  if (verb == "resume") {
    auto had = pause_.resume(now);
    actions_.wake();
    const LoopSnapshot state = state_.snapshot();
    std::string others;
    for (const PauseHold& hold : state.pauses) {
      // The loop may not have refreshed its list yet, so the pause just ended can still be in the
      // snapshot. It is known by the first words of its reason, so kUserReason must stay the start
      // of the text the loop shows for it.
      if (std::string_view(hold.reason).starts_with(kUserReason)) continue;
      others += (others.empty() ? "" : "; ") + holdWords(hold);
    }
    std::string words = (had && *had) ? "Resumed." : "No pause you asked for was holding.";
    if (!others.empty()) words += " Still paused: " + others + ".";
    return reply(std::move(words));
  }
  if (verb == "finish") {
    actions_.finish();
    // The snapshot only chooses the wording; the request to finish has been made either way.
    return reply(state_.snapshot().activity == LoopActivity::kWorking
                     ? "Finishing: the task in hand is finished and reported, then the worker "
                       "stops."
                     : "Finishing: the worker stops.");
  }
  if (verb.empty()) return errorReply("the request has no \"verb\"");
  return errorReply("unknown verb " + quote(verb) +
                    "; the verbs are status, pause, resume and finish");
}

// Builds the same request a remote client would send and gives it to act, then returns plain text
// for the console. " Pause 30M " becomes the verb "pause" with the rest "30m". An empty line gives
// no answer.
std::string ControlService::typed(std::string_view line) {
  const std::string text = lowerASCII(trimSpace(line));
  if (text.empty()) return "";
  // Without a blank, find returns npos and substr takes the whole text.
  std::string verb = text.substr(0, text.find(' '));
  const std::string rest =
      verb.size() < text.size() ? std::string(trimSpace(text.substr(verb.size()))) : "";
  Json request{{"verb", verb}};
  if (verb == "pause" && !rest.empty()) {
    auto end = pauseEnd(rest, actions_.now(), actions_.localMinute);
    if (!end) return end.error().message() + ".\n";
    // Seconds since the epoch, the form in which act reads "until". A bare "pause" sets no "until"
    // and so holds until resume.
    request["until"] = std::chrono::duration_cast<seconds>(end->time_since_epoch()).count();
  } else if (!isControlVerb(verb) || !rest.empty()) {
    // Verbs other than pause take no words here, so "status now" gets the hint just as an unknown
    // word does.
    return windowHint();
  }
  const Json answer = act(request);
  if (!answer.value("ok", false)) return str(answer, "error", "failed") + "\n";
  std::string words = str(answer, "reply", "");
  // The status text ends in a newline already; the one-line replies do not.
  if (!words.empty() && words.back() != '\n') words += "\n";
  return words;
}

ControlServer::ControlServer(std::unique_ptr<ControlListener> listener, ControlService& service)
    : listener_(std::move(listener)) {
  // Started in the body, when listener_ is already set. The thread keeps a reference to `service`,
  // which must therefore outlive this object.
  thread_ = std::thread([this, &service] {
    listener_->serve([&service](const ControlRequest& r) { return service.handle(r); });
  });
}

Result<std::unique_ptr<ControlServer>> ControlServer::start(const std::string& stateDir,
                                                            ControlService& service) {
  // The endpoint is opened before a thread exists, so a failure returns its error with nothing to
  // clean up.
  auto listener = ControlListener::open(stateDir);
  if (!listener) return fail(listener.error());
  return std::unique_ptr<ControlServer>(new ControlServer(std::move(*listener), service));
}

ControlServer::~ControlServer() {
  // Closing comes first because join waits for serve to return; the other way round the destructor
  // could wait for good.
  listener_->close();
  if (thread_.joinable()) thread_.join();
}

// Shared by WindowVerbs and its reading thread. The mutex guards `service`, and null there tells
// the thread that the service must not be used any more.
struct WindowVerbs::Gate {
  std::mutex mutex;
  ControlService* service = nullptr;
};

WindowVerbs::WindowVerbs(ControlService& service) {
  // Input from a pipe or a file is not read as verbs; there is then no gate and no thread.
  if (!stdinIsInteractive()) return;
  gate_ = std::make_shared<Gate>();
  gate_->service = &service;
  // Never joined: a read of the console cannot be cut short portably. The
  // thread shares only the gate, which outlives the service.
  std::thread([gate = gate_] {
    std::string line;
    while (std::getline(std::cin, line)) {
      // Taken after the line has come in, since holding it during the read would block the
      // destructor until someone pressed Enter. It is held while the answer is made, so the
      // service cannot go away in the middle.
      std::lock_guard lock(gate->mutex);
      if (gate->service == nullptr) return;
      const std::string answer = gate->service->typed(line);
      if (!answer.empty()) consoleWrite(answer);
    }
  }).detach();
}

WindowVerbs::~WindowVerbs() {
  if (!gate_) return;
  // Waits for an answer in progress, then cuts the thread off. The thread may still sit in its
  // read; it ends at the next line, when it finds null, and its own copy of the pointer keeps the
  // gate alive until then.
  std::lock_guard lock(gate_->mutex);
  gate_->service = nullptr;
}

// Gives at most three lines: the endpoint's failure, the hint for the window, and a pause that
// still holds. An empty list means there is nothing to say.
std::vector<std::string> controlStartLines(const Status& endpoint, bool windowVerbs,
                                           const std::optional<UserPause::Held>& keptPause,
                                           const std::function<int(SystemTime)>& localMinute) {
  std::vector<std::string> lines;
  if (!endpoint)
    lines.push_back("Control: off (" + endpoint.error().message() +
                    "); \"tessarock-worker status\", pause, resume and finish cannot reach this "
                    "worker.");
  if (windowVerbs) {
    std::string hint = windowHint();
    // Lowers the "T" and drops the newline, so the hint reads on after "Control: ".
    hint[0] = 't';
    hint.pop_back();
    lines.push_back("Control: " + hint);
  }
  if (keptPause) {
    std::string line = "Control: the pause you asked for still holds: no new task ";
    line += keptPause->until ? "until " + clockAt(*keptPause->until, localMinute)
                             : std::string("until you run \"tessarock-worker resume\"");
    lines.push_back(line + ".");
  }
  return lines;
}

// Decides for the command line and the window which words are verbs. ControlService::act compares
// the names itself, so a new verb has to be added there too.
bool isControlVerb(std::string_view word) {
  return word == "status" || word == "pause" || word == "resume" || word == "finish";
}

}  // namespace tessarock
