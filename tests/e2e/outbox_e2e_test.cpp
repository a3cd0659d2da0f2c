// The built worker keeps the reports that a failing site did not take in
// its state folder: across a stop, a kill and a restart the site gets each
// exactly once, with the ids the task was leased with; two workers on one
// folder never send the same report; what cannot be sent is set aside.
// Signals and the scripted peer are POSIX.
#ifndef _WIN32

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/json.h"
#include "e2e_support.h"
#include "fakes/scripted_server.h"
#include "platform/files.h"
#include "worker/outbox.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::httpReply;
using fakes::ScriptedServer;
using std::chrono::minutes;
using std::chrono::system_clock;

// The files in `dir` and below it, by their path from `dir`.
std::set<std::string> filesBelow(const std::string& dir) {
  std::set<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out.insert(fs::relative(e.path(), dir).string());
  return out;
}

std::string stateLine(const std::string& stateDir, const std::string& waiting) {
  return "State folder: " + stateDir + "; " + waiting + " in it.\n";
}

// A report refused with 503 and a long Retry-After is kept in the outbox;
// the worker is stopped (each signal, SIGKILL included) while it waits; a
// worker with another id, started against a healthy site, sends it before
// its first lease, once, with the id the task was leased with, and the
// outbox is empty after.
TEST(Outbox, KeptReportSurvivesEveryStopAndArrivesOnceAfterTheRestart) {
  for (int sig : {SIGINT, SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    const std::string stateDir = fakes::freshStateDir();
    const std::string outbox = joinPath(stateDir, "outbox");
    std::string sent;
    {
      ScriptedServer down;
      down.queue(kLease, httpReply(200, R"({"task":{"id":"o-1","type":"ai_pinescript_generation",)"
                                        R"("rewardCredits":3,"input":{}}})"));
      down.setDefault(kLease, httpReply(200, R"({"task":null})"));
      down.setDefault(kReport, httpReply(503, "busy", {"Retry-After: 600"}));
      fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE,
                                  demoEnvAt(down.url(), stateDir, "worker_first"));
      ASSERT_TRUE(worker.waitForOutput("Waiting 600 s before sending the report again.\n", kWait))
          << worker.output();
      // Written before the first wait.
      const auto kept = filesBelow(outbox);
      ASSERT_EQ(kept.size(), 1u);
      EXPECT_TRUE(kept.begin()->ends_with(".json")) << *kept.begin();
      kill(worker.pid(), sig);
      const int status = worker.waitExit(kWait);
      if (sig != SIGKILL) {
        EXPECT_EQ(status, 128 + sig);
        EXPECT_TRUE(worker.output().ends_with(summary(0, 0, 0, 0, 1))) << worker.output();
      }
      EXPECT_EQ(readinessOf(worker.output()).find(stateLine(stateDir, "no kept report waits")) !=
                    std::string::npos,
                true)
          << worker.output();
      const auto reports = down.requestsTo(kReport);
      ASSERT_FALSE(reports.empty());
      sent = reports[0].body;
      for (const auto& r : reports) EXPECT_EQ(r.body, sent);
    }
    EXPECT_EQ(filesBelow(outbox).size(), 1u);
    EXPECT_TRUE(filesBelow(outbox).begin()->ends_with(".json"));

    fakes::FakeSite up;
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE,
                                demoEnvAt(up.url(), stateDir, "worker_again"));
    ASSERT_TRUE(up.waitForCount(kLease, 1, kWait)) << worker.output();
    worker.stop();
    const std::string out = worker.output();
    EXPECT_NE(readinessOf(out).find(stateLine(stateDir, "1 kept report waits")), std::string::npos)
        << out;
    EXPECT_EQ(withoutReadiness(out), banner(up.url(), "demo", "worker_again") +
                                         "Outbox: 1 kept report found; sending it before the "
                                         "first lease.\nCompleted o-1; reward +3 credits\n" +
                                         summary(1, 3, 0, 0));
    const auto all = up.requests();
    ASSERT_GE(all.size(), 2u);
    EXPECT_EQ(all[0].path, kReport);
    EXPECT_EQ(all[0].body, sent);
    EXPECT_NE(sent.find(R"("taskId":"o-1","workerId":"worker_first","workerUserId":"user-e2e"})"),
              std::string::npos)
        << sent;
    EXPECT_EQ(up.requestsTo(kReport).size(), 1u);
    EXPECT_EQ(filesBelow(outbox), std::set<std::string>{});
  }
}

