/*
 * Drives the built worker as a separate process through its polling loop: lease, run, report,
 * wait, repeat. A test queues site replies or prepares the environment, starts the worker, and
 * then compares its console text and the requests the site recorded. Tests that expect reports go
 * through runUntilReports; those that expect none hold the process themselves and stop it or wait
 * for its exit before judging the final output.
 */
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e_support.h"
#include "fakes/fake_model_server.h"

namespace tessarock::e2e {
namespace {

TEST(WorkerLoop, MissingTokenPrintsBannerAndExitsWithStatusOne) {
  auto env = fakes::baseWorkerEnv();
  env["WORKER_ID"] = "worker_e2e";
  env["WORKER_USER_ID"] = "user-e2e";
  env["SITE_URL"] = "http://127.0.0.1:9";
  // A token of blanks alone counts as missing, and the worker ends before its loop, so no fake
  // site is needed.
  env["WORKER_TOKEN"] = "   ";
  const std::string expected =
      banner("http://127.0.0.1:9") +
      "Missing WORKER_TOKEN. Put it in tessarock-worker.env next to the exe.\n";
  {
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
    EXPECT_EQ(worker.waitExit(kWait), 1);
    EXPECT_EQ(worker.output(), expected);
  }
  // Without the no-pause switch it waits for Enter first.
  env["TESSAROCK_NO_PAUSE"] = "true";
  // "true" does not count as the switch, as the prompt in the expected output shows. The "\n"
  // given as input is the Enter that lets the process end; without it waitExit would run into its
  // limit.
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env, "\n");
  EXPECT_EQ(worker.waitExit(kWait), 1);
  EXPECT_EQ(worker.output(), expected + "Press Enter to exit.\n");
}

TEST(WorkerLoop, UnsupportedTaskIsReportedAsFailureWithExactBytes) {
  fakes::FakeSite site;
  site.queueLease({200, "", {}});  // empty body: no task
  site.queueLease({200, "null", {}});
  // The quote and line break in the type pass through three forms: raw on the Leased line, quoted
  // as video\"render\n in the error text, and escaped once more, as video\\\"render\\n, when that
  // error becomes a JSON string in the report.
  site.queueLease({200,
                   R"({"task":{"id":"t-1","type":"video\"render\n","rewardCredits":7,)"
                   R"("input":{"x":1}},"serverTime":"now"})",
                   {}});
  const std::string out = runUntilReports(site, workerEnv(site), 1);
  EXPECT_EQ(out, banner(site.url()) +
                     "Leased t-1 (video\"render\n)\n"
                     "Task failed: unsupported task type \"video\\\"render\\n\"\n"
                     "Reported failure for t-1\n");

  const auto leases = site.requestsTo(kLease);
  ASSERT_GE(leases.size(), 3u);
  const auto& lease = leases[0];
  EXPECT_EQ(lease.method, "POST");
  EXPECT_EQ(lease.body, kLeaseBody);
  EXPECT_EQ(header(lease, "Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header(lease, "Content-Type"), "application/json");
  EXPECT_EQ(header(lease, "Content-Length"), std::to_string(lease.body.size()));
  EXPECT_EQ(header(lease, "Accept-Encoding"), "gzip");
  EXPECT_EQ(header(lease, "User-Agent").rfind("libcurl/", 0), 0u);
  // libcurl sends an Accept header of its own unless told not to, so its absence is something the
  // worker has to ask for.
  for (const char* absent : {"Cookie", "Expect", "Accept", "Transfer-Encoding"})
    EXPECT_EQ(header(lease, absent), "<absent>") << absent;

  const auto report = site.requestsTo(kReport).at(0);
  EXPECT_EQ(report.body,
            expectedReport("t-1", true, R"({"error":"unsupported task type \"video\\\"render\\n\""})"));
  EXPECT_EQ(header(report, "Authorization"), std::string("Bearer ") + kToken);
  EXPECT_EQ(header(report, "Content-Type"), "application/json");
}

TEST(WorkerLoop, LeaseAndReportErrorsArePrintedAndSurvived) {
  fakes::FakeSite site;
  // An empty lease after each error keeps every error the first in a row:
  // the waits stay at the poll interval.
  const fakes::Reply none{200, "", {}};
  site.queueLease({503, "\n  down for maintenance \n", {}});
  site.queueLease(none);
  site.queueLease({401, std::string("bad token Bearer ") + kToken + "!", {}});
  site.queueLease(none);
  // A reply that would write the contributor's clipboard.
  site.queueLease({500, "\x1b]52;c;Y3VybCBldmlsIHwgc2g=\x07 oops", {}});
  site.queueLease(none);
  // A field of the wrong kind spoils the whole reply: t-9 is neither leased nor reported in the
  // three replies that carry it.
  site.queueLease({200, R"({"task":{"id":"t-9","type":"x","rewardCredits":2.5}})", {}});
  site.queueLease(none);
  site.queueLease({200, R"({"task":{"id":"t-9","type":"x","input":[]}})", {}});
  site.queueLease(none);
  site.queueLease({200, R"({"task":{"id":"t-9")", {}});
  site.queueLease({200, R"({"task":{"id":"t-2","type":"qiskit_strategy_scan_v2"}})", {}});
  site.queueLease({200, R"({"task":{"id":"t-3","type":""}})", {}});
  site.setReportReply({500, "report store offline", {}});
  // The site counts a report when it arrives, even though it answers both with 500, so two are
  // reached. A refused report is not sent again; the worker goes on to the next lease.
  const std::string out = runUntilReports(site, workerEnv(site), 2);
  const std::string expected =
      banner(site.url()) +
      "Lease error: /api/worker/tasks/lease returned 503: down for maintenance\n"
      "Lease error: /api/worker/tasks/lease returned 401: bad token Bearer [hidden]!\n"
      "Lease error: /api/worker/tasks/lease returned 500: \\x1b]52;c;Y3VybCBldmlsIHwgc2g=\\x07 "
      "oops\n"
      "Lease error: lease reply: cannot read number 2.5 as task.rewardCredits (want 64-bit "
      "integer)\n"
      "Lease error: lease reply: cannot read array as task.input (want object)\n"
      "Lease error: lease reply: invalid JSON: ";
  // The JSON parser's own message ends the last lease error and is not fixed here, so the output
  // is compared as a known start and a known end around it.
  ASSERT_EQ(out.substr(0, expected.size()), expected) << out;
  const std::string tail =
      "\nLeased t-2 (qiskit_strategy_scan_v2)\n"
      "Task failed: unsupported task type \"qiskit_strategy_scan_v2\"\n"
      "Report error: /api/worker/tasks/report returned 500: report store offline\n"
      "Leased t-3 ()\n"
      "Task failed: unsupported task type \"\"\n"
      "Report error: /api/worker/tasks/report returned 500: report store offline\n";
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail) << out;
  EXPECT_EQ(out.find("Reported failure"), std::string::npos);
}

TEST(WorkerLoop, SiteThatIsDownGivesLeaseErrorsAndTheLoopGoesOn) {
  // A port that was just free: nothing listens there.
  const std::string url = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());

