// Durable writes and claims between processes (POSIX and Windows twins),
// against real files in a private temporary folder.
#include "platform/state_files.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "fakes/env_vars.h"
#include "fakes/full_disk.h"
#include "platform/env.h"
#include "platform/files.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace tessarock {
namespace {

namespace fs = std::filesystem;

class StateFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir("tessarock-state-test-");
    ASSERT_TRUE(made) << made.error().message();
    dir_ = *made;
  }
  void TearDown() override { (void)removeTree(dir_); }
  std::string path(const std::string& name) const { return joinPath(dir_, name); }
  std::vector<std::string> files() const {
    auto names = listFiles(dir_);
    EXPECT_TRUE(names) << names.error().message();
    return names ? *names : std::vector<std::string>{};
  }

  std::string dir_;
};

using Names = std::vector<std::string>;

TEST_F(StateFiles, WrittenFileIsWholePrivateAndClaimedUntilLetGo) {
  auto written = writeClaimedFile(dir_, "a.json", "{\"k\":\"\xc3\xa9\"}");
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->path(), path("a.json"));
  // The temporary file is gone: only the file itself is there.
  EXPECT_EQ(files(), Names{"a.json"});
  EXPECT_EQ(*readClaimed(*written), "{\"k\":\"\xc3\xa9\"}");
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path("a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  // Another claim (in this process too: each open file is its own) waits
  // until the writer lets go.
  auto other = claimFile(path("a.json"));
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(other->has_value());
  *written = ClaimedFile();
  auto again = claimFile(path("a.json"));
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(*readClaimed(**again), "{\"k\":\"\xc3\xa9\"}");
  // A file that is not there is nobody's to claim.
  auto missing = claimFile(path("none.json"));
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StateFiles, RenameKeepsTheClaimRemoveAndMoveEndIt) {
  auto file = writeClaimedFile(dir_, "a.json", "x");
  ASSERT_TRUE(file);
  ASSERT_TRUE(renameClaimed(*file, "a.sending"));
  EXPECT_EQ(file->path(), path("a.sending"));
  EXPECT_EQ(files(), Names{"a.sending"});
  EXPECT_FALSE(claimFile(path("a.sending"))->has_value());
  EXPECT_FALSE(claimFile(path("a.json"))->has_value());

  ASSERT_TRUE(removeClaimed(*file));
  EXPECT_FALSE(file->held());
  EXPECT_EQ(files(), Names{});

  auto moved = writeClaimedFile(dir_, "b.json", "y");
  ASSERT_TRUE(moved);
  const std::string aside = path("aside");
  ASSERT_TRUE(moveClaimed(*moved, aside)) << aside;
  EXPECT_FALSE(moved->held());
  EXPECT_EQ(files(), Names{});
  EXPECT_EQ(*readFile(joinPath(aside, "b.json")), "y");
  // The claim went with the move: anyone may take the file now.
  EXPECT_TRUE(claimFile(joinPath(aside, "b.json"))->has_value());
}

TEST_F(StateFiles, FullDiskLeavesNothingBehind) {
  for (std::size_t room : {std::size_t{0}, std::size_t{5}}) {
    SCOPED_TRACE(room);
    auto written = writeClaimedFile(dir_, "a.json", "0123456789", fakes::diskWithRoom(room));
    ASSERT_FALSE(written);
#ifdef _WIN32
    EXPECT_NE(written.error().message().find("write "), std::string::npos)
        << written.error().message();
#else
    EXPECT_NE(written.error().message().find(": No space left on device"), std::string::npos)
        << written.error().message();
#endif
    EXPECT_EQ(files(), Names{});
  }
  EXPECT_TRUE(writeClaimedFile(dir_, "a.json", "0123456789"));
}

// A temporary file that nobody claims is a dead writer's leftover; one a
// writer holds stays, as do files of other names.
TEST_F(StateFiles, ASweepRemovesOnlyUnclaimedTemporaryFiles) {
  std::ofstream(path(".tmp-dead")) << "{";
  std::ofstream(path("other.json")) << "{";
  auto held = writeClaimedFile(dir_, ".tmp-held", "{");
  ASSERT_TRUE(held);
  removeLeftovers(dir_);
  EXPECT_EQ(files(), (Names{".tmp-held", "other.json"}));
}

TEST_F(StateFiles, ListsPlainFilesInByteOrder) {
  for (const char* name : {"b", "a", "C", ".tmp-1"}) std::ofstream(path(name)) << name;
  fs::create_directory(path("folder"));
  EXPECT_EQ(files(), (Names{".tmp-1", "C", "a", "b"}));
  EXPECT_FALSE(listFiles(path("missing")));
}

