#include "platform/state_files.h"

#include <utility>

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
    release();
    path_ = std::move(other.path_);
    handle_ = other.handle_;
    other.handle_ = kNone;
    other.path_.clear();
  }
  return *this;
}

}  // namespace tessarock
