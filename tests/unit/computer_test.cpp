// The process list's rules: how a chosen name meets a process, and the
// Linux reading of a /proc laid out by the test.
#include "platform/computer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace tessarock {
namespace {

TEST(ProcessNames, LinuxShortNameAndProgramFile) {
  struct Case {
    const char* name;
    const char* comm;
    const char* file;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"steam", "steam", "steam", true},
      {"steam", "steamwebhelper", "steamwebhelper", false},
      {"Steam", "steam", "steam", false},  // Linux names keep their case
      // A program that names its process otherwise still has its file.
      {"blender", "blender:render", "blender", true},
      {"blender", "blender", "", true},
      // Kernel threads: a short name, no program file.
      {"kworker/0:1", "kworker/0:1", "", true},
      // The kernel keeps 15 bytes of a longer name.
      {"obs-studio-portable", "obs-studio-port", "obs-studio-portable", true},
      {"obs-studio-portable", "obs-studio-port", "", true},
      // A script: its name is the short one, its program the interpreter.
      {"render-farm-agent.py", "render-farm-age", "python3.11", true},
      // Another program whose name was cut to the same 15 bytes.
      {"obs-studio-portable", "obs-studio-port", "obs-studio-port-x", false},
      // Only a short name of the full 15 bytes was cut.
      {"obs-studio-portable", "obs-studio-po", "", false},
      {"obs-studio-portabl", "obs-studio-portable", "", false},
      {"", "", "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(linuxProcessMatches(c.name, c.comm, c.file), c.matches)
        << c.name << " / " << c.comm << " / " << c.file;
  }
}

TEST(ProcessNames, WindowsCaseAndExe) {
  struct Case {
    const char* name;
    const char* image;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"game.exe", "game.exe", true}, {"GAME.EXE", "game.exe", true},
      {"game", "Game.exe", true},     {"game.Exe", "GAME.EXE", true},
      {"System", "System", true},     {"system.exe", "System", true},
      {"game", "game.com", false},    {"game.ex", "game.exe", false},
      {"gam", "game.exe", false},     {"game.exe.exe", "game.exe", false},
      {".exe", "game.exe", false},    {"game", "", false},
      {"", "game.exe", false},        {"obs64.exe", "obs32.exe", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(windowsImageMatches(c.name, c.image), c.matches) << c.name << " / " << c.image;
  }
}

#ifndef _WIN32
namespace fs = std::filesystem;

// A stand-in for /proc: process folders with their comm, exe link and
// command line ("" leaves the file out).
class FakeProc : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessarock-proc-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void process(const std::string& pid, const std::string& comm, const std::string& exe,
               const std::string& cmdline) {
    const fs::path p = dir_ / pid;
    fs::create_directories(p);
    if (!comm.empty()) std::ofstream(p / "comm") << comm << "\n";
    // "-": an exe that cannot be read as a link, as another user's is not.
    if (exe == "-") {
      std::ofstream(p / "exe") << "";
    } else if (!exe.empty()) {
      fs::create_symlink(exe, p / "exe");
    }
    if (!cmdline.empty()) std::ofstream(p / "cmdline", std::ios::binary) << cmdline;
  }

  Result<std::optional<std::string>> running(const std::vector<std::string>& names) {
    return runningProgram(names, dir_.string());
  }

  fs::path dir_;
};

TEST_F(FakeProc, TheFirstChosenNameThatRunsWins) {
  process("1", "systemd", "/usr/lib/systemd/systemd", std::string("/sbin/init\0splash\0", 18));
  process("412", "steam", "/home/ann/.steam/ubuntu12_32/steam", "");
  // Another user's process: no exe link to read, its command line instead.
  process("977", "blender:render", "-", std::string("/opt/blender/blender\0-b\0", 24));
  // A kernel thread: no program file, and its command line is not read.
  process("2", "kthreadd", "", std::string("steam\0", 6));
  // An updated program keeps its old file, which the link marks.
  process("1200", "obs", "/usr/bin/obs (deleted)", "");
  // Not processes, or gone before they could be read.
  process("self", "steam", "", "");
  process("0123", "steam", "", "");
  process("2048", "", "", "");
  std::ofstream(dir_ / "uptime") << "1.0 1.0\n";

  EXPECT_EQ(running({"steam", "blender"}).value(), "steam");
  EXPECT_EQ(running({"blender", "steam"}).value(), "blender");
  EXPECT_EQ(running({"game.exe", "obs"}).value(), "obs");
  EXPECT_EQ(running({"init"}).value(), std::nullopt);  // the link wins over argv[0]
  EXPECT_EQ(running({"splash", "steamwebhelper", "ann"}).value(), std::nullopt);
  EXPECT_EQ(running({}).value(), std::nullopt);
}

TEST_F(FakeProc, AFolderThatCannotBeReadIsAnError) {
  auto r = runningProgram({"steam"}, (dir_ / "missing").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "opendir " + (dir_ / "missing").string() + ": No such file or directory");
}

TEST(ProcessList, FindsThisVeryProcess) {
  // The test program's own short name, as the real /proc has it.
  std::ifstream comm("/proc/self/comm");
  std::string name;
  std::getline(comm, name);
  ASSERT_FALSE(name.empty());
  auto r = runningProgram({"no-such-program-here", name});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(*r, name);
}
#endif

}  // namespace
}  // namespace tessarock
