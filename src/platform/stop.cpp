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
// Counts wakeLoop() calls, so that a sleep can tell a wake from a spurious
// return of the channel.
std::atomic<unsigned> gWakes{0};

// The longest single wait on the channel, and the step at which the level
// is looked at when there is no channel.
constexpr std::chrono::milliseconds kLongestWait{60000};
constexpr std::chrono::milliseconds kStepWithoutChannel{100};

SleepEnd sleepUntil(std::chrono::milliseconds duration, bool wakeable);

}  // namespace

void recordStop(StopRequest request, int exitStatus) noexcept {
  raiseStopLevel(gLevel, request);
  gExitStatus.store(exitStatus);
  signalWakeup();
}

StopLevel stopLevel() { return static_cast<StopLevel>(gLevel.load()); }

int stopExitStatus() { return gExitStatus.load(); }

bool sleepUnlessStopped(std::chrono::milliseconds duration) {
  return sleepUntil(duration, false) == SleepEnd::kElapsed;
}

SleepEnd sleepUnlessWoken(std::chrono::milliseconds duration) { return sleepUntil(duration, true); }

void wakeLoop() noexcept {
  gWakes.fetch_add(1);
  signalWakeup();
}

void requestFinish() noexcept {
  int seen = gLevel.load();
  // Only from no stop at all: a stop already asked for keeps its own level
  // and exit status.
  if (seen == static_cast<int>(StopLevel::kNone) &&
      gLevel.compare_exchange_strong(seen, static_cast<int>(StopLevel::kGraceful)))
    signalWakeup();
}

namespace {

SleepEnd sleepUntil(std::chrono::milliseconds duration, bool wakeable) {
  using std::chrono::milliseconds;
  using Clock = std::chrono::steady_clock;
  // Measured from the start rather than against start + duration, which
  // overflows for a large duration (and in nanoseconds, the clock's unit,
  // for anything past some 292 years).
  const auto start = Clock::now();
  const unsigned wakes = gWakes.load();
  for (;;) {
    if (stopLevel() != StopLevel::kNone) return SleepEnd::kStopped;
    if (wakeable && gWakes.load() != wakes) return SleepEnd::kWoken;
    // Rounded down, so the whole duration has passed when this reaches it.
    const auto passed = std::chrono::duration_cast<milliseconds>(Clock::now() - start);
    if (passed >= duration) return SleepEnd::kElapsed;
    const milliseconds left = duration - passed;
    if (wakeupChannelOpen()) {
      waitForWakeup(std::min(left, kLongestWait));
    } else {
      std::this_thread::sleep_for(std::min(left, kStepWithoutChannel));
    }
  }
}

}  // namespace

}  // namespace tessarock
