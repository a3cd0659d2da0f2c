#include "platform/stop.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <string>

#include "platform/os_error_posix.h"

namespace tessarock {
namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free flag");

std::atomic<int> gLevel{static_cast<int>(StopLevel::kNone)};
std::atomic<int> gLastSignal{0};
// The self-pipe: the handler writes a byte, the loop polls the read end.
int gWakeRead = -1;
int gWakeWrite = -1;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  // The three signals are blocked while this runs (sa_mask), so nothing
  // races the read-modify-write below.
  const auto current = static_cast<StopLevel>(gLevel.load());
  const auto request = sig == SIGINT ? StopRequest::kInterrupt : StopRequest::kTerminate;
  gLevel.store(static_cast<int>(nextStopLevel(current, request)));
  gLastSignal.store(sig);
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost.
  (void)!write(gWakeWrite, &byte, 1);
  errno = savedErrno;
}

void drainWakeups() {
  char buf[64];
  while (read(gWakeRead, buf, sizeof buf) > 0) {
  }
}

}  // namespace

Status installStopHandlers() {
  Status status;
  if (gWakeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      gWakeRead = fds[0];
      gWakeWrite = fds[1];
    } else {
      // The handlers still record the request; sleeps just notice it later.
      status = fail(osError("stop handler: pipe", errno));
    }
  }
  // Whoever started us may have left SIGCHLD ignored, which would make the
  // interpreter's exit status unreadable.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(SIGCHLD, &dfl, nullptr);

  struct sigaction act {};
  act.sa_handler = onStopSignal;
  act.sa_flags = SA_RESTART;
  sigemptyset(&act.sa_mask);
  for (int sig : kStopSignals) sigaddset(&act.sa_mask, sig);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int sig : kStopSignals) {
    struct sigaction old {};
    sigaction(sig, nullptr, &old);
    // nohup and shells starting background jobs ignore these on purpose.
    if (old.sa_handler == SIG_IGN) continue;
    sigaction(sig, &act, nullptr);
    sigaddset(&unblock, sig);
  }
  pthread_sigmask(SIG_UNBLOCK, &unblock, nullptr);
  return status;
}

StopLevel stopLevel() { return static_cast<StopLevel>(gLevel.load()); }

bool sleepUnlessStopped(std::chrono::milliseconds duration) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + duration;
  for (;;) {
    if (stopLevel() != StopLevel::kNone) return false;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return true;
    if (gWakeRead < 0) {
      // No wake-up channel: look at the flag every 100 ms.
      const long step = left.count() > 100 ? 100 : static_cast<long>(left.count());
      struct timespec ts {
        0, step * 1000000L
      };
      nanosleep(&ts, nullptr);
      continue;
    }
    struct pollfd p {
      gWakeRead, POLLIN, 0
    };
    const int wait = left.count() > 60000 ? 60000 : static_cast<int>(left.count());
    if (poll(&p, 1, wait) > 0) drainWakeups();
  }
}

int stopExitStatus() {
  const int sig = gLastSignal.load();
  return sig == 0 ? 0 : 128 + sig;
}

void stopFinished() {}

}  // namespace tessarock
