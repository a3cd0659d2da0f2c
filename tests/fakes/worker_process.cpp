/*
 * Holds the part of WorkerProcess that needs no system calls: copying the collected output under
 * its lock, and polling that copy until a condition holds or time runs out. It also hands out
 * state folder paths and deletes their temporary parents at exit.
 */
#include "fakes/worker_process.h"

#include "platform/files.h"

namespace tessarock::fakes {
namespace {

// The temporary folders freshStateDir made, removed at exit.
struct MadeFolders {
  std::mutex mu;
  std::vector<std::string> dirs;
  ~MadeFolders() {
    for (const std::string& dir : dirs) (void)removeTree(dir);
  }
};

MadeFolders& madeFolders() {
  static MadeFolders made;
  return made;
}

}  // namespace

std::string freshStateDir() {
  auto made = makeTempDir("tessarock-test-state-");
  // Without a temporary folder the caller still gets a path, a relative one, and nothing is listed
  // for removal.
  if (!made) return joinPath("no-temporary-folder", "state");
  MadeFolders& all = madeFolders();
  std::lock_guard lock(all.mu);
  all.dirs.push_back(*made);
  return joinPath(*made, "state");
}

std::string WorkerProcess::output() const {
  std::lock_guard lock(mu_);
  return out_;
}

bool WorkerProcess::waitForOutput(const std::string& text,
                                  std::chrono::milliseconds timeout) const {
  return waitFor([&](const std::string& out) { return out.find(text) != std::string::npos; },
                 timeout);
}

bool WorkerProcess::waitFor(const std::function<bool(const std::string&)>& done,
                            std::chrono::milliseconds timeout) const {
  const auto end = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    // Tested before the clock, so a zero time-out still checks once; `done` runs on a copy, with
    // mu_ free.
    if (done(output())) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace tessarock::fakes
