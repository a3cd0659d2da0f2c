// Seeing and steering a running worker from a second invocation and from
// its own window, against the built worker: status, pause (with and
// without a length, through a restart), resume, finish, several workers,
// a killed worker's endpoint, another user, a pseudo-terminal, a standard
// input that is not a console, and the model's memory freed at a pause.
#include "e2e_support.h"

#include "base/json.h"

namespace tessarock::e2e {
namespace {

// On every platform (on Windows the named pipe): the verbs from a second
// process reach the worker, and finish ends it with exit status 0.
TEST(ControlEverywhere, VerbsFromASecondProcess) {
  // No lease is queued, so the worker stays idle and finish has no task to wait for.
  fakes::FakeSite site;
  auto e = workerEnv(site);
  e["LOCAL_AI_PROVIDER"] = "demo";
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  // A lease request proves that the control endpoint is up, since the worker starts it before its
  // loop.
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  // The client runs with the worker's own environment and so looks in the same state folder.
  // Status 0 is expected here, so this helper suits only verbs that succeed.
  const auto ask = [&](const std::vector<std::string>& args) {
    fakes::WorkerProcess client(TESSAROCK_WORKER_EXE, e, "", args);
    EXPECT_EQ(client.waitExit(std::chrono::seconds(20)), 0) << client.output();
    return client.output();
  };
  const std::string who =
      "Worker worker_e2e (pid " + std::to_string(static_cast<long long>(worker.pid())) + "): ";
  auto status = decodeJSON(ask({"status", "--json"}));
  ASSERT_TRUE(status);
  EXPECT_EQ((*status)["workers"][0]["worker"]["workerId"], "worker_e2e");
  EXPECT_EQ(ask({"pause"}), who + "Pause taken: no new task until you resume.\n");
  // The client's answer and the worker's own console line are separate events, so the line is
  // waited for and not expected at once.
  ASSERT_TRUE(
      worker.waitForOutput("Paused: you asked for a pause; work resumes when you run "
                           "\"tessarock-worker resume\".\n",
                           kWait))
      << worker.output();
  EXPECT_EQ(ask({"resume"}), who + "Resumed.\n");
  ASSERT_TRUE(worker.waitForOutput("Resumed.\n", kWait)) << worker.output();
  EXPECT_EQ(ask({"finish"}), who + "Finishing: the worker stops.\n");
  EXPECT_EQ(worker.waitExit(kWait), 0) << worker.output();
}

}  // namespace
}  // namespace tessarock::e2e

#ifndef _WIN32

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "config/active_hours.h"
#include "fakes/fake_model_server.h"
#include "platform/clock.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::FakeSite;
using fakes::WorkerProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Holds the line break too, so that a text appended to it must be the very next line.
const std::string kUserPaused =
    "Paused: you asked for a pause; work resumes when you run \"tessarock-worker resume\".\n";

// The reward of 6 is what the expected "+6 credits" lines rest on.
std::string scanLease(const std::string& id) {
  return R"({"task":{"id":")" + id +
         R"(","type":"qiskit_strategy_scan","rewardCredits":6,"input":{"candidates":[]}}})";
}

// Until the client has ended, `status` is -1, the value waitExit also gives below for a process
// that still runs.
struct Answer {
  int status = -1;
  std::string out;
};

// A second invocation of the program with `args`.
Answer ask(const std::map<std::string, std::string>& env, const std::vector<std::string>& args) {
  // The empty third argument is the client's standard input. The exit status is handed back
  // unchecked, because many tests expect 2 or 3.
  WorkerProcess client(TESSAROCK_WORKER_EXE, env, "", args);
  Answer a;
  a.status = client.waitExit(seconds(20));
  a.out = client.output();
  return a;
}

// The local time (the tests run the worker in UTC) `offset` from now.
std::string utcClock(std::chrono::system_clock::time_point t) {
  // Converted in the test's own process, so it agrees with the worker only because SetUp puts both
  // in UTC. Seconds are dropped.
  return clockText(localMinuteOfDay(t));
}

