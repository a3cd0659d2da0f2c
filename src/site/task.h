// A leased task, as the site hands it out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/json.h"
#include "site/task_fwd.h"

namespace tessarock {

struct Task {
  std::string ID;
  std::string Type;
  // A JSON object, or nullopt when the lease carried no "input".
  std::optional<Json> Input;
  std::int64_t RewardCredits = 0;
};

}  // namespace tessarock
