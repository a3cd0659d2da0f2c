// The checks at start: before the first lease the worker looks once at each
// peer it depends on and tells the contributor, one line each, whether it
// will work and what to do when it will not, instead of letting the first
// task fail minutes or hours later.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "config/config.h"
#include "config/limits.h"
#include "worker/preferences.h"

namespace tessarock {

// Prints the line of each task kind's check (the model server's, Python's),
// `stateLines` (what the
// loop found of its state folder) and the settings' lines (from `report`,
// what loading `cfg` found), the line of `pauses` when it has one, then an
// empty line. Every check is bounded by `limits` and ends early on a stop
// request, and a check cut short so prints no line (what it saw says
// nothing about the peer); none of them stops the start (a peer may come up
// later). The lines go through consoleWrite, which hides the token and the
// API key once the caller has registered them (consoleHideSecret).
void checkReadiness(const Config& cfg, const ConfigReport& report, const Limits& limits,
                    const std::vector<std::string>& stateLines = {},
                    const PauseRules* pauses = nullptr);

// Which settings file was read (or where none was found), whether others
// may read it, every value that could not be used, and the worker's version.
std::vector<std::string> settingsReadiness(const ConfigReport& report);

}  // namespace tessarock