// Puts the test process and the workers it starts in one time zone, so that clock times computed
// here can be compared with printed ones.
class Control : public ::testing::Test {
 protected:
  // tzset makes the changed TZ count for later local time conversions in this process; the workers
  // get theirs through env().
  void SetUp() override {
    ::setenv("TZ", "UTC0", 1);
    ::tzset();
  }
  // Call it once per test and use the same map for the worker and its clients: they meet through
  // the WORKER_STATE_DIR in it.
  std::map<std::string, std::string> env(const FakeSite& site) const {
    auto e = workerEnv(site);
    e["LOCAL_AI_PROVIDER"] = "demo";
    e["PYTHON"] = kFakePython;
    e["TZ"] = "UTC0";
    return e;
  }
};

// Stops before the start time, which differs from run to run. The version is written out, so it
// has to follow the worker's.
std::string statusHead(const WorkerProcess& worker) {
  return "Worker worker_e2e (tessarock-worker 1.0.0, pid " + std::to_string(worker.pid()) +
         "), running since ";
}

// Status 3 means that no worker was found, 2 that the arguments cannot be read. The bad arguments
// below give 2 although no worker runs, so that check wins over the search.
TEST_F(Control, NoWorkerRunning) {
  FakeSite site;
  const auto e = env(site);
  const std::string dir = e.at("WORKER_STATE_DIR");
  for (const std::string verb : {"status", "pause", "resume", "finish"}) {
    const Answer a = ask(e, {verb});
    EXPECT_EQ(a.status, 3) << verb;
    EXPECT_EQ(a.out, "No worker is running for this user (state folder " + dir + ").\n");
  }
  // With --json the answer stays a JSON document with an empty list, and the status is still 3.
  Answer a = ask(e, {"status", "--json"});
  EXPECT_EQ(a.status, 3);
  EXPECT_EQ(a.out, R"({"stateDir":")" + dir + R"(","workers":[]})" + "\n");
  a = ask(e, {"status", "--pid", "77"});
  EXPECT_EQ(a.out, "No worker with pid 77 is running for this user (state folder " + dir + ").\n");
  a = ask(e, {"pause", "soon"});
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.out,
            "tessarock-worker pause: cannot read \"soon\" as a pause's length; use 30m, 2h, 1h30m "
            "(at most 24h) or \"until 18:30\" (24-hour local time).\n");
  a = ask(e, {"status", "--verbose"});
  EXPECT_EQ(a.status, 2);
  EXPECT_EQ(a.out,
            "tessarock-worker status: unknown argument \"--verbose\"; it takes --json and --pid "
            "N.\n");
  a = ask(e, {"--help"});
  EXPECT_NE(a.out.find("  tessarock-worker pause [DURATION]    "), std::string::npos) << a.out;
}

