// Files that must survive a kill or a power cut at any instant, and claims
// on them between processes of the same user.
//
// A file is written whole or not at all: a temporary file in the same
// folder, flushed to disk, renamed into place, and the folder flushed after
// (Windows: a write-through move). A claim is an exclusive lock that the
// operating system drops when its holder ends, however it ends (POSIX
// flock, Windows LockFileEx), never a lock file that a dead process leaves
// behind. The writer of a file holds its claim from before the first byte
// until it lets go, so no other process can take a file that is still
// being written or sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tessarock {

// The start of the names of this seam's temporary files (a file being
// written, the probe of checkWritable, on Windows also one being removed);
// one that nobody claims is a dead process's leftover, safe to remove.
// A live writer claims its file right after making it; a sweep that takes
// the file in that moment wins it, and the writer starts again under a new
// name, so a sweep never makes a write or a probe fail.
inline constexpr std::string_view kTempFilePrefix = ".tmp-";

// A file this process holds the claim on. The claim ends when the object
// goes (the file stays), when the file is removed or moved through it, or
// when the process ends.
class ClaimedFile final {
 public:
  ClaimedFile() = default;
  ~ClaimedFile();
  ClaimedFile(ClaimedFile&& other) noexcept;
  ClaimedFile& operator=(ClaimedFile&& other) noexcept;
  ClaimedFile(const ClaimedFile&) = delete;
  ClaimedFile& operator=(const ClaimedFile&) = delete;

  // Where the file is; empty once it was removed or moved.
  const std::string& path() const { return path_; }
  bool held() const { return handle_ != kNone; }

 private:
  friend struct ClaimedFileAccess;
  static constexpr std::intptr_t kNone = -1;
  void release();

  std::string path_;
  // The open file that carries the lock (POSIX descriptor, Windows HANDLE).
  std::intptr_t handle_ = kNone;
};

// The folder the worker keeps its state in when WORKER_STATE_DIR is unset.
// POSIX: $XDG_STATE_HOME/tessarock-worker, or
// $HOME/.local/state/tessarock-worker when XDG_STATE_HOME is unset or not
// an absolute path. Windows: %LOCALAPPDATA%\Tessarock\Worker. An error when
// the base folder is not known (HOME or LOCALAPPDATA unset or relative).
Result<std::string> defaultStateDir();

// Creates `path` and every missing folder above it, each new one for its
// owner only (POSIX mode 0700; Windows: the protection it inherits from the
// per-user folder it is made in). An existing folder is used as it is; a
// file in the place of one is an error.
Status makePrivateDirs(const std::string& path);

// Creates, claims and removes a temporary file in `dir`: an error when
// files cannot be made or locked there (no permission, a read-only file
// system, no locks). Claimed until it is removed, as a written file is.
Status checkWritable(const std::string& dir);

// Writes some of `data` to the open file `file` (a POSIX descriptor, a
// Windows HANDLE) as the system's write does: how many bytes, or -1 with
// the system's error (errno, GetLastError()) set. The disk a new file's
// bytes go to; a test gives one that fills up.
using FileWrite = std::int64_t (*)(std::intptr_t file, std::string_view data);
// The system's own (POSIX write, Windows WriteFile).
std::int64_t systemFileWrite(std::intptr_t file, std::string_view data);

// Writes `data` to dir/name whole or not at all (see the top of this file),
// readable and writable by the owner only (POSIX 0600), and returns the
// claim on the new file. An existing file of that name is replaced. On any
// failure (a full disk among them) nothing is left behind: no temporary
// file, no partial file. The bytes go through `write`.
Result<ClaimedFile> writeClaimedFile(const std::string& dir, const std::string& name,
                                     std::string_view data, FileWrite write = systemFileWrite);

// Claims the file at `path`. nullopt when another process holds it, or when
// it is gone (removed or moved, also while the claim was being taken): a
// returned claim is always on the file that `path` names now.
Result<std::optional<ClaimedFile>> claimFile(const std::string& path);

// Removes the temporary files directly in `dir` that nobody claims: what
// writers that died mid-write left. Failures are passed over: what stays
// goes at a later sweep.
void removeLeftovers(const std::string& dir);

// The whole content of a claimed file.
Result<std::string> readClaimed(const ClaimedFile& file);

// Gives a claimed file the new name `name` in its own folder, durably,
// keeping the claim (an existing file of that name is replaced).
Status renameClaimed(ClaimedFile& file, const std::string& name);

// Removes a claimed file, durably (the folder is flushed); the claim ends.
Status removeClaimed(ClaimedFile& file);

// Moves a claimed file into `toDir` (made with makePrivateDirs when
// missing) under its own name, durably; the claim ends.
Status moveClaimed(ClaimedFile& file, const std::string& toDir);

// The names of the plain files directly in `dir`, in ascending byte order
// (no folders, no "." or "..").
Result<std::vector<std::string>> listFiles(const std::string& dir);

// Whether `dir` is a folder (false too when it cannot be looked at).
bool folderExists(const std::string& dir);

// Appends `line` (which should end in a line break) to dir/name in one
// write to a file opened for appending only (POSIX O_APPEND, Windows
// FILE_APPEND_DATA), so that lines that two processes append at the same
// time never mix. The file is made when missing, readable and writable by
// the owner only (POSIX 0600), and `dir` with makePrivateDirs. Not flushed
// to disk: a line lost in a power cut costs less than a flush per line. An
// error when the line could not be written whole (a full disk among the
// reasons; the reader skips the partial line it may leave).
Status appendLine(const std::string& dir, const std::string& name, std::string_view line);

}  // namespace tessarock
