// A raw HTTP/1.1 peer on 127.0.0.1 for the faults that a well-behaved server
// library will not produce: replies cut off mid-way, bodies that lie about
// their encoding, redirects, replies that never end, connections closed
// without a word. Every request is recorded as it arrived, exact body bytes
// included, and then answered with scripted bytes; one request per
// connection.
//
// It serves as an HTTP proxy as well: an absolute-form target
// ("POST http://host/path HTTP/1.1") is answered from the same script by its
// path, and a CONNECT is recorded and refused. It never resolves a name.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/recorded_request.h"

namespace tessarock::fakes {

struct RawReply {
  // Written as they are; then the connection is closed, unless `hang`.
  std::string bytes;
  // Keep the connection open after the bytes until the server stops.
  bool hang = false;
  // Write nothing until release() (or the server stops).
  bool held = false;
};

inline RawReply rawReply(std::string bytes, bool hang = false) {
  return {std::move(bytes), hang, false};
}
// `reply`, held back until ScriptedServer::release().
inline RawReply heldReply(RawReply reply) {
  reply.held = true;
  return reply;
}

// "HTTP/1.1 <status> <reason>", `headers` (each "Name: value"), a
// Content-Length, "Connection: close", then `body`.
RawReply httpReply(int status, const std::string& body,
                   const std::vector<std::string>& headers = {});

struct ScriptedRequest : RecordedRequest {
  // The request target as sent: "/path", "http://host/path" through a
  // proxy, or "host:port" for a CONNECT.
  std::string target;
  // When the whole request had arrived.
  std::chrono::steady_clock::time_point at;
};

class ScriptedServer final {
 public:
  // Listens on `port` (0: a free one); a given port lets a test bring a
  // site back where a stopped one was.
  explicit ScriptedServer(int port = 0);
  // Stops listening, ends hanging replies and waits for every connection.
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // "http://HOST:PORT"
  std::string url(const std::string& host = "127.0.0.1") const;

  // Replies for `path` are used in order; once they run out, the path's
  // default answers (at first 404 with an empty body).
  void queue(const std::string& path, RawReply reply);
  void setDefault(const std::string& path, RawReply reply);

  // Lets held replies go out, those waiting now and any to come.
  void release();

  std::vector<ScriptedRequest> requests() const;
  std::vector<ScriptedRequest> requestsTo(const std::string& path) const;
  bool waitFor(const std::function<bool(const std::vector<ScriptedRequest>&)>& done,
               std::chrono::milliseconds timeout) const;

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  bool released_ = false;
  std::thread acceptor_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<std::thread> connections_;
  std::map<std::string, std::deque<RawReply>> queued_;
  std::map<std::string, RawReply> defaults_;
  std::vector<ScriptedRequest> requests_;
};

}  // namespace tessarock::fakes
