// A long run of the built worker against fake peers, to show that it keeps
// working, loses nothing and leaks nothing: `make soak` (SOAK_TASKS tasks,
// 10000 by default).
//
//   soak WORKER_EXE TASKS FAKE_PYTHON CSV
//
// The fake site hands out TASKS tasks of mixed kinds, in a fixed rotation:
// generations answered by a fake Ollama, generations that end in the
// fallback strategy (the model server failing or answering prose), scans run
// by a fast fake interpreter, tasks of an unknown type, and tasks whose
// report the site refuses. Along the way it samples the worker's resident
// memory, open descriptors, child processes and temporary directories, and
// writes them to CSV. It fails (exit status 1) unless every task was
// reported exactly once, memory and descriptors stayed flat after warm-up,
// nothing was left behind, and the token never showed on the console.
#include <httplib.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fakes/fake_model_server.h"
#include "fakes/process_tree.h"
#include "fakes/worker_process.h"
#include "base/json.h"

namespace fs = std::filesystem;
using tessarock::Json;
namespace fakes = tessarock::fakes;

namespace {

constexpr char kToken[] = "soak-t0ken-5e3a9c1f7d";
constexpr char kModel[] = "soak-model:1b";
// Resident memory may grow this much between the warm-up sample and the end.
constexpr long kRssMarginKiB = 2048;
// Descriptors may differ by this many (a connection kept open or not).
constexpr long kFdMargin = 2;

enum class Kind { Generation, FallbackError, FallbackProse, Scan, Unsupported, ReportRefused };

// One rotation of ten tasks.
constexpr Kind kRotation[] = {Kind::Generation,    Kind::Scan,        Kind::FallbackError,
                              Kind::Generation,    Kind::Unsupported, Kind::Scan,
                              Kind::FallbackProse, Kind::Scan,        Kind::ReportRefused,
                              Kind::Generation};

Kind kindOf(std::size_t i) { return kRotation[i % std::size(kRotation)]; }

const char* typeOf(Kind k, std::size_t i) {
  switch (k) {
    case Kind::Scan:
      return "qiskit_strategy_scan";
    case Kind::Unsupported:
      return "video_render";
    case Kind::ReportRefused:
      return i % 20 == 8 ? "qiskit_strategy_scan" : "ai_pinescript_generation";
    default:
      return "ai_pinescript_generation";
  }
}

// The fake site: tasks 0..total-1, then no work; reports counted per task.
class Site final {
 public:
  Site(std::size_t total, fakes::FakeModelServer& model) : total_(total), model_(model) {
    server_.set_keep_alive_timeout(1);
    server_.set_tcp_nodelay(true);
    server_.Post("/api/worker/tasks/lease",
                 [this](const httplib::Request&, httplib::Response& res) { lease(res); });
    server_.Post("/api/worker/tasks/report",
                 [this](const httplib::Request& req, httplib::Response& res) { report(req, res); });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::size_t reports() const { return reports_; }
  std::size_t idleLeases() const { return idle_; }
  // Task ids reported other than exactly once, and reports of unknown ids.
  std::vector<std::string> problems() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < total_; ++i) {
      const auto it = reported_.find(id(i));
      const int n = it == reported_.end() ? 0 : it->second;
      if (n != 1) out.push_back(id(i) + " reported " + std::to_string(n) + " times");
    }
    for (const auto& [k, n] : reported_)
      if (k.rfind("soak-", 0) != 0) out.push_back("unknown task " + k);
    return out;
  }
  std::size_t failedFlags() const { return failedFlags_; }
  // Hands out no task once `i` tasks were, until release(): the worker then
  // idles, and can be measured at rest.
  void holdAt(std::size_t i) {
    std::lock_guard lock(mu_);
    hold_ = i;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = SIZE_MAX;
  }
  std::size_t heldLeases() const { return held_; }

 private:
  static std::string id(std::size_t i) { return "soak-" + std::to_string(i); }

  void lease(httplib::Response& res) {
    std::size_t i;
    {
      std::lock_guard lock(mu_);
      i = next_;
      if (i == hold_) {
        ++held_;
        res.set_content(R"({"task":null})", "application/json");
        return;
      }
      if (next_ < total_) ++next_;
    }
    if (i >= total_) {
      ++idle_;
      res.set_content(R"({"task":null})", "application/json");
      return;
    }
    const Kind k = kindOf(i);
    // Tasks run one at a time, so the next chat belongs to this task.
    if (k == Kind::FallbackError)
      model_.script(fakes::kOllamaChatPath, {503, R"({"error":"server busy"})", {}});
    if (k == Kind::FallbackProse)
      model_.script(fakes::kOllamaChatPath,
                    {200, fakes::FakeModelServer::ollamaChatBody(kModel, "Sorry, no code."), {}});
    Json input = Json::object();
    input["messages"] = Json::array(
        {{{"role", "user"}, {"content", "Strategy " + std::to_string(i) + " on ETHUSDT"}}});
    input["candidates"] = Json::array({{{"fastEma", 9}, {"slowEma", 21}}});
    Json task = {{"id", id(i)}, {"type", typeOf(k, i)}, {"rewardCredits", 1}, {"input", input}};
    res.set_content(Json{{"task", task}}.dump(), "application/json");
  }

