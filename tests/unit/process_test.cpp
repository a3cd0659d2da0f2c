/*
 * Drives runProcess, findProgram and exitError with real shells, files and signals, and compares
 * results and error texts exactly; under _WIN32 everything below the includes drops out. Most
 * scripts report back through their output, while those whose output is itself under test, or who
 * must prove they never ran, use files in a fresh temporary directory. Helpers from
 * process_checks.h then tell whether the processes a script started are really gone. PATH, the
 * working directory, SIGCHLD's action and the name of the failing spawn call belong to the whole
 * process, so each test that changes one has to put it back before the next test runs.
 */
#include "platform/process.h"

#include <gtest/gtest.h>

#include "process_checks.h"
#include "base/text.h"

#ifndef _WIN32

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

// The spawn set-up calls, interposed: the test names one that is to fail, the
// others go on to the C library. The runner (linked into this program) calls
// these definitions instead of the library's.
namespace {

// Null lets each interposed call through. Only the pointer is kept, so the text must outlive the
// run; the test below stores string literals.
std::atomic<const char*> failingSpawnCall{nullptr};

// Loads the pointer once, so the null check and the comparison see the same value even if another
// thread stores in between. Names are compared by content, because equal literals need not share
// an address.
bool fails(const char* name) {
  const char* failing = failingSpawnCall.load();
  return failing != nullptr && std::strcmp(failing, name) == 0;
}

// Args is deduced from what the wrapper passes on, and the library function is called through a
// pointer type built from it. Each wrapper must therefore hand over its parameters with their
// declared types: the short in setflags has to stay a short.
template <typename... Args>
int failOrForward(const char* name, Args... args) {
  // The posix_spawn family reports failure by returning an error number, not through errno, so
  // returning ENOMEM is all it takes to look like a failed call.
  if (fails(name)) return ENOMEM;
  using Next = int (*)(Args...);
  // RTLD_NEXT starts the search after the object holding this code. An ordinary lookup of the name
  // would find the wrapper again and recurse without end.
  return reinterpret_cast<Next>(::dlsym(RTLD_NEXT, name))(args...);
}

}  // namespace

// C linkage gives the wrapper the plain symbol name that callers bind to; with a mangled C++ name
// the runner would go straight to the library. The name passed as a string must match the
// function's own, since it serves both for the comparison and for dlsym.
extern "C" int posix_spawn_file_actions_init(posix_spawn_file_actions_t* a) noexcept {
  return failOrForward("posix_spawn_file_actions_init", a);
}
extern "C" int posix_spawn_file_actions_adddup2(posix_spawn_file_actions_t* a, int fd,
                                                int newfd) noexcept {
  return failOrForward("posix_spawn_file_actions_adddup2", a, fd, newfd);
}
extern "C" int posix_spawn_file_actions_addclosefrom_np(posix_spawn_file_actions_t* a,
                                                        int from) noexcept {
  return failOrForward("posix_spawn_file_actions_addclosefrom_np", a, from);
}
extern "C" int posix_spawnattr_init(posix_spawnattr_t* a) noexcept {
  return failOrForward("posix_spawnattr_init", a);
}
extern "C" int posix_spawnattr_setflags(posix_spawnattr_t* a, short flags) noexcept {
  return failOrForward("posix_spawnattr_setflags", a, flags);
}
extern "C" int posix_spawnattr_setpgroup(posix_spawnattr_t* a, pid_t group) noexcept {
  return failOrForward("posix_spawnattr_setpgroup", a, group);
}
extern "C" int posix_spawnattr_setsigmask(posix_spawnattr_t* a, const sigset_t* set) noexcept {
  return failOrForward("posix_spawnattr_setsigmask", a, set);
}
extern "C" int posix_spawnattr_setsigdefault(posix_spawnattr_t* a, const sigset_t* set) noexcept {
  return failOrForward("posix_spawnattr_setsigdefault", a, set);
}

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::endLeftovers;
using testing_support::processEnded;

