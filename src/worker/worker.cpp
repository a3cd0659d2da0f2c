#include "worker/worker.h"

#include <iostream>
#include <optional>
#include <string>

#include "base/retry_policy.h"
#include "config/config.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/state_files.h"
#include "platform/stop.h"
#include "worker/loop.h"
#include "worker/loop_seams.h"
#include "worker/loop_state.h"
#include "worker/outbox.h"
#include "worker/preferences.h"
#include "worker/readiness.h"
#include "worker/run_task.h"
#include "worker/work_record.h"

namespace tessarock {

void waitBeforeExit() {
  if (getEnv("TESSAROCK_NO_PAUSE") == "1") return;
  consoleWrite("Press Enter to exit.\n");
  std::string line;
  std::getline(std::cin, line);
}

int runWorker(const Limits& limits) { return runWorker(limits, computerReaders()); }

int runWorker(const Limits& limits, const ComputerReaders& computer) {
  ConfigReport report;
  const Config cfg = loadConfig(&report);
  const HttpClient site(kSiteTimeout);
  consoleHideSecret(cfg.WorkerToken);
  consoleHideSecret(privateAPIKey(cfg));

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

  // Only now: until here Ctrl+C ends the program the usual way, the pause
  // for Enter included. Without a wake-up channel the handlers still work;
  // a sleep then ends on its own time. The checks at start already see a
  // stop: they run a child and wait on servers.
  (void)installStopHandlers();
  std::optional<Outbox> outbox;
  std::string stateLine;
  if (cfg.StateDir.empty()) {
    auto none = defaultStateDir();
    stateLine = stateFolderUnusableLine("", none ? Error("no folder") : none.error());
  } else if (auto opened = Outbox::open(cfg.StateDir); !opened) {
    stateLine = stateFolderUnusableLine(cfg.StateDir, opened.error());
  } else {
    outbox.emplace(std::move(*opened));
    outbox->sweepLeftovers();
    auto waiting = outbox->entries();
    stateLine = stateFolderLine(cfg.StateDir, waiting ? waiting->size() : 0);
  }
  const PauseRules pauses(cfg, computer);
  checkReadiness(cfg, report, limits, {stateLine}, &pauses);
  HttpSiteApi siteApi(site, cfg);
  SystemLoopClock clock;
  LoopState state;
  // The history only where the outbox could be opened: the start line
  // already says when the state folder cannot be used.
  WorkRecord record(cfg, outbox ? cfg.StateDir : std::string(), cfg.SummaryMinutes,
                    limits.summaryMinute, &state, {}, [&clock] { return clock.wallNow(); });
  WorkerLoop loop(LoopParts{
      cfg,
      limits,
      siteApi,
      clock,
      [&](const Task& task, const std::function<bool()>& cancelled) {
        return runTask(task, cfg, limits, cancelled);
      },
      outbox ? &*outbox : nullptr,
      pauses,
      state,
      {&record},
      {cfg.WorkerToken, privateAPIKey(cfg)},
  });
  // Reports of an earlier run go before the first lease.
  loop.sendWaitingAtStart();
  loop.run();
  consoleWrite(loop.summaryLine());
  stopFinished();
  return stopExitStatus();
}

}  // namespace tessarock
