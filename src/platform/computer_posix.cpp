#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.h"
#include "platform/computer.h"
#include "platform/files.h"
#include "platform/os_error_posix.h"
#include "platform/unique_fd_posix.h"

namespace tessarock {
namespace {

struct DirCloser {
  void operator()(DIR* d) const { closedir(d); }
};

// One attribute file of a supply, trimmed ("Battery", "1").
Result<std::string> attribute(const std::string& supply, const char* name) {
  auto text = readFile(joinPath(supply, name));
  if (!text) return fail(std::move(text).error());
  return std::string(trimSpace(*text));
}

// The first bytes of a small /proc file, or "" when it cannot be read (the
// process ended, or hides it). One read: these files are made whole at the
// read.
std::string procFile(const std::string& path, std::size_t most) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.open()) return "";
  std::string data(most, '\0');
  ssize_t n = 0;
  do {
    n = ::read(fd.get(), data.data(), most);
  } while (n < 0 && errno == EINTR);
  data.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return data;
}

std::string_view fileName(std::string_view path) {
  const auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// The name of a process's program file: the exe link (only its owner and
// root may read it), else the first word of its command line (anyone may).
std::string programFile(const std::string& process) {
  char target[4096];
  const ssize_t n = ::readlink((process + "/exe").c_str(), target, sizeof target);
  if (n > 0 && static_cast<std::size_t>(n) < sizeof target) {
    std::string_view link(target, static_cast<std::size_t>(n));
    // A program replaced while it runs (an update) keeps its old file.
    constexpr std::string_view kDeleted = " (deleted)";
    if (link.ends_with(kDeleted)) link.remove_suffix(kDeleted.size());
    return std::string(fileName(link));
  }
  // A kernel thread (or a process that has ended) has no program file and
  // an empty command line; only a link there that may not be read is worth
  // the second file.
  if (errno == ENOENT) return "";
  const std::string cmdline = procFile(process + "/cmdline", 4096);
  return std::string(fileName(std::string_view(cmdline.c_str())));
}

bool isCharger(const std::string& type) {
  // Kernels before 5.x named USB chargers by their kind (USB_C, USB_PD ...).
  return type == "Mains" || type == "USB" || type.starts_with("USB_");
}

}  // namespace

Result<PowerSource> powerSource(const std::string& powerSupplyDir) {
  std::unique_ptr<DIR, DirCloser> dir(opendir(powerSupplyDir.c_str()));
  if (!dir) {
    // A kernel without the class (a container, a machine without ACPI
    // power supplies) has no battery to run on.
    if (errno == ENOENT) return PowerSource::kMains;
    return fail(osError("opendir " + powerSupplyDir, errno));
  }
  bool battery = false;
  bool charger = false;
  for (;;) {
    // Reading a supply's files may set errno; readdir tells its end from
    // its failure only by errno.
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(osError("readdir " + powerSupplyDir, errno));
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string supply = joinPath(powerSupplyDir, name);
    auto type = attribute(supply, "type");
    if (!type) return fail(std::move(type).error());
    if (*type == "Battery") {
      // A wireless mouse or headset reports its own battery, scope Device;
      // a battery slot may be empty.
      if (auto scope = attribute(supply, "scope"); scope && *scope == "Device") continue;
      if (auto present = attribute(supply, "present"); present && *present == "0") continue;
      battery = true;
    } else if (isCharger(*type)) {
      auto online = attribute(supply, "online");
      if (!online) return fail(std::move(online).error());
      if (*online != "0") charger = true;
    }
  }
  return battery && !charger ? PowerSource::kBattery : PowerSource::kMains;
}

Result<std::optional<std::string>> runningProgram(const std::vector<std::string>& names,
                                                  const std::string& procDir) {
  if (names.empty()) return std::optional<std::string>();
  std::unique_ptr<DIR, DirCloser> dir(opendir(procDir.c_str()));
  if (!dir) return fail(osError("opendir " + procDir, errno));
  // The earliest of `names` seen so far, as an index into it.
  std::size_t best = names.size();
  for (;;) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return fail(osError("readdir " + procDir, errno));
      break;
    }
    const char* name = entry->d_name;
    if (*name < '1' || *name > '9' || std::strspn(name, "0123456789") != std::strlen(name))
      continue;
    const std::string process = joinPath(procDir, name);
    std::string comm = procFile(process + "/comm", 64);
    if (comm.empty()) continue;  // ended since the folder was listed
    if (comm.back() == '\n') comm.pop_back();
    const std::string file = programFile(process);
    for (std::size_t i = 0; i < best; ++i) {
      if (linuxProcessMatches(names[i], comm, file)) {
        best = i;
        break;
      }
    }
    if (best == 0) break;
  }
  if (best == names.size()) return std::optional<std::string>();
  return std::optional<std::string>(names[best]);
}

bool sameNameIgnoringCase(std::string_view a, std::string_view b) {
  return equalsNoCaseASCII(a, b);
}

Result<std::chrono::milliseconds> inputIdleTime() {
  return fail("this worker cannot see keyboard and mouse input on this system");
}

}  // namespace tessarock
