// The log file and the console's times, against the built worker: the log
// holds what the console shows, line for line with the local time in front,
// secrets hidden as there; it moves aside at the test build's 2 KiB; a log
// that cannot be opened is said once at start.
#include "e2e_support.h"

#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeSite;
using fakes::WorkerProcess;
using std::chrono::seconds;

const std::regex kStamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}( |$))");

// `text` with the time taken off the front of each line; each line that is
// to have one is checked for it.
std::string unstamped(const std::string& text, std::size_t fromLine = 0) {
  std::istringstream lines(text);
  std::string out;
  std::size_t n = 0;
  for (std::string line; std::getline(lines, line); ++n) {
    if (n >= fromLine && !line.empty()) {
      EXPECT_TRUE(std::regex_search(line, kStamp)) << "line " << n << ": " << line;
      line = line.size() > 20 ? line.substr(20) : "";
    }
    out += line + "\n";
  }
  return out;
}

class Log : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = caseDir("log");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> env(const FakeSite& site) {
    auto e = workerEnv(site);
    e["LOCAL_AI_PROVIDER"] = "demo";
    e["WORKER_STATE_DIR"] = (dir_ / "state").string();
    return e;
  }

  fs::path dir_;
};

TEST_F(Log, EveryConsoleLineWithItsTimeAndTheTokenHidden) {
  FakeSite site;
  site.queueLease({401, std::string("bad token ") + kToken, {}});
  site.queueLease({200, demoLease("t1"), {}});
  auto e = env(site);
  e["WORKER_LOG_FILE"] = "on";
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(worker.waitForOutput("Completed t1; reward +3 credits\n", kWait)) << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string out = worker.output();
  const fs::path log = dir_ / "state" / "worker.log";
  ASSERT_TRUE(fs::exists(log));
  EXPECT_EQ(fs::status(log).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string logged = fileText(log);
  EXPECT_EQ(logged.find(kToken), std::string::npos);
  EXPECT_NE(out.find("[hidden]"), std::string::npos) << out;
  // Every line, the banner's and the empty ones included; the console
  // itself has no times.
  EXPECT_EQ(unstamped(logged), out);
  EXPECT_EQ(out.substr(0, banner(site.url(), "demo").size()), banner(site.url(), "demo"));

  // A second run appends. It is stopped once it asks the site for work:
  // its handlers are in place then, and no line is cut between the console
  // and the log.
  std::size_t leases = 0;
  for (const auto& r : site.requests()) leases += r.path == kLease ? 1 : 0;
  WorkerProcess again(kShortExe, e);
  ASSERT_TRUE(site.waitForCount(kLease, leases + 1, kWait)) << again.output();
  kill(again.pid(), SIGTERM);
  EXPECT_EQ(again.waitExit(seconds(20)), 143);
  // The test build moves the log aside at 2 KiB: two runs may fill one.
  const fs::path older = log.string() + ".1";
  const std::string both = (fs::exists(older) ? fileText(older) : std::string()) + fileText(log);
  EXPECT_EQ(unstamped(both), out + again.output());
}

TEST_F(Log, MovesAsideAtItsSize) {
  const fs::path log = dir_ / "my.log";
  // Nearly full: the banner's first line moves it aside.
  const std::string before = "2027-01-01 10:00:00 " + std::string(2000, 'x') + "\n";
  std::ofstream(log) << before;
  std::ofstream(log.string() + ".1") << "2027-01-01 09:00:00 older\n";
  std::ofstream(log.string() + ".2") << "2027-01-01 08:00:00 old\n";
  std::ofstream(log.string() + ".3") << "2027-01-01 07:00:00 oldest, dropped\n";
  FakeSite site;
  auto e = env(site);
  e["WORKER_LOG_FILE"] = log.string();
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  EXPECT_EQ(fileText(log.string() + ".1"), before);
  EXPECT_EQ(fileText(log.string() + ".2"), "2027-01-01 09:00:00 older\n");
  EXPECT_EQ(fileText(log.string() + ".3"), "2027-01-01 08:00:00 old\n");
  EXPECT_FALSE(fs::exists(log.string() + ".4"));
  EXPECT_EQ(unstamped(fileText(log)), worker.output());
  EXPECT_LE(fs::file_size(log), 2048u);
}

TEST_F(Log, ALogThatCannotBeOpenedIsSaidOnceAndTheWorkerRunsOn) {
  std::ofstream(dir_ / "file") << "not a folder";
  const fs::path log = dir_ / "file" / "worker.log";
  FakeSite site;
  auto e = env(site);
  e["WORKER_LOG_FILE"] = log.string();
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string block = readinessOf(worker.output());
  const auto at = block.find("Log: ");
  ASSERT_NE(at, std::string::npos) << block;
  const std::string line = block.substr(at, block.find('\n', at) + 1 - at);
  EXPECT_NE(line.find((dir_ / "file").string()), std::string::npos) << line;
  EXPECT_TRUE(line.ends_with("; the worker runs on without a log file.\n")) << line;
  EXPECT_EQ(block.find("Log: ", at + 1), std::string::npos) << block;
}

TEST_F(Log, ConsoleTimesAfterTheBanner) {
  FakeSite site;
  site.queueLease({200, demoLease("t1"), {}});
  auto e = env(site);
  e["WORKER_CONSOLE_TIMES"] = "true";
  WorkerProcess worker(kShortExe, e);
  ASSERT_TRUE(worker.waitForOutput("Completed t1; reward +3 credits\n", kWait)) << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string out = worker.output();
  const std::string head = banner(site.url(), "demo");
  ASSERT_EQ(out.substr(0, head.size()), head) << out;
  // The banner's six lines as they always were, then a time on each line.
  const std::string rest = unstamped(out, 6);
  EXPECT_EQ(rest.substr(0, head.size()), head);
  EXPECT_NE(rest.find("\nLeased t1 (ai_pinescript_generation)\nCompleted t1; reward +3 credits\n"),
            std::string::npos)
      << out;
  EXPECT_FALSE(fs::exists(dir_ / "state" / "worker.log"));
}

}  // namespace
}  // namespace tessarock::e2e

#endif
