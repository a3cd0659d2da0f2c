#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "base/text.h"
#include "platform/os_error_windows.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

using Clock = std::chrono::steady_clock;

class Handle final {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  Handle(Handle&& other) noexcept : h_(other.h_) { other.h_ = nullptr; }
  Handle& operator=(Handle&& other) noexcept {
    if (this != &other) {
      reset();
      h_ = other.h_;
      other.h_ = nullptr;
    }
    return *this;
  }
  HANDLE get() const { return h_; }
  explicit operator bool() const { return h_ != nullptr; }
  void reset() {
    if (h_ != nullptr) CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

std::optional<std::wstring> getEnvW(const wchar_t* name) {
  std::wstring value(256, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name, value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::wstring();
    }
    if (n < value.size()) {
      value.resize(n);
      return value;
    }
    value.resize(n);  // n counts the terminating zero here
  }
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool endsWith(const std::wstring& s, const std::wstring& suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::vector<std::wstring> pathExtensions() {
  const std::wstring value = getEnvW(L"PATHEXT").value_or(L"");
  std::vector<std::wstring> exts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = value.find(L';', start);
    std::wstring ext =
        value.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    if (!ext.empty()) exts.push_back(lower(ext.front() == L'.' ? ext : L"." + ext));
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  if (exts.empty()) exts = {L".com", L".exe", L".bat", L".cmd"};
  return exts;
}

bool isFile(const std::wstring& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// The first of `base` (when it already carries a known extension) and `base`
// with each extension that names a file.
std::optional<std::wstring> withExtension(const std::wstring& base,
                                          const std::vector<std::wstring>& exts) {
  for (const std::wstring& ext : exts) {
    if (endsWith(base, ext) && isFile(base)) return base;
  }
  for (const std::wstring& ext : exts) {
    if (isFile(base + ext)) return base + ext;
  }
  return std::nullopt;
}

// Only a drive with its root ("C:\") or a UNC share names the same place
// whatever the current directory and drive are.
bool isAbsolute(const std::wstring& dir) {
  const auto slash = [](wchar_t c) { return c == L'\\' || c == L'/'; };
  if (dir.size() >= 3 && std::iswalpha(dir[0]) && dir[1] == L':' && slash(dir[2])) return true;
  return dir.size() >= 2 && slash(dir[0]) && slash(dir[1]);
}

std::wstring joinDir(const std::wstring& dir, const std::wstring& name) {
  if (dir.empty() || dir.back() == L'\\' || dir.back() == L'/') return dir + name;
  return dir + L"\\" + name;
}

// MSVCRT rules: backslashes are literal unless they precede a quote; then
// each is doubled and the quote escaped.
void appendArgument(std::wstring& cmd, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    cmd += arg;
    return;
  }
  cmd += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      cmd.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      cmd.append(backslashes * 2 + 1, L'\\');
    } else {
      cmd.append(backslashes, L'\\');
    }
    cmd += *it;
  }
  cmd += L'"';
}

std::wstring commandInterpreter() {
  if (auto comspec = getEnvW(L"ComSpec"); comspec && !comspec->empty()) return *comspec;
  wchar_t dir[MAX_PATH];
  const UINT n = GetSystemDirectoryW(dir, MAX_PATH);
  return joinDir(std::wstring(dir, n > 0 && n < MAX_PATH ? n : 0), L"cmd.exe");
}

struct Launch {
  std::wstring application;
  std::wstring commandLine;
};

// Batch files run under the command interpreter, which reads the command line
// by its own rules: every argument goes in quotes, where only "%" (variable
// expansion) and the quote itself still act; those are refused.
Result<Launch> launchFor(const std::wstring& program, const std::vector<std::string>& args) {
  Launch launch;
  if (endsWith(program, L".bat") || endsWith(program, L".cmd")) {
    launch.application = commandInterpreter();
    std::wstring inner = L"\"" + program + L"\"";
    for (const std::string& a : args) {
      if (a.find_first_of("\"%\r\n") != std::string::npos)
        return fail("exec: " + quote(narrow(program)) + ": cannot pass argument " + quote(a) +
                    " to a batch file");
      inner += L" \"" + widen(a) + L"\"";
    }
    launch.commandLine =
        L"\"" + launch.application + L"\" /d /e:ON /v:OFF /s /c \"" + inner + L"\"";
    return launch;
  }
  launch.application = program;
  // The program's own name is read up to the next quote, without escapes; a
  // Windows path holds no quote.
  launch.commandLine = L"\"" + program + L"\"";
  for (const std::string& a : args) {
    launch.commandLine += L' ';
    appendArgument(launch.commandLine, widen(a));
  }
  return launch;
}

class AttributeList final {
 public:
  explicit AttributeList(DWORD count) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, count, 0, &size);
    buf_.resize(size);
    if (InitializeProcThreadAttributeList(get(), count, 0, &size)) ready_ = true;
  }
  ~AttributeList() {
    if (ready_) DeleteProcThreadAttributeList(get());
  }
  AttributeList(const AttributeList&) = delete;
  AttributeList& operator=(const AttributeList&) = delete;
  bool ready() const { return ready_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() {
    return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buf_.data());
  }

 private:
  std::vector<char> buf_;
  bool ready_ = false;
};

