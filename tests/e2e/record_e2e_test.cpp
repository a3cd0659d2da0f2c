// The record of the contributor's work, with the built worker: the history
// lines on disk after each way a task ends, two workers appending at once,
// `history` over a prepared folder in several time zones, the summary line
// (short minutes in the test build), the streak warning, and --self-test
// against the fake model servers and the real interpreter.
#include <filesystem>
#include <fstream>

#include "e2e_support.h"
#include "worker/history.h"

namespace tessarock::e2e {
namespace {

// Two workers sharing a state folder append at once, on every platform
// (O_APPEND; FILE_APPEND_DATA on Windows): every line decodes.
TEST(RecordEverywhere, TwoWorkersAppendWithoutMixingTheirLines) {
  fakes::FakeSite site;
  // Each lease hands out the same task with the same id, so neither worker ever waits and both
  // append as fast as they can finish a demo answer.
  site.setIdleLease({200,
                     R"({"task":{"id":"same","type":"ai_pinescript_generation",)"
                     R"("rewardCredits":4,"input":{}}})",
                     {}});
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "demo";
  // The copy keeps WORKER_STATE_DIR and changes only WORKER_ID, so the two processes write into
  // one history folder and count as different workers to the site.
  auto other = env;
  other["WORKER_ID"] = "worker_e2e_2";
  {
    fakes::WorkerProcess a(TESSAROCK_WORKER_EXE, env);
    fakes::WorkerProcess b(TESSAROCK_WORKER_EXE, other);
    // The 400 reports are counted over both workers together. With one line per report that makes
    // some hundreds of appends, enough for the two processes to meet in the same file.
    ASSERT_TRUE(site.waitForCount(kReport, 400, kWait)) << a.output();
    a.stop();
    b.stop();
  }
  std::vector<std::string> lines;
  const auto dir = std::filesystem::path(env["WORKER_STATE_DIR"]) / "history";
  for (const auto& f : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps each byte as it was written, so a stray carriage return on Windows reaches
    // the decoder instead of being dropped by the stream.
    std::ifstream in(f.path(), std::ios::binary);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  // A line follows each report the site took; each worker's last one may
  // lack it, when the stop (TerminateProcess on Windows) came between the
  // site's reply and the append.
  const std::size_t reports = site.requestsTo(kReport).size();
  // With 403 reports, for example, 401 to 403 lines pass: one may be missing for each of the two
  // workers. More lines than reports would mean that one append was split in two or a line was
  // written before its report.
  EXPECT_LE(lines.size(), reports);
  EXPECT_GE(lines.size() + 2, reports);
  for (const std::string& line : lines) EXPECT_TRUE(decodeHistoryLine(line)) << line;
}

}  // namespace
}  // namespace tessarock::e2e

#ifndef _WIN32

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include "base/json.h"
#include "e2e_support.h"
#include "fakes/fake_model_server.h"
#include "fakes/scripted_server.h"
#include "platform/clock.h"
#include "worker/history.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;
using fakes::httpReply;
using fakes::ScriptedServer;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Set as LOCAL_AI_API_KEY by baseEnv although the demo provider needs no key; tests then search
// the history lines and the self-test's output for it.
constexpr char kApiKey[] = "key-5ecret-e2e-7c2d";
const std::string kChat = R"({"messages":[{"role":"user","content":"RSI on SOLUSDT"}]})";
// The field name fastEma also serves as a search word: finding it in a history line would show
// that the candidates or their ranking had been recorded.
const std::string kCandidates =
    R"({"candidates":[{"fastEma":9,"slowEma":26},{"fastEma":5,"slowEma":50}]})";

// The 4 credits come back as "credits":4 in the expected history lines, so a change here has to be
// made there too.
std::string genLease(const std::string& id) {
  return leaseReply(id, "ai_pinescript_generation", 4, kChat);
}

// Every history line below `stateDir`, in file order.
std::vector<std::string> historyLines(const std::string& stateDir) {
  // A missing history folder gives an empty list, not an exception, so a caller's check on the
  // number of lines fails with a readable message.
  std::vector<std::string> lines;
  const fs::path dir = fs::path(stateDir) / "history";
  if (!fs::exists(dir)) return lines;
  std::vector<fs::path> files;
  for (const auto& e : fs::directory_iterator(dir)) files.push_back(e.path());
  // directory_iterator promises no order. Sorting the names makes the result repeatable when a run
  // leaves more than one month's file.
  std::sort(files.begin(), files.end());
  for (const fs::path& f : files) {
    std::ifstream in(f);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
  }
  return lines;
}

// The line with its times and durations, which vary, as "T" and "N".
std::string shape(const std::string& line) {
  // The raw strings need the delimiter "re" because the patterns contain a parenthesis followed by
  // a quote, which would end a plain raw string. The time pattern takes whole seconds with a Z
  // only, so a time in another form stays as it is and makes the comparison fail. A field such as
  // "ranMs":128 becomes "ranMs":N.
  static const std::regex time(R"re("(at|leasedAt)":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ")re");
  static const std::regex ms(R"re("(ranMs|reportMs)":\d+)re");
  return std::regex_replace(std::regex_replace(line, time, "\"$1\":\"T\""), ms, "\"$1\":N");
}

// Starts from a setup that needs no model server. Tests that want Ollama or a missing interpreter
// overwrite these entries in the returned map before they start the worker.
std::map<std::string, std::string> baseEnv(const ScriptedServer& site) {
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "demo";
  env["LOCAL_AI_API_KEY"] = kApiKey;
  env["PYTHON"] = "python3";
  return env;
}

// Four tasks go through one run, and the replies to reports are used in order: the three 200s go
// to g-1, s-1 and u-1, and the 400 meets g-2. Changing the order of the leases therefore changes
// which task ends as given-up.
TEST(Record, HistoryLinesAfterCompletedFailedAndGivenUpTasks) {
  ScriptedServer site;
  site.queue(kLease, httpReply(200, genLease("g-1")));
  site.queue(kLease, httpReply(200, leaseReply("s-1", "qiskit_strategy_scan", 6, kCandidates)));
  site.queue(kLease, httpReply(200, leaseReply("u-1", "other_type", 1, "{}")));
  site.queue(kLease, httpReply(200, genLease("g-2")));
  site.setDefault(kLease, httpReply(200, R"({"task":null})"));
  for (int i = 0; i < 3; ++i) site.queue(kReport, httpReply(200, R"({"ok":true})"));
  // Refused for good: the site may hold it, so it is never sent again.
  site.queue(kReport, httpReply(400, "bad report"));
  auto env = baseEnv(site);
  const std::string stateDir = env["WORKER_STATE_DIR"];
  const std::string out = runUntilReports(site, env, 4);
  EXPECT_NE(out.find("Report error: /api/worker/tasks/report returned 400: bad report\n"),
            std::string::npos)
      << out;
  const std::vector<std::string> lines = historyLines(stateDir);
  // Whole strings are compared, so the alphabetical order of the keys is part of what is checked.
  // The fields depend on the task: a generation carries builtIn, model and provider, a scan
  // carries engine, and a failed task carries failure. The given-up g-2 has the same fields as the
  // completed g-1, since its answer was made before the report was refused.
  const std::vector<std::string> want = {
      R"({"at":"T","builtIn":false,"credits":4,"leasedAt":"T",)"
      R"("model":"deterministic-pinescript-template","outcome":"completed","provider":"demo",)"
      R"("ranMs":N,"reportMs":N,"taskId":"g-1","type":"ai_pinescript_generation","v":1})",
      R"({"at":"T","credits":6,"engine":"classical","leasedAt":"T","outcome":"completed",)"
      R"("ranMs":N,"reportMs":N,"taskId":"s-1","type":"qiskit_strategy_scan","v":1})",
      R"({"at":"T","credits":1,"failure":"other","leasedAt":"T","outcome":"failed",)"
      R"("ranMs":N,"reportMs":N,"taskId":"u-1","type":"other_type","v":1})",
      R"({"at":"T","builtIn":false,"credits":4,"leasedAt":"T",)"
      R"("model":"deterministic-pinescript-template","outcome":"given-up","provider":"demo",)"
      R"("ranMs":N,"reportMs":N,"taskId":"g-2","type":"ai_pinescript_generation","v":1})",
  };
  // Must be an ASSERT: the loop below indexes lines by the size of want and would read past the
  // end if a line were missing.
  ASSERT_EQ(lines.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(shape(lines[i]), want[i]);
  // Searches the lines as they are on disk, not their shape, so nothing is replaced before the
  // search.
  for (const std::string& line : lines) {
    // Never the result (the strategy's code, the ranking, the error) nor a secret.
    for (const char* absent : {kToken, kApiKey, "//@version", "fastEma", "unsupported", "content"})
      EXPECT_EQ(line.find(absent), std::string::npos) << line;
  }
  const fs::path dir = fs::path(stateDir) / "history";
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // The mask removes the file type bits that st_mode also holds. What is left must be exactly
  // owner-only access, 0700 for the folder and 0600 for each file in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& e : fs::directory_iterator(dir)) {
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(isHistoryFileName(e.path().filename().string()));
  }
  // The outbox stayed as it was: nothing waited there.
  EXPECT_TRUE(fs::is_empty(fs::path(stateDir) / "outbox"));
}

// The stop arrives while the lease request is still open, so the worker receives a task after it
// was told to end. It must report that task back and record it, not run it or drop it silently.
TEST(Record, HistoryLineOfATaskHandedBackAtAStop) {
  ScriptedServer site;
  site.queue(kLease, fakes::heldReply(httpReply(200, genLease("h-1"))));
  site.setDefault(kReport, httpReply(200, R"({"ok":true})"));
  auto env = baseEnv(site);
  fakes::WorkerProcess worker(kShortExe, env);
  // The signal may go out only after the lease request has reached the site; sent earlier, it
  // could end the worker before any task was on its way.
  ASSERT_TRUE(site.waitFor([](const auto& all) { return !all.empty(); }, kWait));
  kill(worker.pid(), SIGINT);
  // The handler has run once the lease is released a moment later.
  std::this_thread::sleep_for(300ms);
  site.release();
  // 130 is 128 plus 2, the number of SIGINT, as a shell shows a program ended by Ctrl+C.
  EXPECT_EQ(worker.waitExit(kWait), 130);
  const auto lines = historyLines(env["WORKER_STATE_DIR"]);
  ASSERT_EQ(lines.size(), 1u) << worker.output();
  // There is a provider but no model or builtIn field, because no answer was generated.
  EXPECT_EQ(shape(lines[0]),
            R"({"at":"T","credits":4,"failure":"stopped","leasedAt":"T","outcome":"handed-back",)"
            R"("provider":"demo","ranMs":N,"reportMs":N,"taskId":"h-1",)"
            R"("type":"ai_pinescript_generation","v":1})");
}

// A month's file that cannot be opened for appending (a folder in its
// place, as a full disk refuses the line): one line for the whole run, and
// every task is still reported.
TEST(Record, AHistoryThatCannotBeWrittenIsOneLinePerRun) {
  ScriptedServer site;
  for (int i = 0; i < 3; ++i)
    site.queue(kLease, httpReply(200, genLease("w-" + std::to_string(i))));
  site.setDefault(kLease, httpReply(200, R"({"task":null})"));
  site.setDefault(kReport, httpReply(200, R"({"ok":true})"));
  auto env = baseEnv(site);
  const fs::path month = fs::path(env["WORKER_STATE_DIR"]) / "history" /
                         historyFileName(std::chrono::system_clock::now());
  // Creates the folder under the exact name of this month's file, and before the worker starts, so
  // that the very first append already fails.
  fs::create_directories(month);
  const std::string out = runUntilReports(site, env, 3);
  // Three tasks mean three failed appends, yet the message may appear once only; the count would
  // be 3 if it were printed for each task.
  EXPECT_EQ(count(out, "History: "), 1u) << out;
  EXPECT_NE(out.find("History: open " + month.string() +
                     ": Is a directory; tasks go on, but this run's history may have gaps.\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(count(out, "Completed w-"), 3u) << out;
}

// A zone's local midnight of today, as the worker computes it, from this
// process with TZ set the same way.
SystemTime midnightIn(const std::string& zone, SystemTime now) {
  const char* old = std::getenv("TZ");
  // The value is copied because the setenv below may invalidate the pointer that getenv returned.
  const std::string saved = old != nullptr ? old : "";
  setenv("TZ", zone.c_str(), 1);
  // localtime_r is not required to read TZ again by itself, so the new zone is loaded explicitly.
  tzset();
  time_t secs = std::chrono::system_clock::to_time_t(now);
  struct tm local {};
  localtime_r(&secs, &local);
  local.tm_hour = local.tm_min = local.tm_sec = 0;
  // Lets mktime decide whether daylight time held at midnight. On the day the clocks go forward,
  // an afternoon has tm_isdst 1 while midnight was still standard time; keeping the 1 would give
  // 23:00 of the day before.
  local.tm_isdst = -1;
  const SystemTime m = std::chrono::system_clock::from_time_t(mktime(&local));
  // An unset TZ must become unset again, because without the variable the system's own zone
  // applies. The tzset after this restores the zone for the rest of the test process.
  if (old != nullptr) {
    setenv("TZ", saved.c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
  return m;
}

TEST(Record, HistoryCommandReadsAPreparedFolderInLocalTime) {
  fakes::FakeSite site;
  const SystemTime now = std::chrono::system_clock::now();
  // These are POSIX zone rules, which need no zone database. Their offsets count westward, so
  // EST5EDT is five hours behind UTC and JST-9 nine hours ahead. One zone on UTC and one on each
  // side of it show whether day limits are taken in local time.
  for (const std::string zone : {"UTC0", "EST5EDT,M3.2.0,M11.1.0", "JST-9"}) {
    SCOPED_TRACE(zone);
    auto env = workerEnv(site);
    env["TZ"] = zone;
    const std::string stateDir = env["WORKER_STATE_DIR"];
    const SystemTime midnight = midnightIn(zone, now);
    // Just after today's local midnight, just before it, ten days and forty
    // days before it: across at least one month.
    struct Line {
      SystemTime at;
      const char* type;
      const char* outcome;
      int credits;
      int ranMs;
      // A piece of JSON with its own trailing comma, or empty for a scan, pasted between the at
      // and credits fields.
      const char* extra;
    };
    // The expected sums follow from these rows. Seven days hold 10 + 20 = 30 credits, and the
    // failed scan's 6 are not counted; thirty days add 7 and make 37. All time still shows 37, as
    // the 100 of the given-up task are not counted either. Its 60 s do count in the average, (30 +
    // 10 + 60) / 3 = 33 s, but it is left out of the built-in share, which stays 1 of 2.
    const Line prepared[] = {
        {midnight + 1min, "ai_pinescript_generation", "completed", 10, 30000, R"("builtIn":true,)"},
        {midnight - 1min, "ai_pinescript_generation", "completed", 20, 10000,
         R"("builtIn":false,)"},
        {midnight - 1min, "qiskit_strategy_scan", "failed", 6, 2000, ""},
        {midnight - std::chrono::days(10), "qiskit_strategy_scan", "completed", 7, 4000, ""},
        {midnight - std::chrono::days(40), "ai_pinescript_generation", "given-up", 100, 60000,
         R"("builtIn":false,)"},
    };
    fs::create_directories(fs::path(stateDir) / "history");
    for (const Line& l : prepared) {
      const std::string line = std::string("{\"at\":\"") + toRFC3339(l.at) + "\"," + l.extra +
                               "\"credits\":" + std::to_string(l.credits) + ",\"leasedAt\":\"" +
                               toRFC3339(l.at - milliseconds(l.ranMs)) + "\",\"outcome\":\"" +
                               l.outcome + "\",\"ranMs\":" + std::to_string(l.ranMs) +
                               ",\"reportMs\":5,\"taskId\":\"x\",\"type\":\"" + l.type +
                               "\",\"v\":1}\n";
      // Append mode, because several rows can fall into the same month's file. The temporary
      // stream closes at the end of the statement, so each line is on disk before the next one is
      // added.
      std::ofstream(fs::path(stateDir) / "history" / historyFileName(l.at), std::ios::app) << line;
    }
    // A line cut off in the middle, without a newline. It has to be written after the prepared
    // rows, since a row appended behind it would join it and be lost as well. It is the one
    // skipped line in both outputs.
    std::ofstream(fs::path(stateDir) / "history" / historyFileName(now), std::ios::app)
        << "{\"at\":\"2027-01-0";
    // The 2 days asked for add a period of their own between the fixed ones and All time; it
    // reaches back to the rows of one minute before midnight, but not to the one ten days old.
    fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env, "", {"history", "--days", "2"});
    EXPECT_EQ(worker.waitExit(kWait), 0);
    EXPECT_EQ(
        worker.output(),
        "Work recorded in " + stateDir +
            "/history, in local time:\n"
            "Today: 1 completed (+10 credits), 0 failed; generations 30 s on average, longest "
            "30 s; 100 % of generations (1 of 1) answered with the built-in strategy.\n"
            "Last 7 days: 2 completed (+30 credits), 1 failed; generations 20 s on average, "
            "longest 30 s; scans 2 s on average, longest 2 s; 50 % of generations (1 of 2) "
            "answered with the built-in strategy.\n"
            "Last 30 days: 3 completed (+37 credits), 1 failed; generations 20 s on average, "
            "longest 30 s; scans 3 s on average, longest 4 s; 50 % of generations (1 of 2) "
            "answered with the built-in strategy.\n"
            "Last 2 days: 2 completed (+30 credits), 1 failed; generations 20 s on average, "
            "longest 30 s; scans 2 s on average, longest 2 s; 50 % of generations (1 of 2) "
            "answered with the built-in strategy.\n"
            "All time: 3 completed (+37 credits), 1 failed, 1 report given up; generations 33 "
            "s on average, longest 60 s; scans 3 s on average, longest 4 s; 50 % of "
            "generations (1 of 2) answered with the built-in strategy.\n"
            "Skipped 1 line that could not be read.\n");
    fakes::WorkerProcess json(TESSAROCK_WORKER_EXE, env, "", {"history", "--json"});
    EXPECT_EQ(json.waitExit(kWait), 0);
    // The start of today is the local midnight given as an instant. In JST-9 that is 15:00 UTC of
    // the day before, so a day counted from UTC midnight would pass in the first zone only.
    EXPECT_NE(json.output().find(R"("name":"today","since":")" + toRFC3339(midnight) + "\""),
              std::string::npos)
        << json.output();
    // The newline stands in a separate ordinary literal because a raw string would keep the
    // backslash and the n as two characters.
    EXPECT_TRUE(json.output().ends_with(R"("skippedLines":1})"
                                        "\n"));
    fs::remove_all(stateDir);
  }
  // Read from the files only.
  EXPECT_TRUE(site.requests().empty());
}

// The summary line of the test build: a minute of 20 ms, so "an hour" is
// 1.2 s.
std::map<std::string, std::string> summaryEnv(const std::map<std::string, std::string>& base) {
  auto env = base;
  env["TESSAROCK_TEST_MINUTE_MS"] = "20";
  // At 50 ms between polls, one period of 1.2 s has room for about 24 lease requests, so an idle
  // or failing period has something to count.
  env["WORKER_POLL_MS"] = "50";
  return env;
}

TEST(Record, SummaryLineWhenIdleBusyAndTheSiteFails) {
  // The counts depend on the machine's speed and are matched as any number; the wording around
  // them is fixed, including the 0 failed of the busy line.
  const std::regex idle(
      R"(Last hour: no task; the site answered \d+ requests for work with none\.\n)");
  const std::regex busy(
      R"(Last hour: \d+ completed \(\+\d+ credits\), 0 failed; working \d+ min, waiting for tasks \d+ min\.\n)");
  const std::regex failing(
      R"(Last hour: no task; \d+ requests for work failed, the last with: /api/worker/tasks/lease returned 503: down\.\n)");
  {
    ScriptedServer site;
    site.setDefault(kLease, httpReply(200, R"({"task":null})"));
    fakes::WorkerProcess worker(kShortExe, summaryEnv(baseEnv(site)));
    EXPECT_TRUE(
        worker.waitFor([&](const std::string& out) { return std::regex_search(out, idle); }, kWait))
        << worker.output();
  }
  {
    ScriptedServer site;
    // The same task is offered again after each report, so the worker never runs out of work and
    // the period ends with completed tasks in it.
    site.setDefault(kLease, httpReply(200, genLease("b")));
    site.setDefault(kReport, httpReply(200, R"({"ok":true})"));
    fakes::WorkerProcess worker(kShortExe, summaryEnv(baseEnv(site)));
    EXPECT_TRUE(
        worker.waitFor([&](const std::string& out) { return std::regex_search(out, busy); }, kWait))
        << worker.output();
  }
  {
    ScriptedServer site;
    // Each lease request fails and none brings a task, which selects the line that names the last
    // error.
    site.setDefault(kLease, httpReply(503, "down"));
    fakes::WorkerProcess worker(kShortExe, summaryEnv(baseEnv(site)));
    EXPECT_TRUE(worker.waitFor(
        [&](const std::string& out) { return std::regex_search(out, failing); }, kWait))
        << worker.output();
  }
  {
    // WORKER_SUMMARY_MINUTES=0: no line, however long it runs.
    ScriptedServer site;
    site.setDefault(kLease, httpReply(200, R"({"task":null})"));
    auto env = summaryEnv(baseEnv(site));
    env["WORKER_SUMMARY_MINUTES"] = "0";
    // An hour would now be 60 ms. Twenty lease requests at 50 ms apart take close to a second, so
    // some fifteen summary lines would have appeared if the 0 were ignored.
    env["TESSAROCK_TEST_MINUTE_MS"] = "1";
    fakes::WorkerProcess worker(kShortExe, env);
    ASSERT_TRUE(site.waitFor([](const auto& all) { return all.size() >= 20; }, kWait));
    worker.stop();
    EXPECT_EQ(worker.output().find("Last "), std::string::npos) << worker.output();
  }
}

TEST(Record, NoSummaryLineForAPeriodSpentPaused) {
  const fs::path power =
      fs::temp_directory_path() / ("tessarock-e2e-record-power-" + std::to_string(getpid()));
  // Process ids are reused, so a folder left by an earlier run under the same name is cleared
  // first.
  fs::remove_all(power);
  fs::create_directories(power / "AC");
  std::ofstream(power / "AC" / "type") << "Mains\n";
  // The folder is laid out like Linux's power supply class: mains present but offline, together
  // with a battery that is present, reads as running on battery.
  std::ofstream(power / "AC" / "online") << "0\n";
  fs::create_directories(power / "BAT0");
  std::ofstream(power / "BAT0" / "type") << "Battery\n";
  std::ofstream(power / "BAT0" / "present") << "1\n";
  ScriptedServer site;
  site.setDefault(kLease, httpReply(200, R"({"task":null})"));
  auto env = summaryEnv(baseEnv(site));
  env["WORKER_PAUSE_ON_BATTERY"] = "true";
  env["TESSAROCK_TEST_POWER_SUPPLY_DIR"] = power.string();
  env["TESSAROCK_TEST_MINUTE_MS"] = "2";
  fakes::WorkerProcess worker(kShortExe, env);
  // A period is 120 ms, a look at the power source every 100 ms: after the
  // pause line, 15 looks make a dozen periods with nothing to say.
  ASSERT_TRUE(worker.waitForOutput("Paused: ", kWait)) << worker.output();
  std::this_thread::sleep_for(1500ms);
  worker.stop();
  EXPECT_EQ(worker.output().find("Last "), std::string::npos) << worker.output();
  // The power source is looked at before the first lease, so a worker that starts on battery asks
  // for no work at all.
  EXPECT_TRUE(site.requestsTo(kLease).empty());
  fs::remove_all(power);
}

// Eight tasks use up eight scripted chat replies, one each: k-0 to k-3 fail, k-4 succeeds, k-5 to
// k-7 fail. If a task asked the model server more than once, the replies would shift and the
// warnings would come after other tasks.
TEST(Record, StreakLineAfterThreeFallbacksAndAgainOnlyAfterASuccess) {
  fakes::FakeModelServer ollama;
  ollama.installModel("qwen2.5-coder:7b");
  const std::string failure = R"({"error":"CUDA out of memory"})";
  // Four failures, a good answer, three failures again.
  for (int i = 0; i < 4; ++i) ollama.script(fakes::kOllamaChatPath, {500, failure, {}});
  ollama.script(
      fakes::kOllamaChatPath,
      {200, fakes::FakeModelServer::ollamaChatBody("qwen2.5-coder:7b", ollama.answer()), {}});
  for (int i = 0; i < 3; ++i) ollama.script(fakes::kOllamaChatPath, {500, failure, {}});
  ScriptedServer site;
  for (int i = 0; i < 8; ++i)
    site.queue(kLease, httpReply(200, genLease("k-" + std::to_string(i))));
  site.setDefault(kLease, httpReply(200, R"({"task":null})"));
  site.setDefault(kReport, httpReply(200, R"({"ok":true})"));
  auto env = baseEnv(site);
  env["LOCAL_AI_PROVIDER"] = "ollama";
  env["OLLAMA_HOST"] = ollama.url();
  const std::string out = runUntilReports(site, env, 8);
  const std::string warning =
      "Warning: 3 generation tasks in a row were answered with the built-in strategy: the model "
      "server answered with an error status (last error: " +
      ollama.url() +
      "/api/chat returned 500: {\"error\":\"CUDA out of memory\"}). Check OLLAMA_MODEL and "
      "OLLAMA_HOST. \"tessarock-worker --self-test\" tries the setup without the site.\n";
  // The fourth failure, k-3, prolongs a streak already announced and must stay silent; warning at
  // each failure from the third on would make the count 3.
  EXPECT_EQ(count(out, warning), 2u) << out;
  // Said after the third failure and after the third of the second streak.
  const auto first = out.find(warning);
  // rfind from the warning's position gives the last lease line before it, which shows the task
  // the warning followed: k-2 for the first one and k-7 for the second.
  EXPECT_EQ(out.rfind("Leased k-", first), out.find("Leased k-2"));
  EXPECT_EQ(out.rfind("Leased k-", out.rfind(warning)), out.find("Leased k-7"));
}

// `status` from a second invocation shows the streak that holds, and
// stops showing it after a success.
TEST(Record, StatusShowsTheStreakThatHolds) {
  ScriptedServer site;
  for (int i = 0; i < 3; ++i)
    site.queue(kLease, httpReply(200, leaseReply("p-" + std::to_string(i), "qiskit_strategy_scan",
                                                 6, kCandidates)));
  site.setDefault(kLease, httpReply(200, R"({"task":null})"));
  site.setDefault(kReport, httpReply(200, R"({"ok":true})"));
  auto env = baseEnv(site);
  // With an interpreter that does not exist, each of the three scans fails in the same way and
  // counts toward one streak.
  env["PYTHON"] = "no-such-python-e2e";
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  ASSERT_TRUE(worker.waitForOutput("Warning: 3 scans in a row failed", kWait)) << worker.output();
  // Only three tasks are on offer, so the number of reports stops at 3. Waiting for the last one
  // means the status below is asked when all three are finished.
  ASSERT_TRUE(site.waitFor(
      [](const auto& all) {
        std::size_t reports = 0;
        for (const auto& r : all) reports += r.path == kReport;
        return reports == 3;
      },
      kWait));
  // Gets the same environment, hence the same state folder, while the first worker is still
  // running; that one is stopped only after the answer has been checked.
  fakes::WorkerProcess status(TESSAROCK_WORKER_EXE, env, "", {"status"});
  EXPECT_EQ(status.waitExit(kWait), 0);
  EXPECT_NE(status.output().find("  Warning: 3 scans in a row failed: the interpreter was not "
                                 "found (last error: exec: \"no-such-python-e2e\": executable "
                                 "file not found in $PATH). Install Python 3"),
            std::string::npos)
      << status.output();
  worker.stop();
}

// The lines from the generation test on, timings as "D".
std::string testLines(const std::string& out) {
  // Replaces only a number directly followed by " s": "0.4 s" becomes D, while "62.2 tokens/s" and
  // "3 candidates" stay and are compared exactly.
  static const std::regex took(R"(\b\d+(\.\d+)? s\b)");
  const auto at = out.find("Generation test: ");
  // If the generation line never came, the whole output is returned, so the failing check shows
  // what the worker said instead.
  return std::regex_replace(at == std::string::npos ? out : out.substr(at), took, "D");
}

TEST(Record, SelfTestAgainstTheFakeModelServersAndTheRealInterpreter) {
  fakes::FakeSite site;
  fakes::FakeModelServer ollama;
  ollama.installModel("qwen2.5-coder:7b");
  // Kept because a later case replaces the server's answer; the last case puts this one back.
  const std::string goodAnswer = ollama.answer();
  auto env = workerEnv(site);
  env["OLLAMA_HOST"] = ollama.url();
  env["PYTHON"] = "python3";
  env["LOCAL_AI_API_KEY"] = kApiKey;
  const std::string stateDir = env["WORKER_STATE_DIR"];
  const std::string who = "Generation test: Ollama at " + ollama.url() + " (qwen2.5-coder:7b)";
  // Starts with a newline so that it matches only at the beginning of a line, and stops before the
  // engine's name, so the test passes with or without Qiskit installed.
  const std::string scan = "\nScan test: PYTHON=python3 ranked 3 candidates in D with ";
  const std::string builtIn =
      "Self-test failed: generation tasks would get the built-in strategy; see the lines above.\n";
  struct Case {
    const char* name;
    // Changes the case's own copy of the environment or the shared fake server. Changes to the
    // server last into the following cases, so the order of the table matters.
    std::function<void(std::map<std::string, std::string>&)> setUp;
    int status;
    // The start of the lines, and a piece of them.
    std::string start;
    std::string piece;
    std::string verdict;
  };
  const Case cases[] = {
      {"a good answer", [](auto&) {}, 0,
       who + " answered in D (62.2 tokens/s) with a Pine Script v6 block.\n", scan,
       "Self-test passed: generation and scan tasks would succeed on this computer.\n"},
      {"no Pine block", [&](auto&) { ollama.setAnswer("Here is a strategy, in words only."); }, 1,
       who + " answered in D (62.2 tokens/s) without a Pine Script v6 block, so a task would get "
             "the built-in strategy. Choose a model that writes code (OLLAMA_MODEL or "
             "LOCAL_AI_MODEL).\n",
       scan, builtIn},
      {"server down",
       [&](auto& e) {
         e["OLLAMA_HOST"] = "http://127.0.0.1:" + std::to_string(fakes::closedLocalPort());
       },
       1, "Generation test: Ollama at http://127.0.0.1:",
       " failed after D: the model server could not be reached (Post \"http://127.0.0.1:", builtIn},
      {"slow",
       [&](auto& e) {
         e["LOCAL_AI_TIMEOUT_SECONDS"] = "1";
         // The reply is held for 2 s against a limit of 1 s, so the worker gives up before it
         // arrives.
         ollama.script(fakes::kOllamaChatPath, {200, "{}", 2s});
       },
       1, who + " failed after D: the model server did not answer in time (", scan, builtIn},
      {"no interpreter",
       [&](auto& e) {
         ollama.setAnswer(goodAnswer);
         e["PYTHON"] = "no-such-python-e2e";
       },
       1, who + " answered in D (62.2 tokens/s) with a Pine Script v6 block.\n",
       "\nScan test: PYTHON=no-such-python-e2e failed after D: the interpreter was not found "
       "(exec: \"no-such-python-e2e\": executable file not found in $PATH), so scans would "
       "fail.\n",
       "Self-test failed: scans would fail; see the lines above.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env;
    c.setUp(e);
    fakes::WorkerProcess worker(kShortExe, e, "", {"--self-test"});
    EXPECT_EQ(worker.waitExit(kWait), c.status) << worker.output();
    const std::string out = worker.output();
    const std::string lines = testLines(out);
    EXPECT_TRUE(lines.starts_with(c.start)) << lines;
    EXPECT_NE(lines.find(c.piece), std::string::npos) << lines;
    // The state folder test and the verdict must close the output in each case: a failed
    // generation or scan test does not cut the self-test short.
    EXPECT_TRUE(lines.ends_with("State folder test: wrote and removed a file in " + stateDir +
                                ".\n" + c.verdict))
        << lines;
    // Searches the full output, not the shortened lines, so that what is printed before the
    // generation test is covered too.
    EXPECT_EQ(out.find(kToken), std::string::npos);
    EXPECT_EQ(out.find(kApiKey), std::string::npos);
  }
  // Neither leased nor reported.
  EXPECT_TRUE(site.requests().empty());
}

TEST(Record, SelfTestStopsAtOnceOnCtrlC) {
  fakes::FakeSite site;
  // A model server that never answers the chat.
  ScriptedServer ollama;
  // The reply is never released in this test, so the worker can only end because of the signal,
  // not because an answer came in.
  ollama.queue("/api/chat", fakes::heldReply(httpReply(200, "{}")));
  auto env = workerEnv(site);
  env["OLLAMA_HOST"] = ollama.url();
  env["PYTHON"] = "python3";
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env, "", {"--self-test"});
  // Waits for the chat request by its path, since other requests to the model server may come
  // before it. The signal then interrupts a request that is really in progress.
  ASSERT_TRUE(ollama.waitFor(
      [](const auto& all) {
        for (const auto& r : all)
          if (r.path == "/api/chat") return true;
        return false;
      },
      kWait))
      << worker.output();
  kill(worker.pid(), SIGINT);
  EXPECT_EQ(worker.waitExit(kWait), 130);
  EXPECT_TRUE(worker.output().ends_with("Self-test stopped.\n")) << worker.output();
  EXPECT_TRUE(site.requests().empty());
}

}  // namespace
}  // namespace tessarock::e2e

#endif
