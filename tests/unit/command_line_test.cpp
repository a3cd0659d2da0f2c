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
    std::string autostart = "";
  };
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
      {{"--autostart"}, A::kAutostart, "", ""},
      {{"--autostart", "on"}, A::kAutostart, "", "on"},
      {{"--autostart", "off"}, A::kAutostart, "", "off"},
      {{"--autostart", "ON"}, A::kRefuse, "ON"},
      {{"--autostart", "yes"}, A::kRefuse, "yes"},
      {{"--autostart", "on", "now"}, A::kRefuse, "now"},
      {{"--help", "--autostart"}, A::kRefuse, "--autostart"},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(line.refused, c.refused);
    EXPECT_EQ(line.autostart, c.autostart);
  }
}

}  // namespace
}  // namespace tessarock
