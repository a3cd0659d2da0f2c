// A disk that fills up, for the whole-or-nothing writes of the state files:
// each write puts what still fits and then fails as a full disk does
// (POSIX ENOSPC, Windows ERROR_DISK_FULL).
#pragma once

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/state_files.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace tessarock::fakes {

inline std::atomic<std::size_t> gDiskRoom{0};

inline std::int64_t writeToFillingDisk(std::intptr_t file, std::string_view data) {
  const std::size_t room = gDiskRoom.load();
  if (room == 0) {
#ifdef _WIN32
    SetLastError(ERROR_DISK_FULL);
#else
    errno = ENOSPC;
#endif
    return -1;
  }
  const std::int64_t n = systemFileWrite(file, data.substr(0, room));
  if (n > 0) gDiskRoom -= static_cast<std::size_t>(n);
  return n;
}

// The writer of a disk with room for `bytes` more bytes (one disk for the
// whole process: a test that takes it owns it).
inline FileWrite diskWithRoom(std::size_t bytes) {
  gDiskRoom = bytes;
  return writeToFillingDisk;
}

}  // namespace tessarock::fakes
