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
      {{"--self-test"}, A::kSelfTest, "", ""},
      {{"--self-test", "now"}, A::kRefuse, "now", ""},
      {{"history"}, A::kHistory, "", ""},
      {{"history", "--json", "--days", "90"}, A::kHistory, "", ""},
      {{"history", "--days", "0"}, A::kRefuse, "0", ""},
      {{"history", "--days", "36501"}, A::kRefuse, "36501", ""},
      {{"history", "--days", "+3"}, A::kRefuse, "+3", ""},
      {{"history", "--days"}, A::kRefuse, "--days", ""},
      {{"history", "--days", "2", "--days", "3"}, A::kRefuse, "--days", ""},
      {{"history", "--json", "--json"}, A::kRefuse, "--json", ""},
      {{"history", "--csv"}, A::kRefuse, "--csv", ""},
  };
  for (const Case& c : cases) {
    const CommandLine line = parseCommandLine(c.args);
    EXPECT_EQ(line.action, c.action) << (c.args.empty() ? "(none)" : c.args[0]);
    EXPECT_EQ(line.refused, c.refused);
    EXPECT_EQ(line.autostart, c.autostart);
  }
  const std::vector<const char*> full = {"history", "--days", "90", "--json"};
  const CommandLine line = parseCommandLine(full);
  EXPECT_TRUE(line.json);
  EXPECT_EQ(line.days, 90);
}

}  // namespace
}  // namespace tessarock
