#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "base/text.h"
#include "platform/child_process.h"
#include "platform/os_error_posix.h"
#include "platform/search_path.h"
#include "platform/unique_fd_posix.h"

extern char** environ;

namespace tessarock {
namespace {


using Fd = UniqueFd;

struct Pipe {
  Fd read;
  Fd write;
};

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

// The set-up calls return an error number instead of setting errno. A
// failed one must stop the start: a child spawned without its dup2 actions
// would write into the worker's own standard streams.
Status spawnCall(const char* call, int rc) {
  if (rc != 0) return fail(osError(call, rc));
  return {};
}

class SpawnActions final {
 public:
  SpawnActions() : initError_(posix_spawn_file_actions_init(&fa_)) {}
  ~SpawnActions() {
    if (initError_ == 0) posix_spawn_file_actions_destroy(&fa_);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
  int initError() const { return initError_; }
  posix_spawn_file_actions_t* get() { return &fa_; }

 private:
  posix_spawn_file_actions_t fa_;
  int initError_;
};

class SpawnAttr final {
 public:
  SpawnAttr() : initError_(posix_spawnattr_init(&attr_)) {}
  ~SpawnAttr() {
    if (initError_ == 0) posix_spawnattr_destroy(&attr_);
  }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
  int initError() const { return initError_; }
  posix_spawnattr_t* get() { return &attr_; }

 private:
  posix_spawnattr_t attr_;
  int initError_;
};

enum class Drained { kMore, kEnd, kOverCap };

// Reads what is there now, keeping `sink` within `cap` bytes.
Drained readSome(const Fd& fd, std::string& sink, std::size_t cap) {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n > 0) {
      if (static_cast<std::size_t>(n) > cap - sink.size()) return Drained::kOverCap;
      sink.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Drained::kMore;
    return Drained::kEnd;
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

// Kills the group while `pid` is still unreaped: its zombie keeps the group
// id from being handed to anyone else. Only ever called while we know the
// child to be alive or a zombie of ours (never after a failed wait).
void killGroup(pid_t pid) {
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
}

// True when the kernel reaps our children by itself (SIGCHLD ignored, or
// SA_NOCLDWAIT), as a service manager or a shell may leave it for us: the
// exit status would be lost and the child's process id free for reuse while
// we still hold it.
bool childrenReapedByKernel() {
  struct sigaction action {};
  if (::sigaction(SIGCHLD, nullptr, &action) != 0) return false;
  if ((action.sa_flags & SA_NOCLDWAIT) != 0) return true;
  return (action.sa_flags & SA_SIGINFO) == 0 && action.sa_handler == SIG_IGN;
}

// Starts the child. With `lowPriority` the start happens on a thread of its
// own that first raises its own nice value by 10: Linux keeps the nice value
// per thread, and a child begins with that of the thread that started it, so
// the child runs below us from its first instruction. Raising a nice value is
// always allowed but lowering it back is not (without privilege), hence the
// short-lived thread; adjusting the child after the start would let it run
// at our priority for a while, and a wrapper program would change what the
// child sees as its own path.
Status spawnChild(pid_t& pid, const std::string& path, posix_spawn_file_actions_t* actions,
                  posix_spawnattr_t* attr, char* const* argv, bool lowPriority) {
  const auto start = [&]() -> Status {
    const int rc = ::posix_spawn(&pid, path.c_str(), actions, attr, argv, environ);
    if (rc != 0) return fail(osError("exec: " + quote(path), rc));
    return {};
  };
  if (!lowPriority) return start();
  Status outcome = fail("exec: " + quote(path) + ": not started");
  try {
    std::thread starter([&] {
      const auto tid = static_cast<id_t>(::gettid());
      errno = 0;
      const int current = ::getpriority(PRIO_PROCESS, tid);
      if (current == -1 && errno != 0) {
        outcome = fail(osError("getpriority", errno));
        return;
      }
      if (::setpriority(PRIO_PROCESS, tid, std::min(current + 10, 19)) != 0) {
        outcome = fail(osError("setpriority", errno));
        return;
      }
      outcome = start();
    });
    starter.join();
  } catch (const std::system_error& e) {
    return fail(osError("exec: " + quote(path) + ": start thread", e.code().value()));
  }
  return outcome;
}

}  // namespace

Status exitError(const ProcessResult& result) {
  if (result.signal != 0) return fail("signal: " + lowerASCII(strsignal(result.signal)));
  if (result.exitStatus != 0) return fail("exit status " + std::to_string(result.exitStatus));
  return {};
}

Result<std::string> findProgram(const std::string& name) {
  if (name.empty()) return fail("exec: no command");
  if (name.find('/') != std::string::npos) {
    if (const int err = executableError(name); err != 0)
      return fail(osError("exec: " + quote(name), err));
    return name;
  }
  SearchPathRules rules;
  rules.absolute = posixAbsolute;
  rules.lookIn = [&](const std::string& dir) -> std::optional<std::string> {
    std::string candidate = (dir.back() == '/' ? dir : dir + "/") + name;
    if (executableError(candidate) != 0) return std::nullopt;
    return candidate;
  };
  const char* pathEnv = std::getenv("PATH");
  return searchPath(name, pathEnv != nullptr ? pathEnv : "", rules);
}

struct ChildProcess::State {
  std::string path;
  pid_t pid = 0;
  // The child's status is ours to read (it has not been reaped, by us or by
  // anyone else), so its id and its group's are still reserved for it.
  bool unreaped = true;
  Fd in, out, err;
  std::string_view input;
  std::size_t written = 0;
  std::size_t cap = 0;
  std::string outText, errText;
  const char* overCap = nullptr;  // the stream that grew past the cap
  // Pipes wake the poll when there is work; the child's end is only seen by
  // asking, so it is asked again after a short and growing wait.
  std::chrono::milliseconds backoff{1};
  // Held until the child is reaped: our writes to a child that stopped
  // reading fail with EPIPE instead of ending the worker.
  SigpipeBlock sigpipe;

