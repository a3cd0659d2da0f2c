#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/files.h"
#include "platform/os_error_posix.h"
#include "platform/state_files.h"
#include "platform/unique_fd_posix.h"

namespace tessarock {

// Terminals here take UTF-8 as it is.
void prepareNativeConsole() {}

Result<std::intptr_t> openLogFile(const std::string& path, std::uint64_t& size) {
  if (const std::string dir = directoryOf(path); !dir.empty()) TRY(makePrivateDirs(dir));
  // Not through a link: the log moves aside by its own name, and a link
  // planted in its place would send the lines elsewhere.
  UniqueFd fd(::open(path.c_str(),
                     O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY, 0600));
  if (!fd.open()) return fail(osError("open " + path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(osError("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return fail(path + " is not a regular file");
  // A file made earlier, or by hand, may be open to others; the log holds
  // what the console showed, which is the contributor's alone.
  if ((st.st_mode & 077) != 0 && ::fchmod(fd.get(), 0600) != 0)
    return fail(osError("chmod " + path, errno));
  size = static_cast<std::uint64_t>(st.st_size);
  return static_cast<std::intptr_t>(fd.release());
}

Status appendLogFile(std::intptr_t file, std::string_view data) {
  const int fd = static_cast<int>(file);
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(osError("write to the log", errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void closeLogFile(std::intptr_t file) { ::close(static_cast<int>(file)); }

Status moveLogFile(const std::string& from, const std::string& to) {
  if (std::rename(from.c_str(), to.c_str()) == 0 || errno == ENOENT) return {};
  return fail(osError("rename " + from, errno));
}

}  // namespace tessarock
