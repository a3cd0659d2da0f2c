// The transport against peers no server library will play: connections kept
// open without a word, replies that never end, TLS that never starts.
#ifndef _WIN32

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http.h"

namespace tessarock {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A TCP peer on 127.0.0.1 that hands every connection to `serve` on its own
// thread. `serve` gets the socket and its connection's number; the socket is
// closed when it returns. Reads end when the server stops.
class RawServer final {
 public:
  using Serve = std::function<void(RawServer&, int fd, int connection)>;
  explicit RawServer(Serve serve) : serve_(std::move(serve)) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(listenFd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~RawServer() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    acceptor_.join();
    for (auto& t : threads_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(listenFd_);
  }
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_) + "/";
  }

  // One whole request (header and Content-Length body), or "" at the end of
  // the connection.
  std::string readRequest(int fd) {
    // Each connection has a thread of its own.
    thread_local std::string buffered;
    for (;;) {
      const auto end = buffered.find("\r\n\r\n");
      if (end != std::string::npos) {
        std::size_t length = 0;
        const auto at = buffered.find("Content-Length: ");
        if (at != std::string::npos && at < end) length = std::stoul(buffered.substr(at + 16));
        if (buffered.size() >= end + 4 + length) {
          std::string request = buffered.substr(0, end + 4 + length);
          buffered.erase(0, request.size());
          std::lock_guard lock(mu_);
          requests_.push_back(request);
          return request;
        }
      }
      char chunk[4096];
      const ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return "";
      buffered.append(chunk, static_cast<std::size_t>(n));
    }
  }
  static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Holds the connection open, silent, until the server stops.
  void hang() {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [this] { return stopping_; });
  }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void acceptLoop() {
    for (int connection = 0;; ++connection) {
      pollfd p{listenFd_, POLLIN, 0};
      while (::poll(&p, 1, 20) == 0) {
        std::lock_guard lock(mu_);
        if (stopping_) return;
      }
      const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      std::lock_guard lock(mu_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      threads_.emplace_back([this, fd, connection] {
        serve_(*this, fd, connection);
        // Closed only when the server stops, so that a number is never
        // reused while the destructor's shutdown may still reach it.
        ::shutdown(fd, SHUT_RDWR);
      });
    }
  }

  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::string> requests_;
};

const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

// A site that reads a report on a kept-alive connection and closes it
// without a reply may or may not have recorded it: the transport must not
// send a second copy by itself, and says so.
TEST(HttpTransport, AKeptConnectionClosedAfterTheRequestIsNotSentAgain) {
  std::atomic<int> seen{0};
  std::atomic<int> secondOn{-1};
  RawServer server([&](RawServer& self, int fd, int connection) {
    while (!self.readRequest(fd).empty()) {
      const int n = ++seen;
      if (n == 2) secondOn = connection;
      if (n == 2) return;  // read, then gone without a word
      if (!RawServer::writeAll(fd, kOk)) return;
    }
  });
  const HttpClient client(std::chrono::seconds(10));
  auto first = client.post(server.url(), {}, "{\"n\":1}");
  ASSERT_TRUE(first.has_value()) << first.error().message();
  auto second = client.post(server.url(), {}, "{\"n\":2}");
  ASSERT_FALSE(second.has_value()) << "a copy was sent again";
  EXPECT_EQ(second.error().kind(), ErrorKind::kOther);
  EXPECT_EQ(second.error().message().rfind("Post \"" + server.url() + "\": ", 0), 0u)
      << second.error().message();
  std::this_thread::sleep_for(200ms);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(secondOn.load(), 0) << "the kept connection was not used";
  EXPECT_TRUE(requests[1].ends_with("{\"n\":2}"));

  // A GET carries nothing that could count twice; it still works after.
  auto again = client.get(server.url(), {}, {});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->body, "ok");
}

// A stop request ends an exchange with a silent server at once, not at the
// next of curl's once-a-second progress calls.
TEST(HttpTransport, CancellingASilentExchangeIsPrompt) {
  RawServer server([](RawServer& self, int fd, int) {
    self.readRequest(fd);
    self.hang();
  });
  const HttpClient client(std::nullopt);
  for (int round = 0; round < 3; ++round) {
    std::atomic<bool> stop{false};
    std::atomic<Clock::time_point::rep> stoppedAt{0};
    std::thread stopper([&] {
      std::this_thread::sleep_for(300ms);
      stoppedAt = Clock::now().time_since_epoch().count();
      stop = true;
    });
    HttpRequestOptions options;
    options.deadline = std::chrono::seconds(20);
    options.cancelled = [&] { return stop.load(); };
    auto r = client.post(server.url(), {}, "{}", options);
    const auto returnedAt = Clock::now();
    stopper.join();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), ErrorKind::kCancelled);
    EXPECT_EQ(r.error().message(), "Post \"" + server.url() + "\": stopped");
    const auto late = returnedAt - Clock::time_point(Clock::duration(stoppedAt.load()));
    EXPECT_LT(late, 250ms) << "round " << round;
  }
}