// Status while idle and while a scan runs; finish during the scan reports
// it and exits 0.
TEST_F(Control, StatusThenFinishDuringAScan) {
  FakeSite site;
  auto e = env(site);
  // Two seconds keep the scan in hand while status and finish are sent.
  e["FAKE_PY_SLEEP"] = "2";
  e["FAKE_PY_STDOUT"] = R"({"best":1})";
  WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  // A second request means the first was answered, so status has a last answer to show.
  ASSERT_TRUE(site.waitForCount(kLease, 2, kWait)) << worker.output();
  Answer a = ask(e, {"status"});
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_TRUE(a.out.starts_with(statusHead(worker))) << a.out;
  // The worker may be caught during a request or in the wait between two, and both are right.
  EXPECT_TRUE(a.out.find("\n  Now: asking the site for work\n") != std::string::npos ||
              a.out.find(" before asking for work again (the site had no task)\n") !=
                  std::string::npos)
      << a.out;
  // The text stops inside the elapsed time, since its last digit depends on the moment of asking.
  EXPECT_NE(a.out.find("\n  Site's last answer: no task, 0:0"), std::string::npos) << a.out;
  EXPECT_NE(a.out.find("\n  This run: completed 0 (+0 credits), failed 0\n"
                       "  Reports waiting in the outbox: 0\n"),
            std::string::npos)
      << a.out;

  // Queued only now, so that the status above saw an idle worker.
  site.queueLease({200, scanLease("s-1"), {}});
  ASSERT_TRUE(worker.waitForOutput("Leased s-1 (qiskit_strategy_scan)\n", kWait));
  a = ask(e, {"status", "--json"});
  ASSERT_EQ(a.status, 0);
  auto json = decodeJSON(a.out);
  ASSERT_TRUE(json) << a.out;
  const Json& w = (*json)["workers"][0]["worker"];
  EXPECT_EQ(w["activity"], "working");
  EXPECT_EQ(w["task"]["id"], "s-1");
  EXPECT_TRUE(str(w, "doing", "").starts_with("working on s-1 (qiskit_strategy_scan) for 0:0"));
  EXPECT_EQ(w["pid"], worker.pid());

  a = ask(e, {"finish"});
  EXPECT_EQ(a.status, 0);
  // With a task in hand the answer promises its report first; an idle worker answers just "the
  // worker stops".
  EXPECT_EQ(a.out, "Worker worker_e2e (pid " + std::to_string(worker.pid()) +
                       "): Finishing: the task in hand is finished and reported, then the worker "
                       "stops.\n");
  EXPECT_EQ(worker.waitExit(kWait), 0);
  const std::string out = withoutReadiness(worker.output());
  // Finish prints the same "Stopping after the current task" line that speaks of Ctrl+C, and the
  // scan is completed and credited before the closing summary.
  EXPECT_TRUE(
      out.ends_with("Leased s-1 (qiskit_strategy_scan)\n"
                    "Stopping after the current task; press Ctrl+C again to stop now.\n"
                    "Completed s-1; reward +6 credits\n"
                    "Stopped. Completed: 1 (+6 credits), failed: 0, reports not "
                    "delivered: 0\n"))
      << out;
  // One report, not a failure, with the fake Python's output as its result: finish did not cut the
  // scan short.
  ASSERT_EQ(site.requestsTo(kReport).size(), 1u);
  EXPECT_NE(site.requestsTo(kReport)[0].body.find(R"("failed":false,"result":{"best":1})"),
            std::string::npos);
  // The endpoint went with the worker.
  EXPECT_TRUE(fs::is_empty(fs::path(e.at("WORKER_STATE_DIR")) / "control"));
}

// A pause without a length holds through a restart until resume.
TEST_F(Control, APauseOutlivesARestartUntilResume) {
  // The block below ends the first worker before the second starts on the same state folder, so
  // what carries the pause over must be on disk.
  FakeSite site;
  const auto e = env(site);
  {
    WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
    ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
    const Answer a = ask(e, {"pause"});
    EXPECT_EQ(a.status, 0);
    EXPECT_EQ(a.out, "Worker worker_e2e (pid " + std::to_string(worker.pid()) +
                         "): Pause taken: no new task until you resume.\n");
    ASSERT_TRUE(worker.waitForOutput(kUserPaused, kWait)) << worker.output();
    expectNoLeaseFor(site, milliseconds(500));
    const Answer s = ask(e, {"status"});
    EXPECT_NE(s.out.find("\n  Now: paused: you asked for a pause (work resumes when you run "
                         "\"tessarock-worker resume\")\n"),
              std::string::npos)
        << s.out;
    worker.stop();
    // The pause is announced once, however long it holds.
    EXPECT_EQ(count(worker.output(), "Paused: "), 1u);
  }
  // Read after the first worker has stopped, so any later increase comes from the second.
  const auto leases = site.requestsTo(kLease).size();
  WorkerProcess again(TESSAROCK_WORKER_EXE, e);
  ASSERT_TRUE(again.waitForOutput(kUserPaused, kWait)) << again.output();
  // The restarted worker mentions the old pause among its start lines, besides the usual pause
  // line.
  EXPECT_NE(readinessOf(again.output())
                .find("Control: the pause you asked for still holds: no new task until you run "
                      "\"tessarock-worker resume\".\n"),
            std::string::npos)
      << again.output();
  expectNoLeaseFor(site, milliseconds(500));
  EXPECT_EQ(site.requestsTo(kLease).size(), leases);
  const Answer r = ask(e, {"resume"});
  EXPECT_EQ(r.out, "Worker worker_e2e (pid " + std::to_string(again.pid()) + "): Resumed.\n");
  ASSERT_TRUE(again.waitForOutput(kUserPaused + "Resumed.\n", kWait)) << again.output();
  ASSERT_TRUE(site.waitForCount(kLease, leases + 1, kWait));
  // Resume removes the stored pause; if the file stayed, the next start would pause again.
  EXPECT_FALSE(fs::exists(fs::path(e.at("WORKER_STATE_DIR")) / "control" / "pause.json"));
}

