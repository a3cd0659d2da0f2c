// The Windows process runner, with the tests' own helper program as the
// child (see tests/fakes/helpers/fake_python_windows.cpp).
#ifdef _WIN32

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "fakes/env_vars.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/wide.h"
#include "base/text.h"
#include "process_checks.h"

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using testing_support::endLeftovers;
using testing_support::processEnded;

// The helper's path comes from the build as a macro; run() and Sleeper both start this program.
const std::string kChild = TESSAROCK_FAKE_PYTHON;

// u8string() gives char8_t text, which does not convert to std::string by itself, so the bytes are
// copied one by one. path::string() would go through the system's code page on Windows and could
// lose letters outside it.
std::string utf8(const fs::path& p) {
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

// Turns a time limit into the absolute deadline runProcess takes. A run that could not be made is
// recorded as a failure without ending the test, and an empty result is returned so that the
// caller's checks fail instead of reading a missing value. The streamed error() is evaluated just
// when the expectation fails, so a good result is not asked for its error.
ProcessResult run(const std::vector<std::string>& args, std::string_view input = {},
                  Clock::duration limit = 30s) {
  auto r = runProcess(kChild, args, input, Clock::now() + limit);
  EXPECT_TRUE(r.has_value()) << r.error().message();
  return r ? *r : ProcessResult{};
}

// Temporary PATH, PATHEXT, working directory and a tree of candidate
// programs (the lookup only asks whether a file exists).
class ProcessLookup : public ::testing::Test {
 protected:
  // The old environment and directory are saved before anything is changed, as TearDown puts back
  // whatever these members hold.
  void SetUp() override {
    // The clock count keeps the trees of separate runs apart. The name has blanks and a letter
    // outside ASCII, and it is built as char8_t so that the path is decoded as UTF-8 and not by
    // the system's code page.
    root_ = fs::temp_directory_path() /
            fs::path(u8"tessarock path test \u00e9 " +
                     std::u8string(reinterpret_cast<const char8_t*>(
                         std::to_string(Clock::now().time_since_epoch().count()).c_str())));
    oldPath_ = getEnv("PATH");
    oldPathExt_ = getEnv("PATHEXT");
    oldCwd_ = fs::current_path();
    // "plain/dirprog.exe" is a directory with a program's name: the lookup must pass over it and
    // go on to the file good/dirprog.exe.
    for (const char* d : {"plain", "good", "cwd", "cwd/sub", "plain/dirprog.exe"})
      fs::create_directories(root_ / d);
    for (const char* f : {"plain/tool.txt", "good/tool.exe", "good/tool.cmd", "good/dirprog.exe",
                          "good/only.bat", "cwd/tool.exe", "cwd/onlyhere.exe", "cwd/sub/below.com"})
      std::ofstream(root_ / f) << "x";
    // Relative PATH entries now lead to cwd, where onlyhere.exe exists and tool.exe competes with
    // the copy in good.
    fs::current_path(root_ / "cwd");
  }
  // The working directory is left first because Windows does not remove a directory that a process
  // is working in. The error_code overload keeps a failed removal from throwing out of the
  // cleanup.
  void TearDown() override {
    fs::current_path(oldCwd_);
    restore("PATH", oldPath_);
    restore("PATHEXT", oldPathExt_);
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  // An absent value removes the variable instead of setting it to an empty text. The table below
  // also uses this to tell an unset PATHEXT from an empty one.
  static void restore(const char* name, const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name, value->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  // The lookup's results are compared as text, so the path is brought to backslashes first.
  std::string dir(const char* name) const { return utf8((root_ / name).make_preferred()); }

  fs::path root_, oldCwd_;
  std::optional<std::string> oldPath_, oldPathExt_;
};

TEST_F(ProcessLookup, SearchesAbsolutePathDirectoriesWithPathExtOnly) {
  const std::string plain = dir("plain"), good = dir("good");
  const std::string relative = "cannot run executable found relative to current directory";
  // One lookup: the environment to set, the name to ask for, and either the path or the message
  // expected.
  struct Case {
    std::string path;
    std::string pathExt;  // "-": unset
    std::string name;
    std::string found;  // empty: an error is expected
    std::string error;
  } cases[] = {
      {plain + ";" + good, "-", "tool", good + "\\tool.exe", ""},
      {plain + ";" + good, ".CMD;.EXE", "tool", good + "\\tool.cmd", ""},
      {plain + ";" + good, "cmd;", "tool", good + "\\tool.cmd", ""},
      {plain + ";" + good, "", "TOOL.EXE", good + "\\TOOL.EXE", ""},
      {plain + ";" + good, "-", "tool.txt", "",
       "exec: \"tool.txt\": executable file not found in %PATH%"},
      {plain + ";" + good, "-", "dirprog", good + "\\dirprog.exe", ""},
      {"\"" + good + "\";" + plain, "-", "only", good + "\\only.bat", ""},
      {good + "\\;" + plain, "-", "tool", good + "\\tool.exe", ""},
      {".;" + good, "-", "tool", good + "\\tool.exe", ""},
      {";" + good, "-", "tool", good + "\\tool.exe", ""},
      {good + ";", "-", "onlyhere", "", "exec: \"onlyhere\": " + relative},
      {".;" + good, "-", "onlyhere", "", "exec: \"onlyhere\": " + relative},
      {"sub;" + good, "-", "below", "", "exec: \"below\": " + relative},
      {"\\cwd;" + good, "-", "onlyhere", "",
       "exec: \"onlyhere\": executable file not found in %PATH%"},
      {plain + ";" + good, "-", "missing", "",
       "exec: \"missing\": executable file not found in %PATH%"},
      {good, "-", "", "", "exec: no command"},
      {"", "-", good + "\\tool", good + "\\tool.exe", ""},
      {"", "-", good + "/tool.cmd", good + "/tool.cmd", ""},
      {"", "-", ".\\onlyhere", ".\\onlyhere.exe", ""},
  };
  for (const auto& c : cases) {
    // The trace names the row in a failure message; a failing ASSERT leaves the test, so later
    // rows are then not tried.
    SCOPED_TRACE("PATH=" + c.path + " PATHEXT=" + c.pathExt + " name=" + c.name);
    ::setenv("PATH", c.path.c_str(), 1);
    // "-" becomes nullopt and unsets PATHEXT, while an empty text is passed on as a value.
    restore("PATHEXT", c.pathExt == "-" ? std::nullopt : std::optional(c.pathExt));
    auto r = findProgram(c.name);
    if (c.found.empty()) {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().message(), c.error);
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(*r, c.found);
    }
  }
  // A name with a directory part that names nothing: the system's reason.
  auto r = findProgram(plain + "\\tool");
  ASSERT_FALSE(r.has_value());
  // The system's wording can differ with its language, so the message is compared up to the colon
  // and then just has to go on.
  const std::string prefix = "exec: " + quote(plain + "\\tool") + ": ";
  EXPECT_EQ(r.error().message().substr(0, prefix.size()), prefix);
  EXPECT_GT(r.error().message().size(), prefix.size());
}

TEST(ProcessRun, PassesArgumentsVerbatimAndInheritsEnvironmentAndDirectory) {
  ::setenv("TESSAROCK_PROCESS_TEST", "a %b% 'c' \xc3\xa9", 1);
  const ProcessResult r = run({"--echo", "", "two words", "q\"uo'te\\", "trail\\", "dir\\ with\\\\",
                               "\\\\\"x", "tab\there", "new\nline", "*", "\xc3\xbc\xe4\xb8\xad"});
  ::unsetenv("TESSAROCK_PROCESS_TEST");

  // The helper's answer is each argument in brackets, then the variable, then its working
  // directory, parted by bars. An argument that was split, joined or dropped therefore changes the
  // text.
  EXPECT_EQ(r.out,
            "[][two words][q\"uo'te\\][trail\\][dir\\ with\\\\][\\\\\"x][tab\there]"
            "[new\nline][*][\xc3\xbc\xe4\xb8\xad]|a %b% 'c' \xc3\xa9|" +
                utf8(fs::current_path()));
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.exitStatus, 0);
}

// Three MiB do not fit into a pipe's buffer, so the runner has to read the output while it is
// still writing the input.
TEST(ProcessRun, FeedsStandardInputByteForByte) {
  std::string input;
  // As 7 and 256 share no factor, each stretch of 256 bytes holds every byte value once, among
  // them zero, line ends and Ctrl-Z, which a text mode pipe would change. The largest product is
  // about 22 million and fits an int.
  for (int i = 0; i < (3 << 20); ++i) input += static_cast<char>(i * 7 % 256);

  const ProcessResult r = run({"--cat"}, input);

  EXPECT_EQ(r.out.size(), input.size());
  // Compared inside EXPECT_TRUE so that a difference does not print megabytes; the size check
  // before it gives a readable hint.
  EXPECT_TRUE(r.out == input);
  EXPECT_EQ(r.err, "done");
  EXPECT_EQ(r.exitStatus, 0);
}

// An exit code has 32 unsigned bits while exitStatus is an int. 3221225477 is therefore stored as
// -1073741819, yet exitError must print the unsigned number again.
TEST(ProcessRun, ReportsTheExitCode) {
  struct Case {
    const char* code;
    int exitStatus;
    const char* error;  // nullptr: success
  } cases[] = {
      {"0", 0, nullptr},
      {"3", 3, "exit status 3"},
      {"255", 255, "exit status 255"},
      {"3221225477", static_cast<int>(0xC0000005u), "exit status 3221225477"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const ProcessResult r = run({"--exit", c.code, "oops\n"});
    EXPECT_EQ(r.exitStatus, c.exitStatus);
    EXPECT_FALSE(r.timedOut);
    EXPECT_EQ(r.err, "oops\n");
    // exitError turns a finished run into a Status: code 0 is success, the other codes here are
    // errors that name the code.
    const Status s = exitError(r);
    if (c.error == nullptr) {
      EXPECT_TRUE(s.has_value()) << s.error().message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

// Neither side may wait for the other: the child fills both outputs while 8 MiB of input stay
// unread. A runner that first wrote the input, or emptied one output before the other, would hang
// until the 30 s limit. The input left over is no error.
TEST(ProcessRun, LargeOutputsWhileInputIsNeverRead) {
  const ProcessResult r = run({"--big", "3"}, std::string(8u << 20, 'i'));

  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_TRUE(r.out == std::string(3u << 20, 'o')) << r.out.size();
  EXPECT_TRUE(r.err == std::string(3u << 20, 'e')) << r.err.size();
}

// The child is gone while most of the 4 MiB are still to be written. The broken pipe must neither
// end this process nor replace the child's own status 0.
TEST(ProcessRun, ChildExitingAtOnceLeavesUsRunning) {
  const ProcessResult r = run({"--exit", "0"}, std::string(4u << 20, 'x'));
  EXPECT_EQ(r.exitStatus, 0);
}

// The limit of 2 s runs out while the helper sleeps. The result is still a value, not an error:
// timedOut is set, the status is 1, and what was written before the end is kept.
TEST(ProcessRun, DeadlineEndsTheChildAndWhatItStarted) {
  const ProcessResult r = run({"--grandchild", "sleep"}, {}, 2s);

  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 1);
  ASSERT_FALSE(exitError(r).has_value());
  EXPECT_EQ(exitError(r).error().message(), "exit status 1");
  EXPECT_EQ(r.err, "started\n");
  // The output holds two process ids parted by a blank, such as "120 348". stol stops at the blank
  // for the first and skips it at the start of the rest for the second.
  const long leader = std::stol(r.out);
  const long grandchild = std::stol(r.out.substr(r.out.find(' ')));
  EXPECT_TRUE(processEnded(leader));
  EXPECT_TRUE(processEnded(grandchild));
  // Only after a failed check: the sleeping processes should not outlive the test run.
  if (!processEnded(grandchild)) endLeftovers(leader, grandchild);
}

// The run ends with the child's own status 4 well before the 60 s are over, and the grandchild is
// ended as well although no deadline passed.
TEST(ProcessRun, LeftoversOfAnEndedChildDoNotHoldTheRun) {
  // The sleeping grandchild holds the output pipes after the child exits.
  const ProcessResult r = run({"--grandchild", "4"}, {}, 60s);

  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.exitStatus, 4);
  const long leader = std::stol(r.out);
  const long grandchild = std::stol(r.out.substr(r.out.find(' ')));
  EXPECT_TRUE(processEnded(grandchild));
  if (!processEnded(grandchild)) endLeftovers(leader, grandchild);
}

// A started copy of the helper that sleeps long, outside any job of ours.
struct Sleeper {
  // CreateProcessW may write into the command line, so it gets a buffer of its own instead of a
  // constant. If the start fails, process stays null, which the test asserts against.
  Sleeper() {
    std::wstring cmd = L"\"" + widen(kChild) + L"\" --sleep";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (CreateProcessW(widen(kChild).c_str(), cmd.data(), nullptr, nullptr, FALSE,
                       CREATE_NO_WINDOW, nullptr, nullptr, &si, &pi)) {
      // The thread handle is not needed. The process handle is kept, and while it is open Windows
      // does not give the pid to another process, so the number passed to the helper stays right.
      CloseHandle(pi.hThread);
      process = pi.hProcess;
      pid = pi.dwProcessId;
    }
  }
  // TerminateProcess returns before the process is gone, so the destructor waits for the end, for
  // 20 s at most, before it closes the handle.
  ~Sleeper() {
    if (process == nullptr) return;
    TerminateProcess(process, 1);
    WaitForSingleObject(process, 20000);
    CloseHandle(process);
  }
  // A copy would close the same handle a second time.
  Sleeper(const Sleeper&) = delete;
  Sleeper& operator=(const Sleeper&) = delete;
  HANDLE process = nullptr;
  DWORD pid = 0;
};

// A process outside the child's job holds the outputs after the child has
// exited. The run still ends on the deadline or a stop, exactly as while
// the child lived.
TEST(ProcessRun, AWriterOutsideTheJobIsHeldToTheDeadlineAndTheStop) {
  // The helper gets this path as an argument, and the stop callback reads a process id from the
  // file.
  const fs::path pidFile =
      fs::temp_directory_path() /
      ("tessarock hand-over " + std::to_string(Clock::now().time_since_epoch().count()));
  // Each row leaves one way to end the run: a stop with a limit too long to matter, or a short
  // limit with no callback.
  struct Case {
    const char* what;
    Clock::duration limit;
    bool stop;  // asked for once the child has exited
  } cases[] = {{"stop", 60s, true}, {"deadline", 3s, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Made anew for each row and ended with it, so the second run does not depend on what became
    // of the first holder.
    const Sleeper holder;
    ASSERT_NE(holder.process, nullptr);
    std::error_code ec;
    // A file left from before could name a process long ended and make the callback ask for the
    // stop too early. The error_code overload accepts that there may be no file.
    fs::remove(pidFile, ec);
    ProcessOptions options;
    if (c.stop) {
      // Answers false until the file holds a number and that process has ended. A pid that can no
      // longer be opened counts as ended, and the wait of 0 ms just asks without blocking. The
      // references it captures stay valid because runProcess returns before they go out of scope.
      options.cancelled = [&] {
        std::ifstream in(pidFile);
        long pid = 0;
        if (!(in >> pid)) return false;
        const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
        if (h == nullptr) return true;
        const bool ended = WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
        CloseHandle(h);
        return ended;
      };
    }
    auto r = runProcess(kChild, {"--hand-over", std::to_string(holder.pid), utf8(pidFile)}, {},
                        Clock::now() + c.limit, options);
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Exactly one of the two flags may be set. The status is 1 in both rows, as for a child ended
    // by the runner, and the output read so far is kept.
    EXPECT_EQ(r->cancelled, c.stop);
    EXPECT_EQ(r->timedOut, !c.stop);
    EXPECT_EQ(r->exitStatus, 1);
    EXPECT_EQ(r->out, "started\n");
  }
  std::error_code ec;
  fs::remove(pidFile, ec);
}

// The event is made inheritable on purpose; otherwise the child would not get it under any runner
// and the test would prove nothing. The helper is told the handle's number and must find nothing
// open there.
TEST(ProcessRun, ChildInheritsOnlyItsThreeStandardHandles) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  const HANDLE leaky = CreateEventW(&inherit, TRUE, FALSE, nullptr);
  ASSERT_NE(leaky, nullptr);

  const ProcessResult r =
      run({"--handle", std::to_string(reinterpret_cast<std::uintptr_t>(leaky))});
  // Closed after the run, as the handle has to be open here while the child starts.
  CloseHandle(leaky);

  EXPECT_EQ(r.out, "closed");
}

// The script's own name has a blank, so its path needs quoting as well as the arguments.
TEST(ProcessRun, BatchFilesRunUnderTheCommandInterpreter) {
  const fs::path dir =
      fs::temp_directory_path() /
      ("tessarock batch " + std::to_string(Clock::now().time_since_epoch().count()));
  fs::create_directories(dir);
  const std::string script = utf8(dir / "echo args.cmd");
  // %1 and %2 keep the quotes around an argument, so the echoed text shows how each was passed.
  // Without quotes the & in "x&y" would end the command and start another.
  std::ofstream(dir / "echo args.cmd") << "@echo [%1][%2]\r\n@exit /b 7\r\n";

  auto r = runProcess(script, {"two words", "x&y"}, {}, Clock::now() + 30s);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, "[\"two words\"][\"x&y\"]\r\n");
  EXPECT_EQ(r->exitStatus, 7);

  // Inside quotes the interpreter still expands variables: refused.
  r = runProcess(script, {"100%PATH%"}, {}, Clock::now() + 30s);
  // The refusal is an error of runProcess itself, not an exit status of the script.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: " + quote(script) + ": cannot pass argument \"100%PATH%\" to a batch file");
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// An output that never ends (or only far too late) ends the run instead of
// growing the worker without bound.
TEST(ProcessRun, OutputPastItsCapEndsTheRun) {
  const std::string child = quote(kChild);
  struct Case {
    std::vector<std::string> args;
    // The default is left in place by not setting the option, so the first two rows check its
    // value of 32 MB through the message.
    std::size_t capMB;  // 0: the default
    std::string error;  // empty: success
  } cases[] = {
      {{"--endless", "out"}, 0, child + ": standard output larger than 32 MB"},
      {{"--endless", "err"}, 0, child + ": standard error larger than 32 MB"},
      {{"--big", "1"}, 1, ""},
      {{"--big", "2"}, 1, child + ": standard output larger than 1 MB"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    ProcessOptions options;
    // The cap belongs to each output and counts in units of 1 << 20 bytes. One such unit under a
    // cap of 1 is still allowed, and two are too many.
    if (c.capMB != 0) options.outputCapMB = c.capMB;
    auto r = runProcess(kChild, c.args, {}, Clock::now() + 60s, options);
    if (c.error.empty()) {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->out.size(), 1u << 20);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
  }
}

// The second run shows that the class comes from the option and not from the helper; the last
// check shows that this process was not lowered along with its child.
TEST(ProcessRun, LowPriorityChildRunsInTheBelowNormalClass) {
  ProcessOptions low;
  low.lowPriority = true;
  auto r = runProcess(kChild, {"--priority"}, {}, Clock::now() + 30s, low);
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->out, std::to_string(BELOW_NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(run({"--priority"}).out, std::to_string(NORMAL_PRIORITY_CLASS));
  EXPECT_EQ(GetPriorityClass(GetCurrentProcess()), static_cast<DWORD>(NORMAL_PRIORITY_CLASS));
}

// The lookup's message reaches the caller unchanged, and input for a program that never starts
// does no harm to the result.
TEST(ProcessRun, MissingProgramIsAnError) {
  auto r = runProcess("tessarock-no-such-program", {}, "x", Clock::now() + 30s);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "exec: \"tessarock-no-such-program\": executable file not found in %PATH%");
}

}  // namespace
}  // namespace tessarock

#endif  // _WIN32