  void drain(Fd& fd, std::string& sink, const char* name) {
    switch (readSome(fd, sink, cap)) {
      case Drained::kMore:
        break;
      case Drained::kEnd:
        fd.reset();
        break;
      case Drained::kOverCap:
        if (overCap == nullptr) overCap = name;
        break;
    }
  }
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!s_ || !s_->unreaped) return;
  killGroup(s_->pid);
  int status = 0;
  while (::waitpid(s_->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

Result<ChildProcess> ChildProcess::start(const std::string& path,
                                         const std::vector<std::string>& args,
                                         std::string_view stdinData, bool lowPriority,
                                         std::size_t outputCap) {
  if (childrenReapedByKernel())
    return fail("exec: " + quote(path) +
                ": SIGCHLD is ignored, so the child's exit status could not be read");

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
  TRY(spawnCall("posix_spawn_file_actions_init", actions.initError()));
  TRY(spawnCall("posix_spawn_file_actions_adddup2",
                posix_spawn_file_actions_adddup2(actions.get(), in->read.get(), 0)));
  TRY(spawnCall("posix_spawn_file_actions_adddup2",
                posix_spawn_file_actions_adddup2(actions.get(), out->write.get(), 1)));
  TRY(spawnCall("posix_spawn_file_actions_adddup2",
                posix_spawn_file_actions_adddup2(actions.get(), err->write.get(), 2)));
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors that others in this process opened without close-on-exec
  // stay out of the child too.
  TRY(spawnCall("posix_spawn_file_actions_addclosefrom_np",
                posix_spawn_file_actions_addclosefrom_np(actions.get(), 3)));
#endif

  auto state = std::make_unique<State>();

  SpawnAttr attr;
  TRY(spawnCall("posix_spawnattr_init", attr.initError()));
  // The child gets the signal mask we had before blocking SIGPIPE, and
  // SIGPIPE's default action even if we ignore it (exec keeps "ignored").
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  // A process group of its own (setpgroup 0), for two reasons. A Ctrl+C at
  // the terminal sends SIGINT to the foreground group: the child outside
  // it, the worker alone gets the signal and decides what the interpreter
  // gets (nothing while the task may finish, the end of its group at a
  // stop-now), rather than the interpreter dying mid-scan on the first
  // press. And whatever the child starts stays in that group, so ending
  // the group ends all of it.
  TRY(spawnCall("posix_spawnattr_setflags",
                posix_spawnattr_setflags(attr.get(), POSIX_SPAWN_SETPGROUP |
                                                         POSIX_SPAWN_SETSIGMASK |
                                                         POSIX_SPAWN_SETSIGDEF)));
  TRY(spawnCall("posix_spawnattr_setpgroup", posix_spawnattr_setpgroup(attr.get(), 0)));
  TRY(spawnCall("posix_spawnattr_setsigmask",
                posix_spawnattr_setsigmask(attr.get(), &state->sigpipe.oldMask())));
  TRY(spawnCall("posix_spawnattr_setsigdefault",
                posix_spawnattr_setsigdefault(attr.get(), &defaults)));

  // argv[0] is the path we resolved, so the child cannot find a different
  // program by searching PATH for its own name (an interpreter locating its
  // installation does that).
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = 0;
  TRY(spawnChild(pid, path, actions.get(), attr.get(), argv.data(), lowPriority));

  state->path = path;
  state->pid = pid;
  state->in = std::move(in->write);
  state->out = std::move(out->read);
  state->err = std::move(err->read);
  state->input = stdinData;
  state->cap = outputCap;
  if (stdinData.empty()) state->in.reset();
  return ChildProcess(std::move(state));
}

Status ChildProcess::readWhenReady(std::chrono::milliseconds upTo) {
  State& s = *s_;
  pollfd fds[3];
  nfds_t n = 0;
  int inIdx = -1, outIdx = -1, errIdx = -1;
  if (s.in.open()) {
    inIdx = static_cast<int>(n);
    fds[n++] = pollfd{s.in.get(), POLLOUT, 0};
  }
  if (s.out.open()) {
    outIdx = static_cast<int>(n);
    fds[n++] = pollfd{s.out.get(), POLLIN, 0};
  }
  if (s.err.open()) {
    errIdx = static_cast<int>(n);
    fds[n++] = pollfd{s.err.get(), POLLIN, 0};
  }
  const int ready = ::poll(fds, n, static_cast<int>(std::min(upTo, s.backoff).count()));
  if (ready < 0) {
    if (errno == EINTR) return {};
    return fail(osError("poll", errno));
  }
  if (ready == 0) {
    s.backoff = std::min(s.backoff * 2, std::chrono::milliseconds(100));
    return {};
  }
  s.backoff = std::chrono::milliseconds(1);
  if (inIdx >= 0 && fds[inIdx].revents != 0) {
    if (!writeSome(s.in, s.input, s.written)) s.in.reset();
  }
  if (outIdx >= 0 && fds[outIdx].revents != 0) s.drain(s.out, s.outText, "standard output");
  if (errIdx >= 0 && fds[errIdx].revents != 0 && s.overCap == nullptr)
    s.drain(s.err, s.errText, "standard error");
  return {};
}

Result<bool> ChildProcess::exited() {
  State& s = *s_;
  siginfo_t info{};
  for (;;) {
    if (::waitid(P_PID, static_cast<id_t>(s.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
      return info.si_pid == s.pid;
    if (errno != EINTR) {
      s.unreaped = false;
      return fail(osError("wait for " + quote(s.path), errno));
    }
  }
}

bool ChildProcess::outputsClosed() const { return !s_->out.open() && !s_->err.open(); }

const char* ChildProcess::overCap() const { return s_->overCap; }

void ChildProcess::endGroup() {
  if (s_->unreaped) killGroup(s_->pid);
  s_->in.reset();
}

void ChildProcess::stopReading() {
  State& s = *s_;
  if (s.out.open() && s.overCap == nullptr) s.drain(s.out, s.outText, "standard output");
  if (s.err.open() && s.overCap == nullptr) s.drain(s.err, s.errText, "standard error");
  s.out.reset();
  s.err.reset();
}

Result<ProcessResult> ChildProcess::finish() {
  State& s = *s_;
  int status = 0;
  while (::waitpid(s.pid, &status, 0) < 0) {
    if (errno != EINTR) {
      s.unreaped = false;
      return fail(osError("wait for " + quote(s.path), errno));
    }
  }
  s.unreaped = false;
  ProcessResult result;
  if (WIFSIGNALED(status)) {
    result.exitStatus = -1;
    result.signal = WTERMSIG(status);
  } else {
    result.exitStatus = WEXITSTATUS(status);
  }
  result.out = std::move(s.outText);
  result.err = std::move(s.errText);
  return result;
}

}  // namespace tessarock
