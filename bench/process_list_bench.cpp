// The cost of one look at the process list (WORKER_PAUSE_WHILE_RUNNING),
// made every 5 s while the worker runs: against this machine's /proc, and
// against a /proc laid out with a few hundred processes, none of them
// chosen, so that every entry is read to the end.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/computer.h"

namespace {

namespace fs = std::filesystem;

const std::vector<std::string> kChosen = {"game.exe", "obs64.exe", "blender", "steam"};

std::size_t processCount(const fs::path& proc) {
  std::size_t n = 0;
  for (const auto& e : fs::directory_iterator(proc)) {
    const std::string name = e.path().filename().string();
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string::npos) ++n;
  }
  return n;
}

void BM_ProcessListThisMachine(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tessarock::runningProgram(kChosen));
  state.counters["processes"] = static_cast<double>(processCount("/proc"));
}
BENCHMARK(BM_ProcessListThisMachine)->Unit(benchmark::kMicrosecond);

void BM_ProcessListLaidOut(benchmark::State& state) {
  const fs::path dir =
      fs::temp_directory_path() / ("tessarock-bench-proc-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  for (int pid = 1; pid <= state.range(0); ++pid) {
    const fs::path p = dir / std::to_string(pid);
    fs::create_directories(p);
    std::ofstream(p / "comm") << "process-" << pid << "\n";
    fs::create_symlink("/usr/lib/program-" + std::to_string(pid), p / "exe");
    std::ofstream(p / "cmdline", std::ios::binary) << "/usr/lib/program-" << pid << '\0';
  }
  for (auto _ : state) benchmark::DoNotOptimize(tessarock::runningProgram(kChosen, dir.string()));
  state.counters["processes"] = static_cast<double>(state.range(0));
  fs::remove_all(dir);
}
BENCHMARK(BM_ProcessListLaidOut)->Arg(300)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
