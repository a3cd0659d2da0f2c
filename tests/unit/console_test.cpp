#include "platform/console.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "platform/terminal.h"

namespace tessarock {
namespace {

TEST(ConsoleSecret, ShortPlaceholdersAreHiddenWholeAndRealTokensEverywhere) {
  struct Case {
    const char* secret;
    const char* line;
    const char* shown;
  } cases[] = {
      // A one-letter placeholder leaves the words it sits in alone.
      {"t", "Site: https://tessarock.app", "Site: https://tessarock.app"},
      {"t", "bad token Bearer t!", "bad token Bearer [hidden]!"},
      {"t", "t", "[hidden]"},
      {"t", "t t,t", "[hidden] [hidden],[hidden]"},
      {"t", "https://t.example/x", "https://[hidden].example/x"},
      {"test", "token=test; tested, retest, test_1, test-2, 1test", "token=[hidden]; tested, "
                                                                    "retest, test_1, test-2, 1test"},
      {"abc1234", "abc1234abc1234 (abc1234)", "abc1234abc1234 ([hidden])"},
      // From kWholeTokenLength bytes on, every occurrence goes, whatever is
      // around it.
      {"changeme", "xchangemex changeme", "x[hidden]x [hidden]"},
      {"tok-3f9a1c0e7b2d", "Bearer tok-3f9a1c0e7b2d", "Bearer [hidden]"},
      {"tok-3f9a1c0e7b2d", "abctok-3f9a1c0e7b2dtok-3f9a1c0e7b2d_x",
       "abc[hidden][hidden]_x"},
      {"tok-3f9a1c0e7b2d", "tok-3f9a1c0e7b2", "tok-3f9a1c0e7b2"},
      {"aaaaaaaa", "aaaaaaaaaaaa", "[hidden]aaaa"},
      {"", "nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.secret) + " in " + c.line);
    // Matches are taken from the left without overlap: of twelve a's, the first eight are hidden
    // and four stay. An empty secret matches nowhere.
    EXPECT_EQ(hideSecret(c.line, c.secret), c.shown);
  }
}

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The log's lines with their time taken off, each checked to be one.
std::vector<std::string> entries(const fs::path& p) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}( |$))");
  std::vector<std::string> out;
  std::istringstream lines(slurp(p));
  for (std::string line; std::getline(lines, line);) {
    EXPECT_TRUE(std::regex_search(line, stamp)) << line;
    out.push_back(line.size() > 20 ? line.substr(20) : "");
  }
  return out;
}

class ConsoleLog : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("tessarock-console-log-" +
            std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(dir_);
  }
  void TearDown() override {
    consoleCloseLog();
    fs::remove_all(dir_);
  }
  fs::path dir_;
};

TEST_F(ConsoleLog, EveryLineAsShownWithItsTimeAndAPullAsItsLastDrawing) {
  // Missing folders are made.
  const fs::path log = dir_ / "sub" / "worker.log";
  ASSERT_TRUE(consoleOpenLog(log.string()));
  consoleHideSecret("tok-log-9e1d2c3b4a");
  consoleWrite("Leased t1 (ai_pinescript_generation)\nReport error: bad token tok-log-9e1d2c3b4a");
  consoleWrite("\n\n");
  consoleWrite("a bell \a here\n");
  consoleWrite("Pulling qwen: 10%");
  consoleReturnToLineStart();
  consoleWrite("Pulling qwen: 55%");
  consoleReturnToLineStart();
  consoleWrite("Pulling qwen: 100%   ");
  consoleWrite("\n");
  consoleWrite("half a line, ");
  consoleCloseLog();
  consoleWrite("not logged\n");
  EXPECT_EQ(entries(log), (std::vector<std::string>{
                              "Leased t1 (ai_pinescript_generation)",
                              "Report error: bad token [hidden]",
                              "",
                              "a bell \\x07 here",
                              "Pulling qwen: 100%",
                          }));
#ifndef _WIN32
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ConsoleLog, MovesAsideAtItsSizeKeepingThreeOlderFiles) {
  fs::create_directories(dir_);
  const fs::path log = dir_ / "worker.log";
  // 20 bytes of time, 9 of text and a line end: three lines to a file.
  ASSERT_TRUE(consoleOpenLog(log.string(), 95));
  for (int i = 10; i < 24; ++i) consoleWrite("line " + std::to_string(i) + "..\n");
  const auto file = [&](const std::string& suffix) { return fs::path(log.string() + suffix); };
  EXPECT_EQ(entries(log), (std::vector<std::string>{"line 22..", "line 23.."}));
  EXPECT_EQ(entries(file(".1")), (std::vector<std::string>{"line 19..", "line 20..", "line 21.."}));
  EXPECT_EQ(entries(file(".2")), (std::vector<std::string>{"line 16..", "line 17..", "line 18.."}));
  EXPECT_EQ(entries(file(".3")), (std::vector<std::string>{"line 13..", "line 14..", "line 15.."}));
  EXPECT_FALSE(fs::exists(file(".4")));
  for (const char* suffix : {"", ".1", ".2", ".3"}) EXPECT_LE(fs::file_size(file(suffix)), 95u);
  // A line longer than the whole file is cut to it.
  consoleWrite(std::string(300, 'x') + "\n");
  EXPECT_EQ(fs::file_size(log), 95u);
  EXPECT_EQ(entries(file(".1")), (std::vector<std::string>{"line 22..", "line 23.."}));
}

TEST_F(ConsoleLog, AnExistingLogIsAppendedToAndMadePrivate) {
  fs::create_directories(dir_);
  const fs::path log = dir_ / "worker.log";
  std::ofstream(log, std::ios::binary) << "2027-01-01 10:00:00 from before\n";
  fs::permissions(log, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                           fs::perms::others_read);
  ASSERT_TRUE(consoleOpenLog(log.string()));
  consoleWrite("again\n");
  EXPECT_EQ(entries(log), (std::vector<std::string>{"from before", "again"}));
#ifndef _WIN32
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
#endif
}

TEST_F(ConsoleLog, APathThatCannotBeALogIsAnError) {
  fs::create_directories(dir_ / "folder");
  std::ofstream(dir_ / "file") << "x";
  auto inFolder = consoleOpenLog((dir_ / "folder").string());
  ASSERT_FALSE(inFolder);
  auto underFile = consoleOpenLog((dir_ / "file" / "worker.log").string());
  ASSERT_FALSE(underFile);
#ifndef _WIN32
  EXPECT_EQ(inFolder.error().message(), "open " + (dir_ / "folder").string() + ": Is a directory");
  fs::create_symlink(dir_ / "file", dir_ / "link.log");
  EXPECT_FALSE(consoleOpenLog((dir_ / "link.log").string()));
#endif
  consoleWrite("the console goes on\n");
}

}  // namespace
}  // namespace tessarock
