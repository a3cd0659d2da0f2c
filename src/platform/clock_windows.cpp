#include <time.h>

#include <cstdio>

#include "platform/clock.h"

namespace tessarock {

int localMinuteOfDay(std::chrono::system_clock::time_point t) {
  const __time64_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // The C runtime takes the zone from TZ when set, else from Windows'
  // own time-zone settings, daylight saving included.
  if (_localtime64_s(&local, &secs) != 0) return 0;
  return local.tm_hour * 60 + local.tm_min;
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
