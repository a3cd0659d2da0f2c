#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cwctype>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "base/text.h"
#include "base/wait_millis.h"
#include "platform/child_process.h"
#include "platform/env.h"
#include "platform/os_error_windows.h"
#include "platform/search_path.h"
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

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
  return s;
}

bool endsWith(const std::wstring& s, const std::wstring& suffix) {
  return s.size() >= suffix.size() && lower(s.substr(s.size() - suffix.size())) == suffix;
}

std::vector<std::wstring> pathExtensions() {
  const std::wstring value = widen(getEnv("PATHEXT").value_or(""));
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
  if (auto comspec = getEnv("ComSpec"); comspec && !comspec->empty()) return widen(*comspec);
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

bool running(const Pump& pump) {
  return pump.thread && WaitForSingleObject(pump.thread.get(), 0) == WAIT_TIMEOUT;
}

// Waits for the pump until `until`; a pump still blocked then (a pipe held
// open by a process outside the job) is cancelled.
void finishPump(Pump& pump, Clock::time_point until) {
  if (!pump.thread) return;
  while (WaitForSingleObject(pump.thread.get(), static_cast<DWORD>(waitMillis(until))) ==
         WAIT_TIMEOUT) {
    if (Clock::now() < until) continue;
    pump.stop.store(true);
    while (WaitForSingleObject(pump.thread.get(), 10) == WAIT_TIMEOUT)
      CancelSynchronousIo(pump.thread.get());
    break;
  }
}

// Once the group is ended, what its processes wrote is in the pipes: the
// readers get this long to take it. Only a writer outside the job keeps a
// reader waiting past it.
constexpr auto kDrainGrace = std::chrono::seconds(1);

}  // namespace

Status exitError(const ProcessResult& result) {
  if (result.exitStatus != 0)
    return fail("exit status " + std::to_string(static_cast<std::uint32_t>(result.exitStatus)));
  return {};
}

Result<std::string> findProgram(const std::string& name) {
  if (name.empty()) return fail("exec: no command");
  const std::wstring wname = widen(name);
  const std::vector<std::wstring> exts = pathExtensions();
  if (wname.find_first_of(L"\\/:") != std::wstring::npos) {
    if (auto found = withExtension(wname, exts)) return narrow(*found);
    return fail(osError("exec: " + quote(name), ERROR_FILE_NOT_FOUND));
  }
  SearchPathRules rules;
  rules.separator = ';';
  rules.dropQuotes = true;
  rules.variable = "%PATH%";
  rules.absolute = windowsAbsolute;
  rules.lookIn = [&](const std::string& dir) -> std::optional<std::string> {
    if (auto found = withExtension(joinDir(widen(dir), wname), exts)) return narrow(*found);
    return std::nullopt;
  };
  return searchPath(name, getEnv("PATH").value_or(""), rules);
}

struct ChildProcess::State {
  std::string path;
  Handle job;
  Handle process;
  Pump in, out, err;
  bool exitSeen = false;
  bool finished = false;
};

ChildProcess::ChildProcess(std::unique_ptr<State> state) : s_(std::move(state)) {}
ChildProcess::ChildProcess(ChildProcess&& other) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept = default;

ChildProcess::~ChildProcess() {
  if (!s_ || s_->finished) return;
  State& s = *s_;
  if (s.process) {
    TerminateJobObject(s.job.get(), 1);
    TerminateProcess(s.process.get(), 1);
    WaitForSingleObject(s.process.get(), INFINITE);
  }
  for (Pump* pump : {&s.in, &s.out, &s.err}) {
    pump->stop.store(true);
    finishPump(*pump, Clock::now());
  }
}

