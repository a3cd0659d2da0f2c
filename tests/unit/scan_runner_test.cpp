#include "scan/scan_runner.h"

#include <gtest/gtest.h>

#include "process_checks.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/env_vars.h"
#include "platform/env.h"
#include "scan/qiskit_worker_py.h"
#include "site/task.h"

namespace tessarock {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Binary mode keeps line ends as they were written, so records can be compared byte for byte on
// Windows too. A file that cannot be opened gives an empty text.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A path as UTF-8, which is what the worker's own paths hold.
std::string utf8(const fs::path& p) {
  // The char8_t text is copied byte by byte because it does not convert to std::string.
  const std::u8string s = p.u8string();
  return std::string(s.begin(), s.end());
}

using testing_support::endLeftovers;
using testing_support::processEnded;

// TearDown clears these, so that one test's answers do not reach the next.
const char* const kFakeVars[] = {"FAKE_PY_RECORD", "FAKE_PY_STDERR", "FAKE_PY_STDOUT",
                                 "FAKE_PY_BIG_MB", "FAKE_PY_SLEEP",  "FAKE_PY_EXIT"};

#ifdef _WIN32
// GetTempPath's first choice; the user's name may hold any letter.
constexpr char kTmpVar[] = "TMP";
// Written with escapes in a wide literal, so the name does not depend on the encoding the compiler
// assumes for the source.
const fs::path kTmpDirName = fs::path(L"tmp dir \u00fc\u4e2d");
constexpr char kNotFound[] =
    "exec: \"tessarock-no-such-python\": executable file not found in %PATH%";
#else
constexpr char kTmpVar[] = "TMPDIR";
const fs::path kTmpDirName = "tmp dir";
constexpr char kNotFound[] =
    "exec: \"tessarock-no-such-python\": executable file not found in $PATH";
#endif

// Every test gets a root with blanks in its name; the run's temporary
// directory lands in "<root>/tmp dir" (TMPDIR; on Windows TMP, and the name
// is not ASCII), the fake interpreter lives at "<root>/bin dir/fake python"
// (".exe" on Windows) and records into "<root>/rec".
class ScanRunner : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("tessarock scan test " +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    // create_directories returns false for a directory that is already there, so this also makes
    // sure that the root is new.
    ASSERT_TRUE(fs::create_directories(root_));
    tmp_ = root_ / kTmpDirName;
    rec_ = root_ / "rec";
    // Kept apart from the records, since expectNoTempDirLeft wants this directory empty after a
    // run.
    fs::create_directories(tmp_);
    fs::create_directories(rec_);
    fs::create_directories(root_ / "bin dir");
#ifdef _WIN32
    fake_ = root_ / "bin dir" / "fake python.exe";
    fs::copy_file(TESSAROCK_FAKE_PYTHON, fake_);
#else
    fake_ = root_ / "bin dir" / "fake python";
    // Copied and marked executable here: a checkout need not keep the x bit.
    fs::copy_file(fs::path(TESSAROCK_SOURCE_DIR) / "tests/fakes/fake_python.sh", fake_);
    // Replaces the permissions of the copy: the owner may do everything, the group may read and
    // execute.
    fs::permissions(fake_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif

    // Saved before the change, so that TearDown can tell an unset variable from one with a value.
    oldTmpdir_ = getEnv(kTmpVar);
    ::setenv(kTmpVar, utf8(tmp_).c_str(), 1);
    ::setenv("FAKE_PY_RECORD", utf8(rec_).c_str(), 1);
    cfg_.Python = utf8(fake_);
  }

  void TearDown() override {
    for (const char* v : kFakeVars) ::unsetenv(v);
    if (oldTmpdir_) {
      ::setenv(kTmpVar, oldTmpdir_->c_str(), 1);
    } else {
      ::unsetenv(kTmpVar);
    }
    std::error_code ec;
    // The error_code overload keeps a file that cannot be removed from failing the test by an
    // exception.
    fs::remove_all(root_, ec);
  }

  // Sets what the fake interpreter is to do in the next run; the value stays until it is set again
  // or TearDown clears it.
  static void answer(const char* var, const std::string& value) { ::setenv(var, value.c_str(), 1); }

  // The run's temporary directory must be gone, whatever happened.
  void expectNoTempDirLeft() { EXPECT_TRUE(fs::is_empty(tmp_)) << "left behind in " << tmp_; }

  // A record that was not written reads as empty, so a comparison fails and a number cannot be
  // parsed from it.
  std::string recorded(const char* name) { return slurp(rec_ / name); }

  // nullopt is a task without input, which is not the same as an input that holds a JSON value.
  Task task(std::optional<Json> input) {
    Task t;
    t.ID = "t1";
    t.Type = "qiskit_strategy_scan";
    t.Input = std::move(input);
    return t;
  }

  fs::path root_, tmp_, rec_, fake_;
  std::optional<std::string> oldTmpdir_;
  Config cfg_ = defaultConfig();
};

// The result has three outcomes: an error, success without a map, and a map. Hence the two checks
// before the double dereference.
TEST_F(ScanRunner, FeedsInputToTheScriptAndReturnsTheObjectItPrints) {
  answer("FAKE_PY_STDOUT", "{\"ranked\": [{\"fastEma\": 9}], \"qiskit_available\": false}\n");
  const Json input = Json::parse(
      R"({"objective":"<max & win>","candidates":[{"slowEma":26,"fastEma":9,"atrMult":2.5}],"z":null})");

  auto r = runQiskit(task(input), cfg_, Limits{.scanDeadline = 20s});

  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, Json::parse(R"({"qiskit_available":false,"ranked":[{"fastEma":9.0}]})"));
  // The script printed 9 without a fraction, and the result must still hold it as a floating-point
  // number.
  EXPECT_TRUE((**r)["ranked"][0]["fastEma"].is_number_float());

