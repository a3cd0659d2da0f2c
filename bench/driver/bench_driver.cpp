// `make bench`: the worker's cost beside the limit, each measured side by
// side in the same run, since the machines it runs on are shared and noisy.
//
//   bench-driver <tessarock-worker> <results directory>
//       runs every measurement and writes <results>/*.csv
//   bench-driver bare-client <site url> tasks
//       the limit for throughput: lease and report on one kept-alive
//       connection, nothing in between, until the site runs out of tasks
//   bench-driver bare-client <site url> poll <ms>
//       the limit for start-up and idle cost: a lease every <ms>
//
// Every child is started here and ended here by its PID; every server
// listens on 127.0.0.1 only.
#include <curl/curl.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fast_site.h"
#include "generation/pine_templates.h"
#include "base/json.h"
#include "platform/process.h"
#include "scan/qiskit_worker_py.h"
#include "site/site_client.h"
#include "site/task.h"

// Starts the worker and its comparisons as child processes, drives them through an in-process
// FastSite or by running the script directly, and writes one CSV per measurement plus a summary.
// The same binary also acts as the comparison client: main() branches to bareClient() before
// anything else, and startBare() runs the driver again in that role. Each measurement takes the
// shared Setup, collects medians or CPU differences, and appends SummaryRow entries that
// writeSummary() prints at the end. Two globals must be set before a child starts, gPython and
// gStateDir, because workerEnv() reads them. Failures go through die(), which ends the children
// still registered.
extern char** environ;

namespace {

using namespace std::chrono_literals;
using tessarock::Json;
using tessarock::bench::Clock;
using tessarock::bench::FastSite;

// The worker gets this through its environment and the bare client sends it as its bearer token,
// so both present the same credentials to the local site.
constexpr const char* kToken = "bench-token-not-a-secret";
constexpr const char* kUserID = "bench-contributor";
// Pasted unescaped into the JSON text of generationLease(), so it must hold no double quote,
// backslash or control character.
constexpr const char* kPrompt = "Strategia EMA/RSI su SOLUSDT timeframe 1h con stop ATR";

// What a failed run must not leave behind: children still running, and
// temporary directories.
std::vector<pid_t> gChildren;
// Entries are added by ScriptFiles and taken out again by its destructor. The list exists because
// std::exit() in die() does not unwind the stack, so destructors of local objects never run on
// that path.
std::vector<std::filesystem::path> gTempDirs;

// Kills with SIGKILL so that a child which ignores SIGTERM cannot hold up the exit, then waits for
// each one before the directories go, so that no child still writes into them. Errors from
// remove_all land in ec and are dropped, as the run has already failed.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench-driver: %s\n", what.c_str());
  for (pid_t pid : gChildren) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  for (const auto& dir : gTempDirs) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  std::exit(1);
}

// Keeps the fraction: a duration of 1,500 microseconds gives 1.5. Callers multiply by 1e3 when
// they want microseconds.
double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Takes its argument by value because it sorts it; the caller's list keeps its round order. {3, 1,
// 2} gives 2 and {4, 1, 3, 2} gives (2 + 3) / 2 = 2.5. An empty list gives NaN, which
// writeSummary() shows as a blank for a ratio or a limit.
double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Fixed notation with three decimals unless told otherwise: fmt(2.5) is "2.500" and fmt(1234.6, 0)
// is "1235".
std::string fmt(double v, int decimals = 3) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
  return buf;
}

// Passed to FastSite::offer() as the maker of lease replies. The index only changes the id,
// "gen-0", "gen-1" and so on, so the tasks of a run are otherwise identical and their times can be
// compared.
std::string generationLease(std::size_t i) {
  return R"({"task":{"id":"gen-)" + std::to_string(i) +
         R"(","type":"ai_pinescript_generation","rewardCredits":12,)"
         R"("input":{"messages":[{"role":"user","content":")" +
         kPrompt + R"("}]}}})";
}

// Candidates that vary in every parameter, as a site's grid search would.
Json scanInput(std::size_t candidates) {
  // Starts as an explicit array, so that zero candidates still encode as [] rather than null;
  // scriptScaling() relies on this for its empty run.
  Json list = Json::array();
  for (std::size_t i = 0; i < candidates; ++i) {
    // The moduli differ so that the parameters do not move in step. For i = 20: fastEma 5 + 4 = 9,
    // slowEma 20 + 140 % 41 = 37, rsiLength 7 + 60 % 15 = 7, atrMult 1 + 20 / 10 = 3.0. The
    // periods are 16, 41, 5 and 21, so a whole combination comes back only after 68,880
    // candidates.
    list.push_back({{"fastEma", static_cast<double>(5 + i % 16)},
                    {"slowEma", static_cast<double>(20 + (i * 7) % 41)},
                    {"rsiLength", static_cast<double>(7 + (i * 3) % 15)},
                    {"atrMult", 1.0 + static_cast<double>(i % 21) / 10}});
  }
  return {{"candidates", list}, {"objective", "sharpe"}, {"constraints", {{"maxDrawdown", 0.2}}}};
}

// Ends the whole run when the value cannot be encoded, so callers may use the text without a
// check.
std::string encode(const Json& v) {
  auto e = tessarock::encodeJSON(v);
  if (!e) die(e.error().message());
  return *e;
}

// ---------------------------------------------------------------- children

struct Child {
  // Stays -1 until posix_spawn has filled it in. After reapChild() the number may belong to
  // another process, so it must not be signalled or looked up in /proc again.
  pid_t pid = -1;
  Clock::time_point started;
};

// Filled from wait4(), so the figures exist only once the child has ended. They include
// descendants the child itself waited for, such as an interpreter it ran.
struct Ended {
  int status = 0;
  double cpuMs = 0;  // user + system over the child's whole life
  long maxRssKb = 0;
};

