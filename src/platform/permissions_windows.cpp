/*
 * Answers false for every path without looking at the file.
 */
#include "platform/permissions.h"

namespace tessarock {

bool othersMayAccess(const std::string& path) {
  (void)path;
  return false;
}

}  // namespace tessarock
