#include "worker/worker.h"

#include <chrono>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/retry_policy.h"
#include "config/config.h"
#include "platform/clock.h"
#include "platform/console.h"
#include "platform/env.h"
#include "platform/http.h"
#include "platform/state_files.h"
#include "platform/stop.h"
#include "version.h"
#include "worker/control.h"
#include "worker/loop.h"
#include "worker/loop_seams.h"
#include "worker/loop_state.h"
#include "worker/model_memory.h"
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
  // Opened before the banner, so that the log has every line.
  std::string logLine;
  if (!cfg.LogFile.empty()) {
    if (auto opened = consoleOpenLog(cfg.LogFile, limits.logRotateBytes); !opened)
      logLine = "Log: " + opened.error().message() + "; the worker runs on without a log file.";
  }

  consoleWrite("Tessarock Worker online\n");
  consoleWrite("Site: " + cfg.SiteURL + "\n");
  consoleWrite("Worker user: " + cfg.WorkerUserID + "\n");
  consoleWrite("AI provider: " + cfg.LocalAIProvider + "\n");
  consoleWrite("Worker id: " + cfg.WorkerID + "\n\n");
  consoleShowTimes(cfg.ConsoleTimes);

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
  // The contributor's pause and the control endpoint live in the state
  // folder; without one the pause holds for this run and only the window
  // takes the verbs.
  const auto startedAt = std::chrono::system_clock::now();
  UserPause userPause(outbox ? cfg.StateDir : std::string());
  const Status pauseLoaded = userPause.load(startedAt);
  const PauseRules pauses(cfg, computer, &userPause);
  LoopState state;
  ControlService control(state, userPause,
                         {cfg.WorkerID, std::string(kWorkerVersion), thisProcessId(), startedAt},
                         systemControlActions());
  Status endpoint = outbox ? Status() : Status(fail("the state folder cannot be used"));
  std::unique_ptr<ControlServer> controlServer;
  if (endpoint) {
    auto started = ControlServer::start(cfg.StateDir, control);
    if (started) controlServer = std::move(*started);
    else endpoint = fail(started.error());
  }
  std::vector<std::string> startLines{stateLine};
  if (!logLine.empty()) startLines.push_back(logLine);
  if (!pauseLoaded) startLines.push_back("Control: " + pauseLoaded.error().message());
  const WindowVerbs windowVerbs(control);
  for (std::string& line : controlStartLines(endpoint, windowVerbs.started(),
                                             userPause.holds(startedAt), localMinuteOfDay))
    startLines.push_back(std::move(line));
  checkReadiness(cfg, report, limits, startLines, &pauses);
  FreeModelOnPause freeModel(cfg);
  HttpSiteApi siteApi(site, cfg);
  SystemLoopClock clock;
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
      {&freeModel, &record},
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
