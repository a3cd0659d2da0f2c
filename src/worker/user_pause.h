// The pause the contributor asks for ("tessarock-worker pause 2h", or
// "pause" typed into the worker's window): how long it lasts, the record
// that holds it while the worker runs, and its copy in the state folder, so
// that it outlives a restart of the worker or of the computer.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "worker/pause_words.h"

namespace tessarock {

using SystemTime = std::chrono::system_clock::time_point;

// The forms a pause's length may take, as the refusal names them.
inline constexpr std::string_view kPauseLengthForms =
    "30m, 2h, 1h30m (at most 24h) or \"until 18:30\" (24-hour local time)";

// The longest pause with a length; a longer one is asked for without one.
inline constexpr std::chrono::hours kLongestPause{24};

// When a pause of `text` that begins at `now` ends: "30m", "2h", "1h30m"
// (whole hours and minutes, more than nothing, at most kLongestPause; the
// end rounded up to the whole minute, so that the time named is the time
// it ends), or "until HH:MM" (H:MM too), the next moment after `now` when
// the local clock (`localMinute`, minutes after midnight) shows it; when a
// daylight-saving change skips it, the first minute after the jump.
// Errors: anything else, the message naming kPauseLengthForms.
Result<SystemTime> pauseEnd(std::string_view text, SystemTime now,
                            const std::function<int(SystemTime)>& localMinute);

// The same on the computer's own local clock.
Result<SystemTime> pauseEnd(std::string_view text, SystemTime now);

// The line the worker prints as the pause begins: "Paused: you asked for a
// pause until 18:30; work resumes then." (`until` on `localMinute`), or
// without an end "Paused: you asked for a pause; work resumes when you run
// "tessarock-worker resume".".
std::string userPausedLine(std::optional<SystemTime> until,
                           const std::function<int(SystemTime)>& localMinute);
// The same in its two halves.
PauseHold userPauseHold(std::optional<SystemTime> until,
                        const std::function<int(SystemTime)>& localMinute);

// The contributor's pause, shared between the loop's thread (which looks
// at it before each lease) and the control threads (which set and end it).
// Each change is written to the state folder's control/pause.json (0600,
// whole or nothing) when a folder is given; the file holds the end time
// only.
class UserPause final {
 public:
  struct Held {
    // nullopt: until the contributor resumes.
    std::optional<SystemTime> until;
  };

  // With `stateDir` empty nothing is kept on disk.
  explicit UserPause(std::string stateDir);

  // Takes up a pause that an earlier run kept in the state folder (one that
  // ended meanwhile is removed). Errors: the file could not be read; one
  // that does not decode is removed and counts as none.
  Status load(SystemTime now);

  // Whether a pause holds at `now`; one whose end has come is ended here
  // (and its file removed).
  std::optional<Held> holds(SystemTime now);

  // Asks for a pause until `until` (nullopt: until resumed); replaces one
  // that holds. Errors: writing the file (the pause holds all the same,
  // for this run).
  Status ask(std::optional<SystemTime> until);

  // Ends the pause; returns whether one held. Errors only from removing the
  // file, which is then taken as gone.
  Result<bool> resume(SystemTime now);

 private:
  Status writeFile(std::optional<SystemTime> until);
  Status removeFile();

  std::string stateDir_;
  mutable std::mutex mutex_;
  std::optional<Held> held_;
};

}  // namespace tessarock
