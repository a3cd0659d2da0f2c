/*
 * Hands a claim from one object to another so that a single owner closes its handle, and sweeps a
 * folder by claiming each temporary file before removing it.
 */
#include "platform/state_files.h"

#include <utility>

#include "platform/files.h"

namespace tessarock {

// Ownership of a claim moves whole; dropping it is the platform's (release()).
ClaimedFile::~ClaimedFile() { release(); }

ClaimedFile::ClaimedFile(ClaimedFile&& other) noexcept
    : path_(std::move(other.path_)), handle_(other.handle_) {
  other.handle_ = kNone;
  other.path_.clear();
}

ClaimedFile& ClaimedFile::operator=(ClaimedFile&& other) noexcept {
  if (this != &other) {
    // Without this the old handle would leak, its lock held until the process ends.
    release();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = kNone;
    other.path_.clear();
  }
  return *this;
}

void removeLeftovers(const std::string& dir) {
  auto names = listFiles(dir);
  if (!names) return;
  for (const std::string& name : *names) {
    if (!name.starts_with(kTempFilePrefix)) continue;
    auto claimed = claimFile(joinPath(dir, name));
    // If removal fails, `claimed` still drops the lock as this pass ends, so a later sweep can
    // retry.
    if (claimed && claimed->has_value()) (void)removeClaimed(**claimed);
  }
}

}  // namespace tessarock
