// One started child of the process runner, in the steps that ninja's
// subprocesses take: start, read when ready, finish. The runner
// (process.cpp) holds the policy, in one loop: when the child counts as
// ended, and when the deadline, a stop or an output past its cap ends the
// run. The twins (process_posix.cpp, process_windows.cpp) do what they are
// told and decide nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "platform/process.h"

namespace tessarock {

class ChildProcess final {
 public:
  // Starts the program at `path` (already looked up) with `args`, in a group
  // of its own (a process group on POSIX, a job on Windows), as runProcess
  // describes. `stdinData` must outlive the object. Neither output is kept
  // past `outputCap` bytes.
  // Errors: pipes, the start itself (nothing is left running then).
  static Result<ChildProcess> start(const std::string& path, const std::vector<std::string>& args,
                                    std::string_view stdinData, bool lowPriority,
                                    std::size_t outputCap);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  // Unless finish() was reached (a path that returns an error): ends the
  // group and reaps the child, except after a failed wait (see exited()).
  ~ChildProcess();

  // Waits at most `upTo` for work (input the child takes, output it wrote,
  // its end) and does it. Errors: the wait itself failed.
  Status readWhenReady(std::chrono::milliseconds upTo);

  // Whether the child has ended. It stays unreaped until finish(), so its
  // id, and on POSIX its group's, cannot go to another process meanwhile.
  // Errors: the wait failed, which means someone else reaped it: the group
  // is then never signalled again (its id may be anyone's by now).
  Result<bool> exited();

  // Both outputs have reached their end (every writer is gone).
  bool outputsClosed() const;

  // "standard output" or "standard error" once that output has grown past
  // the cap, else nullptr.
  const char* overCap() const;

  // Ends every process in the child's group, the child too while it lives,
  // and closes its input.
  void endGroup();

  // After endGroup(): keeps what the pipes already hold, then stops reading,
  // so that a writer outside the group (a process in a session of its own)
  // is not waited for.
  void stopReading();

  // Reaps the child and returns how it ended (exitStatus and signal) with
  // its outputs. Errors: the wait failed.
  Result<ProcessResult> finish();

 private:
  struct State;
  explicit ChildProcess(std::unique_ptr<State> state);
  std::unique_ptr<State> s_;
};

}  // namespace tessarock