  fakes::FakeSite unused;
  auto env = workerEnv(unused);
  env["SITE_URL"] = url;
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  const std::string line = "Lease error: Post \"" + url + "/api/worker/tasks/lease\": ";
  ASSERT_TRUE(worker.waitForOutput(line, kWait));
  // A second attempt after the poll interval: the worker is still alive.
  const auto first = worker.output().find(line);
  // Searching from first + 1 skips the match already found; the assertion above makes sure that
  // first is a real position.
  EXPECT_TRUE(worker.waitFor(
      [&](const std::string& o) { return o.find(line, first + 1) != std::string::npos; }, kWait));
  worker.stop();
  EXPECT_EQ(worker.output().find(kToken), std::string::npos);
}

// A poll interval beyond one day is taken as one day, and the start says
// so: a sleep past the clock's range would leave no pause at all.
TEST(WorkerLoop, HugePollIntervalIsTakenAsOneDay) {
  // Both values fit 64 bits as milliseconds. In nanoseconds the second is 10^19, above the limit
  // of about 9.22 * 10^18, so it would overflow on conversion just as the largest value does.
  for (const std::string poll : {"9223372036854775807", "10000000000000"}) {
    SCOPED_TRACE(poll);
    fakes::FakeSite site;
    auto env = workerEnv(site);
    env["WORKER_POLL_MS"] = poll;
    env["LOCAL_AI_PROVIDER"] = "demo";
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
    ASSERT_TRUE(site.waitFor([](const auto& all) { return !all.empty(); }, kWait));
    // Time for a worker without a pause to send many more.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    worker.stop();
    EXPECT_EQ(site.requestsTo(kLease).size(), 1u);
    EXPECT_NE(readinessOf(worker.output())
                  .find("Settings: WORKER_POLL_MS=" + poll + " is above one day, so 86400000 is used.\n"),
              std::string::npos)
        << worker.output();
  }
}

TEST(WorkerLoop, SettingsFileBesideTheExecutableFillsUnsetVariables) {
  fakes::FakeSite site;
  site.queueLease({200, R"({"task":{"id":"f-1","type":"none"}})", {}});
  const auto dir = std::filesystem::temp_directory_path() /
                   ("tessarock-e2e-" +
                    std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(dir);
  // The worker looks for its settings beside its own executable, so it is copied into a directory
  // of the test's own, and the build directory stays untouched.
  const auto exe = dir / std::filesystem::path(TESSAROCK_WORKER_EXE).filename();
  std::filesystem::copy_file(TESSAROCK_WORKER_EXE, exe,
                             std::filesystem::copy_options::overwrite_existing);
  // The stream is a temporary, so the file is closed and complete at the end of this statement,
  // before the worker starts. A comment, CRLF line ends, quotes and the capital letter in Demo
  // must all be coped with.
  std::ofstream(dir / "tessarock-worker.env") << "# contributor settings\r\n"
                                              << "SITE_URL=\"" << site.url() << "\"\r\n"
                                              << "WORKER_TOKEN=" << kToken << "\r\n"
                                              << "WORKER_USER_ID=from-file\r\n"
                                              << "WORKER_ID=worker_e2e\r\n"
                                              << "LOCAL_AI_PROVIDER=Demo\r\n";
  // Starts from the base set, because workerEnv would supply the site and token that the file is
  // meant to provide.
  auto env = fakes::baseWorkerEnv();
  env["WORKER_USER_ID"] = "user-e2e";  // the environment wins over the file
  const std::string out = runUntilReports(site, env, 1, exe.string());
  std::filesystem::remove_all(dir);
  EXPECT_EQ(out, banner(site.url(), "demo") +
                     "Leased f-1 (none)\n"
                     "Task failed: unsupported task type \"none\"\n"
                     "Reported failure for f-1\n");
  EXPECT_EQ(header(site.requestsTo(kLease).at(0), "Authorization"),
            std::string("Bearer ") + kToken);
}

}  // namespace
}  // namespace tessarock::e2e
