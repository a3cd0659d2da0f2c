/*
 * Runs searchPath through a table of PATH strings under POSIX or Windows rules and compares the
 * found path or the exact error text. rulesFor replaces the file system with a set of directories,
 * so both rule sets run in the same test.
 */
#include "platform/search_path.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace tessarock {
namespace {

// A directory tree where `holding` lists the directories that hold "tool".
SearchPathRules rulesFor(bool windows, std::set<std::string> holding) {
  SearchPathRules rules;
  if (windows) {
    rules.separator = ';';
    rules.dropQuotes = true;
    rules.variable = "%PATH%";
    rules.absolute = windowsAbsolute;
  } else {
    // Separator and variable name keep their defaults here; the POSIX rows need them to be ':' and
    // "$PATH".
    rules.absolute = posixAbsolute;
  }
  // The set moves into the closure, so the lookup outlives this call. The '|' joint shows which
  // directory string arrived: the quoted "C:\x y" is found only once its quotes are gone.
  rules.lookIn = [holding = std::move(holding)](const std::string& dir) -> std::optional<std::string> {
    if (holding.count(dir) == 0) return std::nullopt;
    return dir + "|tool";
  };
  return rules;
}

// An empty entry is looked up as ".". A relative hit does not end the search: ":/b" with both
// holding gives "/b|tool", while "/a:" with only "." holding gives the relative error.
TEST(SearchPath, TakesTheFirstAbsoluteEntryAndRefusesTheCurrentDirectory) {
  const std::string relative = "exec: \"tool\": cannot run executable found relative to current directory";
  struct Case {
    bool windows;
    std::string path;
    std::set<std::string> holding;
    std::string found;  // empty: `error`
    std::string error = {};
  } cases[] = {
      {false, "/a:/b", {"/a", "/b"}, "/a|tool"},
      {false, "/a:/b", {"/b"}, "/b|tool"},
      {false, ":/b", {".", "/b"}, "/b|tool"},
      {false, "/a:", {"."}, "", relative},
      {false, "bin:/a", {"bin"}, "", relative},
      {false, "", {"."}, "", relative},
      {false, "/a", {}, "", "exec: \"tool\": executable file not found in $PATH"},
      {true, "C:\\a;\\\\srv\\share", {"\\\\srv\\share"}, "\\\\srv\\share|tool"},
      {true, "\"C:\\x y\";C:/b", {"C:\\x y"}, "C:\\x y|tool"},
      {true, "C:a;\\a;C:\\b", {"C:a", "\\a"}, "", relative},
      {true, ";C:\\b", {".", "C:\\b"}, "C:\\b|tool"},
      {true, "C:\\b", {}, "", "exec: \"tool\": executable file not found in %PATH%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = searchPath("tool", c.path, rulesFor(c.windows, c.holding));
    if (c.found.empty()) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.found);
    }
  }
}

}  // namespace
}  // namespace tessarock
