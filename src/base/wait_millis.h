// Waits handed to the operating system in whole milliseconds.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tessarock {

// The longest wait a 32-bit count of milliseconds holds (poll(), the Win32
// waits, where the unsigned all-ones value means "forever").
inline constexpr std::chrono::milliseconds kMaxWaitMillis{INT32_MAX};

// The time left until `until`, rounded up to whole milliseconds (a wait that
// ends a little early would only be asked again) and held within 0 and `cap`,
// never more than kMaxWaitMillis.
inline std::int32_t waitMillis(std::chrono::steady_clock::time_point until,
                               std::chrono::milliseconds cap = kMaxWaitMillis) {
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(
      until - std::chrono::steady_clock::now());
  const auto most = std::min(cap, kMaxWaitMillis);
  return static_cast<std::int32_t>(
      std::clamp(left, std::chrono::milliseconds(0), std::max(most, std::chrono::milliseconds(0)))
          .count());
}

}  // namespace tessarock
