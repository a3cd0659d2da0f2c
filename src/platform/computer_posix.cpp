#include <dirent.h>

#include <cerrno>
#include <memory>

#include "base/text.h"
#include "platform/computer.h"
#include "platform/files.h"
#include "platform/os_error_posix.h"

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

Result<std::chrono::milliseconds> inputIdleTime() {
  return fail("this worker cannot see keyboard and mouse input on this system");
}

}  // namespace tessarock