// The limit counts from this call and becomes an absolute deadline. An error is recorded as a
// non-fatal failure and an empty result comes back, so the calling test goes on. The text after <<
// is evaluated only when the check fails, so error() is not touched on success.
ProcessResult run(const std::string& script, std::string_view input = {},
                  Clock::duration limit = 30s) {
  auto r = runProcess("sh", {"-c", script, "sh"}, input, Clock::now() + limit);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : ProcessResult{};
}

// Temporary PATH, working directory and a tree of candidate programs.
class ProcessLookup : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X's, so this must be a writable array and not a
    // pointer to a literal. The spaces make every path in these tests one that breaks if it is
    // split into words.
    char tmpl[] = "/tmp/tessarock path test XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    // Copied, because the pointer from getenv may go stale once a test calls setenv. An empty
    // optional stands for an unset PATH, which TearDown restores differently from a PATH set to
    // the empty string.
    if (const char* p = std::getenv("PATH")) oldPath_ = p;
    oldCwd_ = fs::current_path();
    for (const char* d : {"plain", "good", "cwd", "cwd/sub"}) fs::create_directories(root_ / d);
    // The tree sets traps for the search: plain/tool lacks the execute bit and plain/dirprog is a
    // directory, while good holds a runnable file under both names. onlyhere exists in cwd alone,
    // so finding it would mean that the current directory was searched.
    file(root_ / "plain/tool", fs::perms::owner_read | fs::perms::owner_write);
    fs::create_directories(root_ / "plain/dirprog");
    file(root_ / "good/tool", fs::perms::owner_all);
    file(root_ / "good/dirprog", fs::perms::owner_all);
    file(root_ / "cwd/tool", fs::perms::owner_all);
    file(root_ / "cwd/onlyhere", fs::perms::owner_all);
    file(root_ / "cwd/sub/below", fs::perms::owner_all);
    fs::current_path(root_ / "cwd");
  }
  void TearDown() override {
    // Leaves the temporary tree before it is removed, so that the process does not stay in a
    // deleted directory.
    fs::current_path(oldCwd_);
    if (oldPath_) {
      ::setenv("PATH", oldPath_->c_str(), 1);
    } else {
      ::unsetenv("PATH");
    }
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // The stream is a temporary that closes at the end of its statement, so the content is written
  // before the permissions change.
  static void file(const fs::path& p, fs::perms perms) {
    std::ofstream(p) << "#!/bin/sh\n";
    fs::permissions(p, perms);
  }
  std::string dir(const char* name) const { return (root_ / name).string(); }

  fs::path root_, oldCwd_;
  std::optional<std::string> oldPath_;
};

TEST_F(ProcessLookup, SearchesAbsolutePathDirectoriesOnly) {
  // With PATH plain:good, "tool" passes over the non-executable plain/tool and gives good/tool. An
  // empty or relative entry is never used for a hit: ".:good" still gives good/tool although
  // cwd/tool is runnable, and if the sole match lies under such an entry the result is its own
  // error. A name with a slash bypasses PATH, comes back unchanged and fails with the system's
  // reason.
  const std::string plain = dir("plain"), good = dir("good");
  struct Case {
    std::string path;
    std::string name;
    std::string found;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {plain + ":" + good, "tool", good + "/tool", ""},
      {plain + ":" + good, "dirprog", good + "/dirprog", ""},
      {good + "/:" + plain, "tool", good + "/tool", ""},
      {".:" + good, "tool", good + "/tool", ""},
      {":" + good, "tool", good + "/tool", ""},
      {good + ":", "onlyhere", "",
       "exec: \"onlyhere\": cannot run executable found relative to current directory"},
      {"." + std::string(":") + good, "onlyhere", "",
       "exec: \"onlyhere\": cannot run executable found relative to current directory"},
      {"sub:" + good, "below", "",
       "exec: \"below\": cannot run executable found relative to current directory"},
      {"", "onlyhere", "",
       "exec: \"onlyhere\": cannot run executable found relative to current directory"},
      {plain + ":" + good, "missing", "", "exec: \"missing\": executable file not found in $PATH"},
      {plain, "tool", "", "exec: \"tool\": executable file not found in $PATH"},
      {plain, "dirprog", "", "exec: \"dirprog\": executable file not found in $PATH"},
      {good, "", "", "exec: no command"},
      {"", good + "/tool", good + "/tool", ""},
      {"", "./onlyhere", "./onlyhere", ""},
      {good, plain + "/tool", "", "exec: \"" + plain + "/tool\": Permission denied"},
      {good, plain + "/dirprog", "", "exec: \"" + plain + "/dirprog\": Is a directory"},
      {good, "/nonexistent/py", "", "exec: \"/nonexistent/py\": No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("PATH=" + c.path + " name=" + c.name);
    ::setenv("PATH", c.path.c_str(), 1);
    auto r = findProgram(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.found);
    }
  }
  ::unsetenv("PATH");
  // PATH is unset here, not empty. No default list of directories may step in, so even sh is not
  // found.
  auto r = findProgram("sh");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "exec: \"sh\": executable file not found in $PATH");
}

