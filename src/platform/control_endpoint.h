// The control endpoint of a running worker: a local channel that only the
// worker's own user can reach, and that a second invocation of the program
// (or nothing at all) talks to. Never a network port.
//
// POSIX: a Unix-domain socket "<pid>.sock", mode 0600, in the folder
// "control" of the state folder, mode 0700; each connection's peer uid is
// asked of the system (SO_PEERCRED, getpeereid) and anyone but this user is
// refused. Windows: a named pipe whose access list names the current user
// only, refusing remote clients, its name (with a random part, so that no one
// can take it first) kept in "control/<pid>.pipe"; the client's token is
// checked too.
//
// One exchange per connection: the client sends one line (its end "\n"),
// the worker answers one line and closes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarock {

// This process's id, as endpoints are named.
std::int64_t thisProcessId();

// The longest request line an endpoint reads (its line end not counted).
inline constexpr std::size_t kControlMaxLine = 64 * 1024;

// What a served connection brought.
struct ControlRequest {
  enum class Kind {
    // A whole line (in `line`, without its end).
    kLine,
    // More than kControlMaxLine bytes before a line end.
    kTooLong,
    // No whole line within the read time-out.
    kTimedOut,
    // The client closed before a whole line: nothing to answer.
    kClosed,
  };
  Kind kind = Kind::kClosed;
  std::string line;
};

// How an endpoint serves.
struct ControlServeLimits {
  // A connection's whole request must arrive within this.
  std::chrono::milliseconds readTimeout = std::chrono::seconds(3);
  // The reply must be taken within this.
  std::chrono::milliseconds writeTimeout = std::chrono::seconds(3);
  // Connections served at once; more wait to be accepted.
  std::size_t maxClients = 4;
};

// This process's endpoint, from open() until the object goes (the endpoint
// is then removed).
class ControlListener final {
 public:
  // Makes stateDir/control (0700; an existing one is made 0700, one owned by
  // another user is refused) and listens there under this process's id. A
  // dead worker's endpoint of the same name is replaced. Errors: the folder
  // or the endpoint could not be made.
  static Result<std::unique_ptr<ControlListener>> open(const std::string& stateDir);

  ~ControlListener();
  ControlListener(const ControlListener&) = delete;
  ControlListener& operator=(const ControlListener&) = delete;

  // Serves connections until close(): each from this user only (others are
  // closed unanswered) is read under `limits` and its request handed to
  // `handle`, whose returned text (one line, without its end) is sent as
  // the reply; for kClosed nothing is sent. Blocks in the system's wait
  // while nobody connects: no timer. `handle` runs on short-lived threads,
  // up to limits.maxClients at once, and must not throw.
  void serve(const std::function<std::string(const ControlRequest&)>& handle,
             const ControlServeLimits& limits = {});

  // Makes serve() return after the connections in hand; any thread.
  void close();

  // Where clients reach it (the socket's path, the pipe's name).
  const std::string& address() const;

  struct Impl;

 private:
  explicit ControlListener(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A running worker's endpoint, as listed.
struct ControlEndpoint {
  std::int64_t pid = 0;
  std::string address;
};

// The endpoints in stateDir/control whose worker still listens, by pid
// ascending. One whose worker is gone (nobody listens) is removed on the way.
// No folder: none. Errors: the folder cannot be read.
Result<std::vector<ControlEndpoint>> runningControlEndpoints(const std::string& stateDir);

// Sends `request` and its line end to the endpoint at `address` and returns
// the reply line (without its end), within `timeout` in all. Errors: the
// endpoint is gone or refuses, the time-out, a reply over kControlMaxLine.
Result<std::string> controlExchange(const std::string& address, std::string_view request,
                                    std::chrono::milliseconds timeout);

}  // namespace tessarock
