// Files and directories.
#pragma once

#include <string>

#include "base/error.h"

namespace tessarock {

// The full path of the running executable.
Result<std::string> executablePath();
// The directory part of `path` ("" when it has none).
std::string directoryOf(const std::string& path);
// `dir` and `name` joined with the platform's separator.
std::string joinPath(const std::string& dir, const std::string& name);
// The whole file.
Result<std::string> readFile(const std::string& path);
// Creates a fresh directory "<prefix><random decimal>" in the system's
// temporary location, for its owner only; retries a name that exists.
Result<std::string> makeTempDir(const std::string& prefix);
// Creates (or truncates) `path` with `data`, readable and writable by its
// owner only.
Status writePrivateFile(const std::string& path, const std::string& data);
// Removes `path` and everything below it.
Status removeTree(const std::string& path);

}  // namespace tessarock
