// POSIX sockets; the Windows tests do without this peer.
#ifndef _WIN32

#include "fakes/scripted_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

namespace tessarock::fakes {
namespace {

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    default:
      return "Status";
  }
}

// One send() may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
// closed connection into an error return; otherwise SIGPIPE could end the whole test process.
void writeAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; nothing more to say
    done += static_cast<std::size_t>(n);
  }
}

std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return s;
}

// Reads one request: head up to the blank line, then Content-Length bytes.
bool readRequest(int fd, ScriptedRequest& req) {
  std::string data;
  char buf[65536];
  std::size_t headEnd;
  // The blank line can be split between two reads, so the search runs over all data gathered so
  // far. The last read may also bring in the first body bytes.
  while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    data.append(buf, static_cast<std::size_t>(n));
  }
  const std::string head = data.substr(0, headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string requestLine = head.substr(0, lineEnd);
  const auto sp1 = requestLine.find(' ');
  // The target lies between the first and the last blank: "GET /a HTTP/1.1" has them at 3 and 6,
  // which gives "/a". With a single blank both positions are equal and the request is refused.
  const auto sp2 = requestLine.rfind(' ');
  if (sp1 == std::string::npos || sp2 == sp1) return false;
  req.method = requestLine.substr(0, sp1);
  req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  req.path = req.target;
  if (req.method != "CONNECT") {
    if (const auto scheme = req.path.find("://"); scheme != std::string::npos) {
      const auto slash = req.path.find('/', scheme + 3);
      req.path = slash == std::string::npos ? "/" : req.path.substr(slash);
    }
  }
  std::size_t length = 0;
  // lineEnd starts at the end of the request line and moves on one header per turn. The head was
  // cut before the blank line, so the last header has no line break after it and runs to the end
  // of the string.
  while (lineEnd != std::string::npos && lineEnd < head.size()) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string line =
        head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    const std::string name = line.substr(0, colon);
    req.headers.emplace(name, value);
    if (lower(name) == "content-length") length = std::strtoull(value.c_str(), nullptr, 10);
  }
  // Body bytes that came with the head count towards the length: with Content-Length 10 and 4
  // bytes already here, the loop below reads until the other 6 arrive. Without that header the
  // length stays 0 and nothing more is read.
  req.body = data.substr(headEnd + 4);
  while (req.body.size() < length) {
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    req.body.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

// Each entry of headers is a full "Name: value" line without its line break. Content-Length and
// Connection are added here, the latter because serve() closes the connection after one reply.
RawReply httpReply(int status, const std::string& body, const std::vector<std::string>& headers) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  for (const auto& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
  return {out + body, false, false};
}

ScriptedServer::ScriptedServer(int port) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int one = 1;
  // Lets a server take a fixed port again while old connections on it are still in TIME_WAIT.
  if (listenFd_ >= 0) ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 64) != 0)
    throw std::runtime_error("scripted server: cannot listen");
  // With port 0 the system picks a free port, so the real number has to be read back from the
  // socket.
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

ScriptedServer::~ScriptedServer() {
  {
    // The flag is set under the mutex so that a thread in serve() cannot test it, miss the
    // notification and then sleep on.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  changed_.notify_all();
  // The acceptor ends first, so no connection thread can be added after the list is taken.
  acceptor_.join();
  std::vector<std::thread> connections;
  {
    std::lock_guard lock(mu_);
    connections.swap(connections_);
  }
  // Joined without the lock, because serve() needs mu_ to finish.
  for (auto& t : connections) t.join();
  ::close(listenFd_);
}

std::string ScriptedServer::url(const std::string& host) const {
  return "http://" + host + ":" + std::to_string(port_);
}

void ScriptedServer::queue(const std::string& path, RawReply reply) {
  std::lock_guard lock(mu_);
  queued_[path].push_back(std::move(reply));
}

void ScriptedServer::setDefault(const std::string& path, RawReply reply) {
  std::lock_guard lock(mu_);
  defaults_[path] = std::move(reply);
}

// Frees all waiting held replies together, as they share one flag; a held reply served later finds
// it set and goes out without waiting.
void ScriptedServer::release() {
  {
    std::lock_guard lock(mu_);
    released_ = true;
  }
  changed_.notify_all();
}

std::vector<ScriptedRequest> ScriptedServer::requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<ScriptedRequest> ScriptedServer::requestsTo(const std::string& path) const {
  std::vector<ScriptedRequest> out;
  for (auto& r : requests())
    if (r.path == path) out.push_back(r);
  return out;
}

bool ScriptedServer::waitFor(const std::function<bool(const std::vector<ScriptedRequest>&)>& done,
                             std::chrono::milliseconds timeout) const {
  // The predicate is called with mu_ held, so it must not call back into methods that lock it.
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] { return done(requests_); });
}

void ScriptedServer::acceptLoop() {
  while (!stopping_) {
    pollfd p{listenFd_, POLLIN, 0};
    // The 20 ms limit makes the loop look at stopping_ again even when no client connects.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    connections_.emplace_back([this, fd] { serve(fd); });
  }
}

void ScriptedServer::serve(int fd) {
  ScriptedRequest req;
  // A request cut off before its end is dropped without a record or a reply.
  if (!readRequest(fd, req)) {
    ::close(fd);
    return;
  }
  req.at = std::chrono::steady_clock::now();
  RawReply reply = httpReply(404, "");
  {
    std::lock_guard lock(mu_);
    // A queued reply is used up, a default is copied so it can serve again, and a path with
    // neither gets the empty 404.
    if (auto q = queued_.find(req.path); q != queued_.end() && !q->second.empty()) {
      reply = std::move(q->second.front());
      q->second.pop_front();
    } else if (auto d = defaults_.find(req.path); d != defaults_.end()) {
      reply = d->second;
    }
    // Recorded before any hold, so a test can wait for the request to arrive and then call
    // release().
    requests_.push_back(req);
  }
  changed_.notify_all();
  if (reply.held) {
    std::unique_lock lock(mu_);
    // Stopping also ends this wait; otherwise the destructor would join a thread that never
    // finishes.
    changed_.wait(lock, [this] { return released_ || stopping_.load(); });
  }
  writeAll(fd, reply.bytes);
  // The bytes are out, but the connection stays open until the server is destroyed, so the client
  // sees no end of stream.
  if (reply.hang) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [this] { return stopping_.load(); });
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tessarock::fakes

#endif  // _WIN32