// The map is the child's complete environment; nothing else is inherited from this process.
// args[0] must be a path, since posix_spawn, unlike posix_spawnp, does not search PATH.
Child spawnChild(const std::vector<std::string>& args,
                 const std::map<std::string, std::string>& env,
                 const std::string& stdinPath = "/dev/null") {
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  // Taken only after envStrings is complete: growing that vector moves its strings, and pointers
  // collected earlier could dangle. Both pointer lists must end with a null entry.
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard input is a file, which lets directRun() feed a scan. Output goes to /dev/null, so a
  // child can neither block on a full pipe nor mix its log into the summary table.
  posix_spawn_file_actions_addopen(&fa, 0, stdinPath.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  Child c;
  // Read just before the spawn, so the cost of creating the process and loading the program counts
  // in start-up and wall times.
  c.started = Clock::now();
  const int rc = posix_spawn(&c.pid, args[0].c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns its error number instead of setting errno, which is why rc goes to
  // strerror.
  if (rc != 0) die("cannot start " + args[0] + ": " + std::strerror(rc));
  // Registered only after a successful start; die() would otherwise signal pid -1, which means
  // every process it may signal.
  gChildren.push_back(c.pid);
  return c;
}

// Blocks until the child has ended, and must be called once per child: a second wait4 would fail
// and end the run. A signal that interrupts the wait only leads to another try.
Ended reapChild(const Child& c) {
  Ended e;
  rusage ru{};
  while (wait4(c.pid, &e.status, 0, &ru) < 0) {
    if (errno != EINTR) die("wait4 failed");
  }
  // The pid is free for reuse from here on, so it leaves the list before a later die() could kill
  // a stranger.
  std::erase(gChildren, c.pid);
  // Seconds and microseconds are brought to milliseconds: 1 s and 250,000 us give 1,000 + 250 =
  // 1,250 ms.
  e.cpuMs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  // Linux reports ru_maxrss in kB, the unit of the VmRSS figures it is printed beside.
  e.maxRssKb = ru.ru_maxrss;
  return e;
}

// Asks with SIGTERM and then waits without a time limit, so a worker that did not react would hang
// the bench here. The exit status is returned but not judged, since the bare poll loop is ended by
// the signal itself.
Ended stopChild(const Child& c) {
  kill(c.pid, SIGTERM);
  return reapChild(c);
}

// A value from /proc/<pid>/status in kB, such as "VmRSS:".
long statusKb(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // The key includes its colon, so that the match is on the full name. strtol skips the blanks
    // after it and stops at " kB": "VmRSS:     8420 kB" gives 8420.
    if (line.rfind(key, 0) == 0) return std::strtol(line.c_str() + key.size(), nullptr, 10);
  }
  // Also the answer when the process is gone and the file cannot be opened.
  return -1;
}

// CPU time of every thread of `pid` so far, in nanoseconds (the scheduler's
// own count, far finer than the 10 ms ticks of /proc/<pid>/stat).
double cpuNs(pid_t pid) {
  // Adds the first field of each thread's schedstat. A thread that has ended is no longer listed,
  // so the difference between two calls is meaningful while the process keeps the same threads.
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  double total = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    std::ifstream in(entry.path() / "schedstat");
    double ns = 0;
    // A thread may end between the listing and the read; its file then yields nothing and it adds
    // nothing.
    if (in >> ns) total += ns;
  }
  return total;
}

// CPU time of the children that `pid` has waited for, in ms (clock ticks:
// fine over many children, coarse for one).
double childrenCpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself contain blanks or a ")", so the fields
  // are split only after the last ")" and the blank behind it.
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  double cutime = 0, cstime = 0;
  // After the command name: state is field 3; cutime and cstime are 16 and 17.
  for (int i = 3; i <= 17 && fields >> f; ++i) {
    if (i == 16) cutime = std::stod(f);
    if (i == 17) cstime = std::stod(f);
  }
  // The two fields are in clock ticks: with 100 ticks a second, 250 ticks are 2,500 ms.
  return (cutime + cstime) * 1e3 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// argv[0] may be relative or a bare name found through PATH, neither of which suits posix_spawn;
// the link always leads to the running binary.
std::string selfPath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot find my own path");
  return p.string();
}

// Filled once in main() and only read after that. The worker and self paths are absolute, as
// spawnChild() needs paths it can start directly.
struct Setup {
  std::string worker;
  std::string self;
  std::string python;
  std::filesystem::path out;
};

// The interpreter every scan runs with, resolved once in main().
std::string gPython = "python3";
// The workers' state folder (their outbox and history): a private folder
// of this run, never the user's own.
std::string gStateDir;

// Builds the environment from nothing, so that settings in the caller's shell cannot change a
// measurement. Only PATH, HOME and LANG pass through, and one that is unset stays absent instead
// of becoming empty.
std::map<std::string, std::string> workerEnv(const std::string& siteURL,
                                             std::map<std::string, std::string> extra = {}) {
  std::map<std::string, std::string> env = {
      {"SITE_URL", siteURL},         {"WORKER_TOKEN", kToken},    {"WORKER_USER_ID", kUserID},
      {"LOCAL_AI_PROVIDER", "demo"}, {"TESSAROCK_NO_PAUSE", "1"}, {"PYTHON", gPython},
      {"WORKER_STATE_DIR", gStateDir},
  };
  for (const char* name : {"PATH", "HOME", "LANG"}) {
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  }
  // Applied last and by assignment, so a measurement can replace a default; historyCost() does
  // that with WORKER_STATE_DIR.
  for (auto& [k, v] : extra) env[k] = v;
  return env;
}

// The worker gets no arguments; its whole configuration travels in the environment. `extra` holds
// the settings that one measurement changes.
Child startWorker(const Setup& s, const std::string& siteURL,
                  std::map<std::string, std::string> extra = {}) {
  return spawnChild({s.worker}, workerEnv(siteURL, std::move(extra)));
}

// The argument order must match what main() expects after "bare-client". An empty `arg` is left
// out altogether, since main() would read an empty string as a poll interval of 0.
Child startBare(const Setup& s, const std::string& siteURL, const std::string& mode,
                const std::string& arg = "") {
  std::vector<std::string> args = {s.self, "bare-client", siteURL, mode};
  if (!arg.empty()) args.push_back(arg);
  return spawnChild(args, workerEnv(siteURL));
}

// ---------------------------------------------------------------- CSV

class Csv final {
 public:
  // Creates or truncates the file at once, so an unwritable results folder ends the run before any
  // rounds are spent on it.
  Csv(const std::filesystem::path& path, const std::string& header) : out_(path) {
    if (!out_) die("cannot write " + path.string());
    out_ << header << "\n";
  }
  // Joins the cells with commas: row(1, 2.5, "x") writes "1,2.500,x". The comma is added when the
  // line is non-empty, so the first cell must not be empty or its column would vanish. Nothing is
  // quoted here; callers quote text that contains commas.
  template <class... T>
  void row(const T&... cells) {
    std::string line;
    ((line += (line.empty() ? "" : ",") + cell(cells)), ...);
    out_ << line << "\n";
    // Flushed per row, because die() exits without destroying the local Csv and buffered rows
    // would be lost.
    out_.flush();
  }

