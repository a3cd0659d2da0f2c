// `make outage`: a crowd of workers through a scripted site outage, once for
// each worker build named on the command line (with the lease back-off and
// without it), so that what a failing site gets from its crowd is measured
// rather than guessed. bench/README.md explains the figures.
//
//   outage-driver [--workers N] [--phases H,R,U,C[,S,A]] [--retry-after S]
//                 STAND_IN OUT_DIR LABEL=WORKER...
//
// Per run: a site on 127.0.0.1 hands out short scan tasks (STAND_IN takes the
// interpreter's place and only waits the time the task names, 1 to 8 s) to N
// worker processes (WORKER_POLL_MS=5000 for all), whose first replies it
// spreads over one poll interval. Then the schedule: the site is healthy for
// H seconds, refuses connections for R seconds (no socket listens on its
// port), answers every request with 503 and "Retry-After: S" for U seconds,
// and is healthy again for C seconds; then it stalls for S seconds (reads
// every request, answers none), answers everything queued at once and is
// healthy for A seconds more; then it makes no new work, and the run
// ends once every task handed out is settled. New tasks appear only while
// the site is healthy, one per 15 worker-seconds (a third of the crowd busy).
//
// Every lease and report attempt is recorded with its time: those that reach
// the site by the site, those that cannot connect by the worker's console
// line ("Lease error: ..." or "Report error: ..." without a status). Writes
// OUT_DIR/outage.csv (attempts per second, every run) and
// OUT_DIR/outage_summary.csv, and prints the summary as a Markdown table.
//
// Every worker is started here and ended here by its PID, on every path; the
// workers' temporary files live in one private directory that is removed at
// the end. Linux only (epoll, signalfd, PR_SET_PDEATHSIG).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/json.h"
#include "site/site_client.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "outage-token-not-a-secret";
constexpr std::string_view kWorkerPrefix = "outage-";
constexpr int kPollMs = 5000;
// New work per second per worker while the site is healthy.
constexpr double kTasksPerWorkerSecond = 1.0 / 15;
constexpr int kTaskMinMs = 1000;
constexpr int kTaskMaxMs = 8000;
// Seconds at the start that the steady figures leave out: every worker has
// had its first reply and done a poll or two by then.
constexpr double kWarmUp = 5;
// From the last worker started to the first of them answered: time for the
// slowest start to reach the site.
constexpr double kStartGrace = 2;
// Seconds after recovery in which the return peak is looked for.
constexpr double kPeakWindow = 10;
// The time after a stall over which the crowd's rhythm is measured.
constexpr double kStallWindow = 60;
// How long the end of a run may wait for every task to be settled, and for
// the workers to stop once asked.
constexpr double kDrainLimit = 120;
constexpr double kStopLimit = 20;
// How long a connection that is half-way through a request when the site
// goes down may still finish it.
constexpr double kCloseGrace = 0.2;

class Interrupted final : public std::runtime_error {
 public:
  Interrupted() : std::runtime_error("interrupted") {}
};

[[noreturn]] void fail(const std::string& what) { throw std::runtime_error(what); }
[[noreturn]] void failErrno(const std::string& what) {
  throw std::runtime_error(what + ": " + std::strerror(errno));
}

class Fd final {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) (void)::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// The same pseudo-random sequence in every run, so that both builds meet the
// same tasks.
class SplitMix final {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31U);
  }
  int between(int lo, int hi) {
    return lo + static_cast<int>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }

 private:
  std::uint64_t state_;
};

template <class T>
T parseNumber(std::string_view text, const std::string& what) {
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) fail("bad " + what + ": " + std::string(text));
  return value;
}

std::string fixed(double v, int decimals) {
  if (std::isnan(v)) return "";
  std::ostringstream out;
  out.setf(std::ios::fixed);
  out.precision(decimals);
  out << v;
  return out.str();
}

// ---------------------------------------------------------------- schedule

enum class Phase : std::uint8_t {
  Healthy,
  Refused,
  Unavailable,
  Recovered,
  Stalled,
  AfterStall,
  Drain
};

const char* phaseName(Phase p) {
  switch (p) {
    case Phase::Healthy:
      return "healthy";
    case Phase::Refused:
      return "refused";
    case Phase::Unavailable:
      return "unavailable";
    case Phase::Recovered:
      return "recovered";
    case Phase::Stalled:
      return "stalled";
    case Phase::AfterStall:
      return "after_stall";
    case Phase::Drain:
      return "drain";
  }
  return "?";
}

struct Schedule {
  double healthy = 30, refused = 60, unavailable = 20, recovered = 60, stalled = 0,
         afterStall = 0;

  double refusedAt() const { return healthy; }
  double unavailableAt() const { return healthy + refused; }
  double recoveredAt() const { return healthy + refused + unavailable; }
  double stalledAt() const { return recoveredAt() + recovered; }
  double afterStallAt() const { return stalledAt() + stalled; }
  double drainAt() const { return afterStallAt() + afterStall; }
  Phase at(double t) const {
    if (t < refusedAt()) return Phase::Healthy;
    if (t < unavailableAt()) return Phase::Refused;
    if (t < recoveredAt()) return Phase::Unavailable;
    if (t < stalledAt()) return Phase::Recovered;
    if (t < afterStallAt()) return Phase::Stalled;
    if (t < drainAt()) return Phase::AfterStall;
    return Phase::Drain;
  }
  // Seconds so far in which the site made new work.
  double workingSeconds(double t) const {
    return std::min(t, healthy) + std::max(0.0, std::min(t, drainAt()) - recoveredAt());
  }
};

struct Options {
  int workers = 300;
  Schedule schedule;
  int retryAfter = 20;
  std::string standIn;
  fs::path out;
  std::vector<std::pair<std::string, std::string>> runs;  // label, worker
};

// ---------------------------------------------------------------- records

enum class Call : std::uint8_t { Lease, Report };
// Answered: the site replied as a healthy site does. Unavailable: 503.
// NoConnection: the worker could not reach the site (its console says so).
enum class Outcome : std::uint8_t { Answered, Unavailable, NoConnection };

struct Attempt {
  double t;
  Call call;
  Outcome outcome;
};

struct Task {
  std::string id;
  int sleepMs = 0;
  double handedAt = -1;
  int worker = -1;
  bool confirmed = false;      // the worker's console said "Leased"
  int accepted = 0;            // reports the site took
  int refusedReports = 0;      // report attempts that could not connect
  int unavailableReports = 0;  // report attempts answered 503
  bool failedFlag = false;     // reported with "failed":true
  bool metOutage() const { return refusedReports + unavailableReports > 0; }
};

struct Worker {
  pid_t pid = -1;
  Fd console;
  std::string partial;
  bool firstReply = false;  // its first lease was seen
  int holding = -1;     // handed a task the site has no report of yet
  int lastLeased = -1;  // the task its console last named
  double backAt = -1;   // its first answered request after recovery
  bool running = false;
  int status = 0;
  std::string lastLine;
};

