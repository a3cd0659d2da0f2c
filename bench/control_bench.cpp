// The answer to "tessarock-worker status": one exchange with the endpoint
// (connect, a request line, the status in words and as JSON, the reply),
// while the loop's thread changes its record as fast as it can, which is
// more than a running task, a hanging chat or a pause ever does. The
// endpoint's thread never waits for the loop, so this is what a contributor
// waits for in every state.
#include <benchmark/benchmark.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/control_endpoint.h"
#include "worker/control.h"

namespace {

using namespace tessarock;

void BM_StatusExchange(benchmark::State& state) {
  namespace fs = std::filesystem;
  const fs::path dir =
      fs::temp_directory_path() / ("tessarock-bench-control-" + std::to_string(thisProcessId()));
  fs::remove_all(dir);
  LoopState loop;
  UserPause pause("");
  ControlActions actions = systemControlActions();
  actions.wake = [] {};
  actions.finish = [] {};
  ControlService service(loop, pause, {"worker_bench", "bench", thisProcessId(), {}}, actions);
  auto server = ControlServer::start(dir.string(), service);
  if (!server) {
    state.SkipWithError(server.error().message().c_str());
    return;
  }
  std::atomic<bool> done{false};
  // The loop's thread, busy with its record.
  std::thread busy([&] {
    std::int64_t n = 0;
    while (!done) {
      loop.update([&](LoopSnapshot& s) {
        s.activity = LoopActivity::kWorking;
        s.taskId = "t-" + std::to_string(++n);
        s.taskType = "ai_pinescript_generation";
        s.tally.completed = n;
      });
    }
  });
  const std::string address = (*server)->address();
  for (auto _ : state) {
    auto reply = controlExchange(address, R"({"verb":"status"})", std::chrono::seconds(5));
    if (!reply) state.SkipWithError(reply.error().message().c_str());
    benchmark::DoNotOptimize(reply);
  }
  done = true;
  busy.join();
  server->reset();
  fs::remove_all(dir);
}
BENCHMARK(BM_StatusExchange)->Unit(benchmark::kMicrosecond);

}  // namespace
