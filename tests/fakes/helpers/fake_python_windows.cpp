// The Windows tests' child program: a stand-in Python interpreter for the
// scan runner (the same environment variables as fake_python.sh), and,
// when its first argument starts with "--", a scripted child for the
// process runner's tests:
//   --echo ARGS...         prints "[ARG]" for each argument, then
//                          "|%TESSAROCK_PROCESS_TEST%|<current directory>"
//   --cat                  copies standard input to standard output, then
//                          writes "done" to standard error
//   --exit N [TEXT]        writes TEXT to standard error, exits with N
//   --big MB               leaves standard input unread and writes, megabyte
//                          by megabyte in turn, "o"s to standard output and
//                          "e"s to standard error
//   --endless out|err      writes zeros to that output until it is ended
//   --priority             prints its priority class (a decimal number)
//   --grandchild N         starts a copy of itself that sleeps long holding
//                          the outputs, prints "<own pid> <its pid>", writes
//                          "started" to standard error, then exits with N, or
//                          sleeps long when N is "sleep"
//   --sleep                sleeps long
//   --hand-over PID FILE   gives process PID copies of its standard output
//                          and standard error (a writer outside its job),
//                          writes its own pid into FILE, prints "started"
//                          and exits with 0
//   --handle VALUE         prints "open" when VALUE is a handle of this
//                          process, else "closed"
//
// As the interpreter (FAKE_PY_RECORD etc.): see tests/fakes/fake_python.sh;
// "script_mode" and "dir_mode" are not recorded, "priority" (its priority
// class, a decimal number) stands for "nice", and FAKE_PY_SLEEP writes
// process ids into "pid" and "grandchild".
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/wide.h"

namespace {

using tessarock::narrow;

std::wstring env(const wchar_t* name) {
  wchar_t buf[32768];
  const DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  return n > 0 && n < 32768 ? std::wstring(buf, n) : std::wstring();
}

void put(DWORD which, const std::string& data) {
  const HANDLE h = GetStdHandle(which);
  std::size_t done = 0;
  while (done < data.size()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data() + done, static_cast<DWORD>(data.size() - done), &n, nullptr))
      return;
    done += n;
  }
}

std::string readAll(HANDLE h) {
  std::string data;
  char buf[65536];
  DWORD n = 0;
  while (ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) data.append(buf, n);
  return data;
}

void writeFile(const std::wstring& path, const std::string& data) {
  const HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) ExitProcess(90);
  DWORD n = 0;
  WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr);
  CloseHandle(h);
}

void big(int megabytes) {
  const std::string o(1 << 20, 'o'), e(1 << 20, 'e');
  for (int i = 0; i < megabytes; ++i) {
    put(STD_OUTPUT_HANDLE, o);
    put(STD_ERROR_HANDLE, e);
  }
}

// A copy of this program that sleeps long, holding our standard handles.
DWORD startSleeper() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring cmd = L"\"" + std::wstring(self) + L"\" --sleep";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
  si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
  si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
    ExitProcess(91);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return pi.dwProcessId;
}

