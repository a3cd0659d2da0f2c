// A report's life against sites that misbehave on the wire: a connection
// that never opens, a redirect to an error page, a site that takes a report
// and never answers while the worker stops, and a model gateway that echoes
// the API key. What the site gets, what the disk keeps, what the console
// says. The sockets and signals are POSIX.
#ifndef _WIN32

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "base/json.h"
#include "e2e_support.h"
#include "fakes/fake_model_server.h"
#include "fakes/scripted_server.h"
#include "worker/outbox.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::httpReply;
using fakes::ScriptedServer;
using std::chrono::milliseconds;
using std::chrono::seconds;

std::vector<std::string> outboxNames(const std::string& stateDir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(stateDir) / "outbox", ec))
    if (e.is_regular_file()) names.push_back(e.path().filename().string());
  return names;
}

// A port on 127.0.0.1 whose accept queue is full: a connect to it waits
// with its SYN unanswered, as behind a firewall that drops packets.
class FullBacklog final {
 public:
  FullBacklog() {
    listen_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_, 0);
    socklen_t len = sizeof a;
    getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Fill the queue until a connect no longer completes.
    for (int i = 0; i < 16; ++i) {
      const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      pollfd p{c, POLLOUT, 0};
      const bool connected = poll(&p, 1, 300) == 1;
      if (!connected) {
        close(c);
        full_ = true;
        break;
      }
      clients_.push_back(c);
    }
  }
  ~FullBacklog() {
    for (int c : clients_) close(c);
    close(listen_);
  }
  bool full() const { return full_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int listen_ = -1;
  int port_ = 0;
  bool full_ = false;
  std::vector<int> clients_;
};

// A report kept by an earlier run, waiting in `stateDir`'s outbox.
void keepOne(const std::string& stateDir, const std::string& id) {
  auto outbox = Outbox::open(stateDir);
  ASSERT_TRUE(outbox) << outbox.error().message();
  KeptReport r{id,         Json{{"content", "kept"}},       false, 4, "worker_old",
               "user-old", std::chrono::system_clock::now()};
  ASSERT_TRUE(outbox->keep(r));
}

// A kept report whose attempt waits on a connection that never opens is
// not marked as on its way: a stop-now leaves it waiting for the next
// start, and so does a kill; that start sends it, once.
TEST(ReportFaults, AnAttemptThatNeverConnectedKeepsTheReport) {
  FullBacklog hung;
  ASSERT_TRUE(hung.full()) << "the accept queue did not fill";
  const std::string stateDir = fakes::freshStateDir();
  keepOne(stateDir, "k-1");

  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fakes::WorkerProcess worker(kShortExe, demoEnvAt(hung.url(), stateDir));
    ASSERT_TRUE(worker.waitForOutput("Outbox: 1 kept report found", kWait)) << worker.output();
    std::this_thread::sleep_for(milliseconds(500));
    EXPECT_EQ(outboxNames(stateDir).size(), 1u);
    for (const auto& name : outboxNames(stateDir)) EXPECT_TRUE(name.ends_with(".json")) << name;
    kill(worker.pid(), sig);
    const int status = worker.waitExit(seconds(20));
    if (sig == SIGTERM) {
      EXPECT_EQ(status, 143);
      EXPECT_TRUE(worker.output().ends_with(summary(0, 0, 0, 0, 1))) << worker.output();
    }
    const auto left = outboxNames(stateDir);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_TRUE(left[0].ends_with(".json")) << left[0];
  }

  ScriptedSite site;
  fakes::WorkerProcess worker(kShortExe, demoEnvAt(site.url(), stateDir));
  ASSERT_TRUE(site.server.waitFor(
      [](const auto& all) { return !all.empty() && all.back().path == kLease; }, kWait));
  worker.stop();
  const auto reports = site.server.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(
      reports[0].body,
      R"({"failed":false,"result":{"content":"kept"},"taskId":"k-1","workerId":"worker_old","workerUserId":"user-old"})");
  EXPECT_TRUE(outboxNames(stateDir).empty());
}

