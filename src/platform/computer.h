// What the worker may ask about the computer it runs on, so that it can
// leave it alone when the contributor wants: the power source and the time
// since the last keyboard or mouse input. Each call is cheap (a few small
// reads, no process started) and may be made every few seconds.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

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

}  // namespace tessarock
