// `tessarock-worker history` over a year of lines at 1,000 tasks a day:
// reading and summing every file must stay well under a second. Also the
// cost of one history line as the loop pays it: building and encoding it.
#include <benchmark/benchmark.h>

#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/json.h"
#include "config/config.h"
#include "platform/clock.h"
#include "worker/history.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using tessarock::HistoryRecord;
using tessarock::SystemTime;

constexpr int kDays = 365;
constexpr int kPerDay = 1000;

// A year of lines, two generations to each scan, one in ten answered with
// the built-in strategy, one in fifty failed, written once per process.
// Removes the folder when the benchmarks end.
struct Folder {
  fs::path path;
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

const fs::path& yearFolder() {
  static const Folder folder{[] {
    const fs::path d =
        fs::temp_directory_path() / ("tessarock-history-bench-" + std::to_string(::getpid()));
    fs::remove_all(d);
    fs::create_directories(d / "history");
    const SystemTime end = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
    std::map<std::string, std::ofstream> files;
    for (int day = 0; day < kDays; ++day) {
      for (int i = 0; i < kPerDay; ++i) {
        HistoryRecord r;
        r.at = end - std::chrono::days(day) + std::chrono::seconds(i * 86);
        r.leasedAt = r.at - 40s;
        r.ran = 39000ms + std::chrono::milliseconds(i);
        r.reporting = 120ms;
        r.taskId = "task_" + std::to_string(day) + "_" + std::to_string(i);
        const bool scan = i % 3 == 2;
        r.taskType = std::string(scan ? tessarock::kScanType : tessarock::kGenerationType);
        r.outcome =
            i % 50 == 0 ? tessarock::TaskOutcome::kFailed : tessarock::TaskOutcome::kCompleted;
        r.credits = scan ? 20 : 30;
        if (scan) {
          r.engine = "qiskit";
        } else {
          r.provider = "ollama";
          r.model = "qwen2.5-coder:7b";
          r.builtIn = i % 10 == 0;
          if (*r.builtIn) r.failure = tessarock::FailureKind::kTooSlow;
        }
        const std::string name = tessarock::historyFileName(r.at);
        auto it = files.find(name);
        if (it == files.end())
          it = files.emplace(name, std::ofstream(d / "history" / name, std::ios::app)).first;
        it->second << tessarock::encodeHistoryLine(r);
      }
    }
    return d;
  }()};
  return folder.path;
}

void BM_HistoryYear(benchmark::State& state) {
  const std::string dir = yearFolder().string();
  const auto now = std::chrono::system_clock::now();
  std::int64_t completed = 0;
  for (auto _ : state) {
    tessarock::HistorySummary summary(
        tessarock::historyPeriods(now, 90, &tessarock::localDayStart));
    if (!tessarock::readHistory(dir, summary)) state.SkipWithError("cannot read the history");
    completed = summary.figures().back().completed;
    benchmark::DoNotOptimize(tessarock::historyText(summary));
  }
  state.counters["lines"] = static_cast<double>(kDays * kPerDay);
  state.counters["completed"] = static_cast<double>(completed);
}
BENCHMARK(BM_HistoryYear)->Unit(benchmark::kMillisecond)->Iterations(5);

// What the loop does for each task beyond the append: the record and its
// line.
void BM_HistoryLineOfATask(benchmark::State& state) {
  const tessarock::Config cfg = tessarock::defaultConfig();
  const tessarock::ResultMap result = tessarock::Json{
      {"content", std::string(4000, 'x')}, {"provider", "ollama"}, {"model", "qwen2.5-coder:7b"}};
  tessarock::TaskDone done;
  done.taskId = "task-1";
  done.taskType = std::string(tessarock::kGenerationType);
  done.leasedAt = std::chrono::system_clock::now();
  done.ran = 40s;
  done.rewardCredits = 30;
  done.result = &result;
  for (auto _ : state) {
    const auto r = tessarock::historyRecordOf(done, cfg, std::chrono::system_clock::now());
    benchmark::DoNotOptimize(tessarock::encodeHistoryLine(r));
  }
}
BENCHMARK(BM_HistoryLineOfATask);

}  // namespace