 private:
  static std::string cell(const std::string& s) { return s; }
  static std::string cell(const char* s) { return s; }
  static std::string cell(double v) { return fmt(v); }
  // Without this overload an integer would have no single best match among the others; it also
  // keeps counts free of decimals, 3 rather than "3.000".
  template <class I>
  requires std::is_integral_v<I>
  static std::string cell(I v) { return std::to_string(v); }
  std::ofstream out_;
};

// One line of the final table. NaN in `limit` or `ratio` means there is none and prints as blank.
// `ratio` is given by the caller and need not equal worker / limit, since several measurements use
// the median of the per-round ratios.
struct SummaryRow {
  std::string measure, unit;
  double worker, limit, ratio;
  std::string limitName, target;
  bool met;
  // Leaves the "met" column blank whatever `met` holds.
  bool informational = false;  // no target of its own
};

// ---------------------------------------------------------------- throughput

constexpr std::size_t kWarmupTasks = 300;

struct TaskRun {
  double tasksPerSec = 0;
  // Medians, as the site sees them: from handing out a task to its report
  // arriving, and from a report to the next lease.
  double leaseToReportUs = 0;
  double reportToLeaseUs = 0;
  std::size_t connections = 0;
  long maxRssKb = 0;
  double cpuMs = 0;
};

// Pairs the i-th task handed out with the i-th report, which is valid because a client here works
// on one task at a time. The bound i + 1 keeps the next lease in range: with 1,500 of each, i runs
// from 300 to 1,498, which gives 1,199 pairs.
void gaps(const FastSite& site, TaskRun& run) {
  const auto served = site.servedTimes();
  const auto reported = site.reportTimes();
  std::vector<double> toReport, toLease;
  for (std::size_t i = kWarmupTasks; i + 1 < served.size() && i + 1 < reported.size(); ++i) {
    toReport.push_back(ms(reported[i] - served[i]) * 1e3);
    toLease.push_back(ms(served[i + 1] - reported[i]) * 1e3);
  }
  run.leaseToReportUs = median(toReport);
  run.reportToLeaseUs = median(toLease);
}

// Measures from the last warm-up report to the last report, so connecting and first-use costs stay
// out. For 1,500 tasks that is 1,200 tasks between times[299] and times[1499]; if they lie 0.6 s
// apart the rate is 2,000 per second.
double rateAfterWarmup(const FastSite& site, std::size_t tasks) {
  const auto times = site.reportTimes();
  // Protects the two index reads and the unsigned subtraction below: 300 tasks or fewer would
  // leave nothing to measure, or wrap around.
  if (times.size() < tasks || tasks <= kWarmupTasks) die("too few reports");
  return static_cast<double>(tasks - kWarmupTasks) /
         std::chrono::duration<double>(times[tasks - 1] - times[kWarmupTasks - 1]).count();
}

// The worker on `tasks` demo generation tasks. `rss`, when given, gets the
// resident size every `step` tasks.
struct RssSample {
  // Sizes are in kB, or -1 where /proc had no such line.
  std::size_t tasks;
  long rss, anon, file;
};

// Runs one worker from start to stop against a site of its own and returns what both sides saw.
// `extra` overrides the worker's environment. The sampling loop needs a live process, which is why
// it reads /proc before stopChild().
TaskRun workerTasks(const Setup& s, std::size_t tasks, std::vector<RssSample>* rss = nullptr,
                    std::size_t step = 500, std::map<std::string, std::string> extra = {}) {
  FastSite site;
  // Offered before the worker exists, so that its first lease already finds a task and no poll
  // interval slips into the run.
  site.offer(tasks, generationLease);
  const Child c = startWorker(s, site.url(), std::move(extra));
  if (rss) {
    for (std::size_t k = step; k <= tasks; k += step) {
      // The sample is taken while the worker goes on, so it belongs to report k or slightly later.
      // The wait applies to each step anew, not to the whole run.
      if (!site.waitReports(k, 120s)) die("the worker stalled");
      rss->push_back(
          {k, statusKb(c.pid, "VmRSS:"), statusKb(c.pid, "RssAnon:"), statusKb(c.pid, "RssFile:")});
    }
  }
  // The lease after the last report: the worker is idle from here on.
  if (!site.waitReports(tasks, 300s) || !site.waitLeases(tasks + 1, 60s))
    die("the worker did not finish its tasks");
  TaskRun run;
  run.tasksPerSec = rateAfterWarmup(site, tasks);
  gaps(site, run);
  run.connections = site.connections();
  const Ended e = stopChild(c);
  run.maxRssKb = e.maxRssKb;
  run.cpuMs = e.cpuMs;
  // A failed task can be quicker than a finished one, so a rate that includes any would not be a
  // throughput.
  if (site.failedReports() != 0) die("the worker reported failed tasks");
  return run;
}

// Unlike the worker, this client exits on its own when the site has no task left, so it is reaped
// without a signal. A status other than 0 means a request did not complete, and the rate would be
// worthless.
TaskRun bareTasks(const Setup& s, std::size_t tasks) {
  FastSite site;
  site.offer(tasks, generationLease);
  const Child c = startBare(s, site.url(), "tasks");
  const Ended e = reapChild(c);
  if (!WIFEXITED(e.status) || WEXITSTATUS(e.status) != 0) die("the bare client failed");
  TaskRun run;
  run.tasksPerSec = rateAfterWarmup(site, tasks);
  gaps(site, run);
  run.connections = site.connections();
  run.maxRssKb = e.maxRssKb;
  run.cpuMs = e.cpuMs;
  return run;
}