struct RunResult {
  std::string label;
  double end = 0;  // when the workers were asked to stop
  std::vector<Attempt> attempts;
  std::vector<Task> tasks;
  std::vector<double> backAt;
  std::map<std::string, long> lines;  // console lines by kind
  std::map<std::string, long> exits;  // how the workers ended
  std::vector<std::string> otherLines;
  // The first few distinct "Task failed: " lines.
  std::vector<std::string> failureLines;
  std::string sampleLastLine;
  long unknownReports = 0;
  long undeliveredByWorkers = 0;  // summed from the workers' summary lines
  bool unsettled = false;
};

// ---------------------------------------------------------------- HTTP

struct HttpRequest {
  std::string method, path, body;
  bool close = false;
};

enum class Parsed : std::uint8_t { Incomplete, Complete, Bad };

bool equalsNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Takes one whole request off the front of `in`. `wantsContinue` is set when
// the headers are in, the body is not, and the client waits for
// "100 Continue" before sending it.
Parsed takeRequest(std::string& in, HttpRequest& req, bool& wantsContinue) {
  wantsContinue = false;
  const std::size_t headEnd = in.find("\r\n\r\n");
  if (headEnd == std::string::npos) return in.size() > 65536 ? Parsed::Bad : Parsed::Incomplete;
  const std::string_view head(in.data(), headEnd);
  std::size_t lineEnd = head.find("\r\n");
  const std::string_view requestLine = head.substr(0, lineEnd);
  const std::size_t sp1 = requestLine.find(' ');
  const std::size_t sp2 = requestLine.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) return Parsed::Bad;
  std::size_t length = 0;
  bool chunked = false, expect = false, close = false;
  while (lineEnd != std::string_view::npos) {
    const std::size_t start = lineEnd + 2;
    lineEnd = head.find("\r\n", start);
    const std::string_view line = head.substr(start, lineEnd == std::string_view::npos
                                                         ? std::string_view::npos
                                                         : lineEnd - start);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = trim(line.substr(0, colon));
    const std::string_view value = trim(line.substr(colon + 1));
    if (equalsNoCase(name, "Content-Length")) {
      const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
      if (ec != std::errc() || end != value.data() + value.size()) return Parsed::Bad;
    } else if (equalsNoCase(name, "Transfer-Encoding")) {
      chunked = equalsNoCase(value, "chunked");
    } else if (equalsNoCase(name, "Expect")) {
      expect = equalsNoCase(value, "100-continue");
    } else if (equalsNoCase(name, "Connection")) {
      close = equalsNoCase(value, "close");
    }
  }
  std::size_t pos = headEnd + 4;
  std::string body;
  if (chunked) {
    for (;;) {
      const std::size_t sizeEnd = in.find("\r\n", pos);
      if (sizeEnd == std::string::npos) {
        wantsContinue = expect;
        return Parsed::Incomplete;
      }
      std::string_view sizeText(in.data() + pos, sizeEnd - pos);
      sizeText = sizeText.substr(0, sizeText.find(';'));
      std::size_t size = 0;
      const auto [end, ec] =
          std::from_chars(sizeText.data(), sizeText.data() + sizeText.size(), size, 16);
      if (ec != std::errc() || end != sizeText.data() + sizeText.size()) return Parsed::Bad;
      pos = sizeEnd + 2;
      if (size == 0) {
        // Trailers, if any, up to an empty line.
        for (;;) {
          const std::size_t trailerEnd = in.find("\r\n", pos);
          if (trailerEnd == std::string::npos) return Parsed::Incomplete;
          const bool last = trailerEnd == pos;
          pos = trailerEnd + 2;
          if (last) break;
        }
        break;
      }
      if (in.size() < pos + size + 2) {
        wantsContinue = expect;
        return Parsed::Incomplete;
      }
      body.append(in, pos, size);
      pos += size + 2;
    }
  } else {
    if (length > (std::size_t{64} << 20U)) return Parsed::Bad;
    if (in.size() < pos + length) {
      wantsContinue = expect;
      return Parsed::Incomplete;
    }
    body.assign(in, pos, length);
    pos += length;
  }
  req.method = std::string(requestLine.substr(0, sp1));
  req.path = std::string(requestLine.substr(sp1 + 1, sp2 - sp1 - 1));
  req.body = std::move(body);
  req.close = close;
  in.erase(0, pos);
  return Parsed::Complete;
}

std::string httpReply(int status, std::string_view body, std::string_view extraHeaders = {}) {
  std::string_view reason = "OK";
  if (status == 400) reason = "Bad Request";
  if (status == 404) reason = "Not Found";
  if (status == 405) reason = "Method Not Allowed";
  if (status == 503) reason = "Service Unavailable";
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                    "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

struct Connection {
  Fd fd;
  std::string in, out;
  bool continued = false;  // "100 Continue" sent for the request being read
  bool closeAfterWrite = false;
  double closeBy = -1;  // the site went down: closed at this time
  std::optional<HttpRequest> held;  // a first lease waiting for its moment
};

// A port below the range the kernel hands out for outgoing connections, so
// that no worker's own connection can take it while the site is down.
std::uint16_t pickPort(std::uint64_t seed) {
  int low = 32768;
  std::ifstream range("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(range >> low)) low = 32768;
  const int top = std::min(low, 65536);
  const int bottom = std::max(1024, top - 12000);
  if (top - bottom < 100) return 0;
  SplitMix rng(seed);
  return static_cast<std::uint16_t>(rng.between(bottom, top - 1));
}

Fd listenOn(std::uint16_t& port) {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) failErrno("socket");
  const int one = 1;
  if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0)
    failErrno("SO_REUSEADDR");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    return Fd();
  if (::listen(fd.get(), 4096) != 0) failErrno("listen");
  socklen_t len = sizeof addr;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast): the sockets API
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    failErrno("getsockname");
  port = ntohs(addr.sin_port);
  return fd;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// ---------------------------------------------------------------- one run

enum class Tag : std::uint32_t { Listener = 1, Connection, Console, Signals };

std::uint64_t tag(Tag t, int value) {
  return (static_cast<std::uint64_t>(t) << 32U) | static_cast<std::uint32_t>(value);
}

class Run final {
 public:
  Run(const Options& o, std::string label, const std::string& worker, fs::path tmp, int signals)
      : o_(o), sched_(o.schedule), tmp_(std::move(tmp)), rng_(0x7e55a70c) {
    result_.label = std::move(label);
    worker_ = fs::absolute(worker).string();
    if (fs::exists(fs::path(worker_).parent_path() / "tessarock-worker.env"))
      fail("a tessarock-worker.env beside " + worker_ + " would change what is measured");
    if (::access(worker_.c_str(), X_OK) != 0) failErrno(worker_);
    epoll_ = Fd(::epoll_create1(EPOLL_CLOEXEC));
    if (epoll_.get() < 0) failErrno("epoll_create1");
    watch(signals, tag(Tag::Signals, signals), EPOLLIN);
    signals_ = signals;
    workers_.resize(static_cast<std::size_t>(o.workers));
  }

