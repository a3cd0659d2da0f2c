#include "worker/worker.h"

#include <chrono>
#include <iostream>
#include <string>
#include <thread>

#include "base/console_text.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/http.h"
#include "site/site_client.h"
#include "worker/readiness.h"
#include "worker/run_task.h"
#include "site/task.h"

namespace tessarock {
namespace {

constexpr std::chrono::seconds kSiteTimeout{120};

void pause(std::int64_t ms) {
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace

void waitBeforeExit() {
  if (getEnv("TESSAROCK_NO_PAUSE") == "1") return;
  consoleWrite("Press Enter to exit.\n");
  std::string line;
  std::getline(std::cin, line);
}

int runWorker(const Limits& limits) {
  const Config cfg = loadConfig();
  const HttpClient site(kSiteTimeout);
  consoleHideSecret(cfg.WorkerToken);

  consoleWrite("Tessarock Worker online\n");
  consoleWrite("Site: " + cfg.SiteURL + "\n");
  consoleWrite("Worker user: " + cfg.WorkerUserID + "\n");
  consoleWrite("AI provider: " + cfg.LocalAIProvider + "\n");
  consoleWrite("Worker id: " + cfg.WorkerID + "\n\n");

  if (cfg.WorkerToken.empty()) {
    consoleWrite("Missing WORKER_TOKEN. Put it in tessarock-worker.env next to the exe.\n");
    waitBeforeExit();
    return 1;
  }
  checkReadiness(cfg, limits);

  for (;;) {
    auto leased = leaseTask(site, cfg);
    if (!leased) {
      consoleWrite("Lease error: " + consoleText(leased.error().message()) + "\n");
      pause(cfg.PollMS);
      continue;
    }
    if (!leased->has_value()) {
      pause(cfg.PollMS);
      continue;
    }
    const Task& task = **leased;
    consoleWrite("Leased " + task.ID + " (" + task.Type + ")\n");

    ResultMap result;
    bool failed = false;
    if (auto ran = runTask(task, cfg, limits)) {
      result = std::move(*ran);
    } else {
      failed = true;
      result = Json{{"error", ran.error().message()}};
      consoleWrite("Task failed: " + consoleText(ran.error().message()) + "\n");
    }

    if (auto reported = reportTask(site, task.ID, result, failed, cfg); !reported) {
      consoleWrite("Report error: " + consoleText(reported.error().message()) + "\n");
    } else if (failed) {
      consoleWrite("Reported failure for " + task.ID + "\n");
    } else {
      consoleWrite("Completed " + task.ID + "; reward +" + std::to_string(task.RewardCredits) +
                   " credits\n");
    }
  }
}

}  // namespace tessarock