// A length, and a clock time, name the local time the pause ends.
TEST_F(Control, APauseWithALengthNamesItsEnd) {
  FakeSite site;
  const auto e = env(site);
  WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  // The worker reads its clock somewhere between `now` and `after`, and the end is rounded up to a
  // full minute. Asked at 10:00:59 the pause ends at 11:31, asked a second later at 11:32 if the
  // minute has just passed, so both texts are accepted.
  const auto now = std::chrono::system_clock::now();
  const Answer a = ask(e, {"pause", "1h30m"});
  const auto after = std::chrono::system_clock::now();
  const std::string early =
      utcClock(std::chrono::ceil<std::chrono::minutes>(now + std::chrono::minutes(90)));
  const std::string late =
      utcClock(std::chrono::ceil<std::chrono::minutes>(after + std::chrono::minutes(90)));
  ASSERT_EQ(a.status, 0);
  const std::string line =
      "Paused: you asked for a pause until " + early + "; work resumes then.\n";
  const std::string lateLine =
      "Paused: you asked for a pause until " + late + "; work resumes then.\n";
  ASSERT_TRUE(worker.waitFor(
      [&](const std::string& o) {
        return o.find(line) != std::string::npos || o.find(lateLine) != std::string::npos;
      },
      kWait))
      << worker.output();
  // A clock time three hours ahead; a second pause while paused prints no
  // second line.
  const std::string at = utcClock(std::chrono::system_clock::now() + std::chrono::hours(3));
  // Given as hours and minutes only, so it wraps past midnight: three hours after 22:30 is 01:30.
  const Answer u = ask(e, {"pause", "until", at});
  EXPECT_EQ(u.out, "Worker worker_e2e (pid " + std::to_string(worker.pid()) +
                       "): Pause taken: no new task until " + at + ".\n");
  // The later pause replaces the end of the earlier one.
  const Answer s = ask(e, {"status"});
  EXPECT_NE(s.out.find("\n  Now: paused: you asked for a pause until " + at + "\n"),
            std::string::npos)
      << s.out;
  worker.stop();
  EXPECT_EQ(count(worker.output(), "Paused: "), 1u);
}