// A report POST answered with 302 to a page that answers 503 may have been
// recorded on the way: it is never sent again, and the error names the
// page that answered.
TEST(ReportFaults, ARedirectToAnErrorPageIsFinal) {
  ScriptedSite site;
  site.server.queue(kLease, httpReply(200, demoLease("r-1")));
  site.server.queue(kReport, httpReply(302, "", {"Location: /errors/busy"}));
  site.server.setDefault("/errors/busy", httpReply(503, "busy"));
  const std::string stateDir = fakes::freshStateDir();
  fakes::WorkerProcess worker(kShortExe, demoEnvAt(site.url(), stateDir));
  ASSERT_TRUE(site.server.waitFor(
      [](const auto& all) {
        for (std::size_t i = 0; i + 1 < all.size(); ++i)
          if (all[i].path == "/errors/busy" && all.back().path == kLease) return true;
        return false;
      },
      kWait))
      << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const std::string out = withoutReadiness(worker.output());
  EXPECT_NE(out.find("Leased r-1 (ai_pinescript_generation)\n"
                     "Report error: /errors/busy returned 503: busy\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("Waiting"), std::string::npos) << out;
  EXPECT_TRUE(out.ends_with(summary(0, 0, 0, 1))) << out;
  EXPECT_EQ(site.server.requestsTo(kReport).size(), 1u);
  EXPECT_TRUE(outboxNames(stateDir).empty());
}

// After Ctrl+C, a kept report's last attempt that the site took and never
// answers says what the worker waits for; Ctrl+C again cuts it within the
// stop's budget, and since the site may have it, it is not sent again.
TEST(ReportFaults, ASecondCtrlCCutsAReportTheSiteNeverAnswers) {
  ScriptedSite site;
  site.server.queue(kLease, httpReply(200, demoLease("h-1")));
  site.server.queue(kReport, httpReply(503, "later"));
  site.server.setDefault(kReport, fakes::heldReply(httpReply(200, "{}")));
  const std::string stateDir = fakes::freshStateDir();
  fakes::WorkerProcess worker(kShortExe, demoEnvAt(site.url(), stateDir));
  ASSERT_TRUE(site.server.waitFor(
      [](const auto& all) {
        std::size_t reports = 0;
        for (const auto& r : all) reports += r.path == kReport ? 1 : 0;
        return reports == 2;
      },
      kWait))
      << worker.output();
  kill(worker.pid(), SIGINT);
  const std::string waiting =
      "Stopping: the report for h-1 is on its way and the site has not answered yet; waiting for "
      "it (press Ctrl+C again to stop now).\n";
  ASSERT_TRUE(worker.waitForOutput(waiting, kWait)) << worker.output();
  const auto cutAt = std::chrono::steady_clock::now();
  kill(worker.pid(), SIGINT);
  EXPECT_EQ(worker.waitExit(seconds(20)), 130);
  // The short build's stop budget is 1 s.
  EXPECT_LT(std::chrono::steady_clock::now() - cutAt, seconds(5));
  const std::string out = withoutReadiness(worker.output());
  EXPECT_TRUE(out.ends_with(
      waiting + "Report error: Post \"" + site.url() + "/api/worker/tasks/report\": stopped\n" +
      "The report for h-1 may have reached the site before the stop cut it short, so it is not "
      "sent again.\n" +
      summary(0, 0, 0, 1)))
      << out;
  EXPECT_TRUE(outboxNames(stateDir).empty());
  site.server.release();
}

// A model gateway that answers 401 with the Authorization header in its
// body: the API key reaches neither the site nor the disk.
TEST(ReportFaults, TheModelKeyNeverReachesTheSiteOrTheDisk) {
  const std::string key = "sk-local-98765-secret";
  fakes::FakeModelServer model;
  model.script(std::string(fakes::kOpenAIChatPath),
               {401, R"({"error":"invalid key in header Authorization: Bearer )" + key + R"("})"});
  ScriptedSite site;
  site.server.queue(kLease, httpReply(200, demoLease("m-1")));
  site.server.setDefault(kReport, httpReply(503, "later"));
  const std::string stateDir = fakes::freshStateDir();
  auto env = demoEnvAt(site.url(), stateDir);
  env["LOCAL_AI_PROVIDER"] = "openai-compatible";
  env["LOCAL_AI_BASE_URL"] = model.openAIBaseURL();
  env["LOCAL_AI_API_KEY"] = key;
  fakes::WorkerProcess worker(kShortExe, env);
  ASSERT_TRUE(site.server.waitFor(
      [](const auto& all) {
        std::size_t reports = 0;
        for (const auto& r : all) reports += r.path == kReport ? 1 : 0;
        return reports >= 2;
      },
      kWait))
      << worker.output();
  kill(worker.pid(), SIGTERM);
  EXPECT_EQ(worker.waitExit(seconds(20)), 143);
  const auto reports = site.server.requestsTo(kReport);
  ASSERT_GE(reports.size(), 2u);
  for (const auto& r : reports) {
    EXPECT_EQ(r.body.find(key), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("Authorization: Bearer [hidden]"), std::string::npos) << r.body;
  }
  const auto names = outboxNames(stateDir);
  ASSERT_EQ(names.size(), 1u);
  const std::string entry = fileText(fs::path(stateDir) / "outbox" / names[0]);
  EXPECT_EQ(entry.find(key), std::string::npos) << entry;
  EXPECT_NE(entry.find("[hidden]"), std::string::npos) << entry;
  EXPECT_EQ(worker.output().find(key), std::string::npos);
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