// Ten entries left by earlier workers, two workers started at once on the
// folder: each report reaches the site exactly once, with its own ids.
TEST(Outbox, TwoWorkersOnOneFolderSendEachReportOnce) {
  const std::string stateDir = fakes::freshStateDir();
  {
    auto box = Outbox::open(stateDir);
    ASSERT_TRUE(box) << box.error().message();
    for (int i = 0; i < 10; ++i) {
      KeptReport r;
      r.taskId = "t-" + std::to_string(i);
      r.result = Json{{"n", i}};
      r.rewardCredits = 1;
      r.workerId = "worker_old_" + std::to_string(i % 3);
      r.workerUserId = "user-e2e";
      r.keptAt = system_clock::now() - minutes(30 - i);
      ASSERT_TRUE(box->keep(r));  // written, then let go
    }
  }
  fakes::FakeSite site;
  // Slow replies keep both workers busy with the folder at the same time.
  site.setReportReply({200, R"({"ok":true})", std::chrono::milliseconds(150)});
  fakes::WorkerProcess a(TESSAROCK_WORKER_EXE, demoEnvAt(site.url(), stateDir, "worker_a"));
  fakes::WorkerProcess b(TESSAROCK_WORKER_EXE, demoEnvAt(site.url(), stateDir, "worker_b"));
  auto leasedBy = [](const std::vector<fakes::Recorded>& all, const std::string& id) {
    for (const auto& r : all)
      if (r.path == kLease && r.body.find("\"" + id + "\"") != std::string::npos) return true;
    return false;
  };
  ASSERT_TRUE(site.waitFor(
      [&](const auto& all) { return leasedBy(all, "worker_a") && leasedBy(all, "worker_b"); },
      kWait))
      << a.output() << b.output();
  a.stop();
  b.stop();
  std::map<std::string, int> seen;
  for (const auto& r : site.requestsTo(kReport)) {
    const auto body = decodeJSON(r.body);
    ASSERT_TRUE(body);
    const std::string id = str(*body, "taskId", "");
    ++seen[id];
    const int i = std::stoi(id.substr(2));
    EXPECT_EQ(str(*body, "workerId", ""), "worker_old_" + std::to_string(i % 3));
  }
  EXPECT_EQ(seen.size(), 10u);
  for (const auto& [id, n] : seen) EXPECT_EQ(n, 1) << id;
  EXPECT_EQ(filesBelow(joinPath(stateDir, "outbox")), std::set<std::string>{});
  const std::string both = a.output() + b.output();
  std::size_t completed = 0;
  for (auto at = both.find("\nCompleted t-"); at != std::string::npos;
       at = both.find("\nCompleted t-", at + 1))
    ++completed;
  EXPECT_EQ(completed, 10u) << both;
}

