#include <windows.h>
// after windows.h, which they need
#include <sddl.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <vector>

#include "platform/files.h"
#include "platform/os_error_windows.h"
#include "platform/owner_only_windows.h"
#include "platform/random.h"
#include "platform/wide.h"

namespace tessarock {
namespace {

// "open PATH: <the system's text>", worded as on POSIX.
Error fileError(const std::string& op, const std::string& path, DWORD code) {
  return osError(op + " " + path, code);
}

// The user's temporary folder (GetTempPathW's answer, with its closing
// backslash). The path may be longer than MAX_PATH; the call then says how
// much room it needs, and may need more again if TMP changes in between.
Result<std::string> tempPath() {
  std::wstring buf(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD n = GetTempPathW(static_cast<DWORD>(buf.size()), buf.data());
    if (n == 0) return fail(osError("GetTempPath", GetLastError()));
    if (n < buf.size()) {  // the length without the closing zero
      buf.resize(n);
      return narrow(buf);
    }
    buf.resize(n);  // the room needed, the closing zero included
  }
}

}  // namespace

Result<std::string> executablePath() {
  std::wstring buf(32768, L'\0');
  const DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n == buf.size()) return fail(osError("GetModuleFileName", GetLastError()));
  buf.resize(n);
  return narrow(buf);
}

std::string directoryOf(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  if (sep == std::string::npos) return "";
  return path.substr(0, sep);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '\\' || dir.back() == '/') return dir + name;
  return dir + "\\" + name;
}

Result<std::string> readFile(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", path, GetLastError()));
  std::string data;
  char buf[65536];
  for (;;) {
    DWORD n = 0;
    // A failed read (a range locked by another program, a network drive
    // gone) is an error, never a shorter file.
    if (!ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      const DWORD err = GetLastError();
      CloseHandle(h);
      return fail(fileError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, n);
  }
  CloseHandle(h);
  return data;
}

Result<std::string> makeTempDir(const std::string& prefix) {
  auto temp = tempPath();
  if (!temp) return fail(temp.error());
  const std::string& base = *temp;
  auto security = OwnerOnly::make(true);
  if (!security) return fail(security.error());
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto bytes = randomBytes(4);
    std::uint32_t r = 0;
    for (unsigned char b : bytes) r = (r << 8) | b;
    const std::string path = joinPath(base, prefix + std::to_string(r));
    if (CreateDirectoryW(widen(path).c_str(), security->attributes())) return path;
    const DWORD err = GetLastError();
    if (err != ERROR_ALREADY_EXISTS) return fail(fileError("mkdir", path, err));
  }
  return fail("mkdir " + base + prefix + "*: too many collisions");
}

Status writePrivateFile(const std::string& path, const std::string& data) {
  // Taken when the file is new; an existing file keeps its own.
  auto security = OwnerOnly::make(false);
  if (!security) return fail(security.error());
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_WRITE, 0, security->attributes(),
                         CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", path, GetLastError()));
  DWORD done = 0;
  const BOOL ok = WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &done, nullptr);
  const DWORD err = GetLastError();
  CloseHandle(h);
  if (!ok || done != data.size()) return fail(fileError("write", path, err));
  return {};
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(widen(path)), ec);
  if (ec) return fail("remove " + path + ": " + ec.message());
  return {};
}

}  // namespace tessarock
