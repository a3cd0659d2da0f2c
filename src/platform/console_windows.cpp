#include <windows.h>
// after windows.h
#include <fcntl.h>
#include <io.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"
#include "platform/os_error_windows.h"
#include "platform/owner_only_windows.h"
#include "platform/state_files.h"
#include "platform/wide.h"

namespace tessarock {

// The console shows our UTF-8 bytes as such only with the UTF-8 code page;
// the default OEM page would garble task ids and messages with accents.
// Standard output is binary, so that a line ends in "\n" as everywhere else
// (the console shows it the same; a pipe or file gets the exact bytes).
void prepareNativeConsole() {
  SetConsoleOutputCP(CP_UTF8);
  std::fflush(stdout);
  _setmode(_fileno(stdout), _O_BINARY);
}

Result<std::intptr_t> openLogFile(const std::string& path, std::uint64_t& size) {
  if (const std::string dir = directoryOf(path); !dir.empty()) TRY(makePrivateDirs(dir));
  auto security = OwnerOnly::make(false);
  if (!security) return fail(std::move(security).error());
  // A new file gets the current user alone; others may read it while the
  // worker writes (an editor, a tail), and it may be renamed aside.
  const HANDLE h =
      CreateFileW(widen(path).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_DELETE,
                  security->attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError("open " + path, GetLastError()));
  LARGE_INTEGER length{};
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return fail(path + " is not a regular file");
  }
  if (!GetFileSizeEx(h, &length)) {
    const DWORD err = GetLastError();
    CloseHandle(h);
    return fail(osError("GetFileSizeEx " + path, err));
  }
  size = static_cast<std::uint64_t>(length.QuadPart);
  return reinterpret_cast<std::intptr_t>(h);
}

Status appendLogFile(std::intptr_t file, std::string_view data) {
  const HANDLE h = reinterpret_cast<HANDLE>(file);
  while (!data.empty()) {
    DWORD n = 0;
    if (!WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &n, nullptr))
      return fail(osError("write to the log", GetLastError()));
    data.remove_prefix(n);
  }
  return {};
}

void closeLogFile(std::intptr_t file) { CloseHandle(reinterpret_cast<HANDLE>(file)); }

Status moveLogFile(const std::string& from, const std::string& to) {
  if (MoveFileExW(widen(from).c_str(), widen(to).c_str(), MOVEFILE_REPLACE_EXISTING)) return {};
  const DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND) return {};
  return fail(osError("rename " + from, err));
}

}  // namespace tessarock
