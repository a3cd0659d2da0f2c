#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "platform/os_error_posix.h"
#include "platform/stop.h"
#include "platform/stop_wake.h"

namespace tessarock {
namespace {

// The self-pipe: the handler writes a byte, the loop polls the read end.
int gWakeRead = -1;
int gWakeWrite = -1;

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

extern "C" void onStopSignal(int sig) {
  const int savedErrno = errno;
  recordStop(sig == SIGINT ? StopRequest::kInterrupt : StopRequest::kTerminate, 128 + sig);
  errno = savedErrno;
}

void drainWakeups() {
  char buf[64];
  while (read(gWakeRead, buf, sizeof buf) > 0) {
  }
}

}  // namespace

void signalWakeup() noexcept {
  if (gWakeWrite < 0) return;
  const char byte = 1;
  // A full pipe already holds a wake-up; nothing is lost.
  (void)!write(gWakeWrite, &byte, 1);
}

bool wakeupChannelOpen() { return gWakeRead >= 0; }

void waitForWakeup(std::chrono::milliseconds upTo) {
  struct pollfd p {
    gWakeRead, POLLIN, 0
  };
  if (poll(&p, 1, static_cast<int>(upTo.count())) > 0) drainWakeups();
}

Status installStopHandlers() {
  Status status;
  if (gWakeRead < 0) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
      gWakeWrite = fds[1];
      gWakeRead = fds[0];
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

void stopFinished() {}

}  // namespace tessarock