TEST(ProcessRun, PassesArgumentsVerbatimAndInheritsEnvironmentAndDirectory) {
  ::setenv("TESSAROCK_PROCESS_TEST", "a $b 'c'", 1);
  // sh -c takes the first word after the script as $0, hence "zero" leads the output. printf
  // repeats its format for each argument, so the brackets show every boundary: an empty argument
  // gives [], and "two words" stays in one pair.
  auto r = runProcess(
      "sh",
      {"-c", R"sh(printf '[%s]' "$0" "$@"; printf '|%s|%s' "$TESSAROCK_PROCESS_TEST" "$(pwd)")sh",
       "zero", "", "two words", "q\"uo'te\\", "new\nline", "*", "\xc3\xbc"},
      {}, Clock::now() + 30s);
  ::unsetenv("TESSAROCK_PROCESS_TEST");

  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "[zero][][two words][q\"uo'te\\][new\nline][*][\xc3\xbc]|a $b 'c'|" +
                        fs::current_path().string());
  EXPECT_EQ(r->err, "");
  EXPECT_TRUE(exitError(*r).has_value());
}

TEST(ProcessRun, FeedsStandardInputByteForByte) {
  std::string input;
  // 7 shares no factor with 256, so each run of 256 bytes holds every byte value once, zero and
  // newline included. A runner that treats input as text or stops at a zero byte would show.
  for (int i = 0; i < (3 << 20); ++i) input += static_cast<char>(i * 7 % 256);

  const ProcessResult r = run("cat; printf done >&2", input);

  EXPECT_EQ(r.out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err, "done");
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(ProcessRun, ReportsHowTheChildEnded) {
  // A normal exit carries its code and signal 0; death by a signal carries exit status -1 and the
  // signal's number. $$ is the shell itself, so the kill rows end the direct child and not a
  // helper of it.
  struct Case {
    const char* script;
    int exitStatus;
    int signal;
    const char* error;  // nullptr: success
  } cases[] = {
      {"exit 0", 0, 0, nullptr},
      {"echo oops >&2; exit 3", 3, 0, "exit status 3"},
      {"exit 255", 255, 0, "exit status 255"},
      {"kill -KILL $$", -1, SIGKILL, "signal: killed"},
      {"kill -SEGV $$", -1, SIGSEGV, "signal: segmentation fault"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const ProcessResult r = run(c.script);
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_EQ(r.signal, c.signal);
    EXPECT_FALSE(r.timedOut);
    const Status s = exitError(r);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
  EXPECT_EQ(run("echo oops >&2; exit 3").err, "oops\n");
}

TEST(ProcessRun, LargeOutputsWhileInputIsNeverRead) {
  // Three rounds of 1048576 bytes make 3145728 on each stream, well under the default output cap
  // of 32 MB.
  constexpr std::size_t kSize = 3 << 20;
  const std::string input(8u << 20, 'i');

  // Alternating between the two outputs blocks a runner that drains them one
  // after the other; leaving the input unread blocks one that writes first.
  const ProcessResult r =
      run("for i in 1 2 3; do head -c 1048576 /dev/zero | tr '\\0' o; "
          "head -c 1048576 /dev/zero | tr '\\0' e >&2; done",
          input);

  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out == std::string(kSize, 'o')) << r.out.size();
  EXPECT_TRUE(r.err == std::string(kSize, 'e')) << r.err.size();
}

TEST(ProcessRun, ChildExitingAtOnceLeavesUsRunning) {
  // The input is far larger than a pipe usually holds, so the runner is still writing when the
  // reader goes away. Such a write raises SIGPIPE, whose default action would end this test
  // program; the run must instead report the child's ordinary exit.
  const ProcessResult r = run("exit 0", std::string(4u << 20, 'x'));
  EXPECT_EQ(r.exitStatus, 0);
}

TEST(ProcessRun, DeadlineKillsTheWholeGroup) {
  const ProcessResult r = run("sleep 300 & echo $$ $!; echo started >&2; sleep 300", {}, 1s);

  EXPECT_TRUE(r.timedOut);
  // A run cut off by its deadline reports exit status 1 and signal 0, not the signal that ended
  // the child; timedOut is what tells it from a script that exits with 1.
  EXPECT_EQ(r.exitStatus, 1);
  EXPECT_EQ(r.signal, 0);
  ASSERT_FALSE(exitError(r).has_value());
  EXPECT_EQ(exitError(r).error().message(), "exit status 1");
  EXPECT_EQ(r.err, "started\n");
  const pid_t leader = std::stoi(r.out);
  // For output such as "812 813", stoi reads 812 and stops at the space; the substring from that
  // space on gives 813, as stoi skips leading blanks.
  const pid_t grandchild = std::stoi(r.out.substr(r.out.find(' ')));
  EXPECT_TRUE(processEnded(grandchild));
  if (!processEnded(grandchild)) endLeftovers(leader, grandchild);
}

TEST(ProcessRun, LeftoversOfAnEndedChildDoNotHoldTheRun) {
  // The background sleep keeps the output pipes open after the shell exits.
  const ProcessResult r = run("sleep 300 & echo $$ $!; exit 4", {}, 60s);

  // The limit is 60 seconds and the sleeper would last 300, so a false timedOut shows that the
  // shell's exit ended the run, while the sleeper still had the pipes open.
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 4);
  const pid_t leader = std::stoi(r.out);
  const pid_t grandchild = std::stoi(r.out.substr(r.out.find(' ')));
  EXPECT_TRUE(processEnded(grandchild));
  if (!processEnded(grandchild)) endLeftovers(leader, grandchild);
}

TEST(ProcessRun, ChildGetsOnlyItsThreeStandardDescriptors) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // no O_CLOEXEC on purpose
  ASSERT_GE(leaky, 0);

  // ls lists the shell's descriptors; "exit" keeps the shell from becoming ls.
  const ProcessResult r = run("ls /proc/$$/fd; exit 0");
  ::close(leaky);

  EXPECT_EQ(r.out, "0\n1\n2\n");
}

