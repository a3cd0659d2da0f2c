#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/control_endpoint.h"
#include "platform/files.h"
#include "platform/os_error_posix.h"
#include "platform/state_files.h"
#include "platform/unique_fd_posix.h"

namespace tessarock {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr std::string_view kSocketSuffix = ".sock";

int millisLeft(Clock::time_point deadline) {
  const auto left = std::chrono::ceil<milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60000));
}

// The address of `path` for bind() and connect(). A path longer than
// sun_path holds (a deep state folder) is reached through the magic link
// of a descriptor of its folder, which `dirFd` then keeps open for as long
// as the address is used.
Result<sockaddr_un> socketAddress(const std::string& path, UniqueFd& dirFd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
  }
  dirFd = UniqueFd(::open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.open()) return fail(osError("control endpoint: open " + directoryOf(path), errno));
  const std::string link =
      "/proc/self/fd/" + std::to_string(dirFd.get()) + "/" + path.substr(path.rfind('/') + 1);
  if (link.size() >= sizeof addr.sun_path) return fail("control endpoint: path too long: " + path);
  std::memcpy(addr.sun_path, link.data(), link.size());
  return addr;
}

// Whether `fd`'s peer runs as this process's user.
bool peerIsThisUser(int fd) {
#ifdef SO_PEERCRED
  struct ucred cred {};
  socklen_t size = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

// Sends all of `data` before `deadline`; false when the peer went or was
// too slow.
bool sendAll(int fd, std::string_view data, Clock::time_point deadline) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    struct pollfd p {
      fd, POLLOUT, 0
    };
    const int left = millisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return false;
  }
  return true;
}

// Reads one line (without its end) of at most `max` bytes before
// `deadline`.
ControlRequest readLine(int fd, std::size_t max, Clock::time_point deadline) {
  ControlRequest got;
  std::string buffer;
  char chunk[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) {
      buffer.append(chunk, static_cast<std::size_t>(n));
      const auto end = buffer.find('\n');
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
      continue;
    }
    if (n == 0) {
      // A last line without its end still counts (a client that shuts its
      // side after writing).
      if (!buffer.empty()) {
        got.kind = ControlRequest::Kind::kLine;
        got.line = std::move(buffer);
      }
      return got;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return got;
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int left = millisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) {
      got.kind = ControlRequest::Kind::kTimedOut;
      return got;
    }
  }
}

// Reads and drops what a client still sends, until it closes or `deadline`,
// so that closing with unread bytes does not reset the connection before
// the client has read its reply.
void drain(int fd, Clock::time_point deadline) {
  char chunk[16384];
  for (;;) {
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
    if (n > 0) continue;
    if (n == 0) return;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return;
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int left = millisLeft(deadline);
    if (left == 0 || ::poll(&p, 1, left) <= 0) return;
  }
}