void throughput(const Setup& s, std::vector<SummaryRow>& summary) {
  // Many short rounds, worker and limit back to back: a neighbour's load
  // then hits both sides of a round alike.
  constexpr int kRounds = 11;
  constexpr std::size_t kTasks = 1500;
  std::cerr << "throughput: " << kRounds << " rounds of " << kTasks << " tasks each\n";
  Csv csv(s.out / "throughput.csv",
          "round,tasks,worker_tasks_per_s,bare_tasks_per_s,ratio,worker_connections,"
          "bare_connections,worker_cpu_us_per_task,bare_cpu_us_per_task,worker_lease_to_report_us,"
          "bare_lease_to_report_us,worker_report_to_lease_us,bare_report_to_lease_us");
  std::vector<double> worker, bare, ratios;
  for (int r = 0; r < kRounds; ++r) {
    TaskRun w, b;
    // The order alternates so that whichever side runs second, on a machine already warm or
    // throttled, is not the same one each time.
    if (r % 2 == 0) {
      w = workerTasks(s, kTasks);
      b = bareTasks(s, kTasks);
    } else {
      b = bareTasks(s, kTasks);
      w = workerTasks(s, kTasks);
    }
    worker.push_back(w.tasksPerSec);
    bare.push_back(b.tasksPerSec);
    ratios.push_back(w.tasksPerSec / b.tasksPerSec);
    // The CPU columns spread the whole life of the process, start and warm-up included, over all
    // tasks: 75 ms over 1,500 tasks is 50 us per task.
    csv.row(r + 1, kTasks, w.tasksPerSec, b.tasksPerSec, ratios.back(), w.connections,
            b.connections, w.cpuMs * 1e3 / kTasks, b.cpuMs * 1e3 / kTasks, w.leaseToReportUs,
            b.leaseToReportUs, w.reportToLeaseUs, b.reportToLeaseUs);
    std::cerr << "  round " << r + 1 << ": worker " << fmt(w.tasksPerSec, 0) << "/s, bare "
              << fmt(b.tasksPerSec, 0) << "/s, ratio " << fmt(ratios.back()) << ", connections "
              << w.connections << "/" << b.connections << "\n";
  }
  // The median of the per-round ratios, not the ratio of the two medians: each ratio compares
  // neighbours in time, so a slow spell that hits one round cancels out within it. The odd number
  // of rounds makes the median a real round.
  const double ratio = median(ratios);
  summary.push_back({"task throughput", "tasks/s", median(worker), median(bare), ratio,
                     "bare libcurl loop", "ratio >= 0.80", ratio >= 0.80});
}

