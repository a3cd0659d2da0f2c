// A leased task, as the site hands it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"

namespace tessarock {

struct Task {
  std::string ID;
  std::string Type;
  // A JSON object, or nullopt when the lease carried no "input".
  std::optional<Json> Input;
  std::int64_t RewardCredits = 0;
};

// What a task produces and the site receives as "result": a JSON object, or
// nullopt (reported as null).
using ResultMap = std::optional<Json>;

}  // namespace tessarock
