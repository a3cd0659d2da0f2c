// The worker with short limits: the end-to-end tests run it where a task
// must hit its deadline (an interpreter that hangs, a model server whose
// reply never ends) or where the site keeps failing, without minutes of
// waiting. Scans end after 1.5 s; chats get exactly
// LOCAL_AI_TIMEOUT_SECONDS, without the 30 s floor. A kept report is sent
// again after 0.1, 0.2, 0.4, 0.4 ... s and given up after 3 s; Retry-After
// is obeyed up to 1.5 s; lease errors in a row wait at most the larger of
// WORKER_POLL_MS and 0.4 s; the report after a stop-now gets 1 s; the checks
// at start give up after 1.5 s each. A lease on its way when a graceful stop
// comes gets a long 15 s, so that a test can tell it from a stop-now, which
// cuts the lease at once. A pause is looked at every 0.1 s. The log file
// moves aside at 2 KiB.
//
// It also reads the computer from stand-ins that the tests control, named
// by variables that the program itself never reads:
// TESSAROCK_TEST_POWER_SUPPLY_DIR, a folder laid out as
// /sys/class/power_supply (POSIX), and TESSAROCK_TEST_IDLE_MS_FILE, a file
// holding the milliseconds since the last input (missing: not readable).
// TESSAROCK_TEST_MINUTE_MS, when set, is the length of a minute of
// WORKER_SUMMARY_MINUTES in milliseconds, so that the summary line comes
// within a test; unset, a minute is a minute.
#include <cstdlib>
#include <string>

#include "base/text.h"
#include "config/config.h"
#include "platform/files.h"
#include "worker/command_line.h"
#include "worker/worker.h"

namespace {

std::string variable(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string() : std::string(v);
}

tessarock::ComputerReaders standIns() {
  using namespace tessarock;
  ComputerReaders readers = computerReaders();
  if (std::string dir = variable("TESSAROCK_TEST_POWER_SUPPLY_DIR"); !dir.empty())
    readers.power = [dir] { return powerSource(dir); };
  if (std::string file = variable("TESSAROCK_TEST_IDLE_MS_FILE"); !file.empty()) {
    readers.inputIdle = [file]() -> Result<std::chrono::milliseconds> {
      auto text = readFile(file);
      if (!text) return fail(std::move(text).error());
      auto ms = parseInt(trimSpace(*text));
      if (!ms) return fail(file + " holds no number");
      return std::chrono::milliseconds(*ms);
    };
  }
  return readers;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  std::chrono::milliseconds minute = 1min;
  if (auto ms = tessarock::parseInt(variable("TESSAROCK_TEST_MINUTE_MS")); ms && *ms > 0)
    minute = std::chrono::milliseconds(*ms);
  const tessarock::Limits limits{.scanDeadline = 1500ms,
                                 .minChat = 0ms,
                                 .pullDeadline = 3600s,
                                 .modelServerCheck = 1500ms,
                                 .pythonCheck = 1500ms,
                                 .reportFirstGap = 100ms,
                                 .reportMaxGap = 400ms,
                                 .reportGiveUp = 3s,
                                 .reportRetryAfterCap = 1500ms,
                                 .leaseRetryAfterCap = 1500ms,
                                 .leaseMaxWait = 400ms,
                                 .stopReport = 1s,
                                 .leaseGrace = 15s,
                                 .pauseCheck = 100ms,
                                 .logRotateBytes = 2048,
                                 .summaryMinute = minute};
  // The words of the command line (--self-test, history) under the same
  // limits; a plain run reads the stand-ins.
  if (argc > 1) return tessarock::workerMain(argc, argv, limits);
  return tessarock::runWorker(limits, standIns());
}