// A report that a running worker keeps is its own: a second worker started
// on the folder leaves it alone, and takes it up only once the first one
// is killed.
TEST(Outbox, AReportKeptByARunningWorkerIsLeftToIt) {
  const std::string stateDir = fakes::freshStateDir();
  ScriptedServer down;
  down.queue(kLease, httpReply(200, R"({"task":{"id":"h-1","type":"ai_pinescript_generation",)"
                                    R"("rewardCredits":4,"input":{}}})"));
  down.setDefault(kLease, httpReply(200, R"({"task":null})"));
  down.setDefault(kReport, httpReply(503, "busy", {"Retry-After: 600"}));
  fakes::WorkerProcess keeper(TESSAROCK_WORKER_EXE,
                              demoEnvAt(down.url(), stateDir, "worker_keeper"));
  ASSERT_TRUE(keeper.waitForOutput("Waiting 600 s before sending the report again.\n", kWait))
      << keeper.output();

  fakes::FakeSite up;
  {
    fakes::WorkerProcess other(TESSAROCK_WORKER_EXE, demoEnvAt(up.url(), stateDir, "worker_other"));
    ASSERT_TRUE(up.waitForCount(kLease, 1, kWait)) << other.output();
    other.stop();
    // It counts the report among those waiting, and does not take it.
    EXPECT_NE(readinessOf(other.output()).find(stateLine(stateDir, "1 kept report waits")),
              std::string::npos)
        << other.output();
    EXPECT_EQ(withoutReadiness(other.output()),
              banner(up.url(), "demo", "worker_other") + summary(0, 0, 0, 0));
    EXPECT_EQ(up.requestsTo(kReport).size(), 0u);
  }
  kill(keeper.pid(), SIGKILL);
  keeper.waitExit(kWait);
  fakes::WorkerProcess next(TESSAROCK_WORKER_EXE, demoEnvAt(up.url(), stateDir, "worker_next"));
  ASSERT_TRUE(up.waitForCount(kLease, 2, kWait)) << next.output();
  next.stop();
  ASSERT_EQ(up.requestsTo(kReport).size(), 1u);
  EXPECT_NE(up.requestsTo(kReport)[0].body.find(R"("workerId":"worker_keeper")"),
            std::string::npos);
  EXPECT_EQ(filesBelow(joinPath(stateDir, "outbox")), std::set<std::string>{});
}

// At start, an entry that cannot be read, one kept more than a day ago and
// one that was on its way when its worker died are not sent: the first two
// are set aside, each with one line; the good one goes.
TEST(Outbox, WhatCannotBeSentIsSetAsideWithOneLineEach) {
  const std::string stateDir = fakes::freshStateDir();
  const std::string outbox = joinPath(stateDir, "outbox");
  std::string expired;
  std::string unsure;
  {
    auto box = Outbox::open(stateDir);
    ASSERT_TRUE(box);
    KeptReport r;
    r.result = Json{{"ok", true}};
    r.workerId = "worker_old";
    r.workerUserId = "user-e2e";
    r.taskId = "gone";
    r.keptAt = system_clock::now() - std::chrono::hours(25);
    auto old = box->keep(r);
    ASSERT_TRUE(old);
    expired = old->name();
    r.taskId = "maybe";
    r.keptAt = system_clock::now() - minutes(2);
    auto onItsWay = box->keep(r);
    ASSERT_TRUE(onItsWay && onItsWay->sending());
    unsure = onItsWay->name();
    r.taskId = "good";
    r.keptAt = system_clock::now() - minutes(1);
    ASSERT_TRUE(box->keep(r));
  }
  const std::string damaged = "0000000000001-00000000.json";
  std::ofstream(joinPath(outbox, damaged)) << "{\"format\":1,\"taskId\":\"tru";

  fakes::FakeSite site;
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, demoEnvAt(site.url(), stateDir, "worker_new"));
  ASSERT_TRUE(site.waitForCount(kLease, 1, kWait)) << worker.output();
  worker.stop();
  const std::string out = withoutReadiness(worker.output());
  // The time of the expired one, and the JSON reader's own words.
  const std::string keptAt = out.substr(out.find(" ago (") + 6, 20);
  const auto why = out.find("(not an outbox entry: ");
  const auto whyEnd = out.find("); moved to ", why);
  ASSERT_TRUE(why != std::string::npos && whyEnd != std::string::npos) << out;
  const std::string reader = out.substr(why + 1, whyEnd - why - 1);
  EXPECT_NE(reader.find("parse error"), std::string::npos) << reader;
  EXPECT_EQ(out, banner(site.url(), "demo", "worker_new") + "Outbox: " + damaged +
                     " cannot be read (" + reader + "); moved to " + joinPath(outbox, "damaged") +
                     ".\n"
                     "Outbox: the report for gone was kept more than 24 h ago (" +
                     keptAt + "), so the site has given its task to another worker; moved to " +
                     joinPath(outbox, "expired") +
                     ", not sent.\n"
                     "Outbox: the report for maybe was on its way when its worker stopped; the "
                     "site may have it, so it is not sent again.\n"
                     "Outbox: 1 kept report found; sending it before the first lease.\n"
                     "Completed good; reward +0 credits\n" +
                     summary(1, 0, 0, 0));
  const auto reports = site.requestsTo(kReport);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].body, R"({"failed":false,"result":{"ok":true},"taskId":"good",)"
                             R"("workerId":"worker_old","workerUserId":"user-e2e"})");
  EXPECT_EQ(filesBelow(outbox), (std::set<std::string>{"damaged/" + damaged, "expired/" + expired}))
      << unsure << " is gone";
}

