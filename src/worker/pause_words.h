// A reason to pause in words, in the two halves that the pause line, the
// loop's published state and the status all use.
#pragma once

#include <string>

namespace tessarock {

// One reason to pause that holds.
struct PauseHold {
  // The reason in words, as the pause line has it ("the computer is on
  // battery power").
  std::string reason;
  // When it clears, in words ("when it is plugged in", "at 22:00"); empty
  // when that is not known.
  std::string clears;
};

// The line that opens the pause, without its line end: "Paused: <reason>;
// work resumes <clears>." ("Paused: <reason>." when `clears` is empty).
inline std::string pauseLine(const PauseHold& hold) {
  return "Paused: " + hold.reason + (hold.clears.empty() ? "" : "; work resumes " + hold.clears) +
         ".";
}

}  // namespace tessarock