// A peer that accepts and never answers the TLS handshake is given up after
// the handshake limit, not after the connect time-out of 30 s.
TEST(HttpTransport, TheTlsHandshakeHasItsOwnLimit) {
  RawServer server([](RawServer& self, int, int) { self.hang(); });
  HttpTransportLimits limits;
  limits.tlsHandshake = 300ms;
  const HttpClient client(std::chrono::seconds(5), limits);
  for (const bool post : {true, false}) {
    const auto start = Clock::now();
    auto r = post ? client.post(server.url("https"), {}, "{}") : client.get(server.url("https"), {}, {});
    const auto took = Clock::now() - start;
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), std::string(post ? "Post" : "Get") + " \"" +
                                       server.url("https") +
                                       "\": Timeout was reached (TLS handshake not done within "
                                       "0.3 s)");
    EXPECT_EQ(r.error().kind(), ErrorKind::kNotSent);
    EXPECT_LT(took, 3s);
  }
}

// Bodies read into memory stop at the cap with an error; a body streamed to
// the caller is the caller's to bound, and its handler may fail safely.
TEST(HttpTransport, RepliesOverTheCapAreErrors) {
  const std::string block(64 * 1024, ' ');
  RawServer server([&](RawServer& self, int fd, int) {
    self.readRequest(fd);
    if (!RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"))
      return;
    // 3 MB, then the end: enough to pass a 1 MB cap, little enough that a
    // transport without one still finishes.
    for (int i = 0; i < 48; ++i)
      if (!RawServer::writeAll(fd, block)) return;
  });
  HttpTransportLimits limits;
  limits.maxReplyBytes = 1024 * 1024;
  const HttpClient client(std::chrono::seconds(10), limits);
  auto capped = client.post(server.url(), {}, "{}");
  ASSERT_FALSE(capped.has_value()) << capped->body.size();
  EXPECT_EQ(capped.error().message(), "Post \"" + server.url() + "\": reply larger than 1 MB");

  std::size_t streamed = 0;
  HttpRequestOptions options;
  options.onBody = [&](std::string_view piece) {
    streamed += piece.size();
    return true;
  };
  auto whole = client.post(server.url(), {}, "{}", options);
  ASSERT_TRUE(whole.has_value()) << whole.error().message();
  EXPECT_EQ(streamed, 48 * block.size());

  options.onBody = [](std::string_view) -> bool { throw std::runtime_error("full"); };
  auto thrown = client.post(server.url(), {}, "{}", options);
  ASSERT_FALSE(thrown.has_value());
  EXPECT_EQ(thrown.error().message(), "Post \"" + server.url() + "\": the reply handler failed");
}

// Which failures prove that the request never reached the server.
TEST(HttpTransport, FailuresBeforeSendingAreTold) {
  // A port that was just free: connections are refused.
  std::string refusedUrl;
  {
    RawServer gone([](RawServer&, int, int) {});
    refusedUrl = gone.url();
  }
  RawServer readsThenCloses([](RawServer& self, int fd, int) { self.readRequest(fd); });
  const std::string unresolvable = "http://" + std::string(70, 'u') + ".example/";
  struct Case {
    std::string url;
    ErrorKind want;
  } cases[] = {
      {refusedUrl, ErrorKind::kNotSent},
      {unresolvable, ErrorKind::kNotSent},
      {readsThenCloses.url(), ErrorKind::kOther},
  };
  const HttpClient client(std::chrono::seconds(10));
  for (const auto& c : cases) {
    auto r = client.post(c.url, {}, "{\"report\":1}");
    ASSERT_FALSE(r.has_value()) << c.url;
    EXPECT_EQ(r.error().kind(), c.want) << r.error().message();
    EXPECT_EQ(r.error().message().rfind("Post \"" + c.url + "\": ", 0), 0u)
        << r.error().message();
  }
}

}  // namespace
}  // namespace tessarock

#endif  // _WIN32
