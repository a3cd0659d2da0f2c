// The JSON value type by name only (nlohmann's forward declarations), for
// headers that pass values by reference or declare functions returning one.
// Code that builds, reads or holds values includes base/json.h.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace tessarock {

using Json = nlohmann::json;

}  // namespace tessarock