  ~Run() {
    // Whatever happened, no worker outlives its run.
    for (Worker& w : workers_) {
      if (!w.running) continue;
      (void)::kill(w.pid, SIGKILL);
      (void)::waitpid(w.pid, nullptr, 0);
      w.running = false;
    }
  }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

  RunResult go() {
    port_ = pickPort(static_cast<std::uint64_t>(::getpid()) * 7919U +
                     static_cast<std::uint64_t>(Clock::now().time_since_epoch().count()));
    for (int tries = 0; tries < 50 && listener_.get() < 0; ++tries) {
      std::uint16_t p = port_;
      listener_ = listenOn(p);
      if (listener_.get() >= 0) {
        port_ = p;
      } else {
        port_ = pickPort(rng_.next());
      }
    }
    if (listener_.get() < 0) fail("no free port for the site");
    watch(listener_.get(), tag(Tag::Listener, 0), EPOLLIN);
    std::cerr << "outage: run " << result_.label << ": " << o_.workers
              << " workers, site http://127.0.0.1:" << port_ << "\n";
    // All workers are started at once, as fast as this machine allows; the
    // site then holds each one's first lease until its own moment within one
    // poll interval, so that the crowd polls spread out as contributors'
    // machines do, however slowly the starts went.
    origin_ = Clock::now() + std::chrono::hours(1);
    for (int i = 0; i < o_.workers; ++i) {
      startWorker(i);
      if (i % 16 == 15) poll(0);
    }
    origin_ = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(kStartGrace));
    Phase reported = Phase::Healthy;
    for (;;) {
      const double t = now();
      advance(t);
      if (phase_ != reported) {
        reported = phase_;
        std::cerr << "outage:   " << fixed(t, 1) << " s " << phaseName(phase_) << "\n";
      }
      if (phase_ == Phase::Drain && settled()) break;
      if (phase_ == Phase::Drain && t > sched_.drainAt() + kDrainLimit) {
        result_.unsettled = true;
        break;
      }
      poll(5);
    }
    stopWorkers();
    result_.tasks = std::move(tasks_);
    for (const Worker& w : workers_) result_.backAt.push_back(w.backAt);
    return std::move(result_);
  }

 private:
  // Seconds since the schedule began (negative while the crowd starts).
  double now() const { return seconds(Clock::now() - origin_); }

  // When worker `i` gets its first reply.
  double slot(int i) const {
    return static_cast<double>(i) * (kPollMs / 1000.0) / static_cast<double>(o_.workers);
  }

  void watch(int fd, std::uint64_t data, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &ev) != 0) failErrno("epoll_ctl");
  }

  void rewatch(int fd, std::uint64_t data, std::uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = data;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, fd, &ev) != 0) failErrno("epoll_ctl");
  }

  // Phase changes, new work, worker starts, and connections whose grace ran out.
  void advance(double t) {
    while (phase_ != sched_.at(t)) {
      phase_ = static_cast<Phase>(static_cast<int>(phase_) + 1);
      enter(phase_, t);
    }
    const auto due = static_cast<std::size_t>(std::max(0.0, sched_.workingSeconds(t)) *
                                              kTasksPerWorkerSecond *
                                              static_cast<double>(o_.workers));
    while (tasks_.size() < due) {
      Task task;
      task.id = "outage-task-" + std::to_string(tasks_.size());
      task.sleepMs = rng_.between(kTaskMinMs, kTaskMaxMs);
      taskIndex_.emplace(task.id, static_cast<int>(tasks_.size()));
      queue_.push_back(static_cast<int>(tasks_.size()));
      tasks_.push_back(std::move(task));
    }
    while (!held_.empty() && held_.front().second <= t) {
      const int key = held_.front().first;
      held_.pop_front();
      release(key, t);
    }
    std::vector<int> expired;
    for (const auto& [fd, c] : conns_)
      if (c.closeBy >= 0 && t >= c.closeBy) expired.push_back(fd);
    for (int fd : expired) conns_.erase(fd);
  }

  void enter(Phase p, double t) {
    if (p == Phase::Refused) {
      // Connections already waiting are taken first: closing the listener
      // would reset them after their request was sent, which is not the
      // outage being measured. From here on nothing new connects; what is
      // already connected gets a moment to finish a request on its way,
      // then every connection is closed, as a site going down does.
      acceptAll();
      listener_.reset();
      std::vector<int> keys;
      for (auto& [fd, c] : conns_) {
        c.closeBy = t + kCloseGrace;
        keys.push_back(fd);
      }
      for (int fd : keys) serve(fd, EPOLLIN);
    } else if (p == Phase::Unavailable) {
      std::uint16_t again = port_;
      listener_ = listenOn(again);
      if (listener_.get() < 0) failErrno("the site cannot listen on its port again");
      watch(listener_.get(), tag(Tag::Listener, 0), EPOLLIN);
    }
  }

  bool settled() const {
    if (!held_.empty() || !queue_.empty()) return false;
    return std::none_of(workers_.begin(), workers_.end(),
                        [](const Worker& w) { return w.holding >= 0; });
  }

  void poll(int timeoutMs) {
    std::array<epoll_event, 256> events{};
    const int n = ::epoll_wait(epoll_.get(), events.data(), static_cast<int>(events.size()),
                               timeoutMs);
    if (n < 0) {
      if (errno == EINTR) return;
      failErrno("epoll_wait");
    }
    for (int i = 0; i < n; ++i) {
      const epoll_event& ev = events.at(static_cast<std::size_t>(i));
      const auto kind = static_cast<Tag>(ev.data.u64 >> 32U);
      const auto value = static_cast<int>(ev.data.u64 & 0xffffffffU);
      switch (kind) {
        case Tag::Listener:
          acceptAll();
          break;
        case Tag::Connection:
          serve(value, ev.events);
          break;
        case Tag::Console:
          readConsole(value);
          break;
        case Tag::Signals:
          onSignal();
          break;
      }
    }
  }

  // ---------------------------------------------------------------- workers

  void startWorker(int i) {
    Worker& w = workers_.at(static_cast<std::size_t>(i));
    std::array<int, 2> fds{};
    if (::pipe2(fds.data(), O_CLOEXEC) != 0) failErrno("pipe2");
    Fd readEnd(fds[0]);
    const Fd writeEnd(fds[1]);
    if (::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK) != 0) failErrno("fcntl");

    std::vector<std::string> env = {
        "SITE_URL=http://127.0.0.1:" + std::to_string(port_),
        "WORKER_TOKEN=" + std::string(kToken),
        "WORKER_USER_ID=outage-contributor",
        "WORKER_ID=" + std::string(kWorkerPrefix) + std::to_string(i),
        "WORKER_POLL_MS=" + std::to_string(kPollMs),
        "LOCAL_AI_PROVIDER=demo",
        "PYTHON=" + o_.standIn,
        "TESSAROCK_NO_PAUSE=1",
        "TMPDIR=" + tmp_.string(),
        // Reports kept through the outage stay in this run's own state
        // folders, apart from the scans' temporary directories.
        "WORKER_STATE_DIR=" +
            (tmp_.parent_path() / (tmp_.filename().string() + "-state") / result_.label /
             std::to_string(i))
                .string(),
    };
    for (const char* name : {"PATH", "HOME", "LANG"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string exe = worker_;
    std::array<char*, 2> argv = {exe.data(), nullptr};
    const Fd devNull(::open("/dev/null", O_RDONLY | O_CLOEXEC));
    if (devNull.get() < 0) failErrno("/dev/null");
    sigset_t none;
    sigemptyset(&none);
    const pid_t parent = ::getpid();

    const pid_t pid = ::fork();
    if (pid < 0) failErrno("fork");
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec. The worker ends
      // with this driver however the driver ends.
      if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != parent) ::_exit(127);
      if (::dup2(devNull.get(), 0) < 0 || ::dup2(writeEnd.get(), 1) < 0 ||
          ::dup2(writeEnd.get(), 2) < 0)
        ::_exit(127);
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      (void)::sigaction(SIGPIPE, &dfl, nullptr);
      (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(exe.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    w.pid = pid;
    w.running = true;
    w.console = std::move(readEnd);
    workerIndex_.emplace(std::string(kWorkerPrefix) + std::to_string(i), i);
    watch(w.console.get(), tag(Tag::Console, i), EPOLLIN);
  }

  void readConsole(int i) {
    Worker& w = workers_.at(static_cast<std::size_t>(i));
    if (w.console.get() < 0) return;
    std::array<char, 4096> buf{};
    for (;;) {
      const ssize_t n = ::read(w.console.get(), buf.data(), buf.size());
      if (n > 0) {
        w.partial.append(buf.data(), static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n == 0) w.console.reset();  // closes, and leaves the epoll set with it
      break;
    }
    const double t = now();
    std::size_t start = 0;
    for (std::size_t end; (end = w.partial.find('\n', start)) != std::string::npos;
         start = end + 1) {
      onLine(i, std::string_view(w.partial).substr(start, end - start), t);
    }
    w.partial.erase(0, start);
  }

  void onLine(int i, std::string_view line, double t) {
    Worker& w = workers_.at(static_cast<std::size_t>(i));
    if (!line.empty()) w.lastLine = std::string(line);
    const bool answered = line.find(" returned ") != std::string_view::npos;
    std::string kind = "other";
    if (line.starts_with("Leased ")) {
      kind = "Leased";
      const std::string_view rest = line.substr(7);
      if (const auto k = taskOf(rest.substr(0, rest.find(' '))); k >= 0) {
        tasks_.at(static_cast<std::size_t>(k)).confirmed = true;
        w.lastLeased = k;
      }
    } else if (line.starts_with("Lease error: ")) {
      kind = answered ? "Lease error (site answered)" : "Lease error (no connection)";
      if (!answered) result_.attempts.push_back({t, Call::Lease, Outcome::NoConnection});
    } else if (line.starts_with("Report error: ")) {
      kind = answered ? "Report error (site answered)" : "Report error (no connection)";
      if (!answered) {
        result_.attempts.push_back({t, Call::Report, Outcome::NoConnection});
        if (w.lastLeased >= 0) ++tasks_.at(static_cast<std::size_t>(w.lastLeased)).refusedReports;
      }
    } else if (line.starts_with("Completed ")) {
      kind = "Completed";
    } else if (line.starts_with("Reported failure for ")) {
      kind = "Reported failure";
    } else if (line.starts_with("Task failed: ")) {
      kind = "Task failed";
      // Why tasks failed: the first few distinct reasons, digits left out.
      std::string shape;
      for (char c : line) {
        if (c < '0' || c > '9') shape += c;
      }
      if (result_.failureLines.size() < 4 &&
          std::find(failureShapes_.begin(), failureShapes_.end(), shape) == failureShapes_.end()) {
        failureShapes_.push_back(shape);
        result_.failureLines.emplace_back(line);
      }
    } else if (line.starts_with("Waiting ") && line.find("lease") != std::string_view::npos) {
      kind = "Waiting (lease)";
    } else if (line.starts_with("Waiting ") && line.find("report") != std::string_view::npos) {
      kind = "Waiting (report)";
    } else if (line.starts_with("Stopped")) {
      // The worker's own summary: its count of reports it gave up on.
      kind = "Stopped";
      constexpr std::string_view kKey = "not delivered: ";
      if (const auto at = line.find(kKey); at != std::string_view::npos) {
        long n = 0;
        const std::string_view rest = line.substr(at + kKey.size());
        (void)std::from_chars(rest.data(), rest.data() + rest.size(), n);
        result_.undeliveredByWorkers += n;
      }
    } else if (line.empty() || line.starts_with("Tessarock Worker online") ||
               line.starts_with("Site: ") || line.starts_with("Worker user: ") ||
               line.starts_with("AI provider: ") || line.starts_with("Worker id: ")) {
      kind = "banner";
    } else if (result_.otherLines.size() < 12) {
      // One example of each other kind of line, its digits left out.
      std::string shape;
      for (char c : line) {
        if (c < '0' || c > '9') shape += c;
      }
      if (std::find(shapes_.begin(), shapes_.end(), shape) == shapes_.end()) {
        shapes_.push_back(shape);
        result_.otherLines.emplace_back(line);
      }
    }
    ++result_.lines[kind];
  }

  void onSignal() {
    signalfd_siginfo info{};
    while (::read(signals_, &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
      if (info.ssi_signo == SIGCHLD) {
        reap();
      } else {
        throw Interrupted();
      }
    }
  }

  void reap() {
    for (Worker& w : workers_) {
      if (!w.running) continue;
      int status = 0;
      const pid_t r = ::waitpid(w.pid, &status, WNOHANG);
      if (r != w.pid) continue;
      w.running = false;
      w.status = status;
      if (!stopping_) {
        fail("worker " + std::to_string(w.pid) + " ended by itself (" + describe(status) +
             "); its last line: " + w.lastLine);
      }
    }
  }

  static std::string describe(int status) {
    if (WIFEXITED(status)) return "exit status " + std::to_string(WEXITSTATUS(status));
    if (WIFSIGNALED(status)) return std::string("killed by ") + sigabbrev_np(WTERMSIG(status));
    return "status " + std::to_string(status);
  }

  // Asks every worker to stop as a contributor does (Ctrl+C), keeps the site
  // up meanwhile, and ends by SIGKILL whatever has not stopped in time.
  void stopWorkers() {
    stopping_ = true;
    result_.end = now();
    for (const Worker& w : workers_)
      if (w.running) (void)::kill(w.pid, SIGINT);
    const double until = now() + kStopLimit;
    auto anyRunning = [&] {
      return std::any_of(workers_.begin(), workers_.end(),
                         [](const Worker& w) { return w.running; });
    };
    while (anyRunning() && now() < until) {
      poll(5);
      reap();
    }
    long killed = 0;
    for (Worker& w : workers_) {
      if (!w.running) continue;
      (void)::kill(w.pid, SIGKILL);
      (void)::waitpid(w.pid, &w.status, 0);
      w.running = false;
      ++killed;
    }
    for (int i = 0; i < o_.workers; ++i) {
      Worker& w = workers_.at(static_cast<std::size_t>(i));
      readConsole(i);
      if (!w.partial.empty()) onLine(i, w.partial, now());
      w.console.reset();
      if (w.pid < 0) continue;
      ++result_.exits[killed > 0 && WIFSIGNALED(w.status) && WTERMSIG(w.status) == SIGKILL
                          ? "killed by SIGKILL after " + fixed(kStopLimit, 0) + " s"
                          : describe(w.status) + " after SIGINT"];
      if (result_.sampleLastLine.empty()) result_.sampleLastLine = w.lastLine;
    }
  }

  int taskOf(std::string_view id) const {
    const auto it = taskIndex_.find(std::string(id));
    return it == taskIndex_.end() ? -1 : it->second;
  }

  int workerOf(const tessarock::Json& body) const {
    const auto it = workerIndex_.find(tessarock::str(body, "workerId", ""));
    return it == workerIndex_.end() ? -1 : it->second;
  }

  // ---------------------------------------------------------------- site

  void acceptAll() {
    if (listener_.get() < 0) return;
    for (;;) {
      Fd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (fd.get() < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return;
        failErrno("accept4");
      }
      // Replies go out as soon as they are written, as a real site's would.
      const int one = 1;
      (void)::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      const int key = fd.get();
      watch(key, tag(Tag::Connection, key), EPOLLIN);
      Connection c;
      c.fd = std::move(fd);
      conns_.emplace(key, std::move(c));
    }
  }

  void serve(int key, std::uint32_t events) {
    const auto it = conns_.find(key);
    if (it == conns_.end()) return;
    Connection& c = it->second;
    bool peerClosed = (events & (EPOLLHUP | EPOLLERR)) != 0;
    if ((events & EPOLLIN) != 0) {
      std::array<char, 16384> buf{};
      for (;;) {
        const ssize_t n = ::read(key, buf.data(), buf.size());
        if (n > 0) {
          c.in.append(buf.data(), static_cast<std::size_t>(n));
          continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) peerClosed = true;
        break;
      }
    }
    const double t = now();
    while (!c.held) {
      HttpRequest req;
      bool wantsContinue = false;
      const Parsed p = takeRequest(c.in, req, wantsContinue);
      if (p == Parsed::Incomplete) {
        if (wantsContinue && !c.continued) {
          c.out += "HTTP/1.1 100 Continue\r\n\r\n";
          c.continued = true;
        }
        break;
      }
      c.continued = false;
      if (p == Parsed::Bad) {
        c.out += httpReply(400, R"({"error":"bad request"})", "Connection: close\r\n");
        c.in.clear();
        c.closeAfterWrite = true;
        break;
      }
      handle(c, req, t);
      if (c.held) break;
      if (req.close) {
        c.closeAfterWrite = true;
        break;
      }
    }
    settle(it, peerClosed);
  }

  // Sends what is waiting and closes the connection when it is done with.
  void settle(std::unordered_map<int, Connection>::iterator it, bool peerClosed) {
    Connection& c = it->second;
    const int key = it->first;
    if (!flush(c) || peerClosed || (c.out.empty() && c.closeAfterWrite)) {
      conns_.erase(it);
      return;
    }
    rewatch(key, tag(Tag::Connection, key), c.out.empty() ? EPOLLIN : EPOLLIN | EPOLLOUT);
  }

  // Answers a held first lease, then whatever came after it.
  void release(int key, double t) {
    const auto it = conns_.find(key);
    if (it == conns_.end() || !it->second.held) return;
    const HttpRequest req = std::move(*it->second.held);
    it->second.held.reset();
    handle(it->second, req, t);
    if (req.close) it->second.closeAfterWrite = true;
    serve(key, 0);
  }

  // Writes what the socket takes now; false when the connection is broken.
  static bool flush(Connection& c) {
    while (!c.out.empty()) {
      const ssize_t n = ::send(c.fd.get(), c.out.data(), c.out.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.out.erase(0, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
    }
    return true;
  }

  void handle(Connection& c, const HttpRequest& req, double t) {
    const bool lease = req.path == tessarock::kLeasePath;
    const bool report = req.path == tessarock::kReportPath;
    if (!lease && !report) {
      c.out += httpReply(404, R"({"error":"not found"})");
      return;
    }
    if (req.method != "POST") {
      c.out += httpReply(405, R"({"error":"method not allowed"})");
      return;
    }
    auto decoded = tessarock::decodeJSON(req.body);
    const tessarock::Json body = decoded ? std::move(*decoded) : tessarock::Json();
    const int w = workerOf(body);
    // A stalled site reads every request and answers none of them until the
    // stall ends; then all at once.
    if (phase_ == Phase::Stalled) {
      c.held = req;
      held_.emplace_back(c.fd.get(), sched_.afterStallAt());
      std::stable_sort(held_.begin(), held_.end(),
                       [](const auto& a, const auto& b) { return a.second < b.second; });
      return;
    }
    if (lease && w >= 0 && !workers_.at(static_cast<std::size_t>(w)).firstReply) {
      Worker& worker = workers_.at(static_cast<std::size_t>(w));
      worker.firstReply = true;
      if (t < slot(w)) {
        c.held = req;
        held_.emplace_back(c.fd.get(), slot(w));
        std::sort(held_.begin(), held_.end(),
                  [](const auto& a, const auto& b) { return a.second < b.second; });
        return;
      }
    }
    if (lease) {
      onLease(c, body, w, t);
    } else {
      onReport(c, body, w, t);
    }
  }

  void unavailable(Connection& c, Call call, double t) {
    result_.attempts.push_back({t, call, Outcome::Unavailable});
    c.out += httpReply(503, R"({"error":"down for maintenance"})",
                       "Retry-After: " + std::to_string(o_.retryAfter) + "\r\n");
  }

  void back(int w, double t) {
    if (w < 0 || phase_ < Phase::Recovered) return;
    Worker& worker = workers_.at(static_cast<std::size_t>(w));
    if (worker.backAt < 0) worker.backAt = t;
  }

  void onLease(Connection& c, const tessarock::Json& /*body*/, int w, double t) {
    // A worker that leases again has delivered or dropped what it held.
    if (w >= 0) workers_.at(static_cast<std::size_t>(w)).holding = -1;
    if (phase_ == Phase::Unavailable) {
      unavailable(c, Call::Lease, t);
      return;
    }
    result_.attempts.push_back({t, Call::Lease, Outcome::Answered});
    back(w, t);
    if (queue_.empty()) {
      c.out += httpReply(200, R"({"task":null})");
      return;
    }
    const int k = queue_.front();
    queue_.pop_front();
    Task& task = tasks_.at(static_cast<std::size_t>(k));
    task.handedAt = t;
    task.worker = w;
    if (w >= 0) workers_.at(static_cast<std::size_t>(w)).holding = k;
    c.out += httpReply(200, R"({"task":{"id":")" + task.id +
                                R"(","input":{"sleepMs":)" + std::to_string(task.sleepMs) +
                                R"(},"rewardCredits":1,"type":"qiskit_strategy_scan"}})");
  }

  void onReport(Connection& c, const tessarock::Json& body, int w, double t) {
    const int k = taskOf(tessarock::str(body, "taskId", ""));
    if (phase_ == Phase::Unavailable) {
      if (k >= 0) ++tasks_.at(static_cast<std::size_t>(k)).unavailableReports;
      unavailable(c, Call::Report, t);
      return;
    }
    result_.attempts.push_back({t, Call::Report, Outcome::Answered});
    back(w, t);
    if (k < 0) {
      ++result_.unknownReports;
    } else {
      Task& task = tasks_.at(static_cast<std::size_t>(k));
      ++task.accepted;
      if (body.is_object() && body.contains("failed") && body["failed"] == true)
        task.failedFlag = true;
      if (w >= 0 && workers_.at(static_cast<std::size_t>(w)).holding == k)
        workers_.at(static_cast<std::size_t>(w)).holding = -1;
    }
    c.out += httpReply(200, R"({"ok":true})");
  }

  const Options& o_;
  Schedule sched_;
  fs::path tmp_;
  std::string worker_;
  SplitMix rng_;
  Fd epoll_;
  int signals_ = -1;
  Fd listener_;
  std::uint16_t port_ = 0;
  Clock::time_point origin_;
  Phase phase_ = Phase::Healthy;
  bool stopping_ = false;
  // Connections whose first lease waits for its worker's moment, in order.
  std::deque<std::pair<int, double>> held_;
  std::vector<Worker> workers_;
  std::unordered_map<std::string, int> workerIndex_;
  std::unordered_map<int, Connection> conns_;
  std::vector<Task> tasks_;
  std::unordered_map<std::string, int> taskIndex_;
  std::deque<int> queue_;
  std::vector<std::string> shapes_;
  std::vector<std::string> failureShapes_;
  RunResult result_;
};

// ---------------------------------------------------------------- figures

struct Series {
  std::vector<std::array<long, 6>> bins;  // lease ok/503/none, report ok/503/none
};

std::size_t column(Call call, Outcome outcome) {
  return (call == Call::Lease ? 0U : 3U) + static_cast<std::size_t>(outcome);
}

Series perSecond(const RunResult& r) {
  Series s;
  s.bins.resize(static_cast<std::size_t>(std::floor(r.end)));
  for (const Attempt& a : r.attempts) {
    if (a.t < 0 || a.t >= static_cast<double>(s.bins.size())) continue;
    ++s.bins.at(static_cast<std::size_t>(a.t)).at(column(a.call, a.outcome));
  }
  return s;
}

long leases(const std::array<long, 6>& bin) { return bin[0] + bin[1] + bin[2]; }
long reports(const std::array<long, 6>& bin) { return bin[3] + bin[4] + bin[5]; }

// Attempts per second in [from, to).
double rate(const RunResult& r, double from, double to, bool withReports) {
  if (to <= from) return NAN;
  long n = 0;
  for (const Attempt& a : r.attempts)
    if (a.t >= from && a.t < to && (withReports || a.call == Call::Lease)) ++n;
  return static_cast<double>(n) / (to - from);
}

// The most lease attempts in one whole second within [from, to).
double peak(const Series& s, double from, double to) {
  long best = -1;
  for (auto i = static_cast<std::size_t>(std::ceil(from));
       static_cast<double>(i) + 1 <= to && i < s.bins.size(); ++i)
    best = std::max(best, leases(s.bins[i]));
  return best < 0 ? NAN : static_cast<double>(best);
}

// Seconds after recovery until this share of the workers had an answer.
double backQuantile(const RunResult& r, double recoveredAt, double share) {
  std::vector<double> back;
  for (double t : r.backAt) back.push_back(t < 0 ? INFINITY : t - recoveredAt);
  std::sort(back.begin(), back.end());
  if (back.empty()) return NAN;
  const auto idx = static_cast<std::size_t>(std::ceil(share * static_cast<double>(back.size())));
  const double v = back.at(std::min(back.size(), std::max<std::size_t>(idx, 1)) - 1);
  return std::isinf(v) ? NAN : v;
}

struct Row {
  std::string measure, unit;
  std::vector<double> values;
  int decimals;
};

std::vector<Row> figures(const Options& o, const std::vector<RunResult>& runs) {
  const Schedule& s = o.schedule;
  const double n = o.workers;
  const double warm = std::min(kWarmUp, s.healthy / 3);
  std::vector<Row> rows;
  auto add = [&](std::string measure, std::string unit, int decimals, auto fn) {
    Row row{std::move(measure), std::move(unit), {}, decimals};
    for (const RunResult& r : runs) row.values.push_back(fn(r, perSecond(r)));
    rows.push_back(std::move(row));
  };
  const double outageEnd = s.recoveredAt();
  add("lease requests, healthy (steady)", "per s", 1,
      [&](const RunResult& r, const Series&) { return rate(r, warm, s.refusedAt(), false); });
  add("lease requests, connections refused", "per s", 1, [&](const RunResult& r, const Series&) {
    return rate(r, s.refusedAt(), s.unavailableAt(), false);
  });
  add("lease requests, 503 with Retry-After", "per s", 1, [&](const RunResult& r, const Series&) {
    return rate(r, s.unavailableAt(), outageEnd, false);
  });
  add("lease requests per worker, healthy (steady)", "per s", 4,
      [&](const RunResult& r, const Series&) { return rate(r, warm, s.refusedAt(), false) / n; });
  add("lease requests per worker, connections refused", "per s", 4,
      [&](const RunResult& r, const Series&) {
        return rate(r, s.refusedAt(), s.unavailableAt(), false) / n;
      });
  add("lease requests per worker, 503 with Retry-After", "per s", 4,
      [&](const RunResult& r, const Series&) {
        return rate(r, s.unavailableAt(), outageEnd, false) / n;
      });
  add("all requests per worker over the whole outage", "per s", 4,
      [&](const RunResult& r, const Series&) { return rate(r, s.refusedAt(), outageEnd, true) / n; });
  add("busiest second while healthy (steady)", "in 1 s", 0,
      [&](const RunResult&, const Series& ser) { return peak(ser, warm, s.refusedAt()); });
  add("busiest second while refused (lease requests)", "in 1 s", 0,
      [&](const RunResult&, const Series& ser) {
        return peak(ser, s.refusedAt(), s.unavailableAt());
      });
  add("busiest second in the first 10 s after recovery", "in 1 s", 0,
      [&](const RunResult&, const Series& ser) {
        return peak(ser, outageEnd, outageEnd + std::min(kPeakWindow, s.recovered));
      });
  add("that peak against the steady rate", "ratio", 2, [&](const RunResult& r, const Series& ser) {
    return peak(ser, outageEnd, outageEnd + std::min(kPeakWindow, s.recovered)) /
           rate(r, warm, s.refusedAt(), false);
  });
  add("lease requests, first 10 s after recovery", "per s", 1,
      [&](const RunResult& r, const Series&) {
        return rate(r, outageEnd, outageEnd + std::min(kPeakWindow, s.recovered), false);
      });
  add("lease requests, last 20 s of recovery", "per s", 1, [&](const RunResult& r, const Series&) {
    return rate(r, std::max(outageEnd, s.stalledAt() - 20), s.stalledAt(), false);
  });
  if (s.stalled > 0 && s.afterStall > 0) {
    // The crowd after a moment in which the site answered nobody: the
    // second the queue is answered, then whether the workers it answered
    // together keep polling in step for the minute after it.
    const double from = s.afterStallAt() + 1;
    const double to = from + std::min(kStallWindow, s.afterStall - 1);
    add("busiest second before the stall (last 40 s of recovery)", "in 1 s", 0,
        [&](const RunResult&, const Series& ser) {
          return peak(ser, std::max(outageEnd, s.stalledAt() - 40), s.stalledAt());
        });
    add("that peak against the mean of those 40 s", "ratio", 2,
        [&](const RunResult& r, const Series& ser) {
          const double a = std::max(outageEnd, s.stalledAt() - 40);
          return peak(ser, a, s.stalledAt()) / rate(r, a, s.stalledAt(), false);
        });
    add("lease requests in the second the stall ends", "in 1 s", 0,
        [&](const RunResult&, const Series& ser) { return peak(ser, from - 1, from); });
    add("lease requests, the minute after that second", "per s", 1,
        [&](const RunResult& r, const Series&) { return rate(r, from, to, false); });
    add("busiest second of that minute", "in 1 s", 0,
        [&](const RunResult&, const Series& ser) { return peak(ser, from, to); });
    add("that peak against the minute's mean", "ratio", 2,
        [&](const RunResult& r, const Series& ser) {
          return peak(ser, from, to) / rate(r, from, to, false);
        });
    add("busiest second of its last 20 s, against the minute's mean", "ratio", 2,
        [&](const RunResult& r, const Series& ser) {
          return peak(ser, std::max(from, to - 20), to) / rate(r, from, to, false);
        });
  }
  for (const double share : {0.5, 0.9, 1.0}) {
    add("workers answered again after recovery: " + fixed(share * 100, 0) + " %", "s", 1,
        [&, share](const RunResult& r, const Series&) {
          return backQuantile(r, outageEnd, share);
        });
  }
  auto count = [&](const std::string& measure, auto pred) {
    add(measure, "tasks", 0, [pred](const RunResult& r, const Series&) {
      return static_cast<double>(std::count_if(r.tasks.begin(), r.tasks.end(), pred));
    });
  };
  count("tasks handed out", [](const Task& t) { return t.handedAt >= 0; });
  count("tasks reported exactly once", [](const Task& t) { return t.accepted == 1; });
  count("tasks reported more than once", [](const Task& t) { return t.accepted > 1; });
  count("tasks handed out and never reported (lost)",
        [](const Task& t) { return t.handedAt >= 0 && t.accepted == 0; });
  count("tasks reported as failed", [](const Task& t) { return t.failedFlag; });
  count("reports that met the outage", [](const Task& t) { return t.metOutage(); });
  count("of those, arrived exactly once",
        [](const Task& t) { return t.metOutage() && t.accepted == 1; });
  add("report attempts refused or answered 503", "attempts", 0,
      [](const RunResult& r, const Series&) {
        long failed = 0;
        for (const Task& t : r.tasks) failed += t.refusedReports + t.unavailableReports;
        return static_cast<double>(failed);
      });
  add("at 100,000 workers: lease requests while refused", "per s", 0,
      [&](const RunResult& r, const Series&) {
        return rate(r, s.refusedAt(), s.unavailableAt(), false) / n * 100000;
      });
  add("at 100,000 workers: lease requests during the 503s", "per s", 0,
      [&](const RunResult& r, const Series&) {
        return rate(r, s.unavailableAt(), outageEnd, false) / n * 100000;
      });
  add("at 100,000 workers: busiest second after recovery", "in 1 s", 0,
      [&](const RunResult&, const Series& ser) {
        return peak(ser, outageEnd, outageEnd + std::min(kPeakWindow, s.recovered)) / n * 100000;
      });
  return rows;
}

void writeSeries(const fs::path& path, const Options& o, const std::vector<RunResult>& runs) {
  std::ofstream out(path);
  out << "run,second,phase,lease_requests,lease_answered,lease_503,lease_no_connection,"
         "report_requests,report_answered,report_503,report_no_connection\n";
  for (const RunResult& r : runs) {
    const Series s = perSecond(r);
    for (std::size_t i = 0; i < s.bins.size(); ++i) {
      const auto& b = s.bins[i];
      out << r.label << "," << i << "," << phaseName(o.schedule.at(static_cast<double>(i) + 0.5))
          << "," << leases(b) << "," << b[0] << "," << b[1] << "," << b[2] << "," << reports(b)
          << "," << b[3] << "," << b[4] << "," << b[5] << "\n";
    }
  }
  if (!out) fail("cannot write " + path.string());
}

void writeSummary(const fs::path& path, const Options& o, const std::vector<RunResult>& runs,
                  const std::vector<Row>& rows) {
  std::ofstream out(path);
  out << "measure,unit";
  for (const RunResult& r : runs) out << "," << r.label;
  out << "\n\"workers\",count";
  for (std::size_t i = 0; i < runs.size(); ++i) out << "," << o.workers;
  for (const Row& row : rows) {
    out << "\n\"" << row.measure << "\"," << row.unit;
    for (double v : row.values) out << "," << fixed(v, row.decimals);
  }
  out << "\n";
  if (!out) fail("cannot write " + path.string());
}

void printTable(const Options& o, const std::vector<RunResult>& runs,
                const std::vector<Row>& rows) {
  const Schedule& s = o.schedule;
  std::cout << "\n" << o.workers << " workers, WORKER_POLL_MS=" << kPollMs << "; healthy "
            << s.healthy << " s, connections refused " << s.refused << " s, 503 with Retry-After: "
            << o.retryAfter << " for " << s.unavailable << " s, healthy again " << s.recovered
            << " s\n\n| Measure | Unit |";
  for (const RunResult& r : runs) std::cout << " " << r.label << " |";
  std::cout << "\n|---|---|";
  for (std::size_t i = 0; i < runs.size(); ++i) std::cout << "---|";
  std::cout << "\n";
  for (const Row& row : rows) {
    std::cout << "| " << row.measure << " | " << row.unit << " |";
    for (double v : row.values) std::cout << " " << (std::isnan(v) ? "n/a" : fixed(v, row.decimals)) << " |";
    std::cout << "\n";
  }
  for (const RunResult& r : runs) {
    std::cout << "\n" << r.label << ": console lines:";
    for (const auto& [kind, count] : r.lines) std::cout << " " << kind << " " << count << ";";
    std::cout << "\n" << r.label << ": workers ended:";
    for (const auto& [how, count] : r.exits) std::cout << " " << count << " × " << how << ";";
    std::cout << "\n";
    if (!r.sampleLastLine.empty())
      std::cout << r.label << ": a worker's last line: " << r.sampleLastLine << "\n";
    for (const std::string& line : r.otherLines) std::cout << r.label << ": also: " << line << "\n";
    for (const std::string& line : r.failureLines)
      std::cout << r.label << ": a failure: " << line << "\n";
    if (r.lines.contains("Stopped"))
      std::cout << r.label << ": reports not delivered, by the workers' own count: "
                << r.undeliveredByWorkers << "\n";
    if (r.unknownReports > 0)
      std::cout << r.label << ": reports of unknown tasks: " << r.unknownReports << "\n";
    if (r.unsettled)
      std::cout << r.label << ": some tasks were still unsettled " << kDrainLimit
                << " s after the last phase\n";
  }
}

// ---------------------------------------------------------------- main

class TempDir final {
 public:
  TempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string tmpl = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                       "/tessarock-outage-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) failErrno("mkdtemp");
    path_ = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

Options parseOptions(int argc, char** argv) {
  Options o;
  std::vector<std::string> rest;
  const std::vector<std::string> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> const std::string& {
      if (i + 1 >= args.size()) fail(a + " needs a value");
      return args[++i];
    };
    if (a == "--workers") {
      o.workers = parseNumber<int>(value(), "worker count");
      if (o.workers < 1 || o.workers > 5000) fail("worker count out of range: " + a);
    } else if (a == "--retry-after") {
      o.retryAfter = parseNumber<int>(value(), "Retry-After");
    } else if (a == "--phases") {
      std::array<double, 6> p{};
      std::istringstream in(value());
      std::string part;
      std::size_t k = 0;
      for (; std::getline(in, part, ','); ++k) {
        if (k >= p.size()) fail("--phases takes four or six numbers");
        p.at(k) = parseNumber<double>(part, "phase length");
        if (p.at(k) < 0) fail("negative phase length");
      }
      if (k != 4 && k != 6) fail("--phases takes four or six numbers");
      o.schedule = {p[0], p[1], p[2], p[3], p[4], p[5]};
    } else {
      rest.push_back(a);
    }
  }
  if (rest.size() < 3) {
    fail("usage: outage-driver [--workers N] [--phases H,R,U,C[,S,A]] [--retry-after S] STAND_IN "
         "OUT_DIR LABEL=WORKER...");
  }
  o.standIn = fs::absolute(rest[0]).string();
  if (::access(o.standIn.c_str(), X_OK) != 0) failErrno(o.standIn);
  o.out = rest[1];
  for (std::size_t i = 2; i < rest.size(); ++i) {
    const auto eq = rest[i].find('=');
    if (eq == std::string::npos || eq == 0) fail("not LABEL=WORKER: " + rest[i]);
    o.runs.emplace_back(rest[i].substr(0, eq), rest[i].substr(eq + 1));
  }
  return o;
}

// One pipe and one connection per worker, and a margin.
void raiseFdLimit(int workers) {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) failErrno("getrlimit");
  const auto need = static_cast<rlim_t>(workers) * 2 + 128;
  if (lim.rlim_cur >= need) return;
  if (lim.rlim_max != RLIM_INFINITY && lim.rlim_max < need)
    fail("the open-file limit (" + std::to_string(lim.rlim_max) + ") is too low for " +
         std::to_string(workers) + " workers; raise it or run fewer");
  lim.rlim_cur = need;
  if (::setrlimit(RLIMIT_NOFILE, &lim) != 0) failErrno("setrlimit");
}

int run(int argc, char** argv) {
  const Options o = parseOptions(argc, argv);
  raiseFdLimit(o.workers);
  // Signals arrive through a descriptor in the loop; the workers get the
  // default mask back before they start.
  sigset_t mask;
  sigemptyset(&mask);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&mask, sig);
  if (::sigprocmask(SIG_BLOCK, &mask, nullptr) != 0) failErrno("sigprocmask");
  const Fd signals(::signalfd(-1, &mask, SFD_NONBLOCK | SFD_CLOEXEC));
  if (signals.get() < 0) failErrno("signalfd");
  if (std::signal(SIGPIPE, SIG_IGN) == SIG_ERR) fail("cannot ignore SIGPIPE");

  std::vector<RunResult> results;
  {
    const TempDir tmp;
    for (const auto& [label, worker] : o.runs) {
      Run r(o, label, worker, tmp.path(), signals.get());
      results.push_back(r.go());
    }
    std::error_code ec;
    if (!fs::is_empty(tmp.path(), ec))
      std::cerr << "outage: the workers left files in their temporary directory (removed)\n";
    fs::remove_all(tmp.path().string() + "-state", ec);
  }
  const std::vector<Row> rows = figures(o, results);
  fs::create_directories(o.out);
  writeSeries(o.out / "outage.csv", o, results);
  writeSummary(o.out / "outage_summary.csv", o, results, rows);
  printTable(o, results, rows);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const Interrupted&) {
    std::cerr << "outage: interrupted; every worker was ended\n";
    return 130;
  } catch (const std::exception& e) {
    std::cerr << "outage: " << e.what() << "\n";
    return 1;
  }
}
