// Seeing and steering a running worker: the verbs status, pause, resume and
// finish, answered by the worker through its control endpoint
// (platform/control_endpoint.h) and in its own window, and asked by a
// second invocation of the program.
//
// The protocol is one JSON request line and one JSON reply line:
//   {"verb":"status"}  {"verb":"pause"}  {"verb":"pause","until":<Unix seconds>}
//   {"verb":"resume"}  {"verb":"finish"}
// and the reply {"ok":true,"reply":<one line in words>,"worker":<status>}
// or {"ok":false,"error":<why>}. A request over 64 KiB, a line that is not a
// JSON object, an unknown verb or a request that does not arrive within a
// few seconds gets the error reply; the connection then closes.
//
// The threads that answer never touch the site, a task or the outbox: they
// read LoopState::snapshot(), record the contributor's pause in UserPause
// and wake the loop (wakeLoop), or ask for a graceful stop (requestFinish).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/control_endpoint.h"
// loop_state.h names ResultMap without its header.
#include "site/task_fwd.h"
#include "worker/loop_state.h"
#include "worker/user_pause.h"

namespace tessarock {

// What status says of a worker besides its loop's record.
struct WorkerFacts {
  std::string workerId;
  std::string version;
  std::int64_t pid = 0;
  SystemTime startedAt{};
};

// An elapsed time as a clock reads it: "0:07", "1:35", "1:02:03".
std::string elapsedText(std::chrono::seconds d);

// What the loop does, in words: "asking the site for work", "working on ID
// (TYPE) for 1:35", "waiting 9.6 s after site errors", "sending a kept
// report again (ID)", "paused: the computer is on battery power (work
// resumes when it is plugged in)", "stopping after the current task;
// working on ID (TYPE) for 0:12", "stopping", ...
std::string activityWords(const LoopSnapshot& state, SystemTime now);

// The status of one worker, lines each ending in "\n": who it is and since
// when, what it does now, a pause asked for that has not begun yet, the
// site's last answer, this run's tally, the reports waiting and a warning.
// `userPause` is the contributor's pause, when one holds; `localMinute`
// reads the local clock.
std::string statusText(const WorkerFacts& facts, const LoopSnapshot& state,
                       const std::optional<UserPause::Held>& userPause, SystemTime now,
                       const std::function<int(SystemTime)>& localMinute);

// The same as a JSON object (the "worker" of a reply).
Json statusJson(const WorkerFacts& facts, const LoopSnapshot& state,
                const std::optional<UserPause::Held>& userPause, SystemTime now);

// What the verbs do besides reading: the worker's own wakeLoop and
// requestFinish; tests put stand-ins in their place.
struct ControlActions {
  std::function<void()> wake;
  std::function<void()> finish;
  std::function<SystemTime()> now;
  std::function<int(SystemTime)> localMinute;
};

// The system's wakeLoop, requestFinish, clock and local clock.
ControlActions systemControlActions();

// The verbs of one worker, for its endpoint and its window.
class ControlService final {
 public:
  ControlService(const LoopState& state, UserPause& pause, WorkerFacts facts,
                 ControlActions actions);

  // One request from the endpoint: the reply line (JSON, without its end).
  std::string handle(const ControlRequest& request);

  // One request object: the reply object.
  Json act(const Json& request);

  // One line typed into the worker's window: the text to print, lines
  // ending in "\n" ("" for an empty line).
  std::string typed(std::string_view line);

 private:
  Json reply(std::string words);

  const LoopState& state_;
  UserPause& pause_;
  WorkerFacts facts_;
  ControlActions actions_;
};

// The endpoint's thread: serves the service from start until the object
// goes. Costs nothing while nobody asks.
class ControlServer final {
 public:
  // Opens the endpoint in `stateDir` and starts its thread. Errors: the
  // endpoint could not be made (the worker runs on without it).
  static Result<std::unique_ptr<ControlServer>> start(const std::string& stateDir,
                                                      ControlService& service);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  const std::string& address() const { return listener_->address(); }

 private:
  ControlServer(std::unique_ptr<ControlListener> listener, ControlService& service);

  std::unique_ptr<ControlListener> listener_;
  std::thread thread_;
};

// The window's reader and the service it answers through. The reader is
// never joined (a read of the console cannot be cut short portably), so it
// reaches the service only through this gate, which the worker closes
// before the service goes away.
class WindowVerbs final {
 public:
  // When standard input is an interactive console, starts the thread that
  // reads the lines typed into the worker's window and prints the service's
  // answer to each. A standard input that is not interactive is never read.
  explicit WindowVerbs(ControlService& service);
  // Closes the gate: a line typed from now on gets no answer.
  ~WindowVerbs();
  WindowVerbs(const WindowVerbs&) = delete;
  WindowVerbs& operator=(const WindowVerbs&) = delete;

  // Whether the reader runs.
  bool started() const { return gate_ != nullptr; }

  struct Gate;

 private:
  std::shared_ptr<Gate> gate_;
};

// The start lines about control, without line ends, none when there is
// nothing to say: the endpoint off (and why), the window's verbs when they
// are read, and a pause that an earlier run kept and that still holds.
std::vector<std::string> controlStartLines(const Status& endpoint, bool windowVerbs,
                                           const std::optional<UserPause::Held>& keptPause,
                                           const std::function<int(SystemTime)>& localMinute);

// ---- The second invocation ----

struct ControlVerb {
  // "status", "pause", "resume" or "finish".
  std::string verb;
  // The pause's length, as typed ("2h", "until 18:30"); empty for none.
  std::string length;
  bool json = false;
  std::optional<std::int64_t> pid;
};

// Whether `word` is one of the four verbs.
bool isControlVerb(std::string_view word);

// Asks every running worker of this user on the state folder `stateDir`
// (or the one `verb.pid` names) and prints one answer per worker reached.
// Returns the exit status: 0 when at least one worker answered, 1 when
// none of those running did, 2 for a pause length that cannot be read, 3
// when no worker runs.
int runControlVerb(const ControlVerb& verb, const std::string& stateDir);

}  // namespace tessarock