// A state folder that cannot be made gives one start line with the reason,
// and the worker runs on with its kept reports in memory only.
TEST(Outbox, AnUnusableStateFolderKeepsReportsInMemoryOnly) {
  const std::string parent = fakes::freshStateDir();
  fs::create_directories(parent);
  const std::string stateDir = joinPath(parent, "taken");
  std::ofstream(stateDir) << "a file where the folder would be";
  ScriptedServer site;
  site.queue(kLease, httpReply(200, R"({"task":{"id":"m-1","type":"ai_pinescript_generation",)"
                                    R"("rewardCredits":2,"input":{}}})"));
  site.setDefault(kLease, httpReply(200, R"({"task":null})"));
  site.queue(kReport, httpReply(503, "busy"));
  site.setDefault(kReport, httpReply(200, R"({"ok":true})"));
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, demoEnvAt(site.url(), stateDir, "worker_mem"));
  ASSERT_TRUE(worker.waitForOutput("Completed m-1; reward +2 credits\n", kWait)) << worker.output();
  worker.stop();
  EXPECT_NE(readinessOf(worker.output())
                .find("State folder: cannot use " + stateDir + " (mkdir " + stateDir +
                      ": Not a directory), so reports the site could not take are kept in "
                      "memory only and lost when the worker stops. Set WORKER_STATE_DIR to a "
                      "folder you may write to.\n"),
            std::string::npos)
      << worker.output();
  EXPECT_TRUE(worker.output().ends_with(summary(1, 2, 0, 0))) << worker.output();
  EXPECT_EQ(site.requestsTo(kReport).size(), 2u);
}

// An outbox that can no longer be written (here a file has taken its
// place while the worker runs, as a full disk would refuse the entry)
// leaves no entry behind, and the report is still kept in memory.
TEST(Outbox, AnEntryThatCannotBeWrittenLeavesTheReportInMemory) {
  const std::string stateDir = fakes::freshStateDir();
  const std::string outbox = joinPath(stateDir, "outbox");
  ScriptedServer site;
  site.setDefault(kLease, httpReply(200, R"({"task":null})"));
  site.queue(kReport, httpReply(503, "busy"));
  site.setDefault(kReport, httpReply(200, R"({"ok":true})"));
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, demoEnvAt(site.url(), stateDir, "worker_full"));
  ASSERT_TRUE(site.waitFor([](const auto& all) { return !all.empty(); }, kWait));
  fs::remove_all(outbox);
  std::ofstream(outbox) << "in the way";
  site.queue(kLease, httpReply(200, R"({"task":{"id":"f-1","type":"ai_pinescript_generation",)"
                                    R"("rewardCredits":1,"input":{}}})"));
  ASSERT_TRUE(worker.waitForOutput("Completed f-1; reward +1 credits\n", kWait)) << worker.output();
  worker.stop();
  const std::string out = worker.output();
  EXPECT_NE(out.find("Report error: /api/worker/tasks/report returned 503: busy\nOutbox: cannot "
                     "keep the report for f-1 on disk (create " +
                     outbox + "/.tmp-"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find(": Not a directory); it is kept in memory only.\nWaiting 1 s before sending "
                     "the report again.\nCompleted f-1; reward +1 credits\n"),
            std::string::npos)
      << out;
  // Beside the outbox only the history of the task.
  std::set<std::string> files = filesBelow(stateDir);
  EXPECT_EQ(std::erase_if(files, [](const std::string& f) { return f.starts_with("history/"); }),
            1u);
  EXPECT_EQ(files, std::set<std::string>{"outbox"});
}

}  // namespace
}  // namespace tessarock::e2e

#endif
