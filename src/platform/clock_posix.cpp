#include <time.h>

#include <cstdio>

#include "platform/clock.h"

namespace tessarock {

int localMinuteOfDay(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  // Reads TZ and the zone files once; later calls are cheap.
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  if (localtime_r(&secs, &local) == nullptr) return 0;
  return local.tm_hour * 60 + local.tm_min;
}

std::chrono::system_clock::time_point localDayStart(std::chrono::system_clock::time_point t,
                                                    int daysBack) {
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return t;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // mktime carries a day of the month below 1 into the months before.
  local.tm_mday -= daysBack;
  // Whether daylight saving holds at that midnight is for mktime to find.
  local.tm_isdst = -1;
  const time_t start = mktime(&local);
  if (start == static_cast<time_t>(-1)) return t;
  return std::chrono::system_clock::from_time_t(start);
}

std::string localDateTimeText(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  if (localtime_r(&secs, &local) == nullptr) return "0000-00-00 00:00:00";
  char buf[80];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace tessarock
