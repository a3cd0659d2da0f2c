// Files and directories on Windows: the private temporary directory, its
// file, and reading.
#ifdef _WIN32

#include <windows.h>
// after windows.h, which they need
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "fakes/env_vars.h"
#include "platform/env.h"
#include "base/text.h"
#include "platform/files.h"
#include "platform/os_error_windows.h"
#include "platform/process.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

namespace fs = std::filesystem;

std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// The current user's SID as text ("S-1-5-...").
std::string currentUser() {
  HANDLE token = nullptr;
  EXPECT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> user(size);
  EXPECT_TRUE(GetTokenInformation(token, TokenUser, user.data(), size, &size));
  CloseHandle(token);
  wchar_t* sid = nullptr;
  EXPECT_TRUE(ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &sid));
  const std::string text = narrow(sid);
  LocalFree(sid);
  return text;
}

// The DACL of `path` in SDDL form.
std::string dacl(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  const DWORD rc =
      GetNamedSecurityInfoW(widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                            nullptr, nullptr, nullptr, &sd);
  EXPECT_EQ(rc, static_cast<DWORD>(ERROR_SUCCESS));
  if (rc != ERROR_SUCCESS) return "";
  wchar_t* text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  LocalFree(sd);
  const std::string out = text ? narrow(text) : "";
  if (text) LocalFree(text);
  return out;
}

// True when the SDDL text `sddl` lets no one in but `user` and the system
// itself: on Windows the DACL holds the user alone; wine shows its own
// default of the user and SYSTEM, never anyone else (Everyone, Users, ...).
::testing::AssertionResult onlyUserMayEnter(const std::string& sddl, const std::string& user) {
  const std::regex ace(R"(\((A|D);[^;]*;[^;]*;[^;]*;[^;]*;([^)]*)\))");
  int allowed = 0;
  for (auto it = std::sregex_iterator(sddl.begin(), sddl.end(), ace); it != std::sregex_iterator();
       ++it) {
    if ((*it)[1] != "A") continue;
    if ((*it)[2] != user && (*it)[2] != "SY")
      return ::testing::AssertionFailure() << sddl << " lets " << (*it)[2] << " in";
    if ((*it)[2] == user) ++allowed;
  }
  if (allowed == 0) return ::testing::AssertionFailure() << sddl << " keeps the user out";
  return ::testing::AssertionSuccess();
}

// TMP points into a directory whose name is not ASCII, as under a user name
// with accents.
class TempFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            fs::path(u8"tessarock files \u00e9\u4e2d " +
                     std::u8string(reinterpret_cast<const char8_t*>(
                         std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())
                             .c_str())));
    ASSERT_TRUE(fs::create_directories(root_));
    oldTmp_ = getEnv("TMP");
    ::setenv("TMP", utf8(root_).c_str(), 1);
  }
  void TearDown() override {
    if (oldTmp_) {
      ::setenv("TMP", oldTmp_->c_str(), 1);
    } else {
      ::unsetenv("TMP");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path root_;
  std::optional<std::string> oldTmp_;
};

TEST_F(TempFiles, TempDirAndItsFileAreTheOwnersAlone) {
  auto dir = makeTempDir("tessarock-qiskit-");
  ASSERT_TRUE(dir.has_value()) << dir.error().message();
  const std::string prefix = utf8(root_ / "tessarock-qiskit-");
  ASSERT_EQ(dir->substr(0, prefix.size()), prefix);
  EXPECT_EQ(dir->find_first_not_of("0123456789", prefix.size()), std::string::npos) << *dir;
  auto second = makeTempDir("tessarock-qiskit-");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *dir);

  const std::string user = currentUser();
  EXPECT_TRUE(onlyUserMayEnter(dacl(*dir), user));

  const std::string file = joinPath(*dir, "qiskit_worker.py");
  const std::string text = "print('\xc3\xa9')\r\n" + std::string(200000, 'x');
  ASSERT_TRUE(writePrivateFile(file, text).has_value());
  EXPECT_TRUE(onlyUserMayEnter(dacl(file), user));
  auto back = readFile(file);
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_TRUE(*back == text);

  ASSERT_TRUE(removeTree(*dir).has_value());
  ASSERT_TRUE(removeTree(*second).has_value());
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(TempFiles, ReadingALockedFileIsAnError) {
  const std::string path = utf8(root_ / "tessarock-worker.env");
  std::ofstream(root_ / "tessarock-worker.env", std::ios::binary) << "WORKER_TOKEN=abc\n";
  // Another reader that locks the first byte, as a backup tool may.
  const HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                               OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(LockFile(h, 0, 0, 1, 0));
  // Windows refuses reads of a locked range; wine does not enforce the lock.
  const HANDLE other = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                   OPEN_EXISTING, 0, nullptr);
  char byte = 0;
  DWORD n = 0;
  const bool enforced = !ReadFile(other, &byte, 1, &n, nullptr);
  CloseHandle(other);
  if (!enforced) {
    UnlockFile(h, 0, 0, 1, 0);
    CloseHandle(h);
    GTEST_SKIP() << "byte-range locks are not enforced here";
  }

  auto r = readFile(path);
  UnlockFile(h, 0, 0, 1, 0);
  CloseHandle(h);

  ASSERT_FALSE(r.has_value()) << "read " << *r;
  EXPECT_EQ(r.error().message().rfind("read " + path + ": ", 0), 0u) << r.error().message();
  EXPECT_EQ(readFile(path).value_or(""), "WORKER_TOKEN=abc\n");
}

