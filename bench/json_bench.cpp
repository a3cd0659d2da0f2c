// The worker's own hot paths: encoding request bodies and reading lease
// replies. Neither should ever be noticeable next to a model or a scan.
#include <benchmark/benchmark.h>

#include "generation/pine_templates.h"
#include "base/json.h"
#include "site/site_client.h"
#include "site/task.h"

namespace {

using tessarock::Json;

Json reportBody() {
  Json ranked = Json::array();
  for (int i = 0; i < 64; ++i)
    ranked.push_back({{"candidate", {{"fastEma", 9.0 + i}, {"slowEma", 26.0 + i}}},
                      {"classical_score", 0.95496 - i * 1e-3},
                      {"quantum_probability", 0.005 * i}});
  return {{"workerId", "worker_0123456789ab"},
          {"workerUserId", "local-contributor"},
          {"taskId", "task-1"},
          {"failed", false},
          {"result", {{"ranked", ranked}, {"note", "Ranking <prodotto> & caff\xc3\xa8"}}}};
}

void BM_EncodeReport(benchmark::State& state) {
  const Json body = reportBody();
  for (auto _ : state) benchmark::DoNotOptimize(tessarock::encodeJSON(body));
}
BENCHMARK(BM_EncodeReport);

// The report of a demo generation task: one long strategy text, the string
// escaping path at its busiest.
void BM_EncodeDemoReport(benchmark::State& state) {
  tessarock::Task task;
  task.ID = "gen-1";
  task.Input =
      Json{{"messages", {{{"role", "user"}, {"content", "Strategia EMA/RSI su SOLUSDT"}}}}};
  const Json body = {{"workerId", "worker_0123456789ab"},
                     {"workerUserId", "local-contributor"},
                     {"taskId", task.ID},
                     {"failed", false},
                     {"result", tessarock::demoAI(task)}};
  for (auto _ : state) benchmark::DoNotOptimize(tessarock::encodeJSON(body));
}
BENCHMARK(BM_EncodeDemoReport);

void BM_DecodeLeaseReply(benchmark::State& state) {
  std::string messages;
  for (int i = 0; i < 32; ++i)
    messages +=
        std::string(i ? "," : "") +
        R"({"role":"user","content":"Strategia EMA/RSI su SOLUSDT timeframe 1h con stop ATR"})";
  const std::string reply = R"({"task":{"id":"t-1","type":"ai_pinescript_generation",)"
                            R"("rewardCredits":12,"input":{"messages":[)" +
                            messages + "]}}}";
  for (auto _ : state) benchmark::DoNotOptimize(tessarock::decodeLeaseReply(reply));
}
BENCHMARK(BM_DecodeLeaseReply);

}  // namespace
