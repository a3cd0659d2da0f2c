#pragma once

#include <chrono>
#include <string>

namespace tessarock {

// The current time in UTC as RFC 3339 with whole seconds: 2026-12-15T06:40:57Z.
std::string nowRFC3339();
// `t` in the same form (the fraction of a second dropped).
std::string toRFC3339(std::chrono::system_clock::time_point t);

// The local wall clock at `t` as minutes after midnight (0 to 1439), in the
// computer's time zone with its daylight-saving rules (TZ where set).
int localMinuteOfDay(std::chrono::system_clock::time_point t);

// The local midnight that starts the calendar day `daysBack` days before
// the one holding `t` (0: that day itself), in the computer's time zone
// with its daylight-saving rules (TZ where set). A day that a clock change
// starts later than midnight starts when its first minute does.
std::chrono::system_clock::time_point localDayStart(std::chrono::system_clock::time_point t,
                                                    int daysBack);

// The local date and time at `t` to the second, in the same zone:
// "2027-01-02 22:15:03".
std::string localDateTimeText(std::chrono::system_clock::time_point t);

}  // namespace tessarock
