// `systemctl stop` of the user service while a scan runs: the task is
// finished and reported, then the worker exits. No systemd runs here, so
// the test plays what it does: it reads KillSignal= and KillMode= from the
// unit the project installs and sends that signal the way that mode does
// (systemd.kill(5)). KillMode=mixed: to the main process alone.
// control-group, the default: to every process in the unit's control
// group, which for a unit that starts the worker is the worker and all it
// started (a new process group or session does not leave the control
// group), so here to the worker and all its descendants at once. Both modes
// are played, to show what the unit's choice avoids. The scan runs on the
// real interpreter with a stand-in for Qiskit that waits, inside the scan,
// until the test lets it go on. Signals and /proc are Linux.
#ifndef _WIN32

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "e2e_support.h"
#include "fakes/process_tree.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// The value of `key` in the [Service] section of the unit, or "" when the
// unit does not set it.
std::string unitValue(const std::string& key) {
  std::ifstream unit(std::string(TESSAROCK_SOURCE_DIR) +
                     "/tools/linux/tessarock-worker.service.in");
  std::string line, value;
  while (std::getline(unit, line))
    if (line.starts_with(key + "=")) value = line.substr(key.size() + 1);
  return value;
}

int signalNamed(const std::string& name) {
  if (name == "SIGINT") return SIGINT;
  if (name == "SIGTERM") return SIGTERM;
  if (name == "SIGHUP") return SIGHUP;
  ADD_FAILURE() << "KillSignal=" << name;
  return SIGTERM;
}

// `pid` and everything it started, the processes that started them first.
std::vector<pid_t> withDescendants(pid_t pid) {
  std::vector<pid_t> all{pid};
  for (std::size_t i = 0; i < all.size(); ++i)
    for (pid_t child : fakes::childrenOf(all[i])) all.push_back(child);
  return all;
}

// Stands in for Qiskit on PYTHONPATH. Inside the scan (not in the check at
// start) it says it is running, then waits for the test's word; then the
// import fails, and the script ranks without Qiskit.
constexpr char kWaitingQiskit[] = R"(import os
import sys
import time

here = os.environ["STAND_IN_DIR"]
if os.path.basename(sys.argv[0]) == "qiskit_worker.py":
    open(os.path.join(here, "scanning"), "w").close()
    while not os.path.exists(os.path.join(here, "go-on")):
        time.sleep(0.02)
raise ImportError("No module named 'qiskit'")
)";

const std::string kScanLease =
    leaseReply("s-1", kScanType, 5,
               R"({"objective":"sharpe","constraints":{"maxDrawdown":0.2},"candidates":[{}]})");
constexpr char kStopLine[] = "Stopping after the current task; press Ctrl+C again to stop now.\n";

class ServiceStop : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessarock-e2e-service-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    std::ofstream(dir_ / "qiskit.py") << kWaitingQiskit;
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::map<std::string, std::string> env(const fakes::FakeSite& site) const {
    auto e = workerEnv(site);
    e["PYTHON"] = TESSAROCK_PYTHON;
    e["PYTHONPATH"] = dir_.string();
    e["STAND_IN_DIR"] = dir_.string();
    e["LOCAL_AI_PROVIDER"] = "demo";
    return e;
  }

  // Starts the worker on one scan and, once the scan runs, stops it the
  // way systemd does in `killMode`; returns the worker's exit status.
  int stopDuringScan(const std::string& killMode, fakes::WorkerProcess& worker) const {
    const int sig = signalNamed(unitValue("KillSignal"));
    EXPECT_TRUE(
        worker.waitFor([&](const std::string&) { return fs::exists(dir_ / "scanning"); }, kWait))
        << worker.output();
    // "process" signals the main process alone too, but leaves the rest
    // running after it.
    if (killMode == "mixed" || killMode == "process") {
      kill(worker.pid(), sig);
      // The worker has seen the stop; now the scan may end.
      EXPECT_TRUE(worker.waitForOutput(kStopLine, kWait)) << worker.output();
    } else {
      EXPECT_TRUE(killMode.empty() || killMode == "control-group") << killMode;
      for (pid_t pid : withDescendants(worker.pid())) kill(pid, sig);
    }
    std::ofstream(dir_ / "go-on").close();
    return worker.waitExit(kWait);
  }

  fs::path dir_;
};

// With the unit's own kill mode the scan finishes, its result is reported,
// and the worker exits with a status the unit counts as success.
TEST_F(ServiceStop, UnitsKillModeLetsTheScanFinish) {
  fakes::FakeSite site;
  site.queueLease({200, kScanLease, {}});
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env(site));
  const int status = stopDuringScan(unitValue("KillMode"), worker);
  EXPECT_EQ(status, 128 + signalNamed(unitValue("KillSignal")));
  EXPECT_NE((" " + unitValue("SuccessExitStatus") + " ").find(" " + std::to_string(status) + " "),
            std::string::npos);
  EXPECT_EQ(withoutReadiness(worker.output()),
            banner(site.url(), "demo") + "Leased s-1 (qiskit_strategy_scan)\n" + kStopLine +
                "Completed s-1; reward +5 credits\n" + summary(1, 5, 0, 0));
  EXPECT_EQ(site.requestsTo(kLease).size(), 1u);
  ASSERT_EQ(site.requestsTo(kReport).size(), 1u);
  EXPECT_EQ(site.requestsTo(kReport)[0].body,
            R"({"failed":false,"result":{"best_candidate":{},"constraints":{"maxDrawdown":0.2},)"
            R"("error":"No module named 'qiskit'","note":"Qiskit non disponibile sul client; )"
            R"(fallback deterministico usato.","objective":"sharpe","qiskit_available":false,)"
            R"("ranked":[{}]},"taskId":"s-1","workerId":"worker_e2e","workerUserId":"user-e2e"})");
}

// The default kill mode: the interpreter gets the signal too and the task
// it was finishing is reported failed. What KillMode=mixed is there for.
TEST_F(ServiceStop, ControlGroupKillModeWouldFailTheScan) {
  fakes::FakeSite site;
  site.queueLease({200, kScanLease, {}});
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env(site));
  EXPECT_EQ(stopDuringScan("control-group", worker), 130);
  ASSERT_EQ(site.requestsTo(kReport).size(), 1u);
  EXPECT_TRUE(site.requestsTo(kReport)[0].body.starts_with(R"({"failed":true,)"))
      << site.requestsTo(kReport)[0].body;
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
