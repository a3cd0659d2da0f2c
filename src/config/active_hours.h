// WORKER_ACTIVE_HOURS: the times of day, by the local wall clock, at which
// the worker may take new tasks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarock {

// One range of the day in minutes after local midnight: `start` included,
// `end` not. When `end` is not after `start` the range runs over midnight
// (22:00-07:00 is 1320 to 420). `end` may be 1440 (24:00); the two are
// never equal.
struct HourRange {
  int start = 0;
  int end = 0;
  bool operator==(const HourRange&) const = default;
};

// Parses "HH:MM-HH:MM" ranges separated by commas ("22:00-07:00",
// "08:00-12:00, 13:00-17:30"). Blanks around each part are allowed, the
// hour may have one digit, "24:00" may end a range, an empty item (a comma
// at the end) is skipped. Errors: a part that is not such a time, a range
// that starts and ends at the same time, or no range at all; the message
// names what was wrong ("25:00 is not a time of day").
Result<std::vector<HourRange>> parseActiveHours(std::string_view text);

// The ranges as "22:00-07:00, 08:00-09:00".
std::string formatActiveHours(const std::vector<HourRange>& ranges);

// A minute of the day as "HH:MM" (1440 as "24:00").
std::string clockText(int minuteOfDay);

// Whether `minuteOfDay` (0 to 1439) lies inside one of `ranges`.
bool insideActiveHours(const std::vector<HourRange>& ranges, int minuteOfDay);

}  // namespace tessarock
