// The contributor's choices of when the worker may take new tasks: not on
// battery (WORKER_PAUSE_ON_BATTERY), only within the active hours
// (WORKER_ACTIVE_HOURS), not while the computer is in use
// (WORKER_PAUSE_WHEN_IN_USE_MINUTES), not while a chosen program runs
// (WORKER_PAUSE_WHILE_RUNNING), and not while a pause the contributor asked
// for holds (worker/user_pause.h). The loop asks PauseRules before each
// lease and PauseTracker says when to print the one line of a pause and the
// one of its end.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "platform/computer.h"
#include "worker/pause_words.h"

namespace tessarock {

using SystemTime = std::chrono::system_clock::time_point;

// Where the rules read the computer from. The program reads the computer
// itself (computerReaders()); tests put stand-ins in their place.
struct ComputerReaders {
  std::function<Result<PowerSource>()> power;
  std::function<Result<std::chrono::milliseconds>()> inputIdle;
  // The first of the names that runs now (runningProgram); read only when
  // programs are chosen.
  std::function<Result<std::optional<std::string>>(const std::vector<std::string>&)> programs;
};

// The computer's own readers (platform/computer.h).
ComputerReaders computerReaders();

// The first moment from `now` (now itself, then each whole minute after it)
// at which the local wall clock lies inside `ranges`: across midnight and
// across a daylight-saving change, where a start in the skipped hour means
// the first minute after the jump. nullopt for no range, or none within
// three days.
std::optional<SystemTime> nextActiveTime(const std::vector<HourRange>& ranges, SystemTime now);

class UserPause;

// Why the worker takes no new task, in the order the lines list them.
enum class PauseCause { kBattery, kHours, kInUse, kProgram, kUser };

// Which of the conditions hold at one look.
struct PauseConditions {
  bool onBattery = false;
  bool outsideHours = false;
  bool inUse = false;
  // The chosen program seen running ("" when none is).
  std::string program;
  // The contributor asked for a pause.
  bool byUser = false;
};

// The pause as the contributor sees it: paused while any condition holds,
// named by the one that began first (ties in PauseCause order), resumed when
// all have cleared. Only the changes are reported, never each look.
class PauseTracker final {
 public:
  struct Change {
    enum class Kind { kNone, kPaused, kResumed };
    Kind kind = Kind::kNone;
    // What began the pause (kPaused only).
    PauseCause cause = PauseCause::kBattery;
  };

  Change update(const PauseConditions& now);
  bool paused() const { return !holding_.empty(); }
  // The conditions that hold, in the order they began.
  const std::vector<PauseCause>& holding() const { return holding_; }

 private:
  // The conditions that hold, in the order they began.
  std::vector<PauseCause> holding_;
};

// The choices of a Config, read against the computer, and the pause the
// contributor asks for through `user` (null: none can be asked for).
class PauseRules final {
 public:
  PauseRules(const Config& cfg, ComputerReaders readers, UserPause* user = nullptr);

  // Whether any choice is set or a pause can be asked for; when not,
  // nothing is ever read.
  bool any() const;

  // The line of the checks at start, without its line end: which choices
  // are on and whether the worker would pause right now ("Preferences:
  // pauses on battery (now on mains power); active 22:00-07:00 (now
  // outside: waits until 22:00)."), or "" when none is set. A power source
  // or an idle time that cannot be read is said here, once.
  std::string startLine(SystemTime now) const;

  // One look: what holds now. A reading that fails counts as no reason to
  // pause (the worker never pauses on a guess), silently: so an idle time
  // that this computer cannot give turns the in-use choice off.
  PauseConditions look(SystemTime now) const;

  // The reason `cause` in words and when it clears. A pause for a program
  // names the one the last look saw.
  PauseHold hold(PauseCause cause, SystemTime now) const;

  // The line that opens a pause begun by `cause`, without its line end
  // (pauseLine of hold()).
  std::string pausedLine(PauseCause cause, SystemTime now) const {
    return pauseLine(hold(cause, now));
  }

 private:
  std::chrono::milliseconds inUseAfter() const;
  bool outside(SystemTime now) const;

  bool onBattery_ = false;
  std::vector<HourRange> hours_;
  std::int64_t inUseMinutes_ = 0;
  std::vector<std::string> programs_;
  ComputerReaders readers_;
  UserPause* user_ = nullptr;
  // The program the last look saw running, for the line of its pause; the
  // loop's thread alone looks.
  mutable std::string lastProgram_;
};

// The line of the checks at start with its line end, or "" when no choice
// is set (PauseRules::startLine, now).
std::string preferencesReadiness(const PauseRules& pauses);

}  // namespace tessarock
