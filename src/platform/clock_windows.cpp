#include <time.h>

#include <cstdio>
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

std::chrono::system_clock::time_point localDayStart(std::chrono::system_clock::time_point t,
                                                    int daysBack) {
  const __time64_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (_localtime64_s(&local, &secs) != 0) return t;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // _mktime64 carries a day of the month below 1 into the months before.
  local.tm_mday -= daysBack;
  local.tm_isdst = -1;
  const __time64_t start = _mktime64(&local);
  if (start == -1) return t;
  return std::chrono::system_clock::from_time_t(static_cast<time_t>(start));
}

std::string localDateTimeText(std::chrono::system_clock::time_point t) {
  const __time64_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (_localtime64_s(&local, &secs) != 0) return "0000-00-00 00:00:00";
  char buf[80];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace tessarock
