// The process environment, read and written.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tessarock {

// The variable's value, or nullopt when it is unset.
std::optional<std::string> getEnv(const std::string& name);
// Sets the variable for this process and its children.
Status setEnv(const std::string& name, const std::string& value);

}  // namespace tessarock