TEST_F(StateFiles, MakesMissingFoldersAndRefusesAFileInThePlaceOfOne) {
  const std::string deep = joinPath(joinPath(path("one"), "two"), "three");
  ASSERT_TRUE(makePrivateDirs(deep));
  EXPECT_TRUE(fs::is_directory(fs::path(deep)));
  ASSERT_TRUE(makePrivateDirs(deep)) << "an existing folder is fine";
  EXPECT_TRUE(checkWritable(deep));
  EXPECT_EQ(listFiles(deep)->size(), 0u) << "the probe leaves nothing";
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(path("one").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
#endif

  std::ofstream(path("file")) << "x";
  const auto refused = makePrivateDirs(joinPath(path("file"), "below"));
  ASSERT_FALSE(refused);
#ifndef _WIN32
  EXPECT_EQ(refused.error().message(), "mkdir " + path("file") + ": Not a directory");
#else
  EXPECT_TRUE(refused.error().message().starts_with("mkdir " + path("file") + ": "))
      << refused.error().message();
#endif
}

#ifndef _WIN32
TEST_F(StateFiles, AFolderWithoutWritePermissionIsNotWritable) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere";
  ASSERT_EQ(::chmod(dir_.c_str(), 0500), 0);
  const auto refused = checkWritable(dir_);
  ::chmod(dir_.c_str(), 0700);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "create a file in " + dir_ + ": Permission denied");
}

// The claim is the operating system's: a holder killed at any instant
// leaves the file free for the next one.
TEST_F(StateFiles, AClaimEndsWithItsProcess) {
  ASSERT_TRUE(writeClaimedFile(dir_, "a.json", "x"));  // written and let go
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = claimFile(path("a.json"));
    const char ok = held && held->has_value() ? 'y' : 'n';
    (void)!::write(ready[1], &ok, 1);
    ::pause();
    ::_exit(0);
  }
  ::close(ready[1]);
  char ok = 0;
  ASSERT_EQ(::read(ready[0], &ok, 1), 1);
  ::close(ready[0]);
  EXPECT_EQ(ok, 'y');
  EXPECT_FALSE(claimFile(path("a.json"))->has_value());
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  auto taken = claimFile(path("a.json"));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(taken->has_value());
}
#endif

TEST(StateDir, DefaultFollowsTheUsersFolders) {
#ifdef _WIN32
  const std::map<std::string, std::optional<std::string>> keep = {
      {"LOCALAPPDATA", getEnv("LOCALAPPDATA")}};
  struct Case {
    std::optional<std::string> base;
    std::string want;  // the folder, or the error
    bool ok;
  };
  const std::vector<Case> cases = {
      {"C:\\Users\\ann\\AppData\\Local", "C:\\Users\\ann\\AppData\\Local\\Tessarock\\Worker", true},
      {"\\\\server\\home\\ann", "\\\\server\\home\\ann\\Tessarock\\Worker", true},
      {"relative", "LOCALAPPDATA=relative is not an absolute path", false},
      {std::nullopt, "LOCALAPPDATA is not set", false},
  };
  for (const auto& c : cases) {
    if (c.base) setenv("LOCALAPPDATA", c.base->c_str(), 1);
    else unsetenv("LOCALAPPDATA");
#else
  const std::map<std::string, std::optional<std::string>> keep = {
      {"XDG_STATE_HOME", getEnv("XDG_STATE_HOME")}, {"HOME", getEnv("HOME")}};
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::string want;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"/x/state", "/home/ann", "/x/state/tessarock-worker", true},
      {"/x/state/", "/home/ann", "/x/state/tessarock-worker", true},
      {std::nullopt, "/home/ann", "/home/ann/.local/state/tessarock-worker", true},
      {"", "/home/ann", "/home/ann/.local/state/tessarock-worker", true},
      {"state", "/home/ann/", "/home/ann/.local/state/tessarock-worker", true},
      {std::nullopt, std::nullopt, "HOME is not set", false},
      {"rel", "home", "HOME=home is not an absolute path", false},
  };
  for (const auto& c : cases) {
    if (c.xdg) setenv("XDG_STATE_HOME", c.xdg->c_str(), 1);
    else unsetenv("XDG_STATE_HOME");
    if (c.home) setenv("HOME", c.home->c_str(), 1);
    else unsetenv("HOME");
#endif
    const auto dir = defaultStateDir();
    ASSERT_EQ(dir.has_value(), c.ok) << c.want;
    EXPECT_EQ(dir ? *dir : dir.error().message(), c.want);
  }
  for (const auto& [name, value] : keep) {
    if (value) setenv(name.c_str(), value->c_str(), 1);
    else unsetenv(name.c_str());
  }
}

}  // namespace
}  // namespace tessarock
