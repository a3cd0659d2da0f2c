// The end of the Windows session while a scan runs. A console program with
// user32.dll loaded hears of it through its windows alone, so the worker
// keeps a hidden top-level one; the test sends it what Windows sends every
// top-level window at logoff or shutdown, the query and then the end.
#ifdef _WIN32

#include <windows.h>

#include <filesystem>

#include "e2e_support.h"

namespace tessarock::e2e {
namespace {

namespace fs = std::filesystem;

// The worker's hidden window, or null while it has none.
HWND sessionWindowOf(unsigned long pid) {
  struct Search {
    DWORD pid;
    HWND found = nullptr;
  } search{pid};
  EnumWindows(
      [](HWND window, LPARAM param) -> BOOL {
        auto* s = reinterpret_cast<Search*>(param);
        DWORD owner = 0;
        GetWindowThreadProcessId(window, &owner);
        wchar_t name[64] = {};
        GetClassNameW(window, name, 64);
        if (owner != s->pid || std::wstring(name) != L"TessarockWorkerSession") return TRUE;
        s->found = window;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The session ends: the scan in hand is abandoned and handed back, and the
// window's answer to the end waits until the worker has done so.
// Whether this session can make a hidden top-level window at all: a
// headless wine whose desktop came up before its null display driver was
// chosen cannot (Windows always can).
bool desktopAvailable() {
  WNDCLASSW wc{};
  wc.lpfnWndProc = DefWindowProcW;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = L"TessarockDesktopProbe";
  RegisterClassW(&wc);
  HWND probe = CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr,
                               nullptr, wc.hInstance, nullptr);
  if (probe == nullptr) return false;
  DestroyWindow(probe);
  return true;
}

TEST(SessionEnd, EndOfSessionStopsNowAndHandsTheTaskBack) {
  if (!desktopAvailable()) GTEST_SKIP() << "no desktop to make the hidden window on";
  const fs::path rec = fs::temp_directory_path() /
                       ("tessarock-e2e-session-" + std::to_string(GetCurrentProcessId()));
  fs::create_directories(rec);
  fakes::FakeSite site;
  site.queueLease({200, leaseReply("s-1", kScanType, 5), {}});
  auto env = workerEnv(site);
  env["LOCAL_AI_PROVIDER"] = "demo";
  env["PYTHON"] = TESSAROCK_FAKE_PYTHON;
  env["FAKE_PY_RECORD"] = rec.string();
  env["FAKE_PY_SLEEP"] = "300";
  fakes::WorkerProcess worker(TESSAROCK_WORKER_EXE, env);
  ASSERT_TRUE(worker.waitForOutput("Leased s-1", kWait)) << worker.output();
  HWND window = sessionWindowOf(worker.pid());
  ASSERT_NE(window, nullptr);

  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 20000, &answer), 0);
  EXPECT_NE(answer, 0u);
  ASSERT_NE(SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 20000, &answer), 0);
  EXPECT_EQ(worker.waitExit(kWait), 143);
  EXPECT_EQ(withoutReadiness(worker.output()),
            banner(site.url(), "demo") +
                "Leased s-1 (qiskit_strategy_scan)\n"
                "Task failed: worker stopped before the task finished\n"
                "Reported failure for s-1\n"
                "Stopped. Completed: 0 (+0 credits), failed: 1, reports not delivered: 0\n");
  ASSERT_EQ(site.requestsTo(kReport).size(), 1u);
  EXPECT_EQ(site.requestsTo(kReport)[0].body,
            expectedReport("s-1", true, R"({"error":"worker stopped before the task finished"})"));
  std::error_code ec;
  fs::remove_all(rec, ec);
}

}  // namespace
}  // namespace tessarock::e2e

#endif  // _WIN32