int scripted(int argc, wchar_t** argv) {
  const std::wstring cmd = argv[1];
  if (cmd == L"--echo") {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about
    // "literal" + std::string temporaries here.
    std::string out;
    for (int i = 2; i < argc; ++i) {
      out += '[';
      out += narrow(argv[i]);
      out += ']';
    }
    wchar_t cwd[MAX_PATH];
    const DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
    out += '|';
    out += narrow(env(L"TESSAROCK_PROCESS_TEST"));
    out += '|';
    out += narrow(std::wstring(cwd, n));
    put(STD_OUTPUT_HANDLE, out);
    return 0;
  }
  if (cmd == L"--cat") {
    put(STD_OUTPUT_HANDLE, readAll(GetStdHandle(STD_INPUT_HANDLE)));
    put(STD_ERROR_HANDLE, "done");
    return 0;
  }
  if (cmd == L"--exit" && argc >= 3) {
    if (argc >= 4) put(STD_ERROR_HANDLE, narrow(argv[3]));
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  }
  if (cmd == L"--big" && argc >= 3) {
    big(std::wcstol(argv[2], nullptr, 10));
    return 0;
  }
  if (cmd == L"--grandchild" && argc >= 3) {
    const DWORD sleeper = startSleeper();
    put(STD_OUTPUT_HANDLE, std::to_string(GetCurrentProcessId()) + " " + std::to_string(sleeper));
    put(STD_ERROR_HANDLE, "started\n");
    if (std::wstring(argv[2]) == L"sleep") Sleep(300000);
    return static_cast<int>(std::wcstoul(argv[2], nullptr, 10));
  }
  if (cmd == L"--endless" && argc >= 3) {
    const std::string zeros(1 << 16, '\0');
    const DWORD which = std::wstring(argv[2]) == L"err" ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE;
    for (;;) put(which, zeros);
  }
  if (cmd == L"--priority") {
    put(STD_OUTPUT_HANDLE, std::to_string(GetPriorityClass(GetCurrentProcess())));
    return 0;
  }
  if (cmd == L"--sleep") {
    Sleep(300000);
    return 0;
  }
  if (cmd == L"--hand-over" && argc >= 4) {
    const HANDLE holder =
        OpenProcess(PROCESS_DUP_HANDLE, FALSE, static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
    if (holder == nullptr) return 92;
    for (DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
      HANDLE copy = nullptr;
      if (!DuplicateHandle(GetCurrentProcess(), GetStdHandle(which), holder, &copy, 0, FALSE,
                           DUPLICATE_SAME_ACCESS))
        return 93;
    }
    CloseHandle(holder);
    writeFile(argv[3], std::to_string(GetCurrentProcessId()));
    put(STD_OUTPUT_HANDLE, "started\n");
    return 0;
  }
  if (cmd == L"--handle" && argc >= 3) {
    const auto value = static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10));
    DWORD flags = 0;
    put(STD_OUTPUT_HANDLE,
        GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags) ? "open" : "closed");
    return 0;
  }
  put(STD_ERROR_HANDLE, "unknown command\n");
  return 99;
}

int interpreter(int argc, wchar_t** argv) {
  const std::wstring rec = env(L"FAKE_PY_RECORD");
  if (!rec.empty()) {
    writeFile(rec + L"\\argc", std::to_string(argc - 1));
    writeFile(rec + L"\\arg1", argc > 1 ? narrow(argv[1]) : "");
    writeFile(rec + L"\\priority", std::to_string(GetPriorityClass(GetCurrentProcess())));
    if (argc > 1) {
      const HANDLE h =
          CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
      if (h != INVALID_HANDLE_VALUE) {
        writeFile(rec + L"\\script", readAll(h));
        CloseHandle(h);
      }
    }
  }
  const std::wstring bigMB = env(L"FAKE_PY_BIG_MB");
  if (!bigMB.empty()) {
    put(STD_OUTPUT_HANDLE, "{\"x\":\"");
    const std::string o(1 << 20, 'o'), e(1 << 20, 'e');
    for (long i = 0; i < std::wcstol(bigMB.c_str(), nullptr, 10); ++i) {
      put(STD_OUTPUT_HANDLE, o);
      put(STD_ERROR_HANDLE, e);
    }
    put(STD_OUTPUT_HANDLE, "\"}");
  } else if (!rec.empty()) {
    writeFile(rec + L"\\stdin", readAll(GetStdHandle(STD_INPUT_HANDLE)));
  }
  put(STD_ERROR_HANDLE, narrow(env(L"FAKE_PY_STDERR")));
  put(STD_OUTPUT_HANDLE, narrow(env(L"FAKE_PY_STDOUT")));
  const std::wstring sleep = env(L"FAKE_PY_SLEEP");
  if (!sleep.empty()) {
    writeFile(rec + L"\\pid", std::to_string(GetCurrentProcessId()));
    writeFile(rec + L"\\grandchild", std::to_string(startSleeper()));
    Sleep(static_cast<DWORD>(std::wcstoul(sleep.c_str(), nullptr, 10) * 1000));
  }
  return static_cast<int>(std::wcstoul(env(L"FAKE_PY_EXIT").c_str(), nullptr, 10));
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc >= 2 && std::wstring(argv[1]).rfind(L"--", 0) == 0) return scripted(argc, argv);
  return interpreter(argc, argv);
}