// The history's one write per task: the worker with its history, the same
// worker with a state folder it cannot use (no history, no outbox), and the
// bare loop, round after round in turn.
void historyCost(const Setup& s, std::vector<SummaryRow>& summary) {
  constexpr int kRounds = 11;
  constexpr std::size_t kTasks = 1500;
  std::cerr << "history: " << kRounds << " rounds of " << kTasks << " tasks each\n";
  // A file in the way: the folder cannot be made, so nothing is written.
  const std::filesystem::path blocker = std::filesystem::path(gStateDir).parent_path() / "blocker";
  // The temporary stream closes at the end of this statement, so the file exists before any worker
  // starts. It lies beside the state folder, inside the run's temporary folder made by main().
  std::ofstream(blocker) << "not a folder";
  const std::map<std::string, std::string> off = {
      {"WORKER_STATE_DIR", (blocker / "state").string()}};
  Csv csv(s.out / "history.csv",
          "round,tasks,history_tasks_per_s,no_history_tasks_per_s,bare_tasks_per_s,"
          "history_vs_none,history_vs_bare,history_lines");
  std::vector<double> with, without, bare, vsNone, vsBare;
  const std::filesystem::path lines = std::filesystem::path(gStateDir) / "history";
  for (int r = 0; r < kRounds; ++r) {
    // Emptied every round, so that the count below covers this round's worker alone. The worker
    // without history uses another path and the bare loop keeps none, so neither adds lines here.
    std::filesystem::remove_all(lines);
    TaskRun w, n, b;
    if (r % 2 == 0) {
      w = workerTasks(s, kTasks);
      n = workerTasks(s, kTasks, nullptr, 500, off);
      b = bareTasks(s, kTasks);
    } else {
      b = bareTasks(s, kTasks);
      n = workerTasks(s, kTasks, nullptr, 500, off);
      w = workerTasks(s, kTasks);
    }
    std::size_t written = 0;
    if (std::filesystem::exists(lines)) {
      for (const auto& f : std::filesystem::directory_iterator(lines)) {
        std::ifstream in(f.path());
        // Counts line ends over all files in the folder, so it does not matter how the worker
        // splits its history among them.
        written += static_cast<std::size_t>(
            std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
      }
    }
    // Exactly one line per task is required. Fewer would mean the round timed a worker that
    // skipped the very write whose cost is in question.
    if (written != kTasks) die("the history holds " + std::to_string(written) + " lines");
    with.push_back(w.tasksPerSec);
    without.push_back(n.tasksPerSec);
    bare.push_back(b.tasksPerSec);
    // Each ratio stays within its round: 1,900 tasks/s with history against 2,000 without gives
    // 0.95, just enough for the target.
    vsNone.push_back(w.tasksPerSec / n.tasksPerSec);
    vsBare.push_back(w.tasksPerSec / b.tasksPerSec);
    csv.row(r + 1, kTasks, w.tasksPerSec, n.tasksPerSec, b.tasksPerSec, vsNone.back(),
            vsBare.back(), written);
    std::cerr << "  round " << r + 1 << ": history " << fmt(w.tasksPerSec, 0) << "/s, none "
              << fmt(n.tasksPerSec, 0) << "/s, bare " << fmt(b.tasksPerSec, 0) << "/s\n";
  }
  std::filesystem::remove(blocker);
  summary.push_back({"task throughput with history", "tasks/s", median(with), median(without),
                     median(vsNone), "the worker without history", "ratio >= 0.95",
                     median(vsNone) >= 0.95});
  summary.push_back({"task throughput with history, against the bare loop", "tasks/s",
                     median(with), median(bare), median(vsBare), "bare libcurl loop",
                     "ratio >= 0.85", median(vsBare) >= 0.85});
}

// ---------------------------------------------------------------- footprint

void memory(const Setup& s, std::vector<SummaryRow>& summary) {
  constexpr std::size_t kTasks = 10000;
  constexpr std::size_t kWarm = 1000;
  std::cerr << "memory: " << kTasks << " tasks\n";
  std::vector<RssSample> rss;
  // Uses the default step of 500, so there are 20 samples, from 500 to 10,000 tasks.
  const TaskRun w = workerTasks(s, kTasks, &rss);
  const TaskRun b = bareTasks(s, kTasks);
  // Anonymous pages are the worker's own; file pages are the shared
  // libraries it maps (libcurl, OpenSSL, libstdc++), shared with every
  // other process that maps them.
  Csv csv(s.out / "memory.csv", "tasks,worker_rss_kb,worker_rss_anon_kb,worker_rss_file_kb");
  long atWarm = -1, atEnd = -1, anonEnd = -1;
  for (const RssSample& r : rss) {
    csv.row(r.tasks, r.rss, r.anon, r.file);
    // Matches by equality, so kWarm must be a multiple of the sampling step; otherwise atWarm
    // would stay -1 and the growth below would be nearly the full RSS.
    if (r.tasks == kWarm) atWarm = r.rss;
    atEnd = r.rss;
    anonEnd = r.anon;
  }
  std::cerr << "  peak " << w.maxRssKb << " kB (bare " << b.maxRssKb << " kB), RSS " << atWarm
            << " kB after " << kWarm << " tasks, " << atEnd << " kB after " << kTasks << "\n";
  // The verdict rests on the absolute peak of 10,240 kB (10 MiB); the ratio to the bare client is
  // shown only for scale.
  summary.push_back({"peak RSS over 10,000 demo tasks", "kB", static_cast<double>(w.maxRssKb),
                     static_cast<double>(b.maxRssKb),
                     static_cast<double>(w.maxRssKb) / static_cast<double>(b.maxRssKb),
                     "bare libcurl loop", "< 10240 kB", w.maxRssKb < 10240});
  summary.push_back({"own (anonymous) RSS after 10,000 tasks", "kB", static_cast<double>(anonEnd),
                     NAN, NAN, "", "none (shown for the peak's cause)", true, true});
  // Compares two samples of the same process after warm-up, so memory taken once at start does not
  // count, only what keeps growing with the number of tasks. A negative value, after pages were
  // returned, also meets the target.
  const long growth = atEnd - atWarm;
  summary.push_back({"RSS growth, task 1,000 to 10,000", "kB", static_cast<double>(growth), 0, NAN,
                     "none", "<= 64 kB (16 pages)", growth <= 64});
}

void startup(const Setup& s, std::vector<SummaryRow>& summary) {
  constexpr int kRounds = 11;
  std::cerr << "start-up: " << kRounds << " starts each\n";
  FastSite site;
  Csv csv(s.out / "startup.csv", "round,worker_ms,bare_ms,ratio");
  std::vector<double> worker, bare, ratios;
  auto firstLeaseMs = [&](bool isWorker) {
    // One site serves all starts, so its record is cleared first; firstLease() would otherwise
    // still give the time of an earlier child.
    site.reset();
    // With 5,000 ms between polls the bare client normally sends a single lease before it is
    // stopped.
    const Child c =
        isWorker ? startWorker(s, site.url()) : startBare(s, site.url(), "poll", "5000");
    if (!site.waitLeases(1, 10s)) die("no first lease");
    // Spans everything from just before the spawn to the arrival of the request at the site. Both
    // times come from the same clock in this process, so they can be subtracted.
    const double t = ms(*site.firstLease() - c.started);
    // Stopped before returning, so the next start does not compete with this child or receive its
    // late requests.
    stopChild(c);
    return t;
  };
  for (int r = 0; r < kRounds; ++r) {
    double w, b;
    if (r % 2 == 0) {
      w = firstLeaseMs(true);
      b = firstLeaseMs(false);
    } else {
      b = firstLeaseMs(false);
      w = firstLeaseMs(true);
    }
    worker.push_back(w);
    bare.push_back(b);
    ratios.push_back(w / b);
    csv.row(r + 1, w, b, w / b);
  }
  std::cerr << "  worker " << fmt(median(worker)) << " ms, bare " << fmt(median(bare)) << " ms\n";
  // The target applies to the worker's median in milliseconds, not to the ratio, which is given
  // for comparison only.
  summary.push_back({"start to first lease request", "ms", median(worker), median(bare),
                     median(ratios), "bare libcurl client", "< 20 ms", median(worker) < 20});
}

void idle(const Setup& s, std::vector<SummaryRow>& summary) {
  constexpr auto kWindow = 30s;
  std::cerr << "idle: 30 s of empty leases at the default poll interval\n";
  FastSite site;
  // WORKER_POLL_MS unset: the default interval.
  const Child w = startWorker(s, site.url());
  // Both clients poll the same site during the same window, so a noisy neighbour affects them
  // alike. The lease counts are therefore totals of the two together.
  const Child b = startBare(s, site.url(), "poll", "5000");
  if (!site.waitLeases(2, 10s)) die("no leases while idle");
  // Lets the work that follows the first lease settle, so that start-up stays out of the window.
  std::this_thread::sleep_for(500ms);
  const std::size_t leases0 = site.leases();
  // Counters are read at both ends of the window and subtracted; the lifetime figures from
  // stopChild() also contain start-up and shutdown and go to the CSV only.
  const double w0 = cpuNs(w.pid), b0 = cpuNs(b.pid);
  std::this_thread::sleep_for(kWindow);
  const double w1 = cpuNs(w.pid), b1 = cpuNs(b.pid);
  const std::size_t leases = site.leases() - leases0;
  const Ended we = stopChild(w);
  const Ended be = stopChild(b);
  const double wMs = (w1 - w0) / 1e6, bMs = (b1 - b0) / 1e6;
  Csv csv(s.out / "idle.csv",
          "window_s,worker_cpu_ms,bare_cpu_ms,ratio,leases_in_window,worker_lifetime_cpu_ms,"
          "bare_lifetime_cpu_ms");
  csv.row(30, wMs, bMs, wMs / bMs, leases, we.cpuMs, be.cpuMs);
  std::cerr << "  worker " << fmt(wMs) << " ms CPU, bare " << fmt(bMs) << " ms, " << leases
            << " leases of both\n";
  // The text of the target is in words; the comparison itself uses 5 ms.
  summary.push_back({"CPU while idle for 30 s", "ms", wMs, bMs, wMs / bMs, "bare poll loop",
                     "well under 10 ms", wMs < 5});
}

// A worker paused outside its active hours (and reading the power source at
// every look) beside an idle worker at the default poll interval, over the
// same minute: a pause must cost no more than idling.
void pause(const Setup& s, std::vector<SummaryRow>& summary) {
  constexpr auto kWindow = 60s;
  std::cerr << "pause: 60 s paused beside 60 s idle\n";
  // Two hours from now by UTC: far from the range's start while it runs.
  const auto now = std::chrono::floor<std::chrono::minutes>(std::chrono::system_clock::now());
  // Minutes since midnight UTC, from 0 to 1,439: 22:30 gives 1,350.
  const auto minuteOfDay = [](std::chrono::system_clock::time_point t) {
    return (std::chrono::floor<std::chrono::minutes>(t) -
            std::chrono::floor<std::chrono::days>(t)).count();
  };
  const auto hhmm = [](long m) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02ld:%02ld", m / 60 % 24, m % 60);
    return std::string(buf);
  };
  // A one-hour range that starts two hours ahead, so now lies outside it even across midnight: at
  // 22:30 UTC it is "00:30-01:30", at 21:30 it is "23:30-00:30". The TZ setting below gives the
  // worker the same UTC clock that this calculation uses.
  const std::string hours =
      hhmm(minuteOfDay(now + 2h)) + "-" + hhmm(minuteOfDay(now + 3h));
  // Separate sites, so that a lease from the paused worker can be told from those of the idle one.
  FastSite pausedSite, idleSite;
  const Child p = startWorker(s, pausedSite.url(),
                              {{"TZ", "UTC0"},
                               {"WORKER_ACTIVE_HOURS", hours},
                               {"WORKER_PAUSE_ON_BATTERY", "true"}});
  const Child w = startWorker(s, idleSite.url());
  // The second lease shows that the idle worker has begun to poll and is no longer starting up.
  if (!idleSite.waitLeases(2, 10s)) die("no leases while idle");
  // Past the checks at start of both.
  std::this_thread::sleep_for(10s);
  if (pausedSite.leases() != 0) die("the paused worker sent a lease");
  // Both counters are read back to back at each end, so the two workers are compared over the same
  // minute.
  const double p0 = cpuNs(p.pid), w0 = cpuNs(w.pid);
  std::this_thread::sleep_for(kWindow);
  const double p1 = cpuNs(p.pid), w1 = cpuNs(w.pid);
  const std::size_t leases = pausedSite.leases();
  stopChild(p);
  stopChild(w);
  // Checked again for the window itself: a worker that resumed midway would have measured
  // something other than a pause. The children are stopped first, and the count was taken before
  // that.
  if (leases != 0) die("the paused worker sent a lease");
  const double pMs = (p1 - p0) / 1e6, wMs = (w1 - w0) / 1e6;
  Csv csv(s.out / "pause.csv", "window_s,paused_cpu_ms,idle_cpu_ms,ratio,paused_leases");
  csv.row(60, pMs, wMs, pMs / wMs, leases);
  std::cerr << "  paused " << fmt(pMs) << " ms CPU, idle " << fmt(wMs) << " ms\n";
  summary.push_back({"CPU while paused for 60 s", "ms", pMs, wMs, pMs / wMs, "idle worker",
                     "no more than idle", pMs <= wMs});
}

