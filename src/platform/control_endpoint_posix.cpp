/*
 * Implements the endpoint over Unix-domain sockets. ControlListener::open prepares the private
 * folder, binds and starts listening; serve then polls the socket together with a wake pipe,
 * checks each client's user and passes the connection to ControlClients, until close writes to
 * that pipe. Both ends wrap their socket in a ControlConnection, whose calls never block in the
 * socket itself but wait in poll until a deadline. The socket's path is both its file name and its
 * address, so listing the folder is enough to find workers.
 */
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
#include <cstring>
#include <thread>

#include "platform/control_connection.h"
#include "platform/control_endpoint.h"
#include "platform/files.h"
#include "platform/os_error_posix.h"
#include "platform/state_files.h"
#include "platform/unique_fd_posix.h"

namespace tessarock {
namespace {

using Clock = ControlClock;
using std::chrono::milliseconds;

// The value lies between 0 and 60000, so the cast loses nothing, and poll never gets a negative,
// endless time-out.
int millisLeft(Clock::time_point deadline) { return static_cast<int>(controlMillisLeft(deadline)); }

// The address of `path` for bind() and connect(). A path longer than
// sun_path holds (a deep state folder) is reached through the magic link
// of a descriptor of its folder, which `dirFd` then keeps open for as long
// as the address is used.
Result<sockaddr_un> socketAddress(const std::string& path, UniqueFd& dirFd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Strictly less, so that at least one zero byte of the cleared structure stays behind the path
  // as its terminator.
  if (path.size() < sizeof addr.sun_path) {
    std::memcpy(addr.sun_path, path.data(), path.size());
    return addr;
  }
  dirFd = UniqueFd(::open(directoryOf(path).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dirFd.open()) return fail(osError("control endpoint: open " + directoryOf(path), errno));
  // For descriptor 7 and pid 1234 this gives "/proc/self/fd/7/1234.sock", 25 characters however
  // deep the folder lies.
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
  // A query that fails counts as another user, so the client is refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

}  // namespace

const std::string_view kControlFileSuffix = ".sock";

struct ControlConnection::State {
  UniqueFd fd;
};

ControlConnection::ControlConnection(std::unique_ptr<State> state) : s_(std::move(state)) {}
// A moved-from connection has no state left; it may only be destroyed or assigned to.
ControlConnection::ControlConnection(ControlConnection&& other) noexcept = default;
ControlConnection& ControlConnection::operator=(ControlConnection&& other) noexcept = default;
ControlConnection::~ControlConnection() = default;

// Connects without blocking; a full backlog is tried again until
// `deadline`.
Result<ControlConnection> ControlConnection::connect(const std::string& address,
                                                     Clock::time_point deadline) {
  UniqueFd dirFd;
  auto addr = socketAddress(address, dirFd);
  if (!addr) return fail(addr.error());
  for (;;) {
    // Each try gets a fresh socket. The folder's descriptor can go when this function returns, as
    // a connected socket no longer needs the path.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.open()) return fail(osError("control endpoint: socket", errno));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0)
      return ControlConnection(std::make_unique<State>(State{std::move(fd)}));
    const int err = errno;
    // A non-blocking connect reports a full backlog as EAGAIN. Once the deadline has passed, the
    // error falls through to the general one and not to kNotSent, so that a busy worker's file is
    // not removed by runningControlEndpoints.
    if ((err == EAGAIN || err == EINTR) && millisLeft(deadline) > 0) {
      std::this_thread::sleep_for(milliseconds(10));
      continue;
    }
    // Either the file is there and nobody listens on it, or the file is gone. The kNotSent kind is
    // what makes runningControlEndpoints delete the file.
    if (err == ECONNREFUSED || err == ENOENT)
      return fail(Error("the worker no longer listens at " + address, ErrorKind::kNotSent));
    return fail(osError("control endpoint: connect to " + address, err));
  }
}

ControlRead ControlConnection::readSome(char* into, std::size_t room, Clock::time_point deadline) {
  const int fd = s_->fd.get();
  for (;;) {
    // Tried before the deadline is looked at, so bytes that have already arrived are delivered
    // even when the time is up.
    const ssize_t n = ::recv(fd, into, room, MSG_DONTWAIT);
    if (n > 0) return {ControlRead::Kind::kData, static_cast<std::size_t>(n)};
    if (n == 0) return {ControlRead::Kind::kEnd, 0};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return {ControlRead::Kind::kFailed, 0};
    struct pollfd p {
      fd, POLLIN, 0
    };
    const int left = millisLeft(deadline);
    // A hang-up wakes poll as well; the next recv then reports the end.
    if (left == 0 || ::poll(&p, 1, left) <= 0) return {ControlRead::Kind::kTimedOut, 0};
  }
}

bool ControlConnection::sendAll(std::string_view data, Clock::time_point deadline) {
  const int fd = s_->fd.get();
  while (!data.empty()) {
    // Without MSG_NOSIGNAL, a client that has closed its end would raise SIGPIPE, which by default
    // kills the process; with it the call fails and the result is false. A send may take only part
    // of the data, and the loop goes on with the rest.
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

void ControlConnection::endReply(bool dropRest, Clock::time_point deadline) {
  ::shutdown(s_->fd.get(), SHUT_WR);
  // After an overlong line the client may still be writing. Its remaining bytes are read and
  // dropped, so that it can finish and get to the reply instead of having the socket closed on
  // unread data.
  if (!dropRest) return;
  char chunk[16384];
  while (readSome(chunk, sizeof chunk, deadline).kind == ControlRead::Kind::kData) {
  }
}

std::int64_t thisProcessId() { return ::getpid(); }

// What serve() and close() share. Nothing reads the byte that close() writes, so the wake pipe
// stays readable and a close() that comes before serve() still counts.
struct ControlListener::Impl {
  std::string address;
  UniqueFd listenFd;
  UniqueFd wakeRead;
  UniqueFd wakeWrite;
  // Keeps the folder reachable for a long path (socketAddress).
  UniqueFd dirFd;
  ControlClients clients;
};

ControlListener::ControlListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ControlListener::~ControlListener() {
  if (!impl_) return;
  // serve() has returned by the time its owner lets the listener go; this
  // only guards a misuse.
  impl_->clients.waitUntilIdle();
  (void)::unlink(impl_->address.c_str());
}

Result<std::unique_ptr<ControlListener>> ControlListener::open(const std::string& stateDir) {
  const std::string dir = joinPath(stateDir, "control");
  TRY(makePrivateDirs(dir));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link put in the folder's place fails the folder
  // test below.
  if (::lstat(dir.c_str(), &st) != 0) return fail(osError("control endpoint: " + dir, errno));
  if (!S_ISDIR(st.st_mode)) return fail("control endpoint: " + dir + " is not a folder");
  if (st.st_uid != ::geteuid())
    return fail("control endpoint: " + dir + " belongs to another user");
  // The folder is what keeps other users out, whatever the umask made of
  // the socket file before its chmod below.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0)
    return fail(osError("control endpoint: chmod " + dir, errno));

  auto impl = std::make_unique<Impl>();
  impl->address = joinPath(dir, std::to_string(::getpid()) + std::string(kControlFileSuffix));
  auto addr = socketAddress(impl->address, impl->dirFd);
  if (!addr) return fail(addr.error());
  // Non-blocking, because a client can leave between poll and accept, and accept must then return
  // instead of waiting for the next one.
  impl->listenFd = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!impl->listenFd.open()) return fail(osError("control endpoint: socket", errno));
  // A file of our name is a dead worker's that had our pid.
  (void)::unlink(impl->address.c_str());
  // This creates the socket file, and would fail if one of that name existed. From here on each
  // failure has to unlink it, since only a finished ControlListener removes it on destruction.
  if (::bind(impl->listenFd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(osError("control endpoint: bind " + impl->address, errno));
  if (::chmod(impl->address.c_str(), 0600) != 0) {
    // Saved first, as unlink may overwrite errno.
    const int err = errno;
    (void)::unlink(impl->address.c_str());
    return fail(osError("control endpoint: chmod " + impl->address, err));
  }
  // Comes after the chmod, so no client can connect before the mode is 0600. The backlog holds the
  // clients that wait while all places are taken.
  if (::listen(impl->listenFd.get(), 16) != 0) {
    const int err = errno;
    (void)::unlink(impl->address.c_str());
    return fail(osError("control endpoint: listen", err));
  }
  int fds[2];
  // Non-blocking, so that close() cannot get stuck on a full pipe.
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
  // Zero would make waitForPlace wait forever, as no count is below it.
  const std::size_t most = std::max<std::size_t>(limits.maxClients, 1);
  for (;;) {
    // A free place first: the clients beyond it wait in the backlog.
    s.clients.waitForPlace(most);
    struct pollfd p[2] = {{s.listenFd.get(), POLLIN, 0}, {s.wakeRead.get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Looked at before the listening socket, so a stop goes ahead of a client that waits to be
    // accepted.
    if (p[1].revents != 0) break;
    if ((p[0].revents & POLLIN) == 0) {
      // An error state without POLLIN would make poll return at once each time, so the loop ends
      // here.
      if (p[0].revents != 0) break;
      continue;
    }
    UniqueFd client(::accept4(s.listenFd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.open()) continue;
    if (!peerIsThisUser(client.get())) continue;
    s.clients.answer(ControlConnection(std::make_unique<ControlConnection::State>(
                         ControlConnection::State{std::move(client)})),
                     handle, limits);
  }
  // The threads still use the caller's handler through a reference, so serve() must outlast them.
  s.clients.waitUntilIdle();
}

void ControlListener::close() {
  // The result of the write can be ignored: if the pipe is full, there are already bytes in it
  // that wake serve().
  const char byte = 1;
  (void)!::write(impl_->wakeWrite.get(), &byte, 1);
}

const std::string& ControlListener::address() const { return impl_->address; }

Result<std::vector<std::string>> controlFolderNames(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) {
    // No folder means that no worker has made one yet, which is an empty list and not an error.
    // Otherwise every entry is returned, "." and ".." too, and endpointPid sorts them out.
    if (errno == ENOENT) return names;
    return fail(osError("control endpoints: open " + dir, errno));
  }
  while (const dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  return names;
}

std::optional<std::string> controlFileAddress(const std::string& dir, const std::string& name) {
  // The file is the socket itself, so its path is the address and nothing has to be read.
  return joinPath(dir, name);
}

void removeControlFile(const std::string& dir, const std::string& name) {
  (void)::unlink(joinPath(dir, name).c_str());
}

}  // namespace tessarock
