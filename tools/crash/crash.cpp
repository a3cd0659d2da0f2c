// The crash-safety run behind `make crash`: the built worker killed with
// SIGKILL at seeded random moments while it keeps and re-sends reports, and
// started again on the same state folder, TRIALS times; then once more
// against a healthy site until it has sent what waits.
//
//   crash WORKER_EXE TRIALS SEED [CSV]
//
// The site hands out a task on every lease and answers each report, at
// random, 503 (the worker keeps the report) or 200 after up to 30 ms (a
// kill may land while the report is on its way). After every kill the
// outbox is read: every entry must decode. At the end it fails (exit
// status 1) unless no report reached the site twice, every report that was
// ever seen waiting in the outbox reached the site (one dropped unsent as
// "on its way" when its worker died counts as lost unless the site had it:
// the worker marks a report so only while its request can be at the site),
// nothing was set aside as damaged, and nothing is left in the folder.
#include <httplib.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "base/json.h"
#include "fakes/worker_process.h"
#include "platform/files.h"
#include "worker/outbox.h"

namespace fs = std::filesystem;
namespace fakes = tessarock::fakes;
using tessarock::Json;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

namespace {

constexpr char kToken[] = "crash-t0ken-8a1f3c";
// A kill lands this long after the start, at most.
constexpr int kMaxKillMs = 700;
// The whole run may take this long per trial, at most.
constexpr auto kPerTrial = std::chrono::seconds(3);

class Site final {
 public:
  explicit Site(std::uint64_t seed) : rng_(seed) {
    server_.new_task_queue = [] { return new httplib::ThreadPool(4); };
    server_.set_tcp_nodelay(true);
    server_.Post("/api/worker/tasks/lease",
                 [this](const httplib::Request& req, httplib::Response& res) { lease(req, res); });
    server_.Post("/api/worker/tasks/report",
                 [this](const httplib::Request& req, httplib::Response& res) { report(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(milliseconds(1));
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // From now on every report is taken at once.
  void heal() {
    std::lock_guard lock(mu_);
    healthy_ = true;
  }
  bool leasedBy(const std::string& workerId) const {
    std::lock_guard lock(mu_);
    return leasers_.count(workerId) > 0;
  }
  std::map<std::string, int> taken() const {
    std::lock_guard lock(mu_);
    return taken_;
  }
  std::size_t handedOut() const {
    std::lock_guard lock(mu_);
    return next_;
  }
  std::size_t refused() const {
    std::lock_guard lock(mu_);
    return refused_;
  }

 private:
  void lease(const httplib::Request& req, httplib::Response& res) {
    std::string id;
    {
      std::lock_guard lock(mu_);
      if (auto body = tessarock::decodeJSON(req.body))
        leasers_.insert(tessarock::str(*body, "workerId", ""));
      id = "c-" + std::to_string(next_++);
    }
    const Json task = {{"id", id},
                       {"type", "ai_pinescript_generation"},
                       {"rewardCredits", 1},
                       {"input", {{"messages", Json::array({{{"role", "user"}, {"content", "RSI"}}})}}}};
    res.set_content(Json{{"task", task}}.dump(), "application/json");
  }

  void report(const httplib::Request& req, httplib::Response& res) {
    const auto body = tessarock::decodeJSON(req.body);
    const std::string id = body ? tessarock::str(*body, "taskId", "?") : "?";
    bool refuse = false;
    int delay = 0;
    {
      std::lock_guard lock(mu_);
      refuse = !healthy_ && std::uniform_int_distribution<int>(0, 1)(rng_) == 0;
      delay = healthy_ ? 0 : std::uniform_int_distribution<int>(0, 30)(rng_);
      // Taken the moment it is decided, as a site stores it before it
      // answers: a worker killed during the delay never learns of it.
      if (refuse) ++refused_;
      else ++taken_[id];
    }
    if (refuse) {
      res.status = 503;
      res.set_content("busy", "text/plain");
      return;
    }
    std::this_thread::sleep_for(milliseconds(delay));
    res.set_content(R"({"ok":true})", "application/json");
  }

  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::mt19937_64 rng_;
  bool healthy_ = false;
  std::size_t next_ = 0;
  std::size_t refused_ = 0;
  std::map<std::string, int> taken_;
  std::set<std::string> leasers_;
};

// What one look at the outbox found.
struct Look {
  std::set<std::string> entries;  // task ids
  std::size_t temporaries = 0;
  std::size_t undecodable = 0;
  std::size_t files = 0;
};

Look look(const std::string& outbox) {
  Look l;
  if (!fs::exists(outbox)) return l;
  for (const auto& e : fs::recursive_directory_iterator(outbox)) {
    if (e.is_directory()) continue;
    ++l.files;
    const std::string name = e.path().filename().string();
    if (name.starts_with(tessarock::kTempFilePrefix)) {
      ++l.temporaries;
      continue;
    }
    std::ifstream in(e.path(), std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    auto report = tessarock::decodeOutboxEntry(text.str(), std::chrono::system_clock::now());
    if (!report || e.path().parent_path() != fs::path(outbox)) {
      ++l.undecodable;
      std::cerr << "crash: " << e.path().string() << " is not a good entry\n";
      continue;
    }
    l.entries.insert(report->taskId);
  }
  return l;
}

// Task ids of the lines "Outbox: the report for ID was on its way ...".
void collectUnsure(const std::string& out, std::set<std::string>& unsure, std::size_t& damaged) {
  std::istringstream lines(out);
  const std::string head = "Outbox: the report for ";
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with(head) && line.find(" was on its way when its worker stopped") != std::string::npos)
      unsure.insert(line.substr(head.size(), line.find(' ', head.size()) - head.size()));
    if (line.starts_with("Outbox: ") && line.find(" cannot be read ") != std::string::npos) ++damaged;
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::cerr << "usage: crash WORKER_EXE TRIALS SEED [CSV]\n";
    return 2;
  }
  const std::string exe = argv[1];
  const int trials = std::stoi(argv[2]);
  const std::uint64_t seed = std::stoull(argv[3]);
  const std::string stateDir = fakes::freshStateDir();
  const std::string outbox = tessarock::joinPath(stateDir, "outbox");
  Site site(seed);
  std::mt19937_64 rng(seed ^ 0x5eedc0ffeeULL);
  const auto started = Clock::now();
  const auto deadline = started + kPerTrial * (trials + 10);

  auto envFor = [&](const std::string& workerId) {
    auto env = fakes::baseWorkerEnv();
    env["SITE_URL"] = site.url();
    env["WORKER_TOKEN"] = kToken;
    env["WORKER_ID"] = workerId;
    env["WORKER_USER_ID"] = "crash-user";
    env["WORKER_STATE_DIR"] = stateDir;
    env["WORKER_POLL_MS"] = "20";
    env["LOCAL_AI_PROVIDER"] = "demo";
    env["PYTHON"] = "no-such-python-crash";
    return env;
  };

  std::set<std::string> everKept;
  std::set<std::string> unsure;
  std::size_t damaged = 0;
  std::size_t undecodable = 0;
  std::size_t temporaries = 0;
  std::size_t waitingAfterKills = 0;
  std::vector<std::string> outputs;
  int done = 0;
  for (; done < trials && Clock::now() < deadline; ++done) {
    const int killAfter = std::uniform_int_distribution<int>(0, kMaxKillMs)(rng);
    fakes::WorkerProcess worker(exe, envFor("crash_" + std::to_string(done)));
    std::this_thread::sleep_for(milliseconds(killAfter));
    ::kill(worker.pid(), SIGKILL);
    worker.waitExit(std::chrono::seconds(10));
    collectUnsure(worker.output(), unsure, damaged);
    outputs.push_back(worker.output());
    const Look l = look(outbox);
    everKept.insert(l.entries.begin(), l.entries.end());
    undecodable += l.undecodable;
    temporaries += l.temporaries;
    waitingAfterKills += l.entries.size();
  }

  // A healthy site and one last start: what waits goes, and the folder
  // empties.
  site.heal();
  std::string lastOut;
  {
    fakes::WorkerProcess worker(exe, envFor("crash_last"));
    const auto until = Clock::now() + std::chrono::seconds(60);
    while (!site.leasedBy("crash_last") && Clock::now() < until)
      std::this_thread::sleep_for(milliseconds(20));
    worker.stop();
    lastOut = worker.output();
    collectUnsure(lastOut, unsure, damaged);
  }
  const double seconds =
      std::chrono::duration<double>(Clock::now() - started).count();

  const auto taken = site.taken();
  std::size_t twice = 0;
  for (const auto& [id, n] : taken) {
    if (n > 1) {
      ++twice;
      std::cerr << "crash: " << id << " reached the site " << n << " times\n";
    }
  }
  std::size_t lost = 0;
  for (const std::string& id : everKept) {
    if (taken.count(id) == 0) {
      ++lost;
      std::cerr << "crash: " << id << " was kept and never reached the site\n";
      for (std::size_t t = 0; t < outputs.size(); ++t) {
        std::istringstream lines(outputs[t]);
        for (std::string line; std::getline(lines, line);)
          if (line.find(id + " ") != std::string::npos || line.find(id + ";") != std::string::npos ||
              line.ends_with(id) || line.find(id + ")") != std::string::npos)
            std::cerr << "  trial " << t << ": " << line << "\n";
      }
    }
  }
  std::size_t droppedNotTaken = 0;
  for (const std::string& id : unsure)
    if (taken.count(id) == 0) ++droppedNotTaken;
  const Look end = look(outbox);
  const bool setAside = fs::exists(tessarock::joinPath(outbox, "damaged")) ||
                        fs::exists(tessarock::joinPath(outbox, "expired"));

  const std::size_t handedOut = site.handedOut();
  std::cout << "trials " << done << " (seed " << seed << "), " << seconds << " s\n"
            << "tasks handed out " << handedOut << ", reports taken " << taken.size()
            << ", reports refused with 503 " << site.refused() << "\n"
            << "reports seen waiting in the outbox after a kill " << waitingAfterKills
            << " (distinct " << everKept.size() << ")\n"
            << "dropped unsent, on their way at a kill " << unsure.size() << " (of which the site "
            << "had " << unsure.size() - droppedNotTaken << ")\n"
            << "temporary files found after a kill " << temporaries << "\n"
            << "tasks never reported (killed before their report was kept) "
            << handedOut - taken.size() - droppedNotTaken << "\n"
            << "reported twice " << twice << ", kept and lost " << lost << ", undecodable "
            << undecodable << ", set aside " << damaged << ", left at the end " << end.files
            << "\n";
  if (argc > 4) {
    std::ofstream csv(argv[4]);
    csv << "trials,seed,seconds,handed_out,taken,refused,waiting_after_kills,kept_distinct,"
           "dropped_unsure,dropped_unsure_site_had,temporaries,twice,lost,undecodable,damaged,"
           "left\n"
        << done << "," << seed << "," << seconds << "," << handedOut << "," << taken.size() << ","
        << site.refused() << "," << waitingAfterKills << "," << everKept.size() << ","
        << unsure.size() << "," << unsure.size() - droppedNotTaken << "," << temporaries << ","
        << twice << "," << lost << "," << undecodable << "," << damaged << "," << end.files << "\n";
  }
  const bool ok = done == trials && twice == 0 && lost == 0 && undecodable == 0 && damaged == 0 &&
                  end.files == 0 && !setAside && fs::exists(outbox);
  if (!ok) {
    std::cerr << "crash: FAILED" << (done < trials ? " (out of time)" : "") << "\n" << lastOut;
    return 1;
  }
  std::cout << "crash: every report reached the site at most once, none that was kept was lost, "
               "and the outbox is empty\n";
  return 0;
}