// ---------------------------------------------------------------- scans

struct ScriptFiles {
  // `dir` is owned by this object: made by the constructor and removed with its contents by the
  // destructor, so the paths given out are valid only while it lives.
  std::filesystem::path dir, script;
  ScriptFiles() {
    char tmpl[] = "/tmp/tessarock-bench-XXXXXX";
    // mkdtemp replaces the X's in place, so the template must be a writable array and not a string
    // literal.
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    dir = tmpl;
    gTempDirs.push_back(dir);
    script = dir / "qiskit_worker.py";
    // Built with an explicit size, so the text need not end in a null byte. The temporary stream
    // closes at the end of the statement, so the script is complete on disk before an interpreter
    // opens it.
    std::ofstream(script, std::ios::binary) << std::string(kQiskitWorkerPy, kQiskitWorkerPySize);
  }
  ~ScriptFiles() {
    std::filesystem::remove_all(dir);
    std::erase(gTempDirs, dir);
  }
  // The file is named after the candidate count, so a second call with the same n replaces the
  // earlier input.
  std::filesystem::path input(const std::string& text, std::size_t n) const {
    auto p = dir / ("input-" + std::to_string(n) + ".json");
    std::ofstream(p, std::ios::binary) << text;
    return p;
  }
};

// `python3 qiskit_worker.py < input.json`, output dropped: wall and CPU ms.
std::pair<double, double> directRun(const Setup& s, const ScriptFiles& f,
                                    const std::filesystem::path& input) {
  // Runs under the same base environment as the worker, with an empty SITE_URL, so that
  // interpreter and variables do not differ between the two sides.
  const Child c = spawnChild({s.python, f.script.string()}, workerEnv(""), input.string());
  const Ended e = reapChild(c);
  // Read after the child is reaped, so the wall time covers interpreter start, the scan and
  // process exit.
  const double wall = ms(Clock::now() - c.started);
  if (!WIFEXITED(e.status) || WEXITSTATUS(e.status) != 0) die("the script failed");
  return {wall, e.cpuMs};
}

