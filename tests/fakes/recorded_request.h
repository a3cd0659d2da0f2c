// One request as a fake peer received it, exact bytes included.
#pragma once

#include <httplib.h>

#include <optional>
#include <string>

namespace tessarock::fakes {

struct RecordedRequest {
  std::string method;
  std::string path;
  httplib::Headers headers;
  std::string body;

  // The value of header `name` (any letter case), or nullopt when absent.
  std::optional<std::string> header(const std::string& name) const {
    const auto it = headers.find(name);
    if (it == headers.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace tessarock::fakes