// Resume ends the contributor's pause; a setting's pause still holds and
// resume says so.
TEST_F(Control, ResumeLeavesASettingsPauseHolding) {
  // A made-up power supply folder: mains present but offline, and a battery in place, which the
  // worker reads as running on battery.
  const fs::path power = fs::path(fakes::freshStateDir()).parent_path() / "power_supply";
  fs::create_directories(power / "AC");
  fs::create_directories(power / "BAT0");
  std::ofstream(power / "AC" / "type") << "Mains\n";
  std::ofstream(power / "AC" / "online") << "0\n";
  std::ofstream(power / "BAT0" / "type") << "Battery\n";
  std::ofstream(power / "BAT0" / "present") << "1\n";
  FakeSite site;
  auto e = env(site);
  e["WORKER_PAUSE_ON_BATTERY"] = "1";
  e["TESSAROCK_TEST_POWER_SUPPLY_DIR"] = power.string();
  WorkerProcess worker(kShortExe, e, "", {});
  // The worker is paused from its start and never asks for a lease, so the pause line is the sign
  // that it runs.
  ASSERT_TRUE(worker.waitForOutput(kOnBattery, kWait)) << worker.output();
  const std::string who = "Worker worker_e2e (pid " + std::to_string(worker.pid()) + "): ";
  EXPECT_EQ(ask(e, {"pause"}).out, who + "Pause taken: no new task until you resume.\n");
  // Resume lifts only the contributor's pause and names the one that remains.
  const Answer r = ask(e, {"resume"});
  EXPECT_EQ(r.out, who +
                       "Resumed. Still paused: the computer is on battery power (work resumes "
                       "when it is plugged in).\n");
  expectNoLeaseFor(site, milliseconds(500));
  const Answer s = ask(e, {"status"});
  EXPECT_NE(s.out.find("\n  Now: paused: the computer is on battery power (work resumes when it "
                       "is plugged in)\n"),
            std::string::npos)
      << s.out;
  worker.stop();
  // The whole output is compared: taking and ending the contributor's pause under the battery
  // pause adds no line of its own to the worker's console.
  EXPECT_EQ(withoutReadiness(worker.output()),
            banner(site.url(), "demo") + kOnBattery +
                "Stopped. Completed: 0 (+0 credits), failed: 0, reports not delivered: 0\n");
  EXPECT_TRUE(site.requestsTo(kLease).empty());
}