void scanOverhead(const Setup& s, std::vector<SummaryRow>& summary) {
  constexpr int kWarmup = 3;
  // A single scan is short beside a neighbour's compile job: many rounds.
  constexpr int kRounds = 41;
  std::cerr << "scan overhead: " << kRounds << " rounds per size\n";
  ScriptFiles files;
  // Leases wait for the next task, so the worker sits still while the
  // script runs alone.
  FastSite site(60s);
  const Child w = startWorker(s, site.url());
  // From here on a lease of the worker is held open at the site, which workerRun() presumes on its
  // first call.
  if (!site.waitLeases(1, 10s)) die("the worker did not lease");
  Csv csv(s.out / "scan_overhead.csv", "candidates,round,worker_ms,direct_ms,ratio");
  // The same tasks in CPU time: the worker's own and its interpreter's,
  // against the interpreter run directly. Less exposed to neighbours.
  Csv cpu(s.out / "scan_cpu.csv",
          "candidates,tasks,worker_cpu_ms_per_task,direct_cpu_ms_per_task,ratio");
  for (std::size_t n : {std::size_t{10}, std::size_t{1000}}) {
    // Encoded once and used as text for both sides: the same string goes into the lease and into
    // the input file.
    const std::string input = encode(scanInput(n));
    const auto inputPath = files.input(input, n);
    const std::string lease =
        R"({"task":{"type":"qiskit_strategy_scan","rewardCredits":8,"id":"scan-)" +
        std::to_string(n) + R"(","input":)" + input + "}}";
    auto workerRun = [&] {
      // Both counters must be read before the offer, since the offer can release the held lease at
      // once and the counts would then already have moved.
      const std::size_t before = site.reports();
      // The worker's lease is already waiting, so counted here.
      const std::size_t leases = site.leases();
      site.offer(1, [&](std::size_t) { return lease; });
      if (!site.waitReports(before + 1, 200s)) die("no scan report");
      // Wait for its next lease, so nothing of the worker overlaps what follows.
      if (!site.waitLeases(leases + 1, 10s)) die("no lease after a scan");
      const auto served = site.servedTimes();
      const auto reported = site.reportTimes();
      // The site's view of one scan, from handing out the task to receiving its report. back() is
      // this round's entry because one task is offered at a time.
      return ms(reported.back() - served.back());
    };
    std::vector<double> worker, direct, ratios;
    double workerCpu = 0, directCpu = 0;
    for (int r = 0; r < kWarmup + kRounds; ++r) {
      // Stores the starting count as a negative number; adding the final count after the loop
      // leaves the difference. With 500 ms at the start and 2,550 ms at the end, 2,050 ms over 41
      // rounds is 50 ms per task. Direct runs are children of this process, so they never enter
      // the worker's figures.
      if (r == kWarmup) workerCpu = -(cpuNs(w.pid) / 1e6 + childrenCpuMs(w.pid));
      double wm;
      std::pair<double, double> d;
      if (r % 2 == 0) {
        wm = workerRun();
        d = directRun(s, files, inputPath);
      } else {
        d = directRun(s, files, inputPath);
        wm = workerRun();
      }
      // Warm-up rounds run both sides in full and are only left out of the results, so r = 3 is
      // written as round 1.
      if (r < kWarmup) continue;
      const double dm = d.first;
      directCpu += d.second;
      worker.push_back(wm);
      direct.push_back(dm);
      ratios.push_back(wm / dm);
      csv.row(n, r + 1 - kWarmup, wm, dm, wm / dm);
    }
    workerCpu += cpuNs(w.pid) / 1e6 + childrenCpuMs(w.pid);
    cpu.row(n, kRounds, workerCpu / kRounds, directCpu / kRounds, workerCpu / directCpu);
    const double ratio = median(ratios);
    std::cerr << "  " << n << " candidates: worker " << fmt(median(worker)) << " ms, direct "
              << fmt(median(direct)) << " ms, ratio " << fmt(ratio) << "\n";
    summary.push_back({"scan task, " + std::to_string(n) + " candidates", "ms", median(worker),
                       median(direct), ratio, "python3 qiskit_worker.py < input.json",
                       "ratio < 1.05", ratio < 1.05});
  }
  stopChild(w);
  if (site.failedReports() != 0) die("the worker reported failed scans");
}

void scriptScaling(const Setup& s, std::vector<SummaryRow>& summary) {
  std::cerr << "script scaling\n";
  ScriptFiles files;
  Csv csv(s.out / "script_scaling.csv",
          "candidates,runs,wall_ms,cpu_ms,input_bytes,wall_us_per_candidate_above_empty");
  double empty = 0;
  std::map<std::size_t, double> walls, cpus;
  // Size 0 must come first, since its median is subtracted from all later ones. 1,000, 10,000 and
  // 100,000 must stay in the list: the closing figures read them with operator[], which would
  // yield 0 for a missing size. Larger inputs get fewer runs.
  const std::pair<std::size_t, int> sizes[] = {{0, 7},    {10, 7},    {100, 7},
                                               {1000, 7}, {10000, 5}, {100000, 3}};
  for (auto [n, runs] : sizes) {
    const std::string input = encode(scanInput(n));
    const auto path = files.input(input, n);
    directRun(s, files, path);  // warm the page cache
    std::vector<double> wall, cpu;
    for (int r = 0; r < runs; ++r) {
      auto [w, c] = directRun(s, files, path);
      wall.push_back(w);
      cpu.push_back(c);
    }
    const double w = median(wall);
    if (n == 0) empty = w;
    walls[n] = w;
    cpus[n] = median(cpu);
    // The last cell is the wall time above an empty run, per candidate: with 80 ms empty and 130
    // ms for 1,000 candidates it is 50 us. For n = 0 it stays blank, which also avoids dividing by
    // zero.
    csv.row(n, runs, w, median(cpu), input.size(),
            n ? fmt((w - empty) * 1e3 / static_cast<double>(n)) : std::string(""));
    std::cerr << "  " << n << " candidates: " << fmt(w) << " ms\n";
  }
  // Marginal CPU cost per candidate over each decade: no start-up in it,
  // and CPU time is far steadier than wall time on a shared machine.
  const double perCandidate10k = (cpus[10000] - cpus[1000]) / 9000;
  const double perCandidate100k = (cpus[100000] - cpus[10000]) / 90000;
  summary.push_back({"script, 100,000 candidates (classical)", "ms", walls[100000], 120000,
                     walls[100000] / 120000, "the 120 s deadline", "far inside (< 0.10)",
                     walls[100000] / 120000 < 0.10});
  // n log n alone would give log(100000) / log(10000) = 1.25.
  summary.push_back({"script CPU per extra candidate, 10k-100k vs 1k-10k", "us",
                     perCandidate100k * 1e3, perCandidate10k * 1e3,
                     perCandidate100k / perCandidate10k, "the decade below",
                     "close to linear (<= 1.25)", perCandidate100k / perCandidate10k <= 1.25});
}

// ---------------------------------------------------------------- bare client