Result<ChildProcess> ChildProcess::start(const std::string& path,
                                         const std::vector<std::string>& args,
                                         std::string_view stdinData, bool lowPriority,
                                         std::size_t outputCap) {
  const std::wstring wpath = widen(path);
  auto launch = launchFor(wpath, args);
  if (!launch) return fail(launch.error());

  auto state = std::make_unique<State>();
  State& s = *state;
  s.path = path;
  // Our ends are never inheritable; the child's ends are, and the handle
  // list below hands exactly those three to this child and no other.
  Handle childIn, childOut, childErr;
  struct {
    Handle* parentEnd;
    Handle* childEnd;
    bool parentWrites;
  } pipes[] = {
      {&s.in.pipe, &childIn, true}, {&s.out.pipe, &childOut, false}, {&s.err.pipe, &childErr, false}};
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
  s.job = Handle(CreateJobObjectW(nullptr, nullptr));
  if (!s.job) return fail(osError("CreateJobObject", GetLastError()));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  if (!SetInformationJobObject(s.job.get(), JobObjectExtendedLimitInformation, &limits,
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
  if (lowPriority) flags |= BELOW_NORMAL_PRIORITY_CLASS;
  if (!CreateProcessW(launch->application.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                      flags, nullptr, nullptr, &si.StartupInfo, &pi))
    return fail(osError("exec: " + quote(path), GetLastError()));
  s.process = Handle(pi.hProcess);
  Handle mainThread(pi.hThread);
  childIn.reset();
  childOut.reset();
  childErr.reset();
  // From here on, a failure ends the started child in the destructor.
  ChildProcess child(std::move(state));

  if (!AssignProcessToJobObject(s.job.get(), s.process.get()))
    return fail(osError("AssignProcessToJobObject", GetLastError()));
  // Asked for once more while the child has run no instruction yet: Windows
  // reads the creation flag, but wine, where the Windows build is tested,
  // ignores it and keeps only a class set afterwards.
  if (lowPriority && !SetPriorityClass(s.process.get(), BELOW_NORMAL_PRIORITY_CLASS))
    return fail(osError("SetPriorityClass", GetLastError()));
  if (ResumeThread(mainThread.get()) == static_cast<DWORD>(-1))
    return fail(osError("ResumeThread", GetLastError()));
  mainThread.reset();

  s.in.input = stdinData;
  s.out.cap = s.err.cap = outputCap;
  TRY(startPump(s.in, writeAll));
  TRY(startPump(s.out, readAll));
  TRY(startPump(s.err, readAll));
  return child;
}

Status ChildProcess::readWhenReady(std::chrono::milliseconds upTo) {
  State& s = *s_;
  HANDLE waits[3];
  DWORD n = 0;
  if (!s.exitSeen) waits[n++] = s.process.get();
  for (Pump* pump : {&s.out, &s.err}) {
    if (running(*pump)) waits[n++] = pump->thread.get();
  }
  const auto ms = static_cast<DWORD>(std::max<std::int64_t>(upTo.count(), 0));
  if (n == 0) {
    Sleep(ms);
    return {};
  }
  if (WaitForMultipleObjects(n, waits, FALSE, ms) == WAIT_FAILED)
    return fail(osError("WaitForMultipleObjects", GetLastError()));
  return {};
}

Result<bool> ChildProcess::exited() {
  State& s = *s_;
  if (s.exitSeen) return true;
  const DWORD w = WaitForSingleObject(s.process.get(), 0);
  if (w == WAIT_FAILED) return fail(osError("WaitForSingleObject", GetLastError()));
  s.exitSeen = w == WAIT_OBJECT_0;
  return s.exitSeen;
}

bool ChildProcess::outputsClosed() const { return !running(s_->out) && !running(s_->err); }

const char* ChildProcess::overCap() const {
  return s_->out.overCap.load()   ? "standard output"
         : s_->err.overCap.load() ? "standard error"
                                  : nullptr;
}

void ChildProcess::endGroup() {
  State& s = *s_;
  if (!TerminateJobObject(s.job.get(), 1)) TerminateProcess(s.process.get(), 1);
  s.in.stop.store(true);
  if (running(s.in)) CancelSynchronousIo(s.in.thread.get());
}

void ChildProcess::stopReading() {
  State& s = *s_;
  const auto until = Clock::now() + kDrainGrace;
  finishPump(s.out, until);
  finishPump(s.err, until);
}

Result<ProcessResult> ChildProcess::finish() {
  State& s = *s_;
  if (WaitForSingleObject(s.process.get(), INFINITE) == WAIT_FAILED)
    return fail(osError("WaitForSingleObject", GetLastError()));
  DWORD code = 1;
  // An exit code that cannot be read is never taken for a success.
  if (!GetExitCodeProcess(s.process.get(), &code))
    return fail(osError("GetExitCodeProcess", GetLastError()));
  s.in.stop.store(true);
  for (Pump* pump : {&s.in, &s.out, &s.err}) finishPump(*pump, Clock::now());
  s.finished = true;
  ProcessResult result;
  result.exitStatus = static_cast<int>(code);
  result.out = std::move(s.out.output);
  result.err = std::move(s.err.output);
  return result;
}

}  // namespace tessarock