  // The script gets the keys in sorted order without blanks, with <, > and & escaped, while whole
  // numbers stay whole and null is kept.
  EXPECT_EQ(recorded("stdin"), R"({"candidates":[{"atrMult":2.5,"fastEma":9,"slowEma":26}],)"
                               R"("objective":"\u003cmax \u0026 win\u003e","z":null})");
  // The script's path is the one argument; the input goes through standard input.
  EXPECT_EQ(recorded("argc"), "1");
  const std::string script = recorded("arg1");
  const std::string prefix = utf8(tmp_ / "tessarock-qiskit-");
  ASSERT_EQ(script.substr(0, prefix.size()), prefix);
  // What follows the prefix must be digits and then the file name: "123/qiskit_worker.py" gives 3
  // as the first place without a digit.
  const std::string rest = script.substr(prefix.size());
  const auto digits = rest.find_first_not_of("0123456789");
  EXPECT_GT(digits, 0u) << script;
  // If there are digits alone, find_first_not_of gives npos, which substr would throw on. The size
  // is used instead, so that the comparison fails with a readable message.
  EXPECT_EQ(rest.substr(digits == std::string::npos ? rest.size() : digits),
            utf8((fs::path("/") / "qiskit_worker.py").make_preferred()));
  EXPECT_EQ(recorded("script"), std::string(kQiskitWorkerPy, kQiskitWorkerPySize));
#ifndef _WIN32
  // Script and directory are open to the owner alone.
  EXPECT_EQ(recorded("script_mode"), "600\n");
  EXPECT_EQ(recorded("dir_mode"), "700\n");
#endif
  expectNoTempDirLeft();
}

// A scan must not make the contributor's own work stutter.
TEST_F(ScanRunner, InterpreterRunsBelowTheWorkersPriority) {
  answer("FAKE_PY_STDOUT", "{}");

  auto r = runQiskit(task(Json::object()), cfg_, Limits{.scanDeadline = 20s});

  ASSERT_TRUE(r.has_value()) << r.error().message();
#ifdef _WIN32
  EXPECT_EQ(recorded("priority"), std::to_string(BELOW_NORMAL_PRIORITY_CLASS));
#else
  // getpriority may rightly return -1, so an error can be told only by errno, which has to be
  // cleared first.
  errno = 0;
  const int ours = ::getpriority(PRIO_PROCESS, 0);
  ASSERT_EQ(errno, 0);
  // 19 is the weakest priority on Linux: from 0 the child runs at 10, from 12 it stays at 19.
  EXPECT_EQ(std::stoi(recorded("nice")), std::min(ours + 10, 19));
#endif
}

