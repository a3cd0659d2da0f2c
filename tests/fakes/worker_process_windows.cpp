/*
 * Starts the worker with CreateProcessW, its standard input and output on anonymous pipes, and
 * waits for it through its process handle. A reader thread gathers the output into out_ until the
 * pipe breaks, and is joined once the child has ended. The handle stays open until the destructor,
 * since waiting, the exit code and the PID all go through it.
 */
#include <windows.h>

#include <stdexcept>
#include <vector>

#include "fakes/worker_process.h"
#include "platform/env.h"
#include "platform/wide.h"

namespace tessarock::fakes {

WorkerProcess::WorkerProcess(const std::string& exe, const std::map<std::string, std::string>& env,
                             const std::string& stdinText, const std::vector<std::string>& args) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, inRead = nullptr, inWrite = nullptr;
  if (!CreatePipe(&outRead, &outWrite, &inherit, 0) || !CreatePipe(&inRead, &inWrite, &inherit, 0))
    throw std::runtime_error("CreatePipe failed");
  // The attributes above make all four pipe ends inheritable, and the child may have just inRead
  // and outWrite. If it also inherited inWrite, it would hold its own input open and never reach
  // the end of it.
  SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(inWrite, HANDLE_FLAG_INHERIT, 0);

  // A sorted block of "NAME=value\0" ending in an empty string.
  std::wstring block;
  // The map supplies the sorting. {A=1, B=2} becomes "A=1\0B=2\0" and the line after the loop adds
  // the closing \0.
  for (const auto& [k, v] : env) block += widen(k + "=" + v) + L'\0';
  block += L'\0';
  std::wstring commandLine = L"\"" + widen(exe) + L"\"";
  for (const std::string& arg : args) commandLine += L" \"" + widen(arg) + L"\"";

  // Standard error goes nowhere: the worker writes its lines to standard
  // output. Under wine the first window of a session starts the desktop
  // process, which keeps the standard error of whoever started it (here
  // the worker's hidden window): on our pipe, the output would never end.
  HANDLE nul = CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                           OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = inRead;
  si.hStdOutput = outWrite;
  si.hStdError = nul;
  PROCESS_INFORMATION pi{};
  // CreateProcessW may write into the command line, hence the mutable data() of a local string.
  const BOOL started =
      CreateProcessW(widen(exe).c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_UNICODE_ENVIRONMENT, block.data(), nullptr, &si, &pi);
  CloseHandle(nul);
  // The child has its own copies by now. An outWrite left open here would keep ReadFile waiting
  // after the child's exit, and the join with it.
  CloseHandle(outWrite);
  CloseHandle(inRead);
  if (!started) {
    CloseHandle(outRead);
    CloseHandle(inWrite);
    throw std::runtime_error("CreateProcess " + exe + " failed: " + std::to_string(GetLastError()));
  }
  CloseHandle(pi.hThread);
  process_ = pi.hProcess;
  if (!stdinText.empty()) {
    DWORD n = 0;
    WriteFile(inWrite, stdinText.data(), static_cast<DWORD>(stdinText.size()), &n, nullptr);
  }
  CloseHandle(inWrite);
  outPipe_ = outRead;
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      DWORD n = 0;
      if (!ReadFile(outPipe_, buf, sizeof buf, &n, nullptr)) break;
      std::lock_guard lock(mu_);
      out_.append(buf, n);
    }
  });
}

WorkerProcess::~WorkerProcess() {
  stop();
  if (outPipe_ != nullptr) CloseHandle(outPipe_);
  if (process_ != nullptr) CloseHandle(process_);
}

int WorkerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (!reaped_) {
    // A time-out returns before the join, so the reader goes on collecting and a later call can
    // wait again.
    if (WaitForSingleObject(process_, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return -1;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    status_ = static_cast<int>(code);
    reaped_ = true;
  }
  if (reader_.joinable()) reader_.join();
  return status_;
}

unsigned long WorkerProcess::pid() const { return GetProcessId(process_); }

void WorkerProcess::stop() {
  if (!reaped_ && process_ != nullptr) {
    // 143 is 128 + 15, the status the POSIX version reports for a child ended by SIGTERM.
    TerminateProcess(process_, 143);
    waitExit(std::chrono::seconds(10));
  }
  if (reader_.joinable()) reader_.join();
}

std::map<std::string, std::string> baseWorkerEnv() {
  std::map<std::string, std::string> env = {
      {"TESSAROCK_NO_PAUSE", "1"},
      {"WORKER_POLL_MS", "50"},
      {"WORKER_STATE_DIR", freshStateDir()},
  };
  // Winsock and the C runtime need the system's own variables.
  for (const char* name : {"PATH", "PATHEXT", "SystemRoot", "SystemDrive", "windir", "ComSpec",
                           "TEMP", "TMP", "USERPROFILE", "LOCALAPPDATA", "APPDATA"}) {
    // Unset variables are left out, and emplace never replaces one of the three entries above.
    if (auto v = getEnv(name)) env.emplace(name, *v);
  }
  return env;
}

}  // namespace tessarock::fakes
