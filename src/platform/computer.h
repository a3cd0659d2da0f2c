// What the worker may ask about the computer it runs on, so that it can
// leave it alone when the contributor wants: the power source, the time
// since the last keyboard or mouse input, and whether a chosen program runs.
// Each call is cheap (small reads, no process started) and may be made every
// few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarock {

enum class PowerSource { kMains, kBattery };

// Linux's class folder of power supplies.
inline constexpr char kPowerSupplyDir[] = "/sys/class/power_supply";

// Whether the computer runs on battery.
// Linux: reads `powerSupplyDir` (laid out as /sys/class/power_supply): on
// battery when a supply of type Battery that powers the computer (not a
// mouse's or a headset's, scope Device) is present and no supply of type
// Mains or USB is online. No such battery, or no folder at all, is mains.
// Windows: GetSystemPowerStatus; an unknown AC line status, or no system
// battery, is mains. `powerSupplyDir` is not used.
// Errors: the folder or a supply's files could not be read, or the system
// call failed; the caller then takes mains power (it never pauses on a
// guess).
Result<PowerSource> powerSource(const std::string& powerSupplyDir = kPowerSupplyDir);

// The time since the last keyboard or mouse input of the contributor's
// session.
// Windows: GetLastInputInfo against GetTickCount, across the tick count's
// wrap after 49.7 days.
// Errors: this computer offers no way to read it (Linux: not without a
// further library or a helper program); the message says why.
Result<std::chrono::milliseconds> inputIdleTime();

// Milliseconds from the tick `then` to the tick `now` of a 32-bit
// millisecond counter that wraps every 49.7 days.
constexpr std::uint32_t ticksBetween(std::uint32_t then, std::uint32_t now) { return now - then; }

// Linux's folder of processes.
inline constexpr char kProcDir[] = "/proc";

// The first of `names` (program names as the contributor wrote them, no
// path: "game.exe", "steam"), in their order, that names a program running
// now under any user of the computer; nullopt when none does.
// Linux: every process folder in `procDir` (laid out as /proc), matched by
// linuxProcessMatches against its short name (`comm`) and the file name of
// its program (the `exe` link; where that cannot be read, as for another
// user's process, the first word of `cmdline`). A process that ends while
// it is read is skipped.
// Windows: the system's process list, matched by windowsImageMatches
// against each image's file name. `procDir` is not used.
// Errors: the list itself could not be read; the caller then takes none to
// run (it never pauses on a guess).
Result<std::optional<std::string>> runningProgram(const std::vector<std::string>& names,
                                                  const std::string& procDir = kProcDir);

// The kernel keeps a process's short name in this many bytes at most.
inline constexpr std::size_t kShortNameBytes = 15;

// Whether `name` names a Linux process whose short name is `comm` and whose
// program file's name is `file` ("" when unknown): equal to either, or, for
// a name longer than kShortNameBytes, its first kShortNameBytes bytes equal
// to `comm`, unless `file` is known, longer and another name that `comm`
// was cut from.
bool linuxProcessMatches(std::string_view name, std::string_view comm, std::string_view file);

// Whether `name` names the Windows image `image` ("GAME.EXE"): equal with
// case ignored, or so once a trailing ".exe" (any case) is taken off either
// or both. The case rule is the system's for file names; on other systems
// it is ASCII's.
bool windowsImageMatches(std::string_view name, std::string_view image);

}  // namespace tessarock
