// The process list and the logon entry on Windows: a helper program (the
// tests' own child, copied under chosen names) started and ended by the
// test, and the worker's --autostart read back with the system's reg tool.
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/autostart.h"
#include "platform/computer.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A copy of the helper that sleeps until ended.
class Helper final {
 public:
  explicit Helper(const fs::path& exe) {
    std::wstring cmd = L"\"" + exe.wstring() + L"\" --sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    EXPECT_TRUE(CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                               nullptr, nullptr, &si, &pi_))
        << GetLastError();
    if (pi_.hThread != nullptr) CloseHandle(pi_.hThread);
  }
  ~Helper() { end(); }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  void end() {
    if (pi_.hProcess == nullptr) return;
    TerminateProcess(pi_.hProcess, 1);
    WaitForSingleObject(pi_.hProcess, 10000);
    CloseHandle(pi_.hProcess);
    pi_.hProcess = nullptr;
  }

 private:
  PROCESS_INFORMATION pi_{};
};

class WindowsComputer : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        fs::temp_directory_path() / ("tessarock-computer-" + std::to_string(GetCurrentProcessId()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  fs::path copy(const std::u8string& name) {
    const fs::path p = dir_ / fs::path(name);
    fs::copy_file(TESSAROCK_FAKE_PYTHON, p);
    return p;
  }
  fs::path dir_;
};

std::optional<std::string> running(const std::vector<std::string>& names) {
  auto r = runningProgram(names);
  EXPECT_TRUE(r) << r.error().message();
  return r ? *r : std::nullopt;
}

TEST_F(WindowsComputer, TheProcessListByNameWithCaseIgnoredAndWithOrWithoutExe) {
  EXPECT_EQ(running({"tessa-helper"}), std::nullopt);
  Helper helper(copy(u8"Tessa-Helper.exe"));
  Helper accented(copy(u8"\u00c4rger.exe"));
  for (const char* name :
       {"tessa-helper", "TESSA-HELPER.EXE", "Tessa-Helper.exe", "tessa-helper.Exe"})
    EXPECT_EQ(running({"nothing-like-it.exe", name}), name);
  EXPECT_EQ(running({"\xc3\xa4rger"}), "\xc3\xa4rger");  // case of a non-ASCII letter
  for (const char* name : {"tessa-help", "tessa-helper.ex", "tessa-helper.exe.exe", "helper"})
    EXPECT_EQ(running({name}), std::nullopt) << name;
  helper.end();
  accented.end();
  EXPECT_EQ(running({"tessa-helper", "\xc3\xa4rger.exe"}), std::nullopt);
}

// reg's answer for the worker's value: its output, or "" when there is none.
std::string regQuery() {
  auto r =
      runProcess("reg", {"query", std::string("HKCU\\") + kAutostartKey, "/v", kAutostartValueName},
                 "", std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(r) << r.error().message();
  return r && r->exitStatus == 0 ? r->out : "";
}

std::string worker(const std::vector<std::string>& args, int status = 0) {
  auto r = runProcess(TESSAROCK_WORKER_EXE, args, "", std::chrono::steady_clock::now() + 60s);
  EXPECT_TRUE(r) << r.error().message();
  if (!r) return "";
  EXPECT_EQ(r->exitStatus, status) << r->out;
  return r->out;
}

TEST(Autostart, TheRunEntryWrittenReadBackReplacedAndRemoved) {
  // The full path, drive and all, as the worker finds its own.
  const std::string exe = utf8(fs::absolute(fs::path(TESSAROCK_WORKER_EXE)).make_preferred());
  (void)removeAutostart();
  EXPECT_EQ(worker({"--autostart"}),
            "Autostart is off; tessarock-worker --autostart on makes the worker start when you "
            "log on.\n");
  EXPECT_EQ(worker({"--autostart", "off"}), "Autostart was already off.\n");

  // An entry a moved worker left behind is replaced.
  ASSERT_TRUE(setAutostartCommand("\"C:\\Old Place\\tessarock-worker.exe\""));
  EXPECT_EQ(worker({"--autostart"}),
            "Autostart is on for C:\\Old Place\\tessarock-worker.exe, not for this worker (" + exe +
                "); tessarock-worker --autostart on points it here.\n");
  EXPECT_EQ(worker({"--autostart", "on"}),
            "Autostart on: " + exe +
                " starts when you log on (in place of C:\\Old Place\\tessarock-worker.exe).\n");
  const std::string listed = regQuery();
  EXPECT_NE(listed.find(kAutostartValueName), std::string::npos) << listed;
  EXPECT_NE(listed.find("REG_SZ"), std::string::npos) << listed;
  EXPECT_NE(listed.find("\"" + exe + "\""), std::string::npos) << listed;
  EXPECT_EQ(autostartCommand().value(), "\"" + exe + "\"");
  EXPECT_EQ(worker({"--autostart", "on"}), "Autostart on: " + exe + " starts when you log on.\n");
  EXPECT_EQ(worker({"--autostart"}), "Autostart is on for " + exe + ".\n");

  EXPECT_EQ(worker({"--autostart", "off"}),
            "Autostart off: the worker no longer starts when you log on.\n");
  EXPECT_EQ(regQuery(), "");
  EXPECT_EQ(autostartCommand().value(), std::nullopt);
}

}  // namespace
}  // namespace tessarock

#endif