// Two workers on one state folder; --pid reaches one; a killed worker's
// endpoint is recognised and removed; another user reaches none.
TEST_F(Control, TwoWorkersThePidAndAKilledOne) {
  // Both workers share the environment, and with it the folder and the worker id, so only the pid
  // tells them apart.
  FakeSite site;
  const auto e = env(site);
  WorkerProcess a(TESSAROCK_WORKER_EXE, e);
  WorkerProcess b(TESSAROCK_WORKER_EXE, e);
  const fs::path control = fs::path(e.at("WORKER_STATE_DIR")) / "control";
  // Status must find both, so neither is asked before it has come this far in its start.
  ASSERT_TRUE(a.waitForOutput("Settings: ", kWait));
  ASSERT_TRUE(b.waitForOutput("Settings: ", kWait));
  Answer s = ask(e, {"status"});
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(count(s.out, "Worker worker_e2e (tessarock-worker "), 2u) << s.out;
  EXPECT_NE(s.out.find(statusHead(a)), std::string::npos);
  EXPECT_NE(s.out.find(statusHead(b)), std::string::npos);
  s = ask(e, {"status", "--pid", std::to_string(b.pid())});
  EXPECT_EQ(count(s.out, "Worker worker_e2e (tessarock-worker "), 1u);
  EXPECT_TRUE(s.out.starts_with(statusHead(b)));

  // Only root may switch to another user, so this part is skipped for everyone else.
  if (::geteuid() == 0) {
    // As another user the state folder is closed: nothing reaches a worker.
    // The other user runs a copy of the program from a folder it may enter
    // (the build's own may sit in a private one).
    char shared[] = "/tmp/tessarock-e2e-other-user-XXXXXX";
    // mkdtemp writes the chosen name into the array, which therefore has to be writable.
    ASSERT_NE(::mkdtemp(shared), nullptr);
    const fs::path exe = fs::path(shared) / "tessarock-worker";
    fs::copy_file(TESSAROCK_WORKER_EXE, exe);
    // mkdtemp opens the folder to its owner alone; the other user has to be able to enter it and
    // run the copy.
    fs::permissions(shared, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec);
    fs::permissions(exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    const std::string exePath = exe.string();
    const pid_t child = ::fork();
    if (child == 0) {
      // The group goes first: once setuid has given up root, setgid would no longer be allowed.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(10);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      std::vector<std::string> vars;
      for (const auto& [k, v] : e) vars.push_back(k + "=" + v);
      // Taken only after `vars` is complete, because a growing vector would move its strings and
      // leave these pointers dangling. execve needs the null at the end.
      std::vector<char*> envp;
      for (auto& v : vars) envp.push_back(v.data());
      envp.push_back(nullptr);
      char* argv[] = {const_cast<char*>(exePath.c_str()), const_cast<char*>("finish"), nullptr};
      ::execve(exePath.c_str(), argv, envp.data());
      ::_exit(11);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    fs::remove_all(shared);
    // 0 would mean that finish reached a worker, while 10 and 11 are the child's own exits for a
    // failed switch or execve. What is left, 1 to 9, comes from the program itself.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) != 0 && WEXITSTATUS(status) < 10);
    // -1 means still running: neither worker took the other user's finish.
    EXPECT_EQ(a.waitExit(milliseconds(300)), -1);
    EXPECT_EQ(b.waitExit(milliseconds(1)), -1);
  }

  s = ask(e, {"finish", "--pid", std::to_string(a.pid())});
  EXPECT_EQ(s.out, "Worker worker_e2e (pid " + std::to_string(a.pid()) +
                       "): Finishing: the worker stops.\n");
  EXPECT_EQ(a.waitExit(kWait), 0);
  // The finish was meant for one pid, and the other worker runs on.
  EXPECT_EQ(b.waitExit(milliseconds(300)), -1);
  ::kill(b.pid(), SIGKILL);
  // SIGKILL leaves the worker no chance to tidy up, so its socket file stays behind. The wait
  // makes sure the process is gone before status looks for it.
  b.waitExit(kWait);
  ASSERT_TRUE(fs::exists(control / (std::to_string(b.pid()) + ".sock")));
  // Status finds the dead worker's endpoint, does not count it as a worker and deletes it. The
  // folder ends up empty because the finished worker had already removed its own.
  s = ask(e, {"status"});
  EXPECT_EQ(s.status, 3);
  EXPECT_EQ(s.out, "No worker is running for this user (state folder " + e.at("WORKER_STATE_DIR") +
                       ").\n");
  EXPECT_TRUE(fs::is_empty(control));
}

// The verbs typed into the worker's window: a pseudo-terminal.
TEST_F(Control, VerbsTypedIntoTheWindow) {
  FakeSite site;
  const auto e = env(site);
  int master = -1;
  // The child gets the new terminal as its standard input, output and error, so the worker takes
  // it for a real window; the test reads and types through `master`.
  const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::vector<std::string> vars;
    for (const auto& [k, v] : e) vars.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    // As with the other execve, the pointers refer to `vars`, and the list ends with a null.
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(TESSAROCK_WORKER_EXE), nullptr};
    ::execve(TESSAROCK_WORKER_EXE, argv, envp.data());
    ::_exit(127);
  }
  std::string out;
  // Collects the terminal's output until `what` appears or kWait is over. `out` is never emptied,
  // so a text already seen matches at once; each wait needs words that have not appeared before.
  const auto readUntil = [&](const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + kWait;
    while (out.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      struct pollfd p {
        master, POLLIN, 0
      };
      // Waits at most 100 ms at a time, so that the deadline is looked at again even when the
      // worker is silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(master, buf, sizeof buf);
      // The end of the output or a read error, such as the one Linux gives once the other side is
      // closed, ends the loop; the search below then decides.
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out.find(what) != std::string::npos;
  };
  // ASSERT leaves only this lambda, so a failed write is recorded but the test goes on.
  const auto type = [&](const std::string& line) {
    ASSERT_EQ(::write(master, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // The terminal turns each line end into "\r\n".
  EXPECT_TRUE(
      readUntil("Control: type status, pause (or pause 30m, pause 2h, pause until "
                "18:30), resume or finish, then Enter.\r\n"))
      << out;
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait));
  type("status\n");
  EXPECT_TRUE(readUntil("Worker worker_e2e (tessarock-worker 1.0.0, pid " + std::to_string(pid) +
                        "), running since "))
      << out;
  // An unknown word gets the list of verbs. Its capital "Type" tells it from the "Control: type"
  // line of the start, which is already in `out`.
  type("dance\n");
  EXPECT_TRUE(
      readUntil("Type status, pause (or pause 30m, pause 2h, pause until 18:30), resume "
                "or finish, then Enter.\r\n"))
      << out;
  type("pause\n");
  EXPECT_TRUE(readUntil("Pause taken: no new task until you resume.\r\n"));
  EXPECT_TRUE(
      readUntil("Paused: you asked for a pause; work resumes when you run "
                "\"tessarock-worker resume\".\r\n"));
  type("resume\n");
  EXPECT_TRUE(readUntil("Resumed.\r\n"));
  type("finish\n");
  // The summary is read first; the exit status is collected after it, and must be 0 as when finish
  // comes from a second process.
  EXPECT_TRUE(readUntil("Stopped. Completed: 0 (+0 credits)")) << out;
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  ::close(master);
}

// A standard input that is not a console is never read: the words on it do
// nothing, and the worker offers no window verbs.
TEST_F(Control, AStandardInputThatIsNotAConsoleIsNeverRead) {
  FakeSite site;
  const auto e = env(site);
  // Here the third argument fills standard input with two verbs that would stop or pause a worker
  // that read them.
  WorkerProcess worker(TESSAROCK_WORKER_EXE, e, "finish\npause\n");
  // Five lease requests show that it went on working past both words.
  ASSERT_TRUE(site.waitForCount(kLease, 5, kWait)) << worker.output();
  EXPECT_EQ(worker.waitExit(milliseconds(300)), -1);
  ::kill(worker.pid(), SIGTERM);
  // 143 is 128 + 15, the usual status for an end by SIGTERM.
  EXPECT_EQ(worker.waitExit(kWait), 143);
  const std::string out = worker.output();
  // Not even the line that offers the verbs, or reports on the endpoint, may appear.
  EXPECT_EQ(out.find("Control: "), std::string::npos) << out;
  EXPECT_EQ(out.find("Paused"), std::string::npos) << out;
  EXPECT_EQ(out.find("Finishing"), std::string::npos) << out;
}

// A pause unloads the Ollama model: the request's exact bytes, and the
// line after the pause line.
TEST_F(Control, APauseFreesTheOllamaModelsMemory) {
  fakes::FakeModelServer ollama;
  ollama.installModel("qwen-e2e:1b");
  FakeSite site;
  auto e = env(site);
  // Replaces the fixture's demo provider, since only Ollama has a model to unload.
  e["LOCAL_AI_PROVIDER"] = "ollama";
  e["OLLAMA_HOST"] = ollama.url();
  e["OLLAMA_MODEL"] = "qwen-e2e:1b";
  WorkerProcess worker(TESSAROCK_WORKER_EXE, e);
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  // Nothing is unloaded while the worker is ready for work.
  EXPECT_TRUE(ollama.requests(fakes::kOllamaGeneratePath).empty());
  ASSERT_EQ(ask(e, {"pause"}).status, 0);
  // One string, so the unload line must follow the pause line directly.
  const std::string lines = kUserPaused +
                            "Ollama: model qwen-e2e:1b unloaded, its memory free until work "
                            "resumes.\n";
  ASSERT_TRUE(worker.waitForOutput(lines, kWait)) << worker.output();
  const auto sent = ollama.requests(fakes::kOllamaGeneratePath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  // A keep_alive of 0 without a prompt is Ollama's way to unload a model at once.
  EXPECT_EQ(sent[0].body, R"({"keep_alive":0,"model":"qwen-e2e:1b"})");
  EXPECT_EQ(header(sent[0], "Content-Type"), "application/json");
  // The header helper gives this text for a header that was not sent.
  EXPECT_EQ(header(sent[0], "Authorization"), "<absent>");
  // Resumed and paused again: one more unload.
  ask(e, {"resume"});
  ASSERT_TRUE(worker.waitForOutput(lines + "Resumed.\n", kWait)) << worker.output();
  ask(e, {"pause"});
  // The first pair of lines is still in the output, so a plain search would succeed too early; the
  // count has to reach 2.
  ASSERT_TRUE(worker.waitFor([&](const std::string& o) { return count(o, lines) == 2; }, kWait))
      << worker.output();
  EXPECT_EQ(ollama.requests(fakes::kOllamaGeneratePath).size(), 2u);
  worker.stop();
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
