/*
 * Judges access from the mode bits alone, following symbolic links through stat.
 */
#include <sys/stat.h>

#include "platform/permissions.h"

namespace tessarock {

bool othersMayAccess(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  return (st.st_mode & 077) != 0;
}

}  // namespace tessarock
