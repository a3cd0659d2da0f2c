// Checks on processes that a test's child left behind.
#pragma once

#include <chrono>
#include <string>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>

#include <fstream>
#endif

namespace tessarock::testing_support {

#ifdef _WIN32

// True once process `pid` has ended.
inline bool processEnded(long pid) {
  const HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (h == nullptr) return true;  // gone
  const bool ended = WaitForSingleObject(h, 20000) == WAIT_OBJECT_0;
  CloseHandle(h);
  return ended;
}

// After a failed check: ends what a broken runner left behind.
inline void endLeftovers(long leader, long grandchild) {
  for (long pid : {leader, grandchild}) {
    if (const HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid))) {
      TerminateProcess(h, 1);
      CloseHandle(h);
    }
  }
}

#else

// True once `pid` has ended (gone, or a zombie nobody has reaped yet).
inline bool processEnded(pid_t pid) {
  using namespace std::chrono_literals;
  const auto give_up = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < give_up) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return true;
    std::string line;
    std::getline(stat, line);
    const auto close = line.rfind(')');
    if (close != std::string::npos && line.compare(close, 3, ") Z") == 0) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// After a failed check: ends what a broken runner left behind, so that a
// failing test does not leave sleepers around.
inline void endLeftovers(pid_t leader, pid_t grandchild) {
  ::kill(-leader, SIGKILL);
  ::kill(leader, SIGKILL);
  ::kill(grandchild, SIGKILL);
}

#endif

}  // namespace tessarock::testing_support
