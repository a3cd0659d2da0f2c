// Runs the built worker executable as a child with a given environment and
// collects its standard output; ends it by its PID.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessarock::fakes {

class WorkerProcess final {
 public:
  // Starts `exe` with exactly `env` as its environment (nothing inherited)
  // and `stdinText` on its standard input, which then ends; `args` follow
  // the program's name (plain words: on Windows each is put in quotes).
  WorkerProcess(const std::string& exe, const std::map<std::string, std::string>& env,
                const std::string& stdinText = "", const std::vector<std::string>& args = {});
  ~WorkerProcess();
  WorkerProcess(const WorkerProcess&) = delete;
  WorkerProcess& operator=(const WorkerProcess&) = delete;

  // Waits for the child to exit by itself; its exit status, or -1 on
  // time-out (the child keeps running).
  int waitExit(std::chrono::milliseconds timeout);
  // Ends the child (POSIX: SIGTERM, then SIGKILL; Windows: TerminateProcess)
  // and waits for it.
  void stop();
  // Everything written to standard output so far (all of it after stop or
  // waitExit).
  std::string output() const;
  // Waits until the output contains `text`.
  bool waitForOutput(const std::string& text, std::chrono::milliseconds timeout) const;
  // Waits until `done` holds for the output so far.
  bool waitFor(const std::function<bool(const std::string&)>& done,
               std::chrono::milliseconds timeout) const;
#ifdef _WIN32
  unsigned long pid() const;
#else
  int pid() const { return pid_; }
#endif

 private:
#ifdef _WIN32
  void* process_ = nullptr;
  void* outPipe_ = nullptr;
#else
  int pid_ = -1;
  int outFd_ = -1;
#endif
  int status_ = -1;
  bool reaped_ = false;
  std::thread reader_;
  mutable std::mutex mu_;
  std::string out_;
};

// The environment most tests start from: PATH and HOME (Windows: the system's
// own variables too) from this process,
// the pause off, a short poll, and a state folder of its own
// (freshStateDir), never the user's.
std::map<std::string, std::string> baseWorkerEnv();

// A path for a worker's state folder that nothing else uses, inside a
// private temporary folder that is removed when this process ends; the
// state folder itself does not exist yet.
std::string freshStateDir();

}  // namespace tessarock::fakes
