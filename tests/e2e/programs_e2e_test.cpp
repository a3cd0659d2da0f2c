// Pausing while a chosen program runs, against the built worker and real
// processes: stand-ins made by the test (a copy of sleep under the chosen
// name, a script whose name the kernel cuts), started and ended by it by
// their process ids.
#include "e2e_support.h"

#ifndef _WIN32

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeSite;
using fakes::WorkerProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::string pausedFor(const std::string& name) {
  return "Paused: " + name + " is running; work resumes when it ends.\n";
}

// A program that runs until the test ends it: its own process group, so
// that ending the group ends whatever a script starts too.
class StandIn final {
 public:
  // `user`: the uid to run as (root's tests run it as another user).
  StandIn(const fs::path& program, const std::vector<std::string>& args, uid_t user = ::getuid()) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      if (user != ::getuid() && (::setgid(user) != 0 || ::setuid(user) != 0)) ::_exit(126);
      std::vector<char*> argv;
      std::string path = program.string();
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~StandIn() { end(); }
  pid_t pid() const { return pid_; }
  StandIn(const StandIn&) = delete;
  StandIn& operator=(const StandIn&) = delete;

  void end() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

class Programs : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = caseDir("programs");
    fs::create_directories(dir_);
    // Another user must reach the stand-ins.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A copy of sleep named `name`.
  fs::path sleeper(const std::string& name) {
    const fs::path p = dir_ / name;
    fs::copy_file("/bin/sleep", p);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    return p;
  }

  std::map<std::string, std::string> env(const FakeSite& site, const std::string& programs) {
    auto e = workerEnv(site);
    e["LOCAL_AI_PROVIDER"] = "demo";
    e["WORKER_POLL_MS"] = "100";
    e["WORKER_PAUSE_WHILE_RUNNING"] = programs;
    return e;
  }

  fs::path dir_;
};

TEST_F(Programs, WhileTheWorkerIdlesNoLeaseUntilTheProgramEnds) {
  FakeSite site;
  WorkerProcess worker(kShortExe, env(site, "steam, game.exe"));
  ASSERT_TRUE(site.waitForCount(kLease, 2, kWait)) << worker.output();
  StandIn game(sleeper("game.exe"), {"300"});
  ASSERT_TRUE(worker.waitForOutput(pausedFor("game.exe"), kWait)) << worker.output();
  expectNoLeaseFor(site, milliseconds(600));
  game.end();
  ASSERT_TRUE(worker.waitForOutput("Resumed.\n", kWait)) << worker.output();
  const auto resumedAt = site.requestsTo(kLease).size();
  ASSERT_TRUE(site.waitForCount(kLease, resumedAt + 1, kWait)) << worker.output();
  kill(worker.pid(), SIGINT);
  EXPECT_EQ(worker.waitExit(seconds(20)), 130);
  const std::string out = worker.output();
  EXPECT_EQ(readinessLine(out, "Preferences: "),
            "Preferences: pauses while steam or game.exe runs (none runs now).\n");
  EXPECT_EQ(withoutReadiness(out),
            banner(site.url(), "demo") + pausedFor("game.exe") +
                "Resumed.\n"
                "Stopped. Completed: 0 (+0 credits), failed: 0, reports not delivered: 0\n");
}

TEST_F(Programs, TheTaskInHandIsFinishedAndAKeptReportStillSent) {
  FakeSite site;
  // The task is on its way when the program starts; its first report fails.
  site.queueLease({200, demoLease("t1"), seconds(2)});
  site.setReportReply({503, "busy", {}});
  WorkerProcess worker(kShortExe, env(site, "blender"));
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  StandIn blender(sleeper("blender"), {"300"});
  ASSERT_TRUE(site.waitForCount(kReport, 1, kWait)) << worker.output();
  ASSERT_TRUE(worker.waitForOutput(pausedFor("blender"), kWait)) << worker.output();
  // The report goes on being sent while the program runs.
  const auto sent = site.requestsTo(kReport).size();
  site.setReportReply({200, R"({"ok":true})", {}});
  ASSERT_TRUE(worker.waitForOutput("Completed t1; reward +3 credits\n", kWait)) << worker.output();
  EXPECT_GT(site.requestsTo(kReport).size(), sent);
  expectNoLeaseFor(site, milliseconds(500));
  EXPECT_EQ(site.requestsTo(kLease).size(), 1u);
  blender.end();
  ASSERT_TRUE(site.waitForCount(kLease, 2, kWait)) << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string out = withoutReadiness(worker.output());
  EXPECT_NE(out.find("Leased t1 (ai_pinescript_generation)\n"), std::string::npos) << out;
  EXPECT_LT(out.find("Leased t1"), out.find(pausedFor("blender"))) << out;
  EXPECT_NE(out.find("Resumed.\n"), std::string::npos) << out;
}

TEST_F(Programs, AScriptByItsCutShortNameAndAnotherUsersProgramAtStart) {
  // The kernel keeps 15 bytes of a script's name; its program file is the
  // shell.
  const fs::path script = dir_ / "render-farm-agent.sh";
  std::ofstream(script) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
  fs::permissions(script, fs::perms::owner_all | fs::perms::group_all | fs::perms::others_all);
  StandIn agent(script, {});
  // Until it has executed, the child is a copy of the test.
  std::string comm;
  for (int i = 0; i < 500 && comm != "render-farm-age"; ++i) {
    std::this_thread::sleep_for(milliseconds(10));
    std::ifstream in("/proc/" + std::to_string(agent.pid()) + "/comm");
    std::getline(in, comm);
  }
  ASSERT_EQ(comm, "render-farm-age");
  FakeSite site;
  const std::string names = "render-farm-agent.sh";
  {
    WorkerProcess worker(kShortExe, env(site, names));
    ASSERT_TRUE(worker.waitForOutput(pausedFor(names), kWait)) << worker.output();
    EXPECT_EQ(readinessLine(worker.output(), "Preferences: "),
              "Preferences: pauses while " + names + " runs (now " + names +
                  " runs: waits until it ends).\n");
    agent.end();
    ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
    kill(worker.pid(), SIGTERM);
    EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  }
  if (::getuid() != 0) GTEST_SKIP() << "another user's program needs root to start";
  StandIn other(sleeper("obs64"), {"300"}, 65534);
  WorkerProcess worker(kShortExe, env(site, "obs64"));
  ASSERT_TRUE(worker.waitForOutput(pausedFor("obs64"), kWait)) << worker.output();
  other.end();
  ASSERT_TRUE(worker.waitForOutput("Resumed.\n", kWait)) << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
}

TEST_F(Programs, NamesThatCannotBeUsedAreNotedAndDropped) {
  FakeSite site;
  WorkerProcess worker(kShortExe, env(site, ",/usr/bin/steam, steam,"));
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string out = worker.output();
  EXPECT_EQ(readinessLine(out, "Settings: WORKER_PAUSE_WHILE_RUNNING"),
            "Settings: WORKER_PAUSE_WHILE_RUNNING=,/usr/bin/steam, steam, has an empty entry and "
            "a name with a path in it (/usr/bin/steam), which the worker drops, so steam is "
            "used.\n");
  EXPECT_EQ(readinessLine(out, "Preferences: "),
            "Preferences: pauses while steam runs (none runs now).\n");
}

}  // namespace
}  // namespace tessarock::e2e

#endif
