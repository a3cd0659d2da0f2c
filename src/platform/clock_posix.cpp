#include <time.h>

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

}  // namespace tessarock
