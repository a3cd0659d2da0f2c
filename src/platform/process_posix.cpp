#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/process.h"
#include "base/text.h"
#include "platform/unique_fd_posix.h"

extern char** environ;

namespace tessarock {
namespace {

using Clock = std::chrono::steady_clock;

using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

Error osError(const std::string& op, int err) { return Error(op + ": " + std::strerror(err)); }

// 0 when `path` is a regular file that we may execute, else the reason.
int executableError(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return errno;
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  // access() alone would let root pass a file without any execute bit.
  if ((st.st_mode & 0111) == 0) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

// The pipe's ends as close-on-exec descriptors above 2, so that the dup2
// onto 0, 1 and 2 in the child never meets a descriptor already in place
// (dup2 onto itself would keep close-on-exec set).
Result<Pipe> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(osError("pipe", errno));
  Fd ends[2] = {Fd(fds[0]), Fd(fds[1])};
  for (Fd& end : ends) {
    if (end.get() > 2) continue;
    const int moved = ::fcntl(end.get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0) return fail(osError("fcntl", errno));
    end = Fd(moved);
  }
  return Pipe{std::move(ends[0]), std::move(ends[1])};
}

Status setNonBlocking(const Fd& fd) {
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
    return fail(osError("fcntl", errno));
  return {};
}

// SIGPIPE held back on this thread while we write to a child that may have
// stopped reading: the write fails with EPIPE instead of ending the worker.
// A SIGPIPE raised by our own writes is taken off the pending set again, so
// nothing is delivered when the old mask returns.
class SigpipeBlock final {
 public:
  SigpipeBlock() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &old_);
    sigset_t pending;
    sigemptyset(&pending);
    pendingBefore_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeBlock() {
    if (!pendingBefore_) {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      const timespec zero{};
      while (sigtimedwait(&set, nullptr, &zero) < 0 && errno == EINTR) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeBlock(const SigpipeBlock&) = delete;
  SigpipeBlock& operator=(const SigpipeBlock&) = delete;
  const sigset_t& oldMask() const { return old_; }

 private:
  sigset_t old_;
  bool pendingBefore_ = false;
};

class SpawnActions final {
 public:
  SpawnActions() { posix_spawn_file_actions_init(&fa_); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&fa_); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
};

class SpawnAttr final {
 public:
  SpawnAttr() { posix_spawnattr_init(&attr_); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr_); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// Reads what is there now; false once the pipe is at its end or broken.
bool readSome(const Fd& fd, std::string& sink) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

// Writes what the pipe takes now; false once everything is written or the
// child will read no more.
bool writeSome(const Fd& fd, std::string_view data, std::size_t& written) {
  while (written < data.size()) {
    const std::size_t chunk = std::min<std::size_t>(data.size() - written, 65536);
    const ssize_t n = ::write(fd.get(), data.data() + written, chunk);
    if (n >= 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
    return false;  // EPIPE and its kin: the child does not want the rest
  }
  return false;
}

int pollTimeoutMs(Clock::time_point deadline, std::chrono::milliseconds cap) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  return static_cast<int>(std::clamp(left, std::chrono::milliseconds(0), cap).count());
}

// Kills the group while `pid` is still unreaped: its zombie keeps the group
// id from being handed to anyone else.
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

bool leaderExited(pid_t pid) {
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == pid;
    if (errno != EINTR) return true;  // nothing left to wait for
  }
}

int reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 0;
  }
  return status;
}

}  // namespace

Status exitError(const ProcessResult& result) {
  if (result.signal != 0) {
    std::string name = strsignal(result.signal);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return fail("signal: " + name);
  }
  if (result.exitStatus != 0) return fail("exit status " + std::to_string(result.exitStatus));
  return {};
}

