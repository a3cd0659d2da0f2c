/*
 * Formats a time point as UTC text with chrono's calendar types alone, so neither the time zone
 * nor the locale has a say.
 */
#include "platform/clock.h"

#include <chrono>
#include <cstdio>

namespace tessarock {

std::string nowRFC3339() { return toRFC3339(std::chrono::system_clock::now()); }

std::string toRFC3339(std::chrono::system_clock::time_point at) {
  using namespace std::chrono;
  // floor rounds down before 1970 too, which keeps the time of day from going negative: half a
  // second before the epoch is 23:59:59.
  const auto now = floor<seconds>(at);
  const auto day = floor<days>(now);
  const year_month_day ymd{day};
  const hh_mm_ss<seconds> t{now - day};
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ",
                      static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()), static_cast<int>(t.hours().count()),
                      static_cast<int>(t.minutes().count()), static_cast<int>(t.seconds().count()));
  return buf;
}

}  // namespace tessarock
