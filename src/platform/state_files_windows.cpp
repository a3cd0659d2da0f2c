#include <windows.h>

#include <algorithm>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/os_error_windows.h"
#include "platform/random.h"
#include "platform/state_files.h"
#include "platform/wide.h"

namespace tessarock {

struct ClaimedFileAccess {
  static ClaimedFile make(std::string path, HANDLE h) {
    ClaimedFile f;
    f.path_ = std::move(path);
    f.handle_ = reinterpret_cast<std::intptr_t>(h);
    return f;
  }
  static HANDLE handle(const ClaimedFile& f) { return reinterpret_cast<HANDLE>(f.handle_); }
  static void setPath(ClaimedFile& f, std::string path) { f.path_ = std::move(path); }
  static void forget(ClaimedFile& f) {
    f.release();
    f.path_.clear();
  }
};

namespace {

// Every handle lets the others read, write, rename and remove the file: a
// process that waits for a claim must be able to open the file first, and
// the holder renames and removes it while it is open.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The lock covers one byte far past the end of any file of ours. Windows
// locks are mandatory: a lock on the content would keep everyone else
// (an editor, the type command) from reading it.
constexpr DWORD kLockOffsetHigh = 0x40000000;

Error fileError(const std::string& op, const std::string& path, DWORD err) {
  return osError(op + " " + path, err);
}

std::string randomName() { return randomHex(8); }

std::string baseName(const std::string& path) {
  const auto sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

// Takes the lock without waiting; false when another handle holds it.
Result<bool> lockNow(HANDLE h, const std::string& path) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) return true;
  const DWORD err = GetLastError();
  if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
  return fail(fileError("lock", path, err));
}

// A move that is on disk when it returns.
Status moveDurably(const std::string& from, const std::string& to) {
  if (!MoveFileExW(widen(from).c_str(), widen(to).c_str(),
                   MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return fail(fileError("rename " + from + " to", to, GetLastError()));
  return {};
}

bool isFolder(const std::string& path) {
  const DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The same file: same volume, same file index.
bool sameFile(const BY_HANDLE_FILE_INFORMATION& a, const BY_HANDLE_FILE_INFORMATION& b) {
  return a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
         a.nFileIndexLow == b.nFileIndexLow;
}

}  // namespace

void ClaimedFile::release() {
  // Closing the handle drops its lock.
  if (handle_ != kNone) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = kNone;
}

Result<std::string> defaultStateDir() {
  auto base = getEnv("LOCALAPPDATA");
  if (!base || base->empty()) return fail("LOCALAPPDATA is not set");
  // "C:\..." or "\\server\...": a relative value would follow the current
  // folder.
  const std::string& b = *base;
  const bool absolute = (b.size() >= 3 && b[1] == ':' && (b[2] == '\\' || b[2] == '/')) ||
                        b.starts_with("\\\\");
  if (!absolute) return fail("LOCALAPPDATA=" + b + " is not an absolute path");
  return joinPath(joinPath(b, "Tessarock"), "Worker");
}

Status makePrivateDirs(const std::string& path) {
  if (path.empty()) return fail("mkdir: empty path");
  // Every prefix that ends before a separator, then the whole path; "C:"
  // and the "\\server\share" of a network path are never made.
  std::size_t at = 0;
  if (path.starts_with("\\\\")) {
    at = path.find_first_of("\\/", 2);
    if (at != std::string::npos) at = path.find_first_of("\\/", at + 1);
    if (at == std::string::npos) return {};
  }
  for (;;) {
    const std::size_t sep = path.find_first_of("\\/", at);
    const std::string prefix = path.substr(0, sep);
    const bool drive = prefix.size() == 2 && prefix[1] == ':';
    if (!prefix.empty() && !drive && !CreateDirectoryW(widen(prefix).c_str(), nullptr)) {
      // An existing folder is fine, whatever the call said about it.
      const DWORD err = GetLastError();
      if (!isFolder(prefix)) {
        const DWORD code = err == ERROR_ALREADY_EXISTS ? ERROR_DIRECTORY : err;
        return fail(fileError("mkdir", prefix, code));
      }
    }
    if (sep == std::string::npos) return {};
    at = path.find_first_not_of("\\/", sep);
    if (at == std::string::npos) return {};
  }
}

namespace {

// Opens `path` to claim it, the handle owned by the claim that may follow:
// nullopt when it is gone.
Result<std::optional<ClaimedFile>> openToClaim(const std::string& path) {
  HANDLE h = CreateFileW(widen(path).c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h != INVALID_HANDLE_VALUE)
    return std::optional<ClaimedFile>{ClaimedFileAccess::make(path, h)};
  const DWORD err = GetLastError();
  // Gone, or being removed by its holder (a file whose removal waits for
  // its last handle refuses to be opened).
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND || err == ERROR_ACCESS_DENIED)
    return std::optional<ClaimedFile>{};
  return fail(fileError("open", path, err));
}

// Takes the lock of the file opened in `claim` if `path` still names it.
Result<std::optional<ClaimedFile>> claimOpen(ClaimedFile claim, const std::string& path) {
  HANDLE h = ClaimedFileAccess::handle(claim);
  auto locked = lockNow(h, path);
  if (!locked) return fail(locked.error());
  if (!*locked) return std::optional<ClaimedFile>{};
  // The holder before us may have removed the file, moved it aside, or a
  // new file may have taken the name while we waited: the claim is ours
  // only if `path` still names the very file we opened.
  BY_HANDLE_FILE_INFORMATION held{};
  if (!GetFileInformationByHandle(h, &held)) return fail(fileError("stat", path, GetLastError()));
  FILE_STANDARD_INFO standard{};
  if (GetFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard) &&
      standard.DeletePending)
    return std::optional<ClaimedFile>{};
  HANDLE named = CreateFileW(widen(path).c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
  if (named == INVALID_HANDLE_VALUE) return std::optional<ClaimedFile>{};
  BY_HANDLE_FILE_INFORMATION now{};
  const BOOL ok = GetFileInformationByHandle(named, &now);
  CloseHandle(named);
  if (!ok || !sameFile(held, now)) return std::optional<ClaimedFile>{};
  return std::optional<ClaimedFile>{std::move(claim)};
}

// How many names a new file gets at most. Each try is lost only to a
// sweep of another process that lists the folder in the microseconds
// between the file's making and its claim.
constexpr int kNewFileTries = 8;

// A new temporary file in `dir`, claimed by this process, opened with
// `flags`. A sweep may take the file in the moment between its making and
// its claim, for a dead writer's leftover, and remove it: then a new name
// is tried, so that the sweep never makes this write fail. `probe` words a
// failure to make it as checkWritable does.
Result<ClaimedFile> newClaimedFile(const std::string& dir, DWORD flags, bool probe) {
  for (int tries = 1;; ++tries) {
    const std::string temp = joinPath(dir, std::string(kTempFilePrefix) + randomName());
    HANDLE h = CreateFileW(widen(temp).c_str(), GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           CREATE_NEW, flags, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD err = GetLastError();
      return fail(probe ? fileError("create a file in", dir, err) : fileError("create", temp, err));
    }
    auto claimed = claimOpen(ClaimedFileAccess::make(temp, h), temp);
    if (claimed && claimed->has_value()) return std::move(**claimed);
    DeleteFileW(widen(temp).c_str());
    if (!claimed) return fail(claimed.error());
    if (tries == kNewFileTries) return fail(Error("lock " + temp + ": held by another process"));
  }
}

}  // namespace

Status checkWritable(const std::string& dir) {
  // Claimed until the claim ends, which removes it (delete on close).
  auto probe = newClaimedFile(dir, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, true);
  if (!probe) return fail(probe.error());
  return {};
}

std::int64_t systemFileWrite(std::intptr_t file, std::string_view data) {
  // At most 1 MiB a call: DWORD counts, and no huge single request.
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
  DWORD n = 0;
  if (!WriteFile(reinterpret_cast<HANDLE>(file), data.data(), chunk, &n, nullptr)) return -1;
  return n;
}

Result<ClaimedFile> writeClaimedFile(const std::string& dir, const std::string& name,
                                     std::string_view data, FileWrite write) {
  // Claimed before the first byte: another process that lists the folder
  // now must not take this file for a dead writer's leftover.
  auto made = newClaimedFile(dir, FILE_ATTRIBUTE_NORMAL, false);
  if (!made) return fail(made.error());
  ClaimedFile claim = std::move(*made);
  const std::string temp = claim.path();
  const std::string path = joinPath(dir, name);
  HANDLE h = ClaimedFileAccess::handle(claim);
  // From here on every failure removes the temporary file.
  auto failed = [&](Error e) {
    claim = ClaimedFile();
    DeleteFileW(widen(temp).c_str());
    return fail(std::move(e));
  };
  for (std::size_t done = 0; done < data.size();) {
    const std::int64_t n = write(reinterpret_cast<std::intptr_t>(h), data.substr(done));
    if (n < 0) return failed(fileError("write", temp, GetLastError()));
    // Nothing written and no error: a disk with no room left.
    if (n == 0) return failed(fileError("write", temp, ERROR_DISK_FULL));
    done += static_cast<std::size_t>(n);
  }
  if (!FlushFileBuffers(h)) return failed(fileError("flush", temp, GetLastError()));
  if (auto moved = moveDurably(temp, path); !moved) return failed(moved.error());
  ClaimedFileAccess::setPath(claim, path);
  return claim;
}

Result<std::optional<ClaimedFile>> claimFile(const std::string& path) {
  auto opened = openToClaim(path);
  if (!opened) return fail(opened.error());
  if (!opened->has_value()) return std::optional<ClaimedFile>{};
  return claimOpen(std::move(**opened), path);
}

Result<std::string> readClaimed(const ClaimedFile& file) {
  HANDLE h = ClaimedFileAccess::handle(file);
  std::string data;
  char buf[16384];
  for (std::uint64_t offset = 0;;) {
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD n = 0;
    if (!ReadFile(h, buf, sizeof buf, &n, &at)) {
      const DWORD err = GetLastError();
      if (err == ERROR_HANDLE_EOF) break;
      return fail(fileError("read", file.path(), err));
    }
    if (n == 0) break;
    data.append(buf, n);
    offset += n;
  }
  return data;
}

Status renameClaimed(ClaimedFile& file, const std::string& name) {
  const std::string to = joinPath(directoryOf(file.path()), name);
  TRY(moveDurably(file.path(), to));
  ClaimedFileAccess::setPath(file, to);
  return {};
}

Status removeClaimed(ClaimedFile& file) {
  // Windows has no flush of a folder: a plain removal could come back
  // after a power cut, and the file with it. Its name is first changed,
  // write-through, to a temporary one that a later start removes.
  const std::string gone = std::string(kTempFilePrefix) + randomName();
  TRY(renameClaimed(file, gone));
  const std::string path = file.path();
  // The handle lets others remove the file, so it goes as soon as the
  // handle is closed.
  const BOOL removed = DeleteFileW(widen(path).c_str());
  const DWORD err = GetLastError();
  ClaimedFileAccess::forget(file);
  if (!removed && err != ERROR_FILE_NOT_FOUND) return fail(fileError("remove", path, err));
  return {};
}

Status moveClaimed(ClaimedFile& file, const std::string& toDir) {
  TRY(makePrivateDirs(toDir));
  const std::string to = joinPath(toDir, baseName(file.path()));
  TRY(moveDurably(file.path(), to));
  ClaimedFileAccess::forget(file);
  return {};
}

Result<std::vector<std::string>> listFiles(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  HANDLE h = FindFirstFileW(widen(joinPath(dir, "*")).c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND) return std::vector<std::string>{};
    return fail(fileError("open", dir, err));
  }
  std::vector<std::string> names;
  for (;;) {
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0)
      names.push_back(narrow(found.cFileName));
    if (!FindNextFileW(h, &found)) break;
  }
  const DWORD err = GetLastError();
  FindClose(h);
  if (err != ERROR_NO_MORE_FILES) return fail(fileError("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

bool folderExists(const std::string& dir) { return isFolder(dir); }

Status appendLine(const std::string& dir, const std::string& name, std::string_view line) {
  const std::string path = joinPath(dir, name);
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end
  // of the file as one step, so lines that two processes append at once
  // never mix. The file takes the protection of the per-user folder.
  const auto open = [&] {
    return CreateFileW(widen(path).c_str(), FILE_APPEND_DATA | SYNCHRONIZE, kShareAll, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  };
  HANDLE h = open();
  // The folders are made only when missing.
  if (h == INVALID_HANDLE_VALUE && GetLastError() == ERROR_PATH_NOT_FOUND) {
    TRY(makePrivateDirs(dir));
    h = open();
  }
  if (h == INVALID_HANDLE_VALUE) return fail(fileError("open", path, GetLastError()));
  DWORD written = 0;
  const BOOL ok = WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  const DWORD err = ok ? ERROR_SUCCESS : GetLastError();
  CloseHandle(h);
  if (!ok) return fail(fileError("write", path, err));
  if (written != line.size()) return fail(fileError("write", path, ERROR_DISK_FULL));
  return {};
}

}  // namespace tessarock
