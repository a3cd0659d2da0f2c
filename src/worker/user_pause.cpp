/*
 * Turns the words of a pause request into an end time, and keeps the pause both in memory and in
 * control/pause.json under the state folder. pauseEnd reads a length or an "until" time and
 * answers with a whole minute. UserPause keeps the result in held_ under mutex_; ask, holds and
 * resume change it and the file together while they hold the lock, and load brings back what an
 * earlier run left.
 */
#include "worker/user_pause.h"

#include <cctype>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "config/active_hours.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/state_files.h"

namespace tessarock {
namespace {

using std::chrono::minutes;

constexpr std::string_view kFileName = "pause.json";
constexpr int kDayMinutes = 24 * 60;

Failure badLength(std::string_view text) {
  return fail("cannot read " + quote(std::string(text)) + " as a pause's length; use " +
              std::string(kPauseLengthForms));
}

// Reads the digits at `at` (at most four: no count overflows); -1 when none.
int digitsAt(std::string_view s, std::size_t& at) {
  int n = 0;
  std::size_t len = 0;
  // Takes up to five digits so that a fifth is noticed: "12345" stops at len 5 and is refused
  // below, instead of being read as 1234 with a 5 left over.
  while (at < s.size() && std::isdigit(static_cast<unsigned char>(s[at])) && len < 5) {
    n = n * 10 + (s[at] - '0');
    ++at;
    ++len;
  }
  if (len == 0 || len > 4) return -1;
  return n;
}

// Hours may come once and first, minutes once after them: "1h30m" gives 60 + 30 = 90, while
// "30m1h" and "1h1h" are refused.
std::optional<minutes> lengthOf(std::string_view s) {
  std::size_t at = 0;
  std::int64_t total = 0;
  bool hours = false;
  bool mins = false;
  while (at < s.size()) {
    const int n = digitsAt(s, at);
    // A number needs a unit after it, so a bare "90" is refused rather than guessed at.
    if (n < 0 || at >= s.size()) return std::nullopt;
    const char unit = static_cast<char>(std::tolower(static_cast<unsigned char>(s[at++])));
    if (unit == 'h' && !hours && !mins) {
      hours = true;
      total += std::int64_t{n} * 60;
    } else if (unit == 'm' && !mins) {
      mins = true;
      total += n;
    } else {
      return std::nullopt;
    }
  }
  // Refuses "0h" and "0m", and also empty text, for which the loop never ran.
  if (total <= 0) return std::nullopt;
  return minutes(total);
}

// "18:30" or "8:05": minutes after midnight, or -1.
int clockOf(std::string_view s) {
  std::size_t at = 0;
  const int h = digitsAt(s, at);
  // One or two digits, then the colon: "8:05" comes to 8 * 60 + 5 = 485.
  if (h < 0 || at - 0 > 2 || at >= s.size() || s[at] != ':') return -1;
  const std::size_t mAt = ++at;
  const int m = digitsAt(s, at);
  // Minutes need exactly two digits and nothing after them, so "8:5" and "18:30pm" are refused.
  if (m < 0 || at - mAt != 2 || at != s.size() || h > 23 || m > 59) return -1;
  return h * 60 + m;
}

// The first whole minute after `now` at which the local clock shows
// `target`, or the first after a jump over it.
std::optional<SystemTime> nextClock(int target, SystemTime now,
                                    const std::function<int(SystemTime)>& localMinute) {
  // Begins with the minute after the current one: "until 18:30" asked at 18:29:50 ends ten seconds
  // later, but asked at 18:30:10 it means the next day.
  const auto first = std::chrono::floor<minutes>(now) + minutes(1);
  int prev = localMinute(first - minutes(1));
  for (auto t = first; t < first + std::chrono::days(2); t += minutes(1)) {
    const int cur = localMinute(t);
    // Taken modulo a day, so 23:59 to 0:00 is a step of 1. A clock set back from 2:59 to 2:00
    // gives 1381, over half a day, and is thereby told apart from a jump forward.
    const int step = ((cur - prev) % kDayMinutes + kDayMinutes) % kDayMinutes;
    if (cur == target) return t;
    // A jump forward (a daylight-saving start) over the target; a jump back
    // (its end) meets the target again on the way.
    if (step > 1 && step < kDayMinutes / 2) {
      // With a target of 2:30 and a clock going from 1:59 to 3:00, step is 61 and ahead is 31, so
      // the target lies inside the jump and the minute showing 3:00 is the answer.
      const int ahead = ((target - prev) % kDayMinutes + kDayMinutes) % kDayMinutes;
      if (ahead > 0 && ahead <= step) return t;
    }
    prev = cur;
  }
  return std::nullopt;
}

std::string clockAt(SystemTime t, const std::function<int(SystemTime)>& localMinute) {
  return clockText(localMinute(t));
}

}  // namespace

Result<SystemTime> pauseEnd(std::string_view text, SystemTime now,
                            const std::function<int(SystemTime)>& localMinute) {
  const std::string s = lowerASCII(trimSpace(text));
  if (s.starts_with("until")) {
    const std::string_view rest = trimSpace(std::string_view(s).substr(5));
    if (rest.size() == s.size() - 5) return badLength(text);  // "until18:30"
    const int target = clockOf(rest);
    if (target < 0) return badLength(text);
    auto at = nextClock(target, now, localMinute);
    if (!at) return badLength(text);
    return *at;
  }
  const auto length = lengthOf(s);
  // The limit is on the length asked for, before rounding: "24h" is accepted, "24h1m" is not.
  if (!length || *length > kLongestPause) return badLength(text);
  // 30 minutes asked for at 10:00:20 end at 10:31, not 10:30:20, so the pause is never shorter
  // than asked.
  return std::chrono::ceil<minutes>(now + *length);
}

Result<SystemTime> pauseEnd(std::string_view text, SystemTime now) {
  return pauseEnd(text, now, [](SystemTime t) { return localMinuteOfDay(t); });
}

PauseHold userPauseHold(std::optional<SystemTime> until,
                        const std::function<int(SystemTime)>& localMinute) {
  // The second half completes "work resumes ...", so it must read on from those words.
  if (until) return {"you asked for a pause until " + clockAt(*until, localMinute), "then"};
  return {"you asked for a pause", "when you run \"tessarock-worker resume\""};
}

std::string userPausedLine(std::optional<SystemTime> until,
                           const std::function<int(SystemTime)>& localMinute) {
  return pauseLine(userPauseHold(until, localMinute));
}

UserPause::UserPause(std::string stateDir) : stateDir_(std::move(stateDir)) {}

Status UserPause::load(SystemTime now) {
  if (stateDir_.empty()) return {};
  const std::string path = joinPath(joinPath(stateDir_, "control"), std::string(kFileName));
  auto claim = claimFile(path);
  if (!claim) return fail(claim.error());
  // Gone, or another worker writes it this instant: none to take up.
  if (!claim->has_value()) return {};
  auto text = readClaimed(**claim);
  if (!text) return fail(text.error());
  auto json = decodeJSON(*text);
  std::optional<Held> held;
  // A null means a pause without an end, a number the seconds since the epoch, as writeFile stores
  // them. A missing key or another type leaves `held` empty, and the file is removed below.
  if (json && json->is_object() && json->contains("until")) {
    const Json& until = (*json)["until"];
    if (until.is_null()) {
      held = Held{};
    } else if (until.is_number()) {
      held = Held{SystemTime(std::chrono::seconds(static_cast<std::int64_t>(until.get<double>())))};
    }
  }
  // An end equal to `now` counts as over, as it does in holds. A pause without an end has nothing
  // to compare and is taken up.
  if (!held || (held->until && *held->until <= now)) return removeClaimed(**claim);
  std::lock_guard lock(mutex_);
  held_ = held;
  return {};
}

std::optional<UserPause::Held> UserPause::holds(SystemTime now) {
  std::lock_guard lock(mutex_);
  // The removal's error is dropped: should the file stay behind, load finds its end in the past at
  // the next start and removes it then.
  if (held_ && held_->until && *held_->until <= now) {
    held_.reset();
    (void)removeFile();
  }
  return held_;
}

Status UserPause::ask(std::optional<SystemTime> until) {
  std::lock_guard lock(mutex_);
  // Set before the file is written, so a failed write still leaves the pause in force. One lock
  // over both steps keeps two requests from leaving different ends in memory and on disk.
  held_ = Held{until};
  return writeFile(until);
}

Result<bool> UserPause::resume(SystemTime now) {
  std::lock_guard lock(mutex_);
  // A pause can have run out without holds having looked since. It then counts as not held, but
  // `had` still sees to it that its file goes.
  const bool held = held_ && (!held_->until || *held_->until > now);
  const bool had = held_.has_value();
  held_.reset();
  if (had) TRY(removeFile());
  return held;
}

Status UserPause::writeFile(std::optional<SystemTime> until) {
  if (stateDir_.empty()) return {};
  const std::string dir = joinPath(stateDir_, "control");
  TRY(makePrivateDirs(dir));
  Json record = Json::object();
  if (until) {
    // Whole seconds lose nothing of an end from pauseEnd, which falls on a whole minute.
    record["until"] =
        std::chrono::duration_cast<std::chrono::seconds>(until->time_since_epoch()).count();
  } else {
    record["until"] = nullptr;
  }
  auto text = encodeJSON(record);
  if (!text) return fail(text.error());
  auto written = writeClaimedFile(dir, std::string(kFileName), *text);
  if (!written) return fail(written.error());
  return {};
}

Status UserPause::removeFile() {
  if (stateDir_.empty()) return {};
  const std::string path = joinPath(joinPath(stateDir_, "control"), std::string(kFileName));
  auto claim = claimFile(path);
  if (!claim) return fail(claim.error());
  // A file that is already gone counts as removed.
  if (!claim->has_value()) return {};
  return removeClaimed(**claim);
}

}  // namespace tessarock