// One invalid byte in a text of the output (a candidate's name, say) must
// not cost the whole scan.
TEST_F(ScanRunner, InvalidUtf8InTheOutputIsReplacedNotFatal) {
  // The byte ff occurs nowhere in valid UTF-8. It comes back as the replacement character U+FFFD,
  // and the text around it and the other members are kept.
  answer("FAKE_PY_STDOUT", "{\"note\": \"EMA \xff RSI\", \"n\": 1}\n");

  auto r = runQiskit(task(Json::object()), cfg_, Limits{.scanDeadline = 20s});

  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r)["note"], "EMA \xef\xbf\xbd RSI");
  EXPECT_EQ((**r)["n"], 1.0);
}

// A missing input still writes "null", so the script has something to parse. A printed null is a
// success without a value, unlike the other non-objects, which are errors.
TEST_F(ScanRunner, AbsentInputIsSentAsNullAndPrintedNullIsNoMap) {
  answer("FAKE_PY_STDOUT", "null\n");

  auto r = runQiskit(task(std::nullopt), cfg_, Limits{.scanDeadline = 20s});

  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_FALSE(r->has_value());
  EXPECT_EQ(recorded("stdin"), "null");
  expectNoTempDirLeft();
}

// With a failing exit, standard error is the message, trimmed at both ends, the no-break space
// included. White space alone still counts as output and leaves the message empty after its
// prefix; only a truly silent failure names the exit status. With exit 0, standard output must
// hold exactly one JSON object, and otherwise it is quoted untrimmed.
TEST_F(ScanRunner, FailuresCarryStandardErrorOrTheRunnersOwnMessage) {
  struct Case {
    const char* name;
    const char* stdoutText;
    const char* stderrText;
    const char* exitStatus;
    const char* error;
  } cases[] = {
      {"traceback", "", "\n Traceback (most recent call last):\n  boom\u00a0\t\r\n", "1",
       "qiskit worker failed: Traceback (most recent call last):\n  boom"},
      {"stderr wins over JSON on stdout", "{}", "warn", "2", "qiskit worker failed: warn"},
      {"white space alone", "", " \n\t", "1", "qiskit worker failed: "},
      {"silent failure", "{}", "", "3", "exit status 3"},
      {"not JSON", "Traceback? no\n", "", "0", "invalid qiskit JSON: Traceback? no\n"},
      {"an array", " [1, 2]\n", "", "0", "invalid qiskit JSON:  [1, 2]\n"},
      {"a string", "\"ok\"", "", "0", "invalid qiskit JSON: \"ok\""},
      {"nothing", "", "", "0", "invalid qiskit JSON: "},
      {"two values", "{} {}", "", "0", "invalid qiskit JSON: {} {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The three are set for each row, so nothing is left over from the row before.
    answer("FAKE_PY_STDOUT", c.stdoutText);
    answer("FAKE_PY_STDERR", c.stderrText);
    answer("FAKE_PY_EXIT", c.exitStatus);

    auto r = runQiskit(task(Json::object()), cfg_, Limits{.scanDeadline = 20s});

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    expectNoTempDirLeft();
  }
}

TEST_F(ScanRunner, StandardErrorOfASuccessfulRunIsIgnored) {
  answer("FAKE_PY_STDERR", "DeprecationWarning: something\n");
  answer("FAKE_PY_STDOUT", "{\"ok\": true}");

  auto r = runQiskit(task(Json::object()), cfg_, Limits{.scanDeadline = 20s});

  ASSERT_TRUE(r.has_value()) << r.error().message();
  // value() throws when there is no map, so a missing object fails the test.
  EXPECT_EQ(r->value(), Json::parse(R"({"ok":true})"));
}

// A bare name is searched on PATH. The failure must leave no temporary directory behind either.
TEST_F(ScanRunner, InterpreterNotOnPathFailsWithTheLookupMessage) {
  cfg_.Python = "tessarock-no-such-python";

  auto r = runQiskit(task(Json::object()), cfg_, Limits{.scanDeadline = 20s});

  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), kNotFound);
  expectNoTempDirLeft();
}