struct Pump {
  Handle pipe;
  std::string_view input;  // for the writer
  std::string output;      // for the readers
  std::size_t cap = 0;     // for the readers: output never grows past it
  std::atomic<bool> overCap{false};
  std::atomic<bool> stop{false};
  Handle thread;
};

DWORD WINAPI readAll(LPVOID arg) {
  auto* pump = static_cast<Pump*>(arg);
  char buf[65536];
  while (!pump->stop.load()) {
    DWORD n = 0;
    // Fails with ERROR_BROKEN_PIPE once every writer is gone, or when we
    // cancel it; a zero-byte read is not the end.
    if (!ReadFile(pump->pipe.get(), buf, sizeof buf, &n, nullptr)) break;
    if (n > pump->cap - pump->output.size()) {
      // The run ends on this; the child, blocked on a full pipe, waits for
      // its end.
      pump->overCap.store(true);
      break;
    }
    pump->output.append(buf, n);
  }
  return 0;
}

DWORD WINAPI writeAll(LPVOID arg) {
  auto* pump = static_cast<Pump*>(arg);
  std::size_t done = 0;
  while (done < pump->input.size() && !pump->stop.load()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(pump->input.size() - done, 65536));
    DWORD n = 0;
    // A child that stops reading breaks the pipe; the rest is not wanted.
    if (!WriteFile(pump->pipe.get(), pump->input.data() + done, chunk, &n, nullptr)) break;
    done += n;
  }
  pump->pipe.reset();  // the child sees the end of its input
  return 0;
}

Status startPump(Pump& pump, LPTHREAD_START_ROUTINE body) {
  pump.thread = Handle(CreateThread(nullptr, 0, body, &pump, 0, nullptr));
  if (!pump.thread) return fail(osError("CreateThread", GetLastError()));
  return {};
}

// Waits for the pumps until `until`; a pump still blocked then (a pipe held
// open by a process outside the job) is cancelled.
void finishPumps(std::vector<Pump*> pumps, Clock::time_point until) {
  for (Pump* pump : pumps) {
    if (!pump->thread) continue;
    for (;;) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
      const DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 0x7fffffff));
      if (WaitForSingleObject(pump->thread.get(), ms) != WAIT_TIMEOUT) break;
      if (Clock::now() < until) continue;
      pump->stop.store(true);
      while (WaitForSingleObject(pump->thread.get(), 10) == WAIT_TIMEOUT)
        CancelSynchronousIo(pump->thread.get());
      break;
    }
  }
}