  void report(const httplib::Request& req, httplib::Response& res) {
    std::string taskId = "<unreadable report>";
    bool failed = false;
    try {
      const Json body = Json::parse(req.body);
      taskId = body.at("taskId").get<std::string>();
      failed = body.at("failed").get<bool>();
    } catch (const std::exception&) {
    }
    bool refuse = false;
    {
      std::lock_guard lock(mu_);
      ++reported_[taskId];
      if (failed) ++failedFlags_;
      const auto n = taskId.rfind("soak-", 0) == 0 ? std::stoul(taskId.substr(5)) : 0;
      refuse = kindOf(n) == Kind::ReportRefused;
    }
    ++reports_;
    res.status = refuse ? 500 : 200;
    res.set_content(refuse ? "report store offline" : R"({"ok":true})", "application/json");
  }

  std::size_t total_;
  fakes::FakeModelServer& model_;
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::size_t next_ = 0;
  std::map<std::string, int> reported_;
  std::size_t failedFlags_ = 0;
  std::atomic<std::size_t> reports_{0};
  std::atomic<std::size_t> idle_{0};
  std::size_t hold_ = SIZE_MAX;
  std::atomic<std::size_t> held_{0};
};

long rssKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

long openFds(pid_t pid) {
  long n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != fs::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

long children(pid_t pid) { return static_cast<long>(fakes::childrenOf(pid).size()); }

long entries(const fs::path& dir) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir)) ++n;
  return n;
}

struct Sample {
  std::size_t reported;
  double seconds;
  long rss;
  long fds;
  long kids;
  long tempDirs;
};