Result<std::string> findProgram(const std::string& name) {
  if (name.empty()) return fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (const int err = executableError(name); err != 0)
      return fail("exec: " + quote(name) + ": " + std::strerror(err));
    return name;
  }
  const char* pathEnv = std::getenv("PATH");
  const std::string path = pathEnv != nullptr ? pathEnv : "";
  bool onlyRelative = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(':', start);
    const std::string dir =
        path.substr(start, end == std::string::npos ? std::string::npos : end - start);
    // Relative entries ("", ".", "bin") resolve against the current
    // directory, which may be anyone's; never run a program from there.
    if (dir.empty() || dir.front() != '/') {
      const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
      if (executableError(candidate) == 0) onlyRelative = true;
    } else {
      const std::string candidate = (dir.back() == '/' ? dir : dir + "/") + name;
      if (executableError(candidate) == 0) return candidate;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  if (onlyRelative)
    return fail("exec: " + quote(name) +
                ": cannot run executable found relative to current directory");
  return fail("exec: " + quote(name) + ": executable file not found in $PATH");
}

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view stdinData, Clock::time_point deadline,
                                 const ProcessOptions& options) {
  auto path = findProgram(program);
  if (!path) return fail(path.error());

  auto in = makePipe();
  if (!in) return fail(in.error());
  auto out = makePipe();
  if (!out) return fail(out.error());
  auto err = makePipe();
  if (!err) return fail(err.error());
  TRY(setNonBlocking(in->write));
  TRY(setNonBlocking(out->read));
  TRY(setNonBlocking(err->read));

  SpawnActions actions;
  posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0);
  posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1);
  posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that others in this process opened without close-on-exec
  // stay out of the child too.
  posix_spawn_file_actions_addclosefrom_np(actions.get(), 3);
#endif

  SigpipeBlock sigpipe;

  SpawnAttr attr;
  // The child gets the signal mask we had before blocking SIGPIPE, and
  // SIGPIPE's default action even if we ignore it (exec keeps "ignored").
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setflags(attr.get(),
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(attr.get(), 0);
  posix_spawnattr_setsigmask(attr.get(), &sigpipe.oldMask());
  posix_spawnattr_setsigdefault(attr.get(), &defaults);

  // argv[0] is the path we resolved, so the child cannot find a different
  // program by searching PATH for its own name (an interpreter locating its
  // installation does that).
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path->c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  const int rc =
      ::posix_spawn(&pid, path->c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return fail("exec: " + quote(*path) + ": " + std::strerror(rc));

  in->read.reset();
  out->write.reset();
  err->write.reset();

  ProcessResult result;
  std::size_t written = 0;
  if (stdinData.empty()) in->write.reset();
  bool exited = false;
  auto backoff = std::chrono::milliseconds(1);
  constexpr auto kMaxBackoff = std::chrono::milliseconds(100);

  for (;;) {
    if (!exited && leaderExited(pid)) {
      exited = true;
      // Its leftovers would hold our pipes open; end them with it.
      killGroup(pid);
      in->write.reset();
    }
    if (exited && !out->read.open() && !err->read.open()) break;
    const bool cancelled = !exited && options.cancelled && options.cancelled();
    if (cancelled || Clock::now() >= deadline) {
      if (!exited) {
        killGroup(pid);
        (cancelled ? result.cancelled : result.timedOut) = true;
      }
      // Keep what is already in the pipes; do not wait for a writer that
      // escaped the group.
      if (out->read.open()) readSome(out->read, result.out);
      if (err->read.open()) readSome(err->read, result.err);
      break;
    }

    pollfd fds[3];
    nfds_t n = 0;
    int inIdx = -1, outIdx = -1, errIdx = -1;
    if (in->write.open()) {
      inIdx = static_cast<int>(n);
      fds[n++] = pollfd{in->write.get(), POLLOUT, 0};
    }
    if (out->read.open()) {
      outIdx = static_cast<int>(n);
      fds[n++] = pollfd{out->read.get(), POLLIN, 0};
    }
    if (err->read.open()) {
      errIdx = static_cast<int>(n);
      fds[n++] = pollfd{err->read.get(), POLLIN, 0};
    }
    // Pipes wake us when there is work; the child's end is only seen by
    // asking, so ask again after a short and growing wait.
    const int ready = ::poll(fds, n, pollTimeoutMs(deadline, backoff));
    if (ready < 0) {
      if (errno == EINTR) continue;
      const int pollErr = errno;
      killGroup(pid);
      reap(pid);
      return fail(osError("poll", pollErr));
    }
    if (ready == 0) {
      backoff = std::min(backoff * 2, kMaxBackoff);
      continue;
    }
    backoff = std::chrono::milliseconds(1);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      if (!writeSome(in->write, stdinData, written)) in->write.reset();
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) {
      if (!readSome(out->read, result.out)) out->read.reset();
    }
    if (errIdx >= 0 && fds[errIdx].revents != 0) {
      if (!readSome(err->read, result.err)) err->read.reset();
    }
  }

  const int status = reap(pid);
  if (result.timedOut || result.cancelled) {
    result.exitStatus = 1;
  } else if (WIFSIGNALED(status)) {
    result.exitStatus = -1;
    result.signal = WTERMSIG(status);
  } else {
    result.exitStatus = WEXITSTATUS(status);
  }
  return result;
}

}  // namespace tessarock