TEST(ProcessRun, MissingProgramIsAnError) {
  // A program that cannot be found gives an error and no result at all, unlike a shell, which
  // would report exit status 127.
  auto r = runProcess("tessarock-no-such-program", {}, "x", Clock::now() + 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: \"tessarock-no-such-program\": executable file not found in $PATH");
}

// Error texts name the program by the path that the search found, so the expected texts are built
// from the same search instead of a fixed location.
std::string shellPath() {
  auto sh = findProgram("sh");
  EXPECT_TRUE(sh.has_value());
  return sh.value_or("sh");
}

// Whether `pid` has ended (a zombie, or gone), without waiting.
bool endedNow(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  // The line looks like "812 (sh) Z 1 ...". The command name may itself contain a parenthesis, so
  // the last one marks its end and the state letter follows.
  const auto close = line.rfind(')');
  return close != std::string::npos && line.compare(close, 3, ") Z") == 0;
}

// A process the child started in a session of its own escapes the child's
// group and holds the outputs after the child has exited. The run still
// ends on the deadline, a stop or an output past its cap, exactly as while
// the child lived.
TEST(ProcessRun, AWriterOutsideTheGroupIsHeldToTheDeadlineTheStopAndTheCap) {
  char tmpl[] = "/tmp/tessarock escaped test XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path pids = fs::path(tmpl) / "pids";
  struct Case {
    const char* what;
    // Pasted between single quotes in the script below, so it must not contain one. Inside it, $0
    // is the path of the pids file, which the child creates just before it exits.
    std::string holder;  // what the process in its own session does
    Clock::duration limit;
    bool stop;           // asked for once the child has exited
    const char* error;   // nullptr: a result is expected
  } cases[] = {
      {"stop", "exec sleep 300", 60s, true, nullptr},
      {"deadline", "exec sleep 300", 3s, false, nullptr},
      // Writes once the child is done: the cap ends the run at once.
      {"cap",
       "until [ -e \"$0\" ]; do sleep 0.1; done; head -c 2097152 /dev/zero; exec sleep 300",
       60s, false, "standard output larger than 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Files left from the case before would let the script pass its wait too early and give the
    // stop check old process ids.
    std::filesystem::remove(pids);
    std::filesystem::remove(pids.string() + ".holder");
    const auto ids = [&] {
      std::ifstream in(pids);
      // Both stay 0 until the pids file exists. The script writes a temporary file and renames it,
      // so a reader sees no file or a complete one, never half a line.
      pid_t leader = 0, holder = 0;
      in >> leader >> holder;
      return std::pair{leader, holder};
    };
    ProcessOptions options;
    options.outputCapMB = 1;
    if (c.stop) {
      options.cancelled = [&] {
        const auto [leader, holder] = ids();
        // The check for 0 has to come first: there is no /proc/0/stat, so endedNow(0) is true and
        // would stop the run before the child had even started the holder.
        return holder > 0 && endedNow(leader);
      };
    }
    // The child exits only once the holder has left its group (setsid), so
    // that ending the group at the child's exit cannot take the holder too.
    const std::string script =
        "setsid sh -c 'echo $$ >\"$0.tmp\"; mv \"$0.tmp\" \"$0.holder\"; " + c.holder +
        "' \"$1\" & "
        "until [ -e \"$1.holder\" ]; do sleep 0.05; done; "
        "echo $$ $(cat \"$1.holder\") >\"$1.tmp\"; mv \"$1.tmp\" \"$1\"; echo started";
    auto r = runProcess("sh", {"-c", script, "sh", pids.string()}, {}, Clock::now() + c.limit,
                        options);
    const auto [leader, holder] = ids();
    // Also guards the kills below: with a holder of 0 they would signal this program's own process
    // group. As leader of its session the holder has a group numbered like itself, so the negative
    // id reaches its children too. The kills come before the other checks, since a failing ASSERT
    // returns at once and would leave the sleeper behind.
    ASSERT_GT(holder, 0);
    ::kill(-holder, SIGKILL);
    ::kill(holder, SIGKILL);
    if (c.error != nullptr) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), quote(shellPath()) + ": " + c.error);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->cancelled, c.stop);
    EXPECT_EQ(r->timedOut, !c.stop);
    // The shell's last command succeeds, so the 1 comes from the run being cut off and not from
    // the child.
    EXPECT_EQ(r->exitStatus, 1);
    EXPECT_EQ(r->out, "started\n");
    EXPECT_TRUE(processEnded(leader));
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// An output that never ends (or only far too late) ends the run, and the
// child's group with it, instead of growing the worker without bound.
TEST(ProcessRun, OutputPastItsCapEndsTheRunAndTheGroup) {
  char tmpl[] = "/tmp/tessarock cap test XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path pids = fs::path(tmpl) / "pids";
  // The cap is counted in units of 1048576 bytes and for each stream by itself: exactly that many
  // on both pass with a cap of 1, one byte more on either fails. In the last row the script also
  // exits with 3, and the cap's error is still the one reported.
  struct Case {
    std::string script;
    std::size_t capMB;  // 0: the default
    const char* error;  // nullptr: success
  } cases[] = {
      {"exec cat /dev/zero", 0, "standard output larger than 32 MB"},
      {"exec cat /dev/zero >&2", 0, "standard error larger than 32 MB"},
      {"head -c 1048576 /dev/zero; head -c 1048576 /dev/zero >&2", 1, nullptr},
      {"head -c 1048577 /dev/zero", 1, "standard output larger than 1 MB"},
      {"head -c 1048577 /dev/zero >&2; exit 3", 1, "standard error larger than 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    ProcessOptions options;
    if (c.capMB != 0) options.outputCapMB = c.capMB;
    // A sleeper in the group shows that the group is ended too.
    const std::string script =
        "echo $$ >\"$1\"; sleep 300 & echo $! >>\"$1\"; " + c.script;
    auto r = runProcess("sh", {"-c", script, "sh", pids.string()}, {}, Clock::now() + 60s,
                        options);
    // The ids travel in a file because any extra byte on standard output would count towards the
    // cap. The script's first echo truncates it, so no ids from the case before remain.
    std::ifstream in(pids);
    pid_t leader = 0, sleeper = 0;
    in >> leader >> sleeper;
    ASSERT_GT(sleeper, 0);
    EXPECT_TRUE(processEnded(sleeper));
    if (!processEnded(sleeper)) endLeftovers(leader, sleeper);
    if (c.error == nullptr) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->out.size(), 1u << 20);
      EXPECT_EQ(r->err.size(), 1u << 20);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), quote(shellPath()) + ": " + c.error);
  }
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// SIGCHLD's action restored when the test ends.
class SigchldAction final {
 public:
  // A null new action makes sigaction only read the current one.
  SigchldAction() { ::sigaction(SIGCHLD, nullptr, &saved_); }
  ~SigchldAction() { ::sigaction(SIGCHLD, &saved_, nullptr); }
  // A copy would restore the saved action a second time, at the end of its own life.
  SigchldAction(const SigchldAction&) = delete;
  SigchldAction& operator=(const SigchldAction&) = delete;
  // Static, so that the cancelled hook below can call it without an object. Saving and restoring
  // stay with the instance, which must exist before the first call.
  static void set(void (*handler)(int), int flags) {
    struct sigaction action {};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    ::sigaction(SIGCHLD, &action, nullptr);
  }