std::size_t countLines(const std::string& out, const std::string& start,
                       const std::string& contains = "") {
  std::size_t n = 0;
  std::istringstream in(out);
  for (std::string line; std::getline(in, line);)
    n += line.rfind(start, 0) == 0 && line.find(contains) != std::string::npos;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: soak WORKER_EXE TASKS FAKE_PYTHON CSV\n";
    return 2;
  }
  const std::string exe = argv[1];
  const std::size_t total = std::stoul(argv[2]);
  const std::string fakePython = fs::absolute(argv[3]).string();
  const fs::path csv = argv[4];
  if (total < 10) {
    std::cerr << "soak: at least 10 tasks\n";
    return 2;
  }
  const std::size_t warmUp = std::min<std::size_t>(1000, total / 10);

  const fs::path tmp = fs::temp_directory_path() / ("tessarock-soak-" + std::to_string(getpid()));
  fs::create_directories(tmp);

  fakes::FakeModelServer model;
  model.installModel(kModel);
  model.setAnswer("```pinescript\n//@version=6\nstrategy(\"soak\", overlay=true)\n```");
  Site site(total, model);

  auto env = fakes::baseWorkerEnv();
  env["SITE_URL"] = site.url();
  env["WORKER_TOKEN"] = kToken;
  env["WORKER_POLL_MS"] = "20";
  env["OLLAMA_HOST"] = model.url();
  env["OLLAMA_MODEL"] = kModel;
  env["PYTHON"] = fakePython;
  env["FAKE_PY_STDOUT"] = R"({"best_candidate":{"fastEma":9},"qiskit_available":false})";
  env["TMPDIR"] = tmp.string();

  std::cout << "soak: " << total << " tasks against " << site.url() << "\n" << std::flush;
  const auto start = std::chrono::steady_clock::now();
  fakes::WorkerProcess worker(exe, env);
  const pid_t pid = worker.pid();
  auto sample = [&](std::size_t reported) {
    const double s =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return Sample{reported, s, rssKiB(pid), openFds(pid), children(pid), entries(tmp)};
  };

  // Resident memory and descriptors are compared at rest: after the warm-up
  // tasks (the site holds back work until the worker was measured) and at
  // the end. The samples in between are taken on the run, for the record.
  auto print = [](const Sample& s, const char* note) {
    std::printf("  %6zu tasks  %7.1f s  rss %6ld KiB  fds %3ld  children %ld  temp dirs %ld%s\n",
                s.reported, s.seconds, s.rss, s.fds, s.kids, s.tempDirs, note);
    (void)std::fflush(stdout);
  };
  std::vector<Sample> samples;
  std::optional<Sample> warm;
  site.holdAt(warmUp);
  const std::size_t step = std::max<std::size_t>(total / 10, 1);
  std::size_t nextMark = warmUp + step;
  auto lastProgress = std::chrono::steady_clock::now();
  std::size_t lastReports = 0;
  bool stalled = false;
  // Done once every task was reported and the worker is idle again.
  while (site.reports() < total || site.idleLeases() < 2) {
    const std::size_t r = site.reports();
    if (!warm && site.heldLeases() >= 2) {
      warm = sample(r);
      samples.push_back(*warm);
      print(*warm, " (at rest)");
      site.release();
    } else if (r >= nextMark && r < total) {
      samples.push_back(sample(r));
      print(samples.back(), "");
      nextMark += step;
    }
    if (r != lastReports || site.heldLeases() < 2) {
      lastReports = r;
      lastProgress = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastProgress > std::chrono::seconds(60)) {
      stalled = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  samples.push_back(sample(site.reports()));
  const Sample end = samples.back();
  print(end, " (at rest)");
  if (!warm) warm = end;
  worker.stop();
  const std::string out = worker.output();

  {
    fs::create_directories(csv.parent_path().empty() ? fs::path(".") : csv.parent_path());
    std::ofstream f(csv);
    f << "tasks_reported,elapsed_s,rss_kib,open_fds,child_processes,temp_dirs\n";
    for (const auto& s : samples)
      f << s.reported << "," << s.seconds << "," << s.rss << "," << s.fds << "," << s.kids << ","
        << s.tempDirs << "\n";
  }

  // The checks.
  std::vector<std::string> failures;
  if (stalled) failures.push_back("no report for 60 s: the worker stalled");
  for (const auto& p : site.problems()) {
    if (failures.size() > 20) break;
    failures.push_back(p);
  }
  if (end.rss - warm->rss > kRssMarginKiB)
    failures.push_back("resident memory grew from " + std::to_string(warm->rss) + " KiB to " +
                       std::to_string(end.rss) + " KiB");
  if (end.fds - warm->fds > kFdMargin)
    failures.push_back("open descriptors grew from " + std::to_string(warm->fds) + " to " +
                       std::to_string(end.fds));
  if (warm->kids != 0 || warm->tempDirs != 0)
    failures.push_back("children or temporary entries left after the warm-up tasks");
  if (end.kids != 0) failures.push_back(std::to_string(end.kids) + " child processes left");
  if (end.tempDirs != 0)
    failures.push_back(std::to_string(end.tempDirs) + " temporary entries left");
  if (out.find(kToken) != std::string::npos) failures.push_back("the token showed on the console");

  // The console agrees with the site, task by task.
  std::size_t expectCompleted = 0, expectFailed = 0, expectReportErrors = 0, expectFallback = 0;
  for (std::size_t i = 0; i < total; ++i) {
    switch (kindOf(i)) {
      case Kind::Unsupported:
        ++expectFailed;
        break;
      case Kind::ReportRefused:
        ++expectReportErrors;
        break;
      case Kind::FallbackError:
        ++expectFallback;
        [[fallthrough]];
      default:
        ++expectCompleted;
    }
  }
  const std::pair<const char*, std::pair<std::size_t, std::size_t>> counts[] = {
      {"Leased lines", {countLines(out, "Leased soak-"), total}},
      {"Completed lines",
       {countLines(out, "Completed soak-", "; reward +1 credits"), expectCompleted}},
      {"Reported failure lines", {countLines(out, "Reported failure for soak-"), expectFailed}},
      {"Report error lines",
       {countLines(out,
                   "Report error: /api/worker/tasks/report returned 500: report store offline"),
        expectReportErrors}},
      {"fallback lines",
       {countLines(out, "AI provider error, using Pine fallback: ", "returned 503"),
        expectFallback}},
      {"failed reports", {site.failedFlags(), expectFailed}},
      {"Lease error lines", {countLines(out, "Lease error: "), 0}},
  };
  for (const auto& [what, got] : counts)
    if (got.first != got.second)
      failures.push_back(std::string(what) + ": " + std::to_string(got.first) + ", want " +
                         std::to_string(got.second));

  fs::remove_all(tmp);
  std::printf(
      "soak: %zu tasks in %.1f s; rss %ld -> %ld KiB (after %zu tasks -> end), fds %ld -> %ld; "
      "figures in %s\n",
      total, end.seconds, warm->rss, end.rss, warm->reported, warm->fds, end.fds,
      csv.string().c_str());
  if (failures.empty()) {
    std::printf("soak: PASS\n");
    return 0;
  }
  for (const auto& f : failures) std::printf("soak: FAIL: %s\n", f.c_str());
  return 1;
}
