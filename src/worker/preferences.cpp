/*
 * Turns the pause settings and readings of the computer into conditions, reports when a pause
 * begins or ends, and words both for the console. A look by PauseRules yields PauseConditions,
 * PauseTracker::update compares them with the causes that held before, and hold() words the cause
 * it hands back. Two things carry over between calls: the tracker's ordered list of causes, and
 * lastProgram_, which look() writes and hold() reads, so a program's pause has to be worded after
 * the look that saw it.
 */
#include "worker/preferences.h"

#include <algorithm>
#include <utility>

#include "platform/clock.h"
#include "worker/user_pause.h"

namespace tessarock {
namespace {

using std::chrono::minutes;

std::string minutesText(std::int64_t n) {
  return std::to_string(n) + (n == 1 ? " minute" : " minutes");
}

// "steam", "steam or blender", "game.exe, obs64.exe or steam".
std::string eitherOf(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += i + 1 == names.size() ? " or " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

ComputerReaders computerReaders() {
  return {[] { return powerSource(); }, [] { return inputIdleTime(); },
          [](const std::vector<std::string>& names) { return runningProgram(names); }};
}

std::optional<SystemTime> nextActiveTime(const std::vector<HourRange>& ranges, SystemTime now) {
  if (ranges.empty()) return std::nullopt;
  // A moment already inside comes back unrounded; the search below starts at a whole minute, so
  // 22:00:30 in 22:00-07:00 would otherwise yield 22:01.
  if (insideActiveHours(ranges, localMinuteOfDay(now))) return now;
  // Minute by minute along real time, so that the wall clock's jumps are
  // lived through as they happen; zones keep whole-minute offsets, so whole
  // minutes of real time are whole minutes of the wall clock. At most three
  // days of minutes, each a cheap conversion, and only when a line needs it.
  const auto first = std::chrono::ceil<minutes>(now);
  // Rounding up keeps the result from lying before `now`: at 21:58:30 with 22:00-07:00 the loop
  // tries 21:59, then returns 22:00.
  for (auto t = first; t < first + std::chrono::days(3); t += minutes(1)) {
    if (insideActiveHours(ranges, localMinuteOfDay(t))) return t;
  }
  return std::nullopt;
}

PauseTracker::Change PauseTracker::update(const PauseConditions& now) {
  // Taken before holding_ changes, since paused() only reads that list.
  const bool wasPaused = paused();
  const auto holds = [&](PauseCause c) {
    switch (c) {
      case PauseCause::kBattery: return now.onBattery;
      case PauseCause::kHours: return now.outsideHours;
      case PauseCause::kInUse: return now.inUse;
      case PauseCause::kProgram: return !now.program.empty();
      case PauseCause::kUser: return now.byUser;
    }
    return false;
  };
  // Cleared causes leave and the rest keep their order, so the front stays the one that began
  // first. With battery then hours holding, unplugging's end leaves hours alone in the list: still
  // paused, so no change is reported.
  std::erase_if(holding_, [&](PauseCause c) { return !holds(c); });
  for (PauseCause c :
       {PauseCause::kBattery, PauseCause::kHours, PauseCause::kInUse, PauseCause::kProgram,
        PauseCause::kUser}) {
    // The search keeps a cause that still holds from being added twice. New ones go to the back,
    // in PauseCause order when several begin at one look.
    if (holds(c) && std::find(holding_.begin(), holding_.end(), c) == holding_.end())
      holding_.push_back(c);
  }
  // The list was empty before this look, so its front is the first in PauseCause order of those
  // that just began.
  if (!wasPaused && paused()) return {Change::Kind::kPaused, holding_.front()};
  if (wasPaused && !paused()) return {Change::Kind::kResumed};
  return {};
}

PauseRules::PauseRules(const Config& cfg, ComputerReaders readers, UserPause* user)
    : onBattery_(cfg.PauseOnBattery),
      hours_(cfg.ActiveHours),
      inUseMinutes_(cfg.PauseWhenInUseMinutes),
      programs_(cfg.PauseWhileRunning),
      readers_(std::move(readers)),
      user_(user) {}

// A non-null `user` is enough even while no pause is asked for, because one may come at any later
// look.
bool PauseRules::any() const {
  return onBattery_ || !hours_.empty() || inUseMinutes_ > 0 || !programs_.empty() ||
         user_ != nullptr;
}

std::chrono::milliseconds PauseRules::inUseAfter() const { return minutes(inUseMinutes_); }

// No ranges means no restriction, so the empty case has to be ruled out before the clock is
// compared.
bool PauseRules::outside(SystemTime now) const {
  return !hours_.empty() && !insideActiveHours(hours_, localMinuteOfDay(now));
}

// Takes its own readings and leaves lastProgram_ alone, so it can be called before any look.
// Unlike look(), it words a reading that fails instead of passing over it.
std::string PauseRules::startLine(SystemTime now) const {
  std::vector<std::string> parts;
  if (onBattery_) {
    auto power = readers_.power();
    if (!power) {
      parts.push_back("pauses on battery (the power source cannot be read: " +
                      power.error().message() + "; counts as mains power)");
    } else if (*power == PowerSource::kBattery) {
      parts.push_back("pauses on battery (now on battery power: waits until plugged in)");
    } else {
      parts.push_back("pauses on battery (now on mains power)");
    }
  }
  if (!hours_.empty()) {
    std::string part = "active " + formatActiveHours(hours_);
    if (!outside(now)) {
      part += " (now inside)";
    } else if (auto at = nextActiveTime(hours_, now)) {
      part += " (now outside: waits until " + clockText(localMinuteOfDay(*at)) + ")";
    } else {
      part += " (now outside)";
    }
    parts.push_back(std::move(part));
  }
  if (inUseMinutes_ > 0) {
    const std::string part = "pauses while in use until " + minutesText(inUseMinutes_) +
                             " without input";
    auto idle = readers_.inputIdle();
    if (!idle) {
      parts.push_back("pauses while in use: cannot be honoured here (" + idle.error().message() +
                      "), so it is off");
    } else if (*idle < inUseAfter()) {
      // The comparison is strict, as in look(): with 5 minutes chosen, an idle time of exactly 5
      // minutes already counts as idle.
      parts.push_back(part + " (now in use: waits)");
    } else {
      parts.push_back(part + " (now idle)");
    }
  }
  if (!programs_.empty()) {
    const std::string part = "pauses while " + eitherOf(programs_) + " runs";
    auto running = readers_.programs(programs_);
    if (!running) {
      parts.push_back(part + " (the process list cannot be read: " + running.error().message() +
                      "; counts as none running)");
    } else if (*running) {
      // The first star opens the Result, the second the optional name inside it.
      parts.push_back(part + " (now " + **running + " runs: waits until it ends)");
    } else {
      parts.push_back(part + " (none runs now)");
    }
  }
  if (parts.empty()) return "";
  std::string line = "Preferences: ";
  for (std::size_t i = 0; i < parts.size(); ++i) line += (i > 0 ? "; " : "") + parts[i];
  return line + ".";
}

PauseConditions PauseRules::look(SystemTime now) const {
  PauseConditions c;
  if (onBattery_) {
    auto power = readers_.power();
    // A failed reading gives false here, the same as mains power.
    c.onBattery = power && *power == PowerSource::kBattery;
  }
  c.outsideHours = outside(now);
  if (inUseMinutes_ > 0) {
    auto idle = readers_.inputIdle();
    c.inUse = idle && *idle < inUseAfter();
  }
  if (!programs_.empty()) {
    auto running = readers_.programs(programs_);
    if (running && *running) c.program = **running;
    // Overwritten at each look, also with "" when none of the programs runs, so the name lasts
    // only until the next look.
    lastProgram_ = c.program;
  }
  c.byUser = user_ != nullptr && user_->holds(now).has_value();
  return c;
}

PauseHold PauseRules::hold(PauseCause cause, SystemTime now) const {
  switch (cause) {
    case PauseCause::kBattery:
      return {"the computer is on battery power", "when it is plugged in"};
    case PauseCause::kHours: {
      PauseHold h{"outside the active hours (" + formatActiveHours(hours_) + ")", ""};
      // When no active minute is found within the search, `clears` stays empty and pauseLine
      // leaves out when work resumes.
      if (auto at = nextActiveTime(hours_, now)) h.clears = "at " + clockText(localMinuteOfDay(*at));
      return h;
    }
    case PauseCause::kInUse:
      return {"the computer is in use", "after " + minutesText(inUseMinutes_) + " without input"};
    case PauseCause::kProgram:
      return {lastProgram_ + " is running", "when it ends"};
    case PauseCause::kUser: {
      // Asked again rather than kept from the look, so the pause may have ended in between; that
      // case and a pause without an end both pass on no end time.
      const auto held = user_ != nullptr ? user_->holds(now) : std::nullopt;
      return userPauseHold(held ? held->until : std::nullopt,
                           [](SystemTime t) { return localMinuteOfDay(t); });
    }
  }
  return {};
}

std::string preferencesReadiness(const PauseRules& pauses) {
  const std::string line = pauses.startLine(std::chrono::system_clock::now());
  return line.empty() ? line : line + "\n";
}

}  // namespace tessarock