// Both outputs and the 6 MiB of input are far larger than a pipe's buffer, so the run ends in time
// only if outputs are read while the input is stuck.
TEST_F(ScanRunner, ManyMegabytesOnBothOutputsWithInputLeftUnread) {
  constexpr int kMegabytes = 4;
  answer("FAKE_PY_BIG_MB", std::to_string(kMegabytes));
  Json input = Json::object();
  input["padding"] = std::string(6u << 20, 'i');

  auto r = runQiskit(task(input), cfg_, Limits{.scanDeadline = 60s});

  // The message may quote the whole output, so a failure prints just its first 200 characters.
  ASSERT_TRUE(r.has_value()) << r.error().message().substr(0, 200);
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ((**r)["x"], std::string(std::size_t{kMegabytes} << 20, 'o'));
  expectNoTempDirLeft();
}

// The interpreter would sleep 300 s against a limit of 1 s. The error is built as for any failing
// exit: the text on standard error if there is some, otherwise the status 1 of an ended child.
TEST_F(ScanRunner, DeadlineEndsTheInterpreterAndWhatItStarted) {
  struct Case {
    const char* stderrText;
    const char* error;
  } cases[] = {
      {"working...\n", "qiskit worker failed: working..."},
      {"", "exit status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    answer("FAKE_PY_STDERR", c.stderrText);
    answer("FAKE_PY_SLEEP", "300");
    // The ids of the row before must go, or a child that recorded nothing would be judged by an
    // old process.
    fs::remove(rec_ / "grandchild");
    fs::remove(rec_ / "pid");

    auto r = runQiskit(task(Json::object()), cfg_, Limits{.scanDeadline = 1s});

    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.error);
    const auto grandchild = std::stoi(recorded("grandchild"));
    EXPECT_TRUE(processEnded(grandchild)) << "grandchild " << grandchild << " still runs";
    // Reached only when the check above failed, so that a long sleeper is not left running.
    if (!processEnded(grandchild)) endLeftovers(std::stoi(recorded("pid")), grandchild);
    expectNoTempDirLeft();
  }
}

#ifndef _WIN32
// Uses a real Python to check that script and runner agree on the format. It does not use the
// fixture, so the temporary directory is the system's own.
TEST(ScanRunnerScript, RealInterpreterRanksCandidates) {
  const fs::path script = fs::path(TESSAROCK_SOURCE_DIR) / "src/scan/qiskit_worker.py";
  if (!fs::exists(script)) GTEST_SKIP() << "no ranking script yet";
  Config cfg = defaultConfig();
  cfg.Python = TESSAROCK_PYTHON;
  Task t;
  // The second candidate has no members at all and must still be ranked, which makes two. No
  // constraints are given, and the output must name them as null.
  t.Input = Json::parse(R"({"candidates":[{"fastEma":12,"slowEma":40},{}],"objective":"sharpe"})");

  auto r = runQiskit(t, cfg, Limits{.scanDeadline = 60s});

  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_TRUE(r->has_value());
  const Json& out = **r;
  EXPECT_TRUE(out["qiskit_available"].is_boolean());
  EXPECT_EQ(out["ranked"].size(), 2u);
  EXPECT_TRUE(out["best_candidate"].is_object());
  EXPECT_EQ(out["objective"], "sharpe");
  EXPECT_TRUE(out["constraints"].is_null());

  // Without an input the script receives null and is expected to fail with a traceback.
  t.Input.reset();
  auto failed = runQiskit(t, cfg, Limits{.scanDeadline = 60s});
  ASSERT_FALSE(failed.has_value());
  // rfind with position 0 looks at the start alone. The rest of the traceback depends on the
  // Python in use and is not compared.
  EXPECT_EQ(failed.error().message().rfind("qiskit worker failed: Traceback", 0), 0u)
      << failed.error().message();
}

#endif  // !_WIN32

}  // namespace
}  // namespace tessarock
