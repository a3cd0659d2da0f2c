#include <time.h>

#include <mutex>

#include "platform/clock.h"

namespace tessarock {

int localMinuteOfDay(std::chrono::system_clock::time_point t) {
  const __time64_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  {
    // The C runtime takes the zone from TZ when set, else from Windows'
    // own time-zone settings, daylight saving included. It reads them once
    // unless asked again: _tzset() at each look follows a laptop that
    // travels, or a zone changed in the settings.
    static std::mutex zoneMutex;
    std::lock_guard<std::mutex> lock(zoneMutex);
    _tzset();
    if (_localtime64_s(&local, &secs) != 0) return 0;
  }
  return local.tm_hour * 60 + local.tm_min;
}

}  // namespace tessarock
