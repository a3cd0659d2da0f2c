#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/env.h"
#include "platform/files.h"
#include "platform/os_error_posix.h"
#include "platform/random.h"
#include "platform/state_files.h"
#include "platform/unique_fd_posix.h"

namespace tessarock {

struct ClaimedFileAccess {
  static ClaimedFile make(std::string path, int fd) {
    ClaimedFile f;
    f.path_ = std::move(path);
    f.handle_ = fd;
    return f;
  }
  static int fd(const ClaimedFile& f) { return static_cast<int>(f.handle_); }
  static void setPath(ClaimedFile& f, std::string path) { f.path_ = std::move(path); }
  static void forget(ClaimedFile& f) {
    f.release();
    f.path_.clear();
  }
};

namespace {

Error fileError(const std::string& op, const std::string& path, int err) {
  return osError(op + " " + path, err);
}

std::string randomName() { return randomHex(8); }

// Flushes the folder itself, so that a name created, renamed or removed in
// it is on disk too, not only the file's bytes.
Status syncDir(const std::string& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.open()) return fail(fileError("open", dir, errno));
  if (::fsync(fd.get()) != 0) return fail(fileError("fsync", dir, errno));
  return {};
}

Status writeAll(int fd, std::string_view data, const std::string& path, FileWrite write) {
  for (std::size_t done = 0; done < data.size();) {
    const std::int64_t n = write(fd, data.substr(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", path, errno));
    }
    // Nothing written and no error: a disk with no room left.
    if (n == 0) return fail(fileError("write", path, ENOSPC));
    done += static_cast<std::size_t>(n);
  }
  return {};
}

// Takes the lock without waiting; false when another open file holds it.
Result<bool> lockNow(int fd, const std::string& path) {
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return false;
    return fail(fileError("flock", path, errno));
  }
}

std::string baseName(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

void ClaimedFile::release() {
  // Closing the last descriptor of the open file drops its flock.
  if (handle_ != kNone) ::close(static_cast<int>(handle_));
  handle_ = kNone;
}

Result<std::string> defaultStateDir() {
  constexpr std::string_view kName = "tessarock-worker";
  if (auto xdg = getEnv("XDG_STATE_HOME"); xdg && xdg->starts_with('/'))
    return joinPath(*xdg, std::string(kName));
  auto home = getEnv("HOME");
  if (!home || home->empty()) return fail("HOME is not set");
  if (!home->starts_with('/')) return fail("HOME=" + *home + " is not an absolute path");
  return joinPath(joinPath(*home, ".local/state"), std::string(kName));
}

Status makePrivateDirs(const std::string& path) {
  if (path.empty()) return fail("mkdir: empty path");
  // Every prefix that ends before a slash, then the whole path.
  std::size_t at = path.find_first_not_of('/');
  for (;;) {
    const std::size_t slash = path.find('/', at);
    const std::string prefix = path.substr(0, slash);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0700) != 0) {
      // An existing folder is fine, whatever mkdir said about it (some file
      // systems say EACCES or EROFS before EEXIST).
      const int err = errno;
      struct stat st {};
      if (::stat(prefix.c_str(), &st) != 0) return fail(fileError("mkdir", prefix, err));
      if (!S_ISDIR(st.st_mode)) return fail(fileError("mkdir", prefix, ENOTDIR));
    }
    if (slash == std::string::npos) return {};
    at = path.find_first_not_of('/', slash);
    if (at == std::string::npos) return {};
  }
}

namespace {

// Opens `path` to claim it: nullopt when it is gone.
Result<std::optional<UniqueFd>> openToClaim(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.open()) return std::optional<UniqueFd>{std::move(fd)};
  if (errno == ENOENT) return std::optional<UniqueFd>{};
  return fail(fileError("open", path, errno));
}

// Claims the open file `fd` if `path` still names it.
Result<std::optional<ClaimedFile>> claimOpen(UniqueFd fd, const std::string& path) {
  auto locked = lockNow(fd.get(), path);
  if (!locked) return fail(locked.error());
  if (!*locked) return std::optional<ClaimedFile>{};
  // The holder before us may have removed the file, or moved it aside, or
  // a new file may have taken the name, while we waited to open or lock:
  // the lock is ours only if `path` still names the very file we opened.
  struct stat held {};
  struct stat named {};
  if (::fstat(fd.get(), &held) != 0) return fail(fileError("stat", path, errno));
  if (::stat(path.c_str(), &named) != 0) {
    if (errno == ENOENT) return std::optional<ClaimedFile>{};
    return fail(fileError("stat", path, errno));
  }
  if (held.st_dev != named.st_dev || held.st_ino != named.st_ino || held.st_nlink == 0)
    return std::optional<ClaimedFile>{};
  return std::optional<ClaimedFile>{ClaimedFileAccess::make(path, fd.release())};
}

// How many names a new file gets at most. Each try is lost only to a
// sweep of another process that lists the folder in the microseconds
// between the file's making and its claim.
constexpr int kNewFileTries = 8;

// A new temporary file in `dir`, claimed by this process. A sweep may take
// the file in the moment between its making and its claim, for a dead
// writer's leftover, and remove it: then a new name is tried, so that the
// sweep never makes this write fail. `probe` words a failure to make it as
// checkWritable does.
Result<ClaimedFile> newClaimedFile(const std::string& dir, bool probe) {
  for (int tries = 1;; ++tries) {
    const std::string temp = joinPath(dir, std::string(kTempFilePrefix) + randomName());
    UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd.open())
      return fail(probe ? fileError("create a file in", dir, errno) : fileError("create", temp, errno));
    auto claimed = claimOpen(std::move(fd), temp);
    if (claimed && claimed->has_value()) return std::move(**claimed);
    ::unlink(temp.c_str());
    if (!claimed) return fail(claimed.error());
    if (tries == kNewFileTries) return fail(Error("flock " + temp + ": held by another process"));
  }
}

}  // namespace

