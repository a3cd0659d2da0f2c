/*
 * Carries out the file operations with POSIX calls and turns a failed call's errno into an error
 * naming the operation and the path. The path helpers work on text alone and never touch the disk.
 * Directory creation draws random names until mkdir accepts one, and the read and write loops
 * carry on after signals and partial transfers.
 */
#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/files.h"
#include "platform/os_error_posix.h"
#include "platform/random.h"
#include "platform/unique_fd_posix.h"

namespace tessarock {
namespace {

Error fileError(const std::string& op, const std::string& path, int err) {
  return osError(op + " " + path, err);
}

using Fd = UniqueFd;

}  // namespace

Result<std::string> executablePath() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return fail(fileError("readlink", "/proc/self/exe", errno));
  // readlink adds no closing zero, so its return value is the only source of the length.
  buf.resize(static_cast<std::size_t>(n));
  return buf;
}

std::string directoryOf(const std::string& path) {
  const auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return "";
  // The root keeps its slash: "/app" gives "/", while "/usr/bin" gives "/usr".
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

Result<std::string> readFile(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  std::string data;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("read", path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  return data;
}

Result<std::string> makeTempDir(const std::string& prefix) {
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = (tmp != nullptr && *tmp != '\0') ? tmp : "/tmp";
  for (int attempt = 0; attempt < 10000; ++attempt) {
    const auto bytes = randomBytes(4);
    std::uint32_t r = 0;
    // Shifts the bytes in, first one highest: 0, 0, 1, 2 becomes 258.
    for (unsigned char b : bytes) r = (r << 8) | b;
    const std::string path = joinPath(base, prefix + std::to_string(r));
    if (::mkdir(path.c_str(), 0700) == 0) return path;
    // mkdir fails on a name already taken, so a returned path was created by this call; errors
    // other than EEXIST end the search at once.
    if (errno != EEXIST) return fail(fileError("mkdir", path, errno));
  }
  return fail("mkdir " + joinPath(base, prefix + "*") + ": too many collisions");
}

Status writePrivateFile(const std::string& path, const std::string& data) {
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link. The mode counts
  // only for a new file, so the fchmod below also narrows an existing one.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (fd.get() < 0) return fail(fileError("open", path, errno));
  // The mode given to open() is filtered by the umask; make it exact.
  if (::fchmod(fd.get(), 0600) != 0) return fail(fileError("chmod", path, errno));
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileError("write", path, errno));
    }
    // write may take less than asked: after 4 of 10 bytes, the next round sends 6 from offset 4.
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because close can still report a failed write.
  if (::close(fd.release()) != 0) return fail(fileError("close", path, errno));
  return {};
}

Status removeTree(const std::string& path) {
  auto removeOne = [](const char* p, const struct stat*, int, struct FTW*) {
    // An entry that has already vanished counts as removed; -1 stops the walk.
    return ::remove(p) == 0 || errno == ENOENT ? 0 : -1;
  };
  // FTW_DEPTH visits contents before their directory, which must be empty to be removed; FTW_PHYS
  // removes links themselves rather than following them.
  if (::nftw(path.c_str(), removeOne, 16, FTW_DEPTH | FTW_PHYS) != 0) {
    if (errno == ENOENT) return {};
    return fail(fileError("remove", path, errno));
  }
  return {};
}

}  // namespace tessarock