Result<std::wstring> findProgramW(const std::string& name) {
  if (name.empty()) return fail("exec: no command");
  const std::wstring wname = widen(name);
  const std::vector<std::wstring> exts = pathExtensions();
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = withExtension(wname, exts)) return *found;
    return fail(osError("exec: " + quote(name), ERROR_FILE_NOT_FOUND));
  }
  const std::wstring path = getEnvW(L"PATH").value_or(L"");
  bool onlyRelative = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = path.find(L';', start);
    std::wstring dir =
        path.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
    dir.erase(std::remove(dir.begin(), dir.end(), L'"'), dir.end());
    if (!isAbsolute(dir)) {
      // "", "." and other relative entries lead into the current directory,
      // which may be anyone's; never run a program from there.
      if (withExtension(joinDir(dir.empty() ? L"." : dir, wname), exts)) onlyRelative = true;
    } else if (auto found = withExtension(joinDir(dir, wname), exts)) {
      return *found;
    }
    if (end == std::wstring::npos) break;
    start = end + 1;
  }
  if (onlyRelative)
    return fail("exec: " + quote(name) +
                ": cannot run executable found relative to current directory");
  return fail("exec: " + quote(name) + ": executable file not found in %PATH%");
}

}  // namespace

Status exitError(const ProcessResult& result) {
  if (result.exitStatus != 0)
    return fail("exit status " + std::to_string(static_cast<std::uint32_t>(result.exitStatus)));
  return {};
}

Result<std::string> findProgram(const std::string& name) {
  auto found = findProgramW(name);
  if (!found) return fail(found.error());
  return narrow(*found);
}

