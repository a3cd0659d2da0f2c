// What `tessarock-worker status` says of a running worker in each state the
// loop can be in, word for word: a lease on its way, a chat that hangs, a
// wait after site errors, a report the site refused and one kept from an
// earlier run, a graceful stop finishing the task in hand or the lease on
// its way; and the loop's lease rhythm while many clients ask at once.
// Signals and the scripted peer are POSIX.
#ifndef _WIN32

#include <signal.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "e2e_support.h"
#include "fakes/fake_model_server.h"
#include "fakes/scripted_server.h"

namespace tessarock::e2e {
namespace {

using fakes::httpReply;
using fakes::WorkerProcess;
using std::chrono::milliseconds;
using std::chrono::seconds;

struct Answer {
  int status = -1;
  std::string out;
};

// A second invocation of the program: `status`.
Answer status(const std::map<std::string, std::string>& env) {
  WorkerProcess client(TESSAROCK_WORKER_EXE, env, "", {"status"});
  Answer a;
  a.status = client.waitExit(seconds(20));
  a.out = client.output();
  return a;
}

// The line of `out` that starts with `head` (e.g. "  Now: "), without its
// end; "<none>" when there is none.
std::string lineOf(const std::string& out, const std::string& head) {
  const auto at = out.find("\n" + head);
  if (at == std::string::npos) return "<none>";
  const auto end = out.find('\n', at + 1);
  return out.substr(at + 1, end == std::string::npos ? std::string::npos : end - at - 1);
}

std::string nowOf(const std::string& out) { return lineOf(out, "  Now: "); }

// Asks for the status until its "Now:" line is `now` (the loop sees some
// changes only at its next look); the last answer.
Answer statusUntilNow(const std::map<std::string, std::string>& env, const std::string& now) {
  const auto end = std::chrono::steady_clock::now() + kWait;
  Answer a;
  do {
    a = status(env);
    if (nowOf(a.out) == now) break;
    std::this_thread::sleep_for(milliseconds(50));
  } while (std::chrono::steady_clock::now() < end);
  return a;
}

bool matches(const std::string& line, const std::string& pattern) {
  return std::regex_match(line, std::regex(pattern));
}

std::string headOf(const WorkerProcess& worker) {
  return "Worker worker_e2e (tessarock-worker 1.0.0, pid " + std::to_string(worker.pid()) +
         "), running since ";
}

bool anyTo(const std::vector<fakes::ScriptedRequest>& all, const std::string& path,
           std::size_t n = 1) {
  std::size_t seen = 0;
  for (const auto& r : all)
    if (r.path == path) ++seen;
  return seen >= n;
}

// A lease the site holds back: asking for work, no answer yet. A first
// Ctrl+C then lets the request finish: stopping, still asking.
TEST(Status, ALeaseOnItsWayThenAStopWhileItIs) {
  ScriptedSite site;
  site.server.queue(kLease, fakes::heldReply(httpReply(200, R"({"task":null})")));
  const auto env = demoEnvAt(site.url(), fakes::freshStateDir());
  WorkerProcess worker(kShortExe, env);
  ASSERT_TRUE(site.waitFor([](const auto& all) { return anyTo(all, kLease); }, kWait))
      << worker.output();
  Answer a = status(env);
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_TRUE(a.out.starts_with(headOf(worker))) << a.out;
  EXPECT_EQ(nowOf(a.out), "  Now: asking the site for work") << a.out;
  EXPECT_EQ(lineOf(a.out, "  Site's last answer: "), "  Site's last answer: none yet");
  EXPECT_EQ(lineOf(a.out, "  This run: "), "  This run: completed 0 (+0 credits), failed 0");

  ::kill(worker.pid(), SIGINT);
  a = statusUntilNow(env, "  Now: stopping; asking the site for work");
  EXPECT_EQ(nowOf(a.out), "  Now: stopping; asking the site for work") << a.out;
  site.server.release();
  EXPECT_EQ(worker.waitExit(kWait), 130);
  EXPECT_TRUE(worker.output().ends_with(summary(0, 0, 0, 0))) << worker.output();
  EXPECT_TRUE(site.server.requestsTo(kReport).empty());
}

// A generation task whose chat the model server is slow to answer: working
// on it, the site's last answer a task.
TEST(Status, AChatThatHangs) {
  fakes::FakeModelServer ollama;
  ollama.installModel("qwen-e2e:1b");
  ollama.script(fakes::kOllamaChatPath,
                {200, fakes::FakeModelServer::ollamaChatBody("qwen-e2e:1b", ollama.answer()),
                 milliseconds(2500)});
  fakes::FakeSite site;
  site.queueLease({200, demoLease("g-1"), {}});
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "ollama";
  env["OLLAMA_HOST"] = ollama.url();
  env["OLLAMA_MODEL"] = "qwen-e2e:1b";
  WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  const auto deadline = std::chrono::steady_clock::now() + kWait;
  while (ollama.requests(fakes::kOllamaChatPath).empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(milliseconds(20));
  ASSERT_EQ(ollama.requests(fakes::kOllamaChatPath).size(), 1u) << worker.output();
  const Answer a = status(env);
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_TRUE(
      matches(nowOf(a.out), R"(  Now: working on g-1 \(ai_pinescript_generation\) for 0:0[0-2])"))
      << a.out;
  EXPECT_TRUE(matches(lineOf(a.out, "  Site's last answer: "),
                      R"(  Site's last answer: a task, 0:0[0-2] ago)"))
      << a.out;
  EXPECT_EQ(lineOf(a.out, "  Reports waiting in the outbox: "),
            "  Reports waiting in the outbox: 0");
  ASSERT_TRUE(worker.waitForOutput("Completed g-1; reward +3 credits\n", kWait)) << worker.output();
  worker.stop();
}

// The site refuses leases with 503 and asks for 5 s: waiting after site
// errors, the error the last answer.
TEST(Status, WaitingAfterSiteErrors) {
  ScriptedSite site;
  site.server.setDefault(kLease, httpReply(503, "busy", {"Retry-After: 5"}));
  const auto env = demoEnvAt(site.url(), fakes::freshStateDir());
  WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  ASSERT_TRUE(worker.waitForOutput("Waiting 5 s before the next lease request.\n", kWait))
      << worker.output();
  const std::string out = worker.output();
  const auto at = out.find("Lease error: ");
  ASSERT_NE(at, std::string::npos) << out;
  const std::string error = out.substr(at + 13, out.find('\n', at) - at - 13);
  const Answer a = status(env);
  ASSERT_EQ(a.status, 0) << a.out;
  std::smatch m;
  const std::string now = nowOf(a.out);
  ASSERT_TRUE(
      std::regex_match(now, m, std::regex(R"(  Now: waiting ([0-9.]+) s after site errors)")))
      << a.out;
  EXPECT_GT(std::stod(m[1]), 0.0);
  EXPECT_LE(std::stod(m[1]), 5.0);
  const std::string answer = lineOf(a.out, "  Site's last answer: ");
  const std::string said = "  Site's last answer: an error (" + error + "), ";
  EXPECT_TRUE(answer.starts_with(said) && matches(answer.substr(said.size()), "0:0[0-2] ago"))
      << a.out << "\nerror: " << error;
  worker.stop();
  EXPECT_EQ(site.server.requestsTo(kLease).size(), 1u);
}

// The site refuses a task's report with 503 for 600 s: the report waits,
// kept, to be sent again. Stopped then, the next run sends it before its
// first lease: sending a kept report again, then taken.
TEST(Status, AKeptReportWaitsThenIsSentAgain) {
  const std::string stateDir = fakes::freshStateDir();
  {
    ScriptedSite down;
    down.server.queue(kLease, httpReply(200, demoLease("k-1")));
    down.server.setDefault(kReport, httpReply(503, "busy", {"Retry-After: 600"}));
    const auto env = demoEnvAt(down.url(), stateDir);
    WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
    ASSERT_TRUE(worker.waitForOutput("Waiting 600 s before sending the report again.\n", kWait))
        << worker.output();
    const Answer a = status(env);
    ASSERT_EQ(a.status, 0) << a.out;
    std::smatch m;
    const std::string now = nowOf(a.out);
    ASSERT_TRUE(std::regex_match(
        now, m,
        std::regex(R"(  Now: waiting ([0-9.]+) s before sending a kept report again \(k-1\))")))
        << a.out;
    EXPECT_GT(std::stod(m[1]), 590.0);
    EXPECT_LE(std::stod(m[1]), 600.0);
    EXPECT_EQ(lineOf(a.out, "  Reports waiting in the outbox: "),
              "  Reports waiting in the outbox: 1");
    EXPECT_EQ(lineOf(a.out, "  This run: "), "  This run: completed 0 (+0 credits), failed 0");
    ::kill(worker.pid(), SIGTERM);
    EXPECT_EQ(worker.waitExit(kWait), 143);
    EXPECT_TRUE(worker.output().ends_with(summary(0, 0, 0, 0, 1))) << worker.output();
  }
  ScriptedSite up;
  up.server.queue(kReport, fakes::heldReply(httpReply(200, R"({"ok":true})")));
  const auto env = demoEnvAt(up.url(), stateDir);
  WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  ASSERT_TRUE(up.waitFor([](const auto& all) { return anyTo(all, kReport); }, kWait))
      << worker.output();
  Answer a = status(env);
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_EQ(nowOf(a.out), "  Now: sending a kept report again (k-1)") << a.out;
  EXPECT_EQ(lineOf(a.out, "  Site's last answer: "), "  Site's last answer: none yet");
  EXPECT_EQ(lineOf(a.out, "  Reports waiting in the outbox: "),
            "  Reports waiting in the outbox: 1");
  up.server.release();
  ASSERT_TRUE(worker.waitForOutput("Completed k-1; reward +3 credits\n", kWait)) << worker.output();
  ASSERT_TRUE(up.waitFor([](const auto& all) { return anyTo(all, kLease); }, kWait));
  a = status(env);
  EXPECT_EQ(lineOf(a.out, "  This run: "), "  This run: completed 1 (+3 credits), failed 0");
  EXPECT_EQ(lineOf(a.out, "  Reports waiting in the outbox: "),
            "  Reports waiting in the outbox: 0");
  worker.stop();
}

// A first Ctrl+C while a scan runs: the scan is finished and reported, and
// meanwhile status says the worker stops after it.
TEST(Status, StoppingAfterTheCurrentTask) {
  fakes::FakeSite site;
  site.queueLease({200, leaseReply("s-1", kScanType, 6, R"({"candidates":[]})"), {}});
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "demo";
  env["PYTHON"] = kFakePython;
  env["FAKE_PY_SLEEP"] = "1";
  env["FAKE_PY_STDOUT"] = R"({"best":1})";
  WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  ASSERT_TRUE(worker.waitForOutput("Leased s-1 (qiskit_strategy_scan)\n", kWait))
      << worker.output();
  ::kill(worker.pid(), SIGINT);
  ASSERT_TRUE(worker.waitForOutput(
      "Stopping after the current task; press Ctrl+C again to stop now.\n", kWait))
      << worker.output();
  const Answer a = status(env);
  ASSERT_EQ(a.status, 0) << a.out;
  EXPECT_TRUE(matches(nowOf(a.out), R"(  Now: stopping after the current task; working on s-1 )"
                                    R"(\(qiskit_strategy_scan\) for 0:0[0-2])"))
      << a.out;
  EXPECT_EQ(worker.waitExit(kWait), 130);
  EXPECT_TRUE(worker.output().ends_with("Completed s-1; reward +6 credits\n" + summary(1, 6, 0, 0)))
      << worker.output();
}

// Twenty clients asking at once, again and again, while the worker idles
// on a short poll: each gets its answer, and the loop asks for work about
// as often as without them.
TEST(Status, ManyClientsAtOnceLeaveTheLeaseRhythmAlone) {
  fakes::FakeSite site;
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "demo";
  env["WORKER_POLL_MS"] = "100";
  WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  ASSERT_TRUE(site.waitForCount(kLease, 2, kWait)) << worker.output();
  const auto window = milliseconds(1500);
  std::size_t before = site.requestsTo(kLease).size();
  std::this_thread::sleep_for(window);
  const std::size_t alone = site.requestsTo(kLease).size() - before;

  std::atomic<bool> asking{true};
  std::atomic<int> answers{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  const std::string head = headOf(worker);
  for (int i = 0; i < 20; ++i)
    clients.emplace_back([&] {
      while (asking) {
        const Answer a = status(env);
        if (a.status == 0 && a.out.starts_with(head)) {
          ++answers;
        } else {
          ++wrong;
        }
      }
    });
  // Let the clients get going before counting.
  std::this_thread::sleep_for(milliseconds(200));
  before = site.requestsTo(kLease).size();
  std::this_thread::sleep_for(window);
  const std::size_t crowded = site.requestsTo(kLease).size() - before;
  asking = false;
  for (auto& t : clients) t.join();
  EXPECT_EQ(wrong, 0);
  EXPECT_GE(answers, 20);
  // Loosely: the rhythm is the poll's, not the clients'.
  EXPECT_GE(alone, 3u);
  EXPECT_GE(crowded * 2, alone) << "alone " << alone << ", crowded " << crowded;
  EXPECT_EQ(worker.waitExit(milliseconds(1)), -1);
  worker.stop();
}

}  // namespace
}  // namespace tessarock::e2e

#endif
