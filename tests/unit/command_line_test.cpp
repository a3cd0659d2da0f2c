/*
 * Checks how the worker's arguments become one action, or a refusal naming the offending word.
 */
#include "worker/command_line.h"

#include <gtest/gtest.h>

#include <vector>

namespace tessarock {
namespace {

TEST(CommandLine, WordsItTakesAndTheOneItRefuses) {
  using A = CommandLine::Action;
  struct Case {
    std::vector<const char*> args;
    A action;
    std::string refused;
  };
  // Words match in exact case. With two words the first unknown one is named, or the second if the
  // first is known. An empty word is refused too, so `action` tells a refusal, not `refused`.
  const std::vector<Case> cases = {
      {{}, A::kRun, ""},
      {{"--version"}, A::kVersion, ""},
      {{"--help"}, A::kHelp, ""},
      {{"-h"}, A::kHelp, ""},
      {{"--HELP"}, A::kRefuse, "--HELP"},
      {{"-v"}, A::kRefuse, "-v"},
      {{""}, A::kRefuse, ""},
      {{"--help", "--version"}, A::kRefuse, "--version"},
      {{"start", "--help"}, A::kRefuse, "start"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(line.refused, c.refused);
  }
}

}  // namespace
}  // namespace tessarock