// A temporary folder longer than MAX_PATH is taken whole: the call that
// names it says how much room it needs, and nothing is read past the buffer.
TEST_F(TempFiles, TempFolderLongerThanMaxPathIsReadWhole) {
  std::string longDir = utf8(root_);
  while (longDir.size() < 400) longDir += "\\deep folder name";
  ::setenv("TMP", longDir.c_str(), 1);

  auto dir = makeTempDir("tessarock-qiskit-");

  const std::string prefix = longDir + "\\tessarock-qiskit-";
  if (dir) {
    EXPECT_EQ(dir->substr(0, prefix.size()), prefix) << *dir;
    EXPECT_TRUE(removeTree(*dir).has_value());
    return;
  }
  const std::string& message = dir.error().message();
  if (message.rfind("GetTempPath: ", 0) == 0)
    GTEST_SKIP() << "this system caps the temporary folder at MAX_PATH: " << message;
  // The folder does not exist: the error names it in full.
  EXPECT_EQ(message.rfind("mkdir " + prefix, 0), 0u) << message;
}

// One wording for every system error, whichever part reports it: the
// system's text without its closing period, or "Windows error N".
TEST_F(TempFiles, SystemErrorsReadAlikeEverywhere) {
  const std::string text = systemMessage(ERROR_FILE_NOT_FOUND);
  ASSERT_FALSE(text.empty());
  EXPECT_NE(text.back(), '.');
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(osError("open x", ERROR_FILE_NOT_FOUND).message(), "open x: " + text);
  EXPECT_EQ(systemMessage(0x2000ffff), "Windows error 536936447");

  const std::string missing = utf8(root_ / "missing.exe");
  auto read = readFile(missing);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().message(), "open " + missing + ": " + text);
  auto found = findProgram(missing);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error().message(), "exec: " + quote(missing) + ": " + text);
}

TEST(Files, ExecutablePathIsTheRunningProgram) {
  auto exe = executablePath();
  ASSERT_TRUE(exe.has_value()) << exe.error().message();
  EXPECT_TRUE(fs::path(widen(*exe)).is_absolute()) << *exe;
  EXPECT_EQ(fs::path(widen(*exe)).filename(), "unit_tests.exe");
  EXPECT_TRUE(fs::exists(fs::path(widen(*exe))));
  EXPECT_EQ(joinPath(directoryOf(*exe), "unit_tests.exe"), *exe);
}

}  // namespace
}  // namespace tessarock

#endif  // _WIN32
