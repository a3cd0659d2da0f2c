#pragma once

#include <string>

namespace tessarock {

// The current time in UTC as RFC 3339 with whole seconds: 2026-12-15T06:40:57Z.
std::string nowRFC3339();

}  // namespace tessarock