 private:
  struct sigaction saved_ {};
};

// Inherited with SIGCHLD ignored, the kernel reaps the child itself: its
// status is lost, and a failing script must not read as exit status 0.
TEST(ProcessRun, AChildReapedBySomeoneElseIsAnErrorNeverASuccess) {
  const SigchldAction restore;
  char tmpl[] = "/tmp/tessarock sigchld test XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path marker = fs::path(tmpl) / "started";
  const std::string refused =
      "exec: " + quote(shellPath()) +
      ": SIGCHLD is ignored, so the child's exit status could not be read";

  // Both settings make the kernel discard the status of an ended child: ignoring the signal, or
  // the default action with SA_NOCLDWAIT. A check for SIG_IGN alone would miss the second.
  struct {
    void (*handler)(int);
    int flags;
  } inherited[] = {{SIG_IGN, 0}, {SIG_DFL, SA_NOCLDWAIT}};
  for (const auto& c : inherited) {
    SigchldAction::set(c.handler, c.flags);
    auto r = runProcess("sh", {"-c", "touch \"$1\"; echo '{}'; exit 1", "sh", marker.string()}, {},
                        Clock::now() + 30s);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), refused);
    EXPECT_FALSE(fs::exists(marker)) << "the child was started";
  }

  // Ignored while the child runs (another thread of the program did it).
  SigchldAction::set(SIG_DFL, 0);
  ProcessOptions options;
  // Uses the hook merely as a way to act while the run is under way: SIGCHLD has its default
  // action when the run starts, so the refusal above does not apply, and is ignored from the first
  // call on. Returning false never asks for a stop. The child's short sleep leaves time for the
  // hook to run before the exit.
  options.cancelled = [] {
    SigchldAction::set(SIG_IGN, 0);
    return false;
  };
  auto r = runProcess("sh", {"-c", "sleep 0.2; echo '{}'; exit 1"}, {}, Clock::now() + 30s,
                      options);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "wait for " + quote(shellPath()) + ": No child processes");
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// A failed set-up call stops the start: the child would otherwise write into
// our own standard streams.
TEST(ProcessRun, FailedSpawnSetUpIsAnErrorAndNothingStarts) {
  char tmpl[] = "/tmp/tessarock spawn test XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path marker = fs::path(tmpl) / "started";
  for (const char* call :
       {"posix_spawn_file_actions_init", "posix_spawn_file_actions_adddup2",
        "posix_spawn_file_actions_addclosefrom_np", "posix_spawnattr_init",
        "posix_spawnattr_setflags", "posix_spawnattr_setpgroup", "posix_spawnattr_setsigmask",
        "posix_spawnattr_setsigdefault"}) {
    SCOPED_TRACE(call);
    failingSpawnCall.store(call);
    auto r = runProcess("sh", {"-c", "touch \"$1\"; echo leaked", "sh", marker.string()}, {},
                        Clock::now() + 30s);
    // Reset before the first ASSERT, which returns on failure and would otherwise leave every
    // later spawn in this program failing.
    failingSpawnCall.store(nullptr);
    ASSERT_FALSE(r.has_value()) << r->out;
    EXPECT_EQ(r.error().message(), std::string(call) + ": " + std::strerror(ENOMEM));
    EXPECT_FALSE(fs::exists(marker)) << "the child was started";
  }
  // With the name cleared the same calls reach the C library again, so the failures above came
  // from the injected error alone.
  EXPECT_EQ(run("echo fine").out, "fine\n");
  std::error_code ec;
  fs::remove_all(tmpl, ec);
}