Status checkWritable(const std::string& dir) {
  auto probe = newClaimedFile(dir, true);
  if (!probe) return fail(probe.error());
  // Removed while the claim is held: no sweep can have taken it.
  if (::unlink(probe->path().c_str()) != 0) return fail(fileError("remove", probe->path(), errno));
  return {};
}

std::int64_t systemFileWrite(std::intptr_t file, std::string_view data) {
  return ::write(static_cast<int>(file), data.data(), data.size());
}

Result<ClaimedFile> writeClaimedFile(const std::string& dir, const std::string& name,
                                     std::string_view data, FileWrite write) {
  // Claimed before the first byte: another process that lists the folder
  // now must not take this file for a dead writer's leftover.
  auto made = newClaimedFile(dir, false);
  if (!made) return fail(made.error());
  ClaimedFile claim = std::move(*made);
  const std::string temp = claim.path();
  const std::string path = joinPath(dir, name);
  const int fd = ClaimedFileAccess::fd(claim);
  // From here on every failure removes the temporary file.
  auto failed = [&](Error e) {
    ::unlink(temp.c_str());
    return fail(std::move(e));
  };
  // The mode given to open() is filtered by the umask; make it exact.
  if (::fchmod(fd, 0600) != 0) return failed(fileError("chmod", temp, errno));
  if (auto w = writeAll(fd, data, temp, write); !w) return failed(w.error());
  if (::fsync(fd) != 0) return failed(fileError("fsync", temp, errno));
  if (::rename(temp.c_str(), path.c_str()) != 0)
    return failed(fileError("rename " + temp + " to", path, errno));
  // Renamed: the file is whole under its name. Without the folder flushed
  // a power cut could still lose the name, so a failure here is reported;
  // the file itself stays and its claim goes with the error.
  if (auto s = syncDir(dir); !s) {
    ::unlink(path.c_str());
    return fail(s.error());
  }
  ClaimedFileAccess::setPath(claim, path);
  return claim;
}

Result<std::optional<ClaimedFile>> claimFile(const std::string& path) {
  auto fd = openToClaim(path);
  if (!fd) return fail(fd.error());
  if (!fd->has_value()) return std::optional<ClaimedFile>{};
  return claimOpen(std::move(**fd), path);
}

Result<std::string> readClaimed(const ClaimedFile& file) {
  const int fd = ClaimedFileAccess::fd(file);
  std::string data;
  char buf[16384];
  for (off_t offset = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", file.path(), errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    offset += n;
  }
  return data;
}

Status renameClaimed(ClaimedFile& file, const std::string& name) {
  const std::string from = file.path();
  const std::string dir = directoryOf(from);
  const std::string to = joinPath(dir, name);
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(fileError("rename " + from + " to", to, errno));
  ClaimedFileAccess::setPath(file, to);
  return syncDir(dir);
}

Status removeClaimed(ClaimedFile& file) {
  const std::string path = file.path();
  // Removed while the claim is held: a process that opened the file and
  // waits for the lock then finds the name gone.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return fail(fileError("remove", path, errno));
  ClaimedFileAccess::forget(file);
  return syncDir(directoryOf(path));
}

Status moveClaimed(ClaimedFile& file, const std::string& toDir) {
  const std::string from = file.path();
  TRY(makePrivateDirs(toDir));
  const std::string to = joinPath(toDir, baseName(from));
  if (::rename(from.c_str(), to.c_str()) != 0)
    return fail(fileError("rename " + from + " to", to, errno));
  ClaimedFileAccess::forget(file);
  TRY(syncDir(toDir));
  return syncDir(directoryOf(from));
}

Result<std::vector<std::string>> listFiles(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(fileError("open", dir, errno));
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    bool plain = e->d_type == DT_REG;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      plain = ::lstat(joinPath(dir, name).c_str(), &st) == 0 && S_ISREG(st.st_mode);
    }
    if (plain) names.push_back(name);
    errno = 0;
  }
  const int err = errno;
  ::closedir(d);
  if (err != 0) return fail(fileError("read", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

bool folderExists(const std::string& dir) {
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

Status appendLine(const std::string& dir, const std::string& name, std::string_view line) {
  const std::string path = joinPath(dir, name);
  // O_NOFOLLOW: the line goes to a file of the folder, never through a
  // link to somewhere else.
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW;
  UniqueFd fd(::open(path.c_str(), kFlags, 0600));
  // The folders are made only when missing: an append is one open, one
  // write and one close on every other call.
  if (!fd.open() && errno == ENOENT) {
    TRY(makePrivateDirs(dir));
    fd = UniqueFd(::open(path.c_str(), kFlags, 0600));
  }
  if (!fd.open()) return fail(fileError("open", path, errno));
  // One write(): with O_APPEND the system puts the whole buffer at the end
  // in one step, so a line from another process lands before or after it,
  // never inside. A write cut short by a signal or a full disk is not
  // completed by a second write, which could land after another process's
  // line; the partial line is left for the reader to skip.
  ssize_t n = 0;
  do {
    n = ::write(fd.get(), line.data(), line.size());
  } while (n < 0 && errno == EINTR);
  if (n < 0) return fail(fileError("write", path, errno));
  if (static_cast<std::size_t>(n) != line.size()) return fail(fileError("write", path, ENOSPC));
  return {};
}

}  // namespace tessarock
