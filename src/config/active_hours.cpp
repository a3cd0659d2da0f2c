/*
 * Turns a comma-separated list of clock ranges into pairs of minutes, prints such pairs back as
 * text and tests whether a given minute falls in one. Parsing goes down in steps: the list is cut
 * at its commas, each item at its dash, and each side is checked and converted on its own. The
 * first bad item ends the parse with its error, so no partial list comes back.
 */
#include "config/active_hours.h"

#include <optional>

#include "base/text.h"

namespace tessarock {
namespace {

constexpr int kDay = 24 * 60;

bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return !s.empty();
}

int number(std::string_view digits) {
  int n = 0;
  for (char c : digits) n = n * 10 + (c - '0');
  return n;
}

// "7:30", "07:30" or "24:00" as minutes after midnight; nullopt for
// anything else.
std::optional<int> timeOfDay(std::string_view text) {
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view h = text.substr(0, colon);
  const std::string_view m = text.substr(colon + 1);
  // The size limits come before number(), which has no overflow check: two digits give at most 99.
  // An empty hour passes the size test and is stopped by allDigits.
  if (h.size() > 2 || m.size() != 2 || !allDigits(h) || !allDigits(m)) return std::nullopt;
  const int hours = number(h);
  const int minutes = number(m);
  if (minutes > 59 || hours > 24 || (hours == 24 && minutes != 0)) return std::nullopt;
  return hours * 60 + minutes;
}

Result<HourRange> range(std::string_view item) {
  const auto dash = item.find('-');
  if (dash == std::string_view::npos)
    return fail(std::string(item) + " is not a range HH:MM-HH:MM");
  const std::string_view from = trimSpace(item.substr(0, dash));
  const std::string_view to = trimSpace(item.substr(dash + 1));
  if (from.empty() || to.empty()) return fail(std::string(item) + " is not a range HH:MM-HH:MM");
  const auto start = timeOfDay(from);
  if (!start) return fail(std::string(from) + " is not a time of day HH:MM");
  const auto end = timeOfDay(to);
  if (!end) return fail(std::string(to) + " is not a time of day HH:MM");
  // 24:00 starts the same minute as 00:00; as an end it makes
  // 00:00-24:00 the whole day.
  const int s = *start % kDay;
  // Compared after the wrap, so 24:00-00:00 is refused as 0 and 0, while 00:00-24:00 passes as 0
  // and 1440.
  if (s == *end)
    return fail(std::string(item) + " starts and ends at the same time");
  return HourRange{s, *end};
}

}  // namespace

Result<std::vector<HourRange>> parseActiveHours(std::string_view text) {
  std::vector<HourRange> ranges;
  while (true) {
    const auto comma = text.find(',');
    const std::string_view item = trimSpace(text.substr(0, comma));
    if (!item.empty()) {
      auto r = range(item);
      if (!r) return fail(std::move(r).error());
      ranges.push_back(*r);
    }
    // Must come before remove_prefix: npos + 1 wraps to 0, which would remove nothing and read the
    // last item forever.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  if (ranges.empty()) return fail("holds no range HH:MM-HH:MM");
  return ranges;
}

std::string clockText(int minuteOfDay) {
  const int h = minuteOfDay / 60;
  const int m = minuteOfDay % 60;
  std::string out;
  out += static_cast<char>('0' + h / 10);
  out += static_cast<char>('0' + h % 10);
  out += ':';
  out += static_cast<char>('0' + m / 10);
  out += static_cast<char>('0' + m % 10);
  return out;
}

std::string formatActiveHours(const std::vector<HourRange>& ranges) {
  std::string out;
  for (const HourRange& r : ranges) {
    if (!out.empty()) out += ", ";
    out += clockText(r.start) + "-" + clockText(r.end);
  }
  return out;
}

// An empty list gives false, although an empty ActiveHours setting stands for all hours, so a
// caller must check for that first. In 1320 to 420 the start is the larger, so either test is
// enough: 1410 (23:30) passes the first, 419 the second, and 420 is outside.
bool insideActiveHours(const std::vector<HourRange>& ranges, int minuteOfDay) {
  for (const HourRange& r : ranges) {
    const bool inside = r.start < r.end ? minuteOfDay >= r.start && minuteOfDay < r.end
                                        : minuteOfDay >= r.start || minuteOfDay < r.end;
    if (inside) return true;
  }
  return false;
}

}  // namespace tessarock
