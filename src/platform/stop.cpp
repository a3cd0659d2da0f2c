#include "platform/stop.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "platform/stop_wake.h"

namespace tessarock {
namespace {

static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free level");

std::atomic<int> gLevel{static_cast<int>(StopLevel::kNone)};
std::atomic<int> gExitStatus{0};

// The longest single wait on the channel, and the step at which the level
// is looked at when there is no channel.
constexpr std::chrono::milliseconds kLongestWait{60000};
constexpr std::chrono::milliseconds kStepWithoutChannel{100};

}  // namespace

void recordStop(StopRequest request, int exitStatus) noexcept {
  raiseStopLevel(gLevel, request);
  gExitStatus.store(exitStatus);
  signalWakeup();
}

StopLevel stopLevel() { return static_cast<StopLevel>(gLevel.load()); }

int stopExitStatus() { return gExitStatus.load(); }

bool sleepUnlessStopped(std::chrono::milliseconds duration) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // Measured from the start rather than against start + duration, which
  // overflows for a large duration (and in nanoseconds, the clock's unit,
  // for anything past some 292 years).
  const auto start = Clock::now();
  for (;;) {
    if (stopLevel() != StopLevel::kNone) return false;
    // Rounded down, so the whole duration has passed when this reaches it.
    const auto passed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (passed >= duration) return true;
    const milliseconds left = duration - passed;
    if (wakeupChannelOpen()) {
      waitForWakeup(std::min(left, kLongestWait));
    } else {
      std::this_thread::sleep_for(std::min(left, kStepWithoutChannel));
    }
  }
}

}  // namespace tessarock
