/*
 * Carries the half of the exchange that does not depend on the system. A listener calls
 * waitForPlace, accepts a client, and hands it to answer, which reads one line, calls the handler
 * and replies on a detached thread; waitUntilIdle ends the sequence. The count of those threads,
 * under one mutex, is the state the three share. On the client's side controlExchange sends a line
 * and reads the reply with the same readControlLine, and runningControlEndpoints finds addresses
 * by probing each file's endpoint. Time limits travel as absolute deadlines, so several waits can
 * share one budget.
 */
#include "platform/control_endpoint.h"

#include <algorithm>
#include <thread>

#include "platform/control_connection.h"
#include "platform/files.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;

// The pid of an endpoint file named "<pid><suffix>".
bool endpointPid(const std::string& name, std::int64_t& pid) {
  const std::string_view suffix = kControlFileSuffix;
  // A bare suffix has no pid in it, hence "<=" and not "<". This also drops the short entries "."
  // and "..".
  if (name.size() <= suffix.size() || !name.ends_with(suffix)) return false;
  const std::string digits = name.substr(0, name.size() - suffix.size());
  // Eighteen digits always fit in 64 bits, so stoll below cannot throw; the size test above has
  // ruled out an empty string.
  if (digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  pid = std::stoll(digits);
  return true;
}

}  // namespace

long long controlMillisLeft(ControlClock::time_point deadline) {
  // Rounded up, so that 0.3 ms left gives 1: callers take 0 as expired. The upper bound lets the
  // result fit the systems' narrower wait types.
  const auto left = std::chrono::ceil<milliseconds>(deadline - ControlClock::now()).count();
  return std::clamp<long long>(left, 0, 60000);
}

ControlRequest readControlLine(ControlConnection& connection, std::size_t max,
                               ControlClock::time_point deadline) {
  ControlRequest got;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ControlRead read = connection.readSome(chunk, sizeof chunk, deadline);
    switch (read.kind) {
      case ControlRead::Kind::kData:
        break;
      case ControlRead::Kind::kEnd:
        // A last line without its end still counts (a client that shuts its
        // side after writing).
        if (!buffer.empty()) {
          got.kind = ControlRequest::Kind::kLine;
          got.line = std::move(buffer);
        }
        return got;
      // The kind is still kClosed here, so a partial line is dropped and answer() neither calls
      // the handler nor replies.
      case ControlRead::Kind::kFailed:
        return got;
      case ControlRead::Kind::kTimedOut:
        got.kind = ControlRequest::Kind::kTimedOut;
        return got;
    }
    buffer.append(chunk, read.size);
    const auto end = buffer.find('\n');
    // With max 65536, a line end at index 65536 is accepted and one at 65537 falls through to the
    // length test below. Bytes after the line end are discarded, which suits one line per
    // connection.
    if (end != std::string::npos && end <= max) {
      buffer.resize(end);
      if (!buffer.empty() && buffer.back() == '\r') buffer.pop_back();
      got.kind = ControlRequest::Kind::kLine;
      got.line = std::move(buffer);
      return got;
    }
    if (buffer.size() > max) {
      got.kind = ControlRequest::Kind::kTooLong;
      return got;
    }
  }
}

void ControlClients::waitForPlace(std::size_t most) {
  // The clients beyond it wait in the system's queue of the endpoint.
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return active_ < most; });
}

void ControlClients::answer(ControlConnection client,
                            const std::function<std::string(const ControlRequest&)>& handle,
                            const ControlServeLimits& limits) {
  {
    // Counted on the caller's thread before the new one starts, so that a following waitForPlace
    // or waitUntilIdle already sees this client.
    std::lock_guard lock(mutex_);
    ++active_;
  }
  // The handler is captured by reference, as is this object: both must outlive the thread, which
  // serve() ensures by waiting until idle before it returns. The limits are copied.
  std::thread([this, &handle, limits, own = std::move(client)]() mutable {
    {
      // The connection closes before the count goes down, so that a
      // listener that waited for none is left with none.
      ControlConnection connection = std::move(own);
      const auto readBy = ControlClock::now() + limits.readTimeout;
      const ControlRequest request = readControlLine(connection, kControlMaxLine, readBy);
      if (request.kind != ControlRequest::Kind::kClosed) {
        // The handler is also called for kTooLong and kTimedOut, so it must look at the kind
        // before the line.
        const std::string reply = handle(request) + "\n";
        // Taken after the handler returns, so that its running time does not eat into the write
        // time-out.
        const auto writeBy = ControlClock::now() + limits.writeTimeout;
        if (connection.sendAll(reply, writeBy))
          connection.endReply(request.kind == ControlRequest::Kind::kTooLong, writeBy);
      }
    }
    std::lock_guard lock(mutex_);
    --active_;
    // Both waits use this one condition, so all waiters are woken. The mutex is still held, which
    // keeps a waiter from going on to destroy this object before the call has returned.
    changed_.notify_all();
  }).detach();
}

void ControlClients::waitUntilIdle() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return active_ == 0; });
}

Result<std::vector<ControlEndpoint>> runningControlEndpoints(const std::string& stateDir) {
  const std::string dir = joinPath(stateDir, "control");
  auto names = controlFolderNames(dir);
  if (!names) return fail(names.error());
  std::vector<ControlEndpoint> found;
  for (const std::string& name : *names) {
    std::int64_t pid = 0;
    if (!endpointPid(name, pid)) continue;
    const std::optional<std::string> address = controlFileAddress(dir, name);
    if (!address) continue;
    // The probe sends nothing and closes at once; the worker sees kClosed and stays silent. Any
    // failure other than kNotSent, such as a time-out, leaves the file in place but the worker off
    // the list.
    auto probe = ControlConnection::connect(*address, ControlClock::now() + milliseconds(500));
    if (probe) {
      found.push_back({pid, *address});
    } else if (probe.error().kind() == ErrorKind::kNotSent) {
      // Nobody listens: the worker was killed and left its file behind.
      removeControlFile(dir, name);
    }
  }
  std::sort(found.begin(), found.end(),
            [](const ControlEndpoint& a, const ControlEndpoint& b) { return a.pid < b.pid; });
  return found;
}

Result<std::string> controlExchange(const std::string& address, std::string_view request,
                                    std::chrono::milliseconds timeout) {
  // Connecting, sending and reading all draw on this one deadline.
  const auto deadline = ControlClock::now() + timeout;
  auto connection = ControlConnection::connect(address, deadline);
  if (!connection) return fail(connection.error());
  // The request must hold no line end of its own, since the reader stops at the first one.
  std::string line(request);
  line += '\n';
  if (!connection->sendAll(line, deadline))
    return fail("control endpoint: the worker took no request");
  const ControlRequest reply = readControlLine(*connection, kControlMaxLine, deadline);
  switch (reply.kind) {
    case ControlRequest::Kind::kLine:
      return reply.line;
    case ControlRequest::Kind::kTooLong:
      return fail("control endpoint: the reply is too long");
    case ControlRequest::Kind::kTimedOut:
      return fail("control endpoint: no reply within " + std::to_string(timeout.count()) + " ms");
    case ControlRequest::Kind::kClosed:
      break;
  }
  return fail("control endpoint: the worker closed without a reply");
}

}  // namespace tessarock
