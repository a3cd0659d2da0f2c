/*
 * Reads and writes the environment through the C library, keeping an unset variable apart from an
 * empty one.
 */
#include <cerrno>
#include <cstdlib>

#include "platform/env.h"
#include "platform/os_error_posix.h"

namespace tessarock {

std::optional<std::string> getEnv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

Status setEnv(const std::string& name, const std::string& value) {
  // A zero byte would end the C string early and silently set a shortened name or value.
  if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos ||
      value.find('\0') != std::string::npos)
    return fail("setenv " + name + ": invalid argument");
  if (::setenv(name.c_str(), value.c_str(), 1) != 0)
    return fail(osError("setenv " + name, errno));
  return {};
}

}  // namespace tessarock