Result<ProcessResult> runProcess(const std::string& program, const std::vector<std::string>& args,
                                 std::string_view stdinData, Clock::time_point deadline,
                                 const ProcessOptions& options) {
  auto path = findProgramW(program);
  if (!path) return fail(path.error());
  auto launch = launchFor(*path, args);
  if (!launch) return fail(launch.error());

  // Our ends are never inheritable; the child's ends are, and the handle
  // list below hands exactly those three to this child and no other.
  Pump in, out, err;
  Handle childIn, childOut, childErr;
  struct {
    Handle* parentEnd;
    Handle* childEnd;
    bool parentWrites;
  } pipes[] = {
      {&in.pipe, &childIn, true}, {&out.pipe, &childOut, false}, {&err.pipe, &childErr, false}};
  for (auto& p : pipes) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, nullptr, 0)) return fail(osError("CreatePipe", GetLastError()));
    *p.parentEnd = Handle(p.parentWrites ? w : r);
    *p.childEnd = Handle(p.parentWrites ? r : w);
    if (!SetHandleInformation(p.childEnd->get(), HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT))
      return fail(osError("SetHandleInformation", GetLastError()));
  }

  AttributeList attrs(1);
  if (!attrs.ready()) return fail(osError("InitializeProcThreadAttributeList", GetLastError()));
  HANDLE inherited[3] = {childIn.get(), childOut.get(), childErr.get()};
  if (!UpdateProcThreadAttribute(attrs.get(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                 sizeof inherited, nullptr, nullptr))
    return fail(osError("UpdateProcThreadAttribute", GetLastError()));

  // The job takes the child and everything it starts; closing our handle to
  // it ends whatever is left, whatever way we leave.
  Handle job(CreateJobObjectW(nullptr, nullptr));
  if (!job) return fail(osError("CreateJobObject", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits,
                               sizeof limits))
    return fail(osError("SetInformationJobObject", GetLastError()));

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = childIn.get();
  si.StartupInfo.hStdOutput = childOut.get();
  si.StartupInfo.hStdError = childErr.get();
  si.lpAttributeList = attrs.get();

  PROCESS_INFORMATION pi{};
  std::wstring commandLine = launch->commandLine;  // CreateProcessW may write to it
  // Suspended until it is in the job, so nothing it starts escapes. Without
  // a console of ours: its streams are our pipes, and the contributor's
  // Ctrl+C is for the worker to handle (finish the task, then stop), not a
  // signal that ends the interpreter mid-scan.
  DWORD flags = CREATE_SUSPENDED | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT |
                CREATE_NO_WINDOW;
  if (options.lowPriority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  if (!CreateProcessW(launch->application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      flags, nullptr, nullptr, &si.StartupInfo, &pi))
    return fail(osError("exec: " + quote(narrow(*path)), GetLastError()));
  Handle process(pi.hProcess);
  Handle mainThread(pi.hThread);
  childIn.reset();
  childOut.reset();
  childErr.reset();

  const auto abandon = [&](Error e) -> Result<ProcessResult> {
    TerminateJobObject(job.get(), 1);
    TerminateProcess(process.get(), 1);
    WaitForSingleObject(process.get(), INFINITE);
    in.stop.store(true);
    out.stop.store(true);
    err.stop.store(true);
    finishPumps({&in, &out, &err}, Clock::now());
    return fail(std::move(e));
  };

  if (!AssignProcessToJobObject(job.get(), process.get()))
    return abandon(osError("AssignProcessToJobObject", GetLastError()));
  // Asked for once more while the child has run no instruction yet: Windows
  // reads the creation flag, but wine, where the Windows build is tested,
  // ignores it and keeps only a class set afterwards.
  if (options.lowPriority && !SetPriorityClass(process.get(), BELOW_NORMAL_PRIORITY_CLASS))
    return abandon(osError("SetPriorityClass", GetLastError()));
  if (ResumeThread(mainThread.get()) == static_cast<DWORD>(-1))
    return abandon(osError("ResumeThread", GetLastError()));
  mainThread.reset();

  in.input = stdinData;
  out.cap = err.cap = options.outputCapMB << 20;
  if (auto s = startPump(in, writeAll); !s) return abandon(s.error());
  if (auto s = startPump(out, readAll); !s) return abandon(s.error());
  if (auto s = startPump(err, readAll); !s) return abandon(s.error());

  const auto overCap = [&]() -> std::optional<Error> {
    const char* stream = out.overCap.load()   ? "standard output"
                         : err.overCap.load() ? "standard error"
                                              : nullptr;
    if (stream == nullptr) return std::nullopt;
    return Error(quote(narrow(*path)) + ": " + stream + " larger than " +
                 std::to_string(options.outputCapMB) + " MB");
  };

  ProcessResult result;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    // In slices, so that a stop request or an output past its cap is seen
    // soon.
    const DWORD ms = static_cast<DWORD>(std::clamp<std::int64_t>(left.count(), 0, 100));
    const DWORD w = WaitForSingleObject(process.get(), ms);
    if (w == WAIT_OBJECT_0) break;
    if (w == WAIT_FAILED) return abandon(osError("WaitForSingleObject", GetLastError()));
    if (auto e = overCap()) return abandon(std::move(*e));
    const bool cancelled = options.cancelled && options.cancelled();
    if (cancelled || Clock::now() >= deadline) {
      if (!TerminateJobObject(job.get(), 1)) TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), INFINITE);
      (cancelled ? result.cancelled : result.timedOut) = true;
      break;
    }
  }
  DWORD code = 1;
  // An exit code that cannot be read is never taken for a success.
  if (!GetExitCodeProcess(process.get(), &code))
    return abandon(osError("GetExitCodeProcess", GetLastError()));
  // What the child left running would hold the pipes open.
  TerminateJobObject(job.get(), 1);

  // Output already written is still in the pipes: give the readers time to
  // take it, then stop waiting for a writer outside the job.
  const auto until = std::max(deadline, Clock::now() + std::chrono::seconds(5));
  finishPumps({&out, &err, &in}, until);
  if (auto e = overCap()) return fail(std::move(*e));

  result.exitStatus = result.timedOut || result.cancelled ? 1 : static_cast<int>(code);
  result.out = std::move(out.output);
  result.err = std::move(err.output);
  return result;
}

}  // namespace tessarock
