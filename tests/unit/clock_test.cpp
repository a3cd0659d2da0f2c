// The local clock follows the zone the system has now, read again at each
// look: a zone file replaced or changed under the running process, a TZ
// changed in it.
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "fakes/env_vars.h"
#include "platform/env.h"
#include "platform/files.h"

#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tessarock {
namespace {

using std::chrono::system_clock;

// 1970-01-01 00:00 UTC: the local minute of the day is the zone's offset.
const system_clock::time_point kEpoch{};

class TzVariable {
 public:
  TzVariable() {
    if (auto tz = getEnv("TZ")) old_ = *tz;
  }
  ~TzVariable() {
    if (old_) setenv("TZ", old_->c_str(), 1);
    else unsetenv("TZ");
    (void)localMinuteOfDay(kEpoch);
  }
  TzVariable(const TzVariable&) = delete;
  TzVariable& operator=(const TzVariable&) = delete;

 private:
  std::optional<std::string> old_;
};

#ifndef _WIN32

// A zone file (TZif) of one fixed offset east of UTC, `hours` hours.
std::string zoneFile(int hours) {
  std::string out = "TZif";
  out.append(16, '\0');  // version 1, reserved
  const auto be32 = [&](std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out += static_cast<char>((v >> shift) & 0xFF);
  };
  // isutcnt, isstdcnt, leapcnt, timecnt, typecnt, charcnt
  for (std::uint32_t n : {0u, 0u, 0u, 0u, 1u, 4u}) be32(n);
  be32(static_cast<std::uint32_t>(hours * 3600));
  out += '\0';  // not daylight saving
  out += '\0';  // its abbreviation at 0
  out.append("ZZZ", 4);
  return out;
}

class ZoneFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir("tessarock-clock-test-");
    ASSERT_TRUE(made);
    dir_ = *made;
  }
  void TearDown() override { (void)removeTree(dir_); }
  // Puts a new file in the place of `path` (as a package update or the
  // system settings do), or writes the same file over. The C library tells
  // a file written over by its time in whole seconds, so the time written
  // is one a minute on from the last.
  void put(const std::string& path, int hours, bool inPlace = false) {
    const std::string next = inPlace ? path : path + ".new";
    ASSERT_TRUE(writePrivateFile(next, zoneFile(hours)));
    written_ += std::chrono::minutes(1);
    std::filesystem::last_write_time(next, written_);
    if (!inPlace) std::filesystem::rename(next, path);
  }
  std::filesystem::file_time_type written_ = std::filesystem::file_time_type::clock::now();
  std::string dir_;
};

TEST_F(ZoneFiles, AFileThatTzNamesIsReadAgainOnceItChanged) {
  TzVariable keep;
  struct Case {
    std::string tz;
    std::optional<std::string> tzdir;
  };
  const std::string zone = joinPath(dir_, "zone");
  const std::vector<Case> cases = {
      {":" + zone, std::nullopt},
      {zone, std::nullopt},
      {"zone", dir_},
      {":zone", dir_},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    if (c.tzdir) setenv("TZDIR", c.tzdir->c_str(), 1);
    put(zone, 9);
    setenv("TZ", c.tz.c_str(), 1);
    EXPECT_EQ(localMinuteOfDay(kEpoch), 9 * 60);
    EXPECT_EQ(localMinuteOfDay(kEpoch), 9 * 60);
    put(zone, -5);
    EXPECT_EQ(localMinuteOfDay(kEpoch), 19 * 60);
    put(zone, 1, true);
    EXPECT_EQ(localMinuteOfDay(kEpoch), 60);
    put(zone, 3);
    EXPECT_EQ(localMinuteOfDay(kEpoch), 3 * 60);
    unsetenv("TZDIR");
  }
}

TEST_F(ZoneFiles, ATzRuleIsKeptAndAChangedTzFollowed) {
  TzVariable keep;
  setenv("TZ", "AAA-2", 1);
  EXPECT_EQ(localMinuteOfDay(kEpoch), 120);
  setenv("TZ", "BBB3", 1);
  EXPECT_EQ(localMinuteOfDay(kEpoch), 21 * 60);
  const std::string zone = joinPath(dir_, "zone");
  put(zone, 4);
  setenv("TZ", zone.c_str(), 1);
  EXPECT_EQ(localMinuteOfDay(kEpoch), 240);
}

// TZ unset: the system's zone, /etc/localtime, replaced under the running
// process, in a private mount namespace of a child (root only).
TEST_F(ZoneFiles, TheSystemZoneIsReadAgainOnceItChanged) {
  if (::geteuid() != 0) GTEST_SKIP() << "a private mount namespace needs root";
  if (!std::filesystem::exists("/etc/localtime")) GTEST_SKIP() << "no /etc/localtime";
  const std::string a = joinPath(dir_, "a");
  const std::string b = joinPath(dir_, "b");
  put(a, 9);
  put(b, -5);
  int pipeFds[2];
  ASSERT_EQ(::pipe(pipeFds), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Each answer one byte: the hour of the day, or 'n' for no namespace.
    char out[2] = {'n', 'n'};
    if (::unshare(CLONE_NEWNS) == 0 &&
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
        ::mount(a.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0) {
      ::unsetenv("TZ");
      out[0] = static_cast<char>(localMinuteOfDay(kEpoch) / 60);
      if (::mount(b.c_str(), "/etc/localtime", nullptr, MS_BIND, nullptr) == 0)
        out[1] = static_cast<char>(localMinuteOfDay(kEpoch) / 60);
    }
    (void)!::write(pipeFds[1], out, 2);
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  char got[2] = {0, 0};
  const auto n = ::read(pipeFds[0], got, 2);
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_EQ(n, 2);
  if (got[0] == 'n') GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(got[0], 9);
  EXPECT_EQ(got[1], 19);
}

#else

// Windows: the C runtime's zone, from TZ when set, read again at each look.
TEST(LocalClock, AChangedZoneIsFollowed) {
  TzVariable keep;
  setenv("TZ", "AAA-9", 1);
  EXPECT_EQ(localMinuteOfDay(kEpoch), 9 * 60);
  setenv("TZ", "BBB5", 1);
  EXPECT_EQ(localMinuteOfDay(kEpoch), 19 * 60);
}

#endif

}  // namespace
}  // namespace tessarock