size_t keepBody(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// The report a worker sends for the first demo task, built once up front.
std::string sampleReport() {
  auto task = tessarock::decodeLeaseReply(generationLease(0));
  if (!task || !*task) die("bad sample lease");
  const Json body = {{"workerId", "bare_bench"},
                     {"workerUserId", kUserID},
                     {"taskId", (*task)->ID},
                     {"result", tessarock::demoAI(**task)},
                     {"failed", false}};
  return encode(body);
}

// A single easy handle carries all requests, which is what lets libcurl keep the connection open
// between them. In "tasks" mode the return value becomes the exit status that bareTasks() checks;
// in any other mode the function polls without end.
int bareClient(const std::string& url, const std::string& mode, long pollMs) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  // A header name followed by nothing tells libcurl to leave that header out. Without "Expect:" it
  // could ask for a 100-continue reply before a larger body and wait for it, which would slow the
  // limit. The list must outlive the requests, as the handle only keeps a pointer to it.
  for (const std::string& line : {std::string("Authorization: Bearer ") + kToken,
                                  std::string("Content-Type: application/json"),
                                  std::string("Expect:"), std::string("Accept:")})
    headers = curl_slist_append(headers, line.c_str());
  const std::string leaseURL = url + std::string(tessarock::kLeasePath);
  const std::string reportURL = url + std::string(tessarock::kReportPath);
  const std::string leaseBody =
      R"({"workerId":"bare_bench","workerUserId":")" + std::string(kUserID) + R"("})";
  // Built before the first request, so the cost of encoding it does not fall between a lease and
  // its report.
  const std::string reportBody = mode == "tasks" ? sampleReport() : "";
  std::string reply;
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &keepBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  // Clears the reply first, since keepBody() only appends. POSTFIELDS does not copy the body, so
  // it must stay alive during the transfer; both bodies last as long as the function. True means
  // that the transfer completed; the HTTP status is not looked at.
  auto post = [&](const std::string& to, const std::string& body) {
    reply.clear();
    curl_easy_setopt(h, CURLOPT_URL, to.c_str());
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    return curl_easy_perform(h) == CURLE_OK;
  };
  if (mode == "tasks") {
    for (;;) {
      if (!post(leaseURL, leaseBody)) return 1;
      // A plain text search instead of a JSON parse keeps the limit cheap. It depends on the site
      // writing "task":null without a blank.
      if (reply.find(R"("task":null)") != std::string::npos) return 0;
      if (!post(reportURL, reportBody)) return 1;
    }
  }
  for (;;) {
    // The result is ignored, so a failed poll is simply followed by the next one. stopChild() ends
    // this loop with SIGTERM.
    post(leaseURL, leaseBody);
    std::this_thread::sleep_for(std::chrono::milliseconds(pollMs));
  }
}

// ---------------------------------------------------------------- summary

// The summary file is written only by a full run, so it never mixes runs.
void writeSummary(const Setup& s, const std::vector<SummaryRow>& rows, bool full) {
  // Left empty for a partial run, which keeps an existing summary.csv as it was: creating the Csv
  // would truncate it.
  std::optional<Csv> csv;
  if (full)
    csv.emplace(s.out / "summary.csv", "measure,unit,worker,limit,limit_is,ratio,target,met");
  std::cout << "\n| Measure | Worker | Limit (same run) | Ratio | Target | Met |\n"
               "|---|---|---|---|---|---|\n";
  for (const auto& r : rows) {
    // NaN becomes an empty cell in the CSV and in the table alike, instead of the text "nan".
    const std::string ratio = std::isnan(r.ratio) ? "" : fmt(r.ratio);
    const std::string limit = std::isnan(r.limit) ? "" : fmt(r.limit, 1);
    const std::string met = r.informational ? "" : r.met ? "yes" : "no";
    // Measure, limit name and target are quoted because some contain commas, such as "peak RSS
    // over 10,000 demo tasks".
    if (csv)
      csv->row("\"" + r.measure + "\"", r.unit, r.worker, limit, "\"" + r.limitName + "\"", ratio,
               "\"" + r.target + "\"", met);
    const std::string limitCell =
        limit.empty() ? "" : limit + " " + r.unit + " (" + r.limitName + ")";
    std::cout << "| " << r.measure << " | " << fmt(r.worker, 1) << " " << r.unit << " | "
              << limitCell << " | " << ratio << " | " << r.target << " | "
              << (met == "no" ? "**no**" : met) << " |\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a socket whose peer has gone then fails with an error instead of ending the
  // process. An ignored signal stays ignored across exec, so the children start with this setting
  // too.
  signal(SIGPIPE, SIG_IGN);
  // Tested before the normal arguments are read, because a bare-client call also has enough of
  // them to pass for a bench run.
  if (argc >= 4 && std::string(argv[1]) == "bare-client")
    return bareClient(argv[2], argv[3], argc >= 5 ? std::atol(argv[4]) : 5000);
  if (argc < 3) {
    std::fprintf(stderr,
                 "usage: %s <tessarock-worker> <results dir> [throughput|history|memory|startup|"
                 "idle|pause|scan|script]...\n",
                 argv[0]);
    return 2;
  }
  Setup s;
  // The worker is started by path and its folder is examined below, so a relative argument is
  // resolved first.
  s.worker = std::filesystem::absolute(argv[1]).string();
  s.self = selfPath();
  s.out = argv[2];
  // One interpreter for the worker and the direct runs alike: PYTHON when
  // set (`make bench` names the system's own), else python3 from PATH.
  const char* pythonName = std::getenv("PYTHON");
  // An empty PYTHON counts as unset. The result is stored twice: Setup serves the direct runs and
  // gPython reaches the worker through workerEnv().
  auto python = tessarock::findProgram(pythonName && *pythonName ? pythonName : "python3");
  if (!python) die(python.error().message());
  s.python = *python;
  gPython = *python;
  std::filesystem::create_directories(s.out);
  char folder[] = "/tmp/tessarock-bench-XXXXXX";
  if (mkdtemp(folder) == nullptr) die("cannot make a temporary folder");
  // Only the parent folder exists at this point. It gives historyCost() a place for its blocking
  // file next to the state folder.
  gStateDir = std::string(folder) + "/state";
  if (std::filesystem::exists(std::filesystem::path(s.worker).parent_path() /
                              "tessarock-worker.env"))
    die("a tessarock-worker.env beside the worker would change what is measured");

  // argc is at least 3 here, so the range is valid and may be empty. No names means every
  // measurement; a name that matches none of them selects nothing.
  std::vector<std::string> only(argv + 3, argv + argc);
  auto wanted = [&](const char* name) {
    return only.empty() || std::find(only.begin(), only.end(), name) != only.end();
  };
  std::vector<SummaryRow> summary;
  // Run one after another, never side by side, so that no measurement loads the machine for
  // another. The summary rows come out in this order.
  if (wanted("throughput")) throughput(s, summary);
  if (wanted("history")) historyCost(s, summary);
  if (wanted("memory")) memory(s, summary);
  if (wanted("startup")) startup(s, summary);
  if (wanted("scan")) scanOverhead(s, summary);
  if (wanted("script")) scriptScaling(s, summary);
  if (wanted("idle")) idle(s, summary);
  if (wanted("pause")) pause(s, summary);
  writeSummary(s, summary, only.empty());
  std::filesystem::remove_all(folder);
  return 0;
}