// The child's nice value, as the kernel shows it to the child itself.
int childNice(const ProcessOptions& options) {
  // sed strips everything up to the last ") ", that is the process id and the command name. The
  // nice value is field 19 of the whole line, so it is field 17 of what remains.
  auto r = runProcess("sh", {"-c", "sed 's/.*) //' /proc/$$/stat | cut -d' ' -f17"}, {},
                      Clock::now() + 30s, options);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  // Nice values run from -20 to 19, so -100 cannot match an expected one.
  return r ? std::stoi(r->out) : -100;
}

TEST(ProcessRun, LowPriorityChildRunsTenNiceLevelsBelowUsAndWeStayAsWeAre) {
  // getpriority may return -1 as a valid nice value; only errno, cleared beforehand, tells that
  // from a failure.
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  ProcessOptions low;
  low.lowPriority = true;

  EXPECT_EQ(childNice(ProcessOptions{}), ours);
  // The kernel stops at 19: from 0 the child gets 10, from 12 it gets 19 and not 22.
  EXPECT_EQ(childNice(low), std::min(ours + 10, 19));
  EXPECT_EQ(::getpriority(PRIO_PROCESS, 0), ours);
  // Repeated after the low-priority run to show that the setting stays with that one child.
  EXPECT_EQ(childNice(ProcessOptions{}), ours);
}

}  // namespace
}  // namespace tessarock

#endif  // _WIN32
