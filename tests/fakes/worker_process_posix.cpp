/*
 * Starts the worker with fork and execve, its standard streams on pipes, and reaps it with
 * waitpid. A reader thread appends what the child prints to out_ until the pipe ends; joining that
 * thread after the exit is what makes the output complete.
 */
#include "fakes/worker_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace tessarock::fakes {

WorkerProcess::WorkerProcess(const std::string& exe, const std::map<std::string, std::string>& env,
                             const std::string& stdinText, const std::vector<std::string>& args) {
  int out[2];
  int in[2];
  // Close-on-exec drops the original pipe ends in the child; holding in[1] itself, it would never
  // see its standard input end. The dup2 copies stay open.
  if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  std::vector<std::string> envStrings;
  for (const auto& [k, v] : env) envStrings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> argStrings = {exe};
  argStrings.insert(argStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argStrings) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_ = static_cast<int>(fork());
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(out[1], 2);
    execve(exe.c_str(), argv.data(), envp.data());
    // _exit skips the exit handlers copied from the parent, which would delete the test's
    // temporary folders.
    _exit(127);
  }
  // While the parent holds this write end, the reader's read() never returns 0.
  close(out[1]);
  close(in[0]);
  if (!stdinText.empty()) {
    // A child that exits without reading its input must not end the test process; the signal stays
    // ignored afterwards.
    signal(SIGPIPE, SIG_IGN);
    (void)!write(in[1], stdinText.data(), stdinText.size());
  }
  close(in[1]);
  outFd_ = out[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      const ssize_t n = read(outFd_, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mu_);
      out_.append(buf, static_cast<std::size_t>(n));
    }
  });
}

WorkerProcess::~WorkerProcess() {
  stop();
  if (outFd_ >= 0) close(outFd_);
}

int WorkerProcess::waitExit(std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!reaped_) {
    int st = 0;
    const int r = static_cast<int>(waitpid(pid_, &st, WNOHANG));
    if (r == pid_) {
      reaped_ = true;
      // Death by a signal becomes 128 plus its number: SIGTERM (15) gives 143.
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      break;
    }
    if (std::chrono::steady_clock::now() >= end) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

void WorkerProcess::stop() {
  // Once reaped, the PID may belong to another process, so it gets no signal.
  if (!reaped_ && pid_ > 0) {
    kill(pid_, SIGTERM);
    if (waitExit(std::chrono::seconds(5)) < 0) {
      kill(pid_, SIGKILL);
      waitExit(std::chrono::seconds(5));
    }
  }
  if (reader_.joinable()) reader_.join();
}

std::map<std::string, std::string> baseWorkerEnv() {
  std::map<std::string, std::string> env = {
      {"TESSAROCK_NO_PAUSE", "1"},
      {"WORKER_POLL_MS", "50"},
      {"WORKER_STATE_DIR", freshStateDir()},
  };
  for (const char* name :
       {"PATH", "HOME", "LANG", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) env.emplace(name, v);
  }
  return env;
}

}  // namespace tessarock::fakes