bool isSocketName(const std::string& name, std::int64_t& pid) {
  if (name.size() <= kSocketSuffix.size() || !name.ends_with(kSocketSuffix)) return false;
  const std::string digits = name.substr(0, name.size() - kSocketSuffix.size());
  if (digits.size() > 18 ||
      !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return false;
  pid = std::stoll(digits);
  return true;
}

// Connects to the socket at `path`, without blocking; a full backlog is
// tried again until `deadline`.
Result<UniqueFd> connectTo(const std::string& path, Clock::time_point deadline) {
  UniqueFd dirFd;
  auto addr = socketAddress(path, dirFd);
  if (!addr) return fail(addr.error());
  for (;;) {
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.open()) return fail(osError("control endpoint: socket", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return fd;
    const int err = errno;
    if ((err == EAGAIN || err == EINTR) && millisLeft(deadline) > 0) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    if (err == ECONNREFUSED || err == ENOENT)
      return fail(Error("the worker no longer listens at " + path, ErrorKind::kNotSent));
    return fail(osError("control endpoint: connect to " + path, err));
  }
}

}  // namespace

std::int64_t thisProcessId() { return ::getpid(); }

struct ControlListener::Impl {
  std::string address;
  UniqueFd listenFd;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  // Keeps the folder reachable for a long path (socketAddress).
  UniqueFd dirFd;
  std::mutex mutex;
  std::condition_variable changed;
  std::size_t active = 0;
};

ControlListener::ControlListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlListener::~ControlListener() {
  if (!impl_) return;
  {
    // serve() has returned by the time its owner lets the listener go; this
    // only guards a misuse.
    std::unique_lock lock(impl_->mutex);
    impl_->changed.wait(lock, [&] { return impl_->active == 0; });
  }
  (void)::unlink(impl_->address.c_str());
}

Result<std::unique_ptr<ControlListener>> ControlListener::open(const std::string& stateDir) {
  const std::string dir = joinPath(stateDir, "control");
  TRY(makePrivateDirs(dir));
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) return fail(osError("control endpoint: " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail("control endpoint: " + dir + " is not a folder");
  if (st.st_uid != ::geteuid())
    return fail("control endpoint: " + dir + " belongs to another user");
  // The folder is what keeps other users out, whatever the umask made of
  // the socket file before its chmod below.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(osError("control endpoint: chmod " + dir, errno));

  auto impl = std::make_unique<Impl>();
  impl->address = joinPath(dir, std::to_string(::getpid()) + std::string(kSocketSuffix));
  auto addr = socketAddress(impl->address, impl->dirFd);
  if (!addr) return fail(addr.error());
  impl->listenFd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listenFd.open()) return fail(osError("control endpoint: socket", errno));
  // A file of our name is a dead worker's that had our pid.
  (void)::unlink(impl->address.c_str());
  if (::bind(impl->listenFd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(osError("control endpoint: bind " + impl->address, errno));
  if (::chmod(impl->address.c_str(), 0600) != 0) {
    const int err = errno;
    (void)::unlink(impl->address.c_str());
    return fail(osError("control endpoint: chmod " + impl->address, err));
  }
  if (::listen(impl->listenFd.get(), 16) != 0) {
    const int err = errno;
    (void)::unlink(impl->address.c_str());
    return fail(osError("control endpoint: listen", err));
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    const int err = errno;
    (void)::unlink(impl->address.c_str());
    return fail(osError("control endpoint: pipe", err));
  }
  impl->wakeRead = UniqueFd(fds[0]);
  impl->wakeWrite = UniqueFd(fds[1]);
  return std::unique_ptr<ControlListener>(new ControlListener(std::move(impl)));
}

void ControlListener::serve(const std::function<std::string(const ControlRequest&)>& handle,
                            const ControlServeLimits& limits) {
  Impl& s = *impl_;
  const std::size_t most = std::max<std::size_t>(limits.maxClients, 1);
  for (;;) {
    {
      // A free place first: the clients beyond it wait in the backlog.
      std::unique_lock lock(s.mutex);
      s.changed.wait(lock, [&] { return s.active < most; });
    }
    struct pollfd p[2] = {{s.listenFd.get(), POLLIN, 0}, {s.wakeRead.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) {
      if (p[0].revents != 0) break;
      continue;
    }
    UniqueFd client(::accept4(s.listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.open()) continue;
    if (!peerIsThisUser(client.get())) continue;
    {
      std::lock_guard lock(s.mutex);
      ++s.active;
    }
    std::thread([&s, &handle, limits, fd = client.release()] {
      UniqueFd own(fd);
      const auto readBy = Clock::now() + limits.readTimeout;
      const ControlRequest request = readLine(own.get(), kControlMaxLine, readBy);
      if (request.kind != ControlRequest::Kind::kClosed) {
        const std::string reply = handle(request) + "\n";
        const auto writeBy = Clock::now() + limits.writeTimeout;
        if (sendAll(own.get(), reply, writeBy)) {
          ::shutdown(own.get(), SHUT_WR);
          if (request.kind == ControlRequest::Kind::kTooLong) drain(own.get(), writeBy);
        }
      }
      own.reset();
      std::lock_guard lock(s.mutex);
      --s.active;
      s.changed.notify_all();
    }).detach();
  }
  std::unique_lock lock(s.mutex);
  s.changed.wait(lock, [&] { return s.active == 0; });
}

void ControlListener::close() {
  const char byte = 1;
  (void)!::write(impl_->wakeWrite.get(), &byte, 1);
}

const std::string& ControlListener::address() const { return impl_->address; }

Result<std::vector<ControlEndpoint>> runningControlEndpoints(const std::string& stateDir) {
  const std::string dir = joinPath(stateDir, "control");
  std::vector<ControlEndpoint> found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    if (errno == ENOENT) return found;
    return fail(osError("control endpoints: open " + dir, errno));
  }
  std::vector<ControlEndpoint> named;
  while (const dirent* e = ::readdir(d)) {
    std::int64_t pid = 0;
    if (isSocketName(e->d_name, pid)) named.push_back({pid, joinPath(dir, e->d_name)});
  }
  ::closedir(d);
  for (ControlEndpoint& endpoint : named) {
    auto probe = connectTo(endpoint.address, Clock::now() + milliseconds(500));
    if (probe) {
      found.push_back(std::move(endpoint));
    } else if (probe.error().kind() == ErrorKind::kNotSent) {
      // Nobody listens: the worker was killed and left its socket behind.
      (void)::unlink(endpoint.address.c_str());
    }
  }
  std::sort(found.begin(), found.end(),
            [](const ControlEndpoint& a, const ControlEndpoint& b) { return a.pid < b.pid; });
  return found;
}

Result<std::string> controlExchange(const std::string& address, std::string_view request,
                                    std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  auto fd = connectTo(address, deadline);
  if (!fd) return fail(fd.error());
  std::string line(request);
  line += '\n';
  if (!sendAll(fd->get(), line, deadline))
    return fail("control endpoint: the worker took no request");
  const ControlRequest reply = readLine(fd->get(), kControlMaxLine, deadline);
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
