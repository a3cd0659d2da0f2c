// Who may read a file.
#pragma once

#include <string>

namespace tessarock {

// True when users other than the file's owner may read or change `path`
// (POSIX: any group or other permission bit). False when it cannot be told,
// and on Windows, where a file in the user's own folders is private by its
// folder's access list.
bool othersMayAccess(const std::string& path);

}  // namespace tessarock
