/*
 * Walks a separated directory list in order and returns the first hit in an absolute directory. A
 * hit in a relative or empty entry is never returned; it only changes the final error. The
 * caller's rules supply the separator, the absolute test and the lookup.
 */
#include "platform/search_path.h"

#include <algorithm>

#include "base/text.h"

namespace tessarock {

Result<std::string> searchPath(const std::string& name, std::string_view pathValue,
                               const SearchPathRules& rules) {
  bool onlyRelative = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = pathValue.find(rules.separator, start);
    std::string dir(pathValue.substr(start, end == std::string_view::npos ? end : end - start));
    // Must precede the absolute test: a leading quote would make "C:\bin" look relative.
    if (rules.dropQuotes) dir.erase(std::remove(dir.begin(), dir.end(), '"'), dir.end());
    if (!rules.absolute(dir)) {
      // Looked at only to say why nothing was found.
      if (rules.lookIn(dir.empty() ? std::string(".") : dir)) onlyRelative = true;
    } else if (auto found = rules.lookIn(dir)) {
      return *found;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (onlyRelative)
    return fail("exec: " + quote(name) +
                ": cannot run executable found relative to current directory");
  return fail("exec: " + quote(name) + ": executable file not found in " +
              std::string(rules.variable));
}

bool posixAbsolute(std::string_view dir) { return !dir.empty() && dir.front() == '/'; }

bool windowsAbsolute(std::string_view dir) {
  const auto slash = [](char c) { return c == '\\' || c == '/'; };
  const auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  // C:\bin passes; C:bin depends on the drive's current directory and \bin on the current drive,
  // so both fail.
  if (dir.size() >= 3 && letter(dir[0]) && dir[1] == ':' && slash(dir[2])) return true;
  return dir.size() >= 2 && slash(dir[0]) && slash(dir[1]);
}

}  // namespace tessarock
