// The walk through PATH that both process runners share; what a directory
// holds is asked of the operating system by the caller. Pure: no OS call.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarock {

struct SearchPathRules {
  // Between two entries: ':' on POSIX, ';' on Windows.
  char separator = ':';
  // Windows allows double quotes in an entry (around a directory with
  // blanks); they are dropped.
  bool dropQuotes = false;
  // How the error names the variable: "$PATH" or "%PATH%".
  std::string_view variable = "$PATH";
  // Whether an entry names the same directory whatever the current one is.
  std::function<bool(std::string_view dir)> absolute;
  // The full path of the program in `dir` ("." for an empty entry), or
  // nullopt when `dir` holds none.
  std::function<std::optional<std::string>(const std::string& dir)> lookIn;
};

// The first absolute entry of `pathValue` whose directory holds the program
// `name`, as `rules.lookIn` finds it. An entry that is empty, "." or
// otherwise relative stands for the current directory or a place below it,
// which may be anyone's: it is skipped, and when only such an entry holds the
// program the error says so.
//
// Errors: `exec: "NAME": cannot run executable found relative to current
// directory`; `exec: "NAME": executable file not found in <variable>`.
Result<std::string> searchPath(const std::string& name, std::string_view pathValue,
                               const SearchPathRules& rules);

// An absolute POSIX path: it starts with '/'.
bool posixAbsolute(std::string_view dir);
// An absolute Windows path: a drive with its root ("C:\", "c:/") or a UNC
// share ("\\server\share"). "C:dir" and "\dir" depend on the current drive
// or directory.
bool windowsAbsolute(std::string_view dir);

}  // namespace tessarock
