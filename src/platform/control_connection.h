// The seam inside the control endpoint: control_endpoint.cpp keeps what
// knows no operating system once (reading a bounded line, the client's
// exchange, listing the endpoints and dropping dead ones, the threads that
// answer clients); control_endpoint_posix.cpp and control_endpoint_windows.cpp
// own the channel itself (a Unix-domain socket, a named pipe) and do the
// steps they are told.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/control_endpoint.h"

namespace tessarock {

using ControlClock = std::chrono::steady_clock;

// The milliseconds from now to `deadline`, from 0 to 60000.
long long controlMillisLeft(ControlClock::time_point deadline);

// What one read step brought.
struct ControlRead {
  enum class Kind {
    // `size` bytes (at least one).
    kData,
    // The peer closed its side.
    kEnd,
    // The channel failed: what was read so far is dropped.
    kFailed,
    // Nothing by the deadline.
    kTimedOut,
  };
  Kind kind = Kind::kFailed;
  std::size_t size = 0;
};

// One connection to or from an endpoint. Platform: every member.
class ControlConnection final {
 public:
  struct State;

  // Connects to the endpoint at `address`; a busy one is tried again until
  // `deadline`. Errors: nobody listens there (ErrorKind::kNotSent), any
  // other failure to connect.
  static Result<ControlConnection> connect(const std::string& address,
                                           ControlClock::time_point deadline);

  // A served connection, as the listener accepted it.
  explicit ControlConnection(std::unique_ptr<State> state);
  ControlConnection(ControlConnection&& other) noexcept;
  ControlConnection& operator=(ControlConnection&& other) noexcept;
  ControlConnection(const ControlConnection&) = delete;
  ControlConnection& operator=(const ControlConnection&) = delete;
  // Closes it (a served one is disconnected first).
  ~ControlConnection();

  // Reads up to `room` bytes into `into`, waiting until `deadline` at most.
  ControlRead readSome(char* into, std::size_t room, ControlClock::time_point deadline);

  // Sends all of `data` before `deadline`; false when the peer went or was
  // too slow.
  bool sendAll(std::string_view data, ControlClock::time_point deadline);

  // On a served connection whose reply went out: ends the reply, and with
  // `dropRest` reads and drops what the client still sends, until it closes
  // or `deadline`, so that closing with unread bytes does not lose the
  // reply before the client has read it.
  void endReply(bool dropRest, ControlClock::time_point deadline);

 private:
  std::unique_ptr<State> s_;
};

// Reads one line (without its end, a "\r" before it dropped) of at most
// `max` bytes before `deadline`. A last line without its end still counts.
ControlRequest readControlLine(ControlConnection& connection, std::size_t max,
                               ControlClock::time_point deadline);

// The served connections of one listener, each answered on a short-lived
// thread of its own.
class ControlClients final {
 public:
  // Returns once fewer than `most` are being answered.
  void waitForPlace(std::size_t most);

  // Answers `client` on a new thread: its request read under `limits` and
  // handed to `handle`, the reply sent, the connection closed. `handle`
  // must outlive waitUntilIdle().
  void answer(ControlConnection client,
              const std::function<std::string(const ControlRequest&)>& handle,
              const ControlServeLimits& limits);

  // Returns once none is being answered.
  void waitUntilIdle();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t active_ = 0;
};

// Platform: how an endpoint's file in the control folder ends (".sock").
extern const std::string_view kControlFileSuffix;

// Platform: the names in the control folder `dir`. No folder: none.
// Errors: the folder cannot be read.
Result<std::vector<std::string>> controlFolderNames(const std::string& dir);

// Platform: the address of the endpoint whose file is `name` in `dir`, or
// nothing when that file names no endpoint (yet).
std::optional<std::string> controlFileAddress(const std::string& dir, const std::string& name);

// Platform: removes the file `name` in `dir` of an endpoint nobody listens
// at any more.
void removeControlFile(const std::string& dir, const std::string& name);

}  // namespace tessarock
