// The outbox: reports that the site surely did not get, kept on disk in the
// state folder until it takes them, across stops, kills and restarts.
//
// One file per report in <state folder>/outbox, named after the moment it
// was kept, so that the names in byte order are the oldest first:
//   <ms since 1970, 13 digits>-<8 hex digits>.json      waiting
//   <same>.sending                                       on its way
// A report on its way when its worker died may have reached the site, and a
// second copy could be credited twice: such an entry is never sent again.
// Entries that cannot be decoded go to outbox/damaged/, entries older than
// a day to outbox/expired/; the worker never deletes either. Every entry is
// claimed by one process at a time (platform/state_files.h), so that two
// workers on one state folder never send the same report. Nothing here
// prints; the loop words what happened.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/state_files.h"
#include "site/task_fwd.h"

namespace tessarock {

// The version of the entry format; a later worker reads or sets aside what
// an earlier one wrote by it.
inline constexpr int kOutboxFormat = 1;
// A report kept longer than this is not sent: the site has long given its
// task to another worker. The age is the wall clock now against the kept-at
// time written in the entry (the wall clock then): the only clock that
// outlives the process.
inline constexpr std::chrono::hours kOutboxMaxAge{24};
// How far in the future a kept-at time may be before the entry counts as
// damaged. The clock that wrote it may since have been set back a little
// (a time sync after a boot is seconds to minutes off); more than this is
// not a clock correction but a wrong entry, and one that would otherwise
// wait for ever. An entry is thus never sent later than kOutboxMaxAge plus
// this after it was kept.
inline constexpr std::chrono::hours kOutboxFutureTolerance{1};

// Everything needed to send the same report again.
struct KeptReport {
  std::string taskId;
  ResultMap result;
  bool failed = false;
  // The task's RewardCredits, for the line once the site takes the report.
  std::int64_t rewardCredits = 0;
  // The ids the task was leased with: a restarted worker may have another
  // WORKER_ID, and the site knows the task by the one it handed it to.
  std::string workerId;
  std::string workerUserId;
  // When the report was first kept (whole milliseconds).
  std::chrono::system_clock::time_point keptAt;
};

// The entry's text: one compact JSON object with "format", "taskId",
// "result", "failed", "rewardCredits", "workerId", "workerUserId" and
// "keptAt" (milliseconds since 1970). Never the token or the API key.
Result<std::string> encodeOutboxEntry(const KeptReport& report);
// The report of an entry's text; an error naming what is wrong for text
// that is not an entry of kOutboxFormat, or whose kept-at time is before
// 1970 or more than kOutboxFutureTolerance after `now`.
Result<KeptReport> decodeOutboxEntry(std::string_view text,
                                     std::chrono::system_clock::time_point now);

// An entry this process holds. Dropping it lets go of the claim and leaves
// the file where it is, for a later attempt or a later start.
class OutboxEntry final {
 public:
  const KeptReport& report() const { return report_; }
  // The file's name in the outbox.
  const std::string& name() const { return name_; }
  // Marks the entry as on its way, before an attempt...
  Status sending();
  // ...and back as waiting after an attempt that surely did not reach the
  // site.
  Status waiting();
  // Removes the entry: the site took the report, or its failure is final.
  Status remove();

 private:
  friend class Outbox;
  OutboxEntry(ClaimedFile file, KeptReport report, std::string stem);
  Status rename(const char* suffix);

  ClaimedFile file_;
  KeptReport report_;
  std::string stem_;
  std::string name_;
};

// What taking an entry from the folder found.
struct OutboxTake {
  enum class Kind {
      // `entry` is this process's to send.
    kReady,
    // Held by another process, or already gone: nothing to do.
    kHeld,
    // Undecodable (`detail` says why); moved to damaged/ when `moved`.
    kDamaged,
    // Older than kOutboxMaxAge; moved to expired/ when `moved`.
    kExpired,
    // On its way when its worker died: never sent again. `entry` holds it
    // for the caller to remove once it has said so (a worker killed in
    // between leaves it to the next start, which says so again).
    kUnsure,
  };
  Kind kind = Kind::kHeld;
  std::optional<OutboxEntry> entry;
  // The report, when it could be read (every kind but kHeld and kDamaged).
  std::optional<KeptReport> report;
  std::string detail;
  // The move aside (or the removal) failed: why. The file then stays.
  std::optional<Error> moveError;
};

class Outbox final {
 public:
  // The outbox of the state folder `stateDir`: makes <stateDir>/outbox
  // (private, with the folders above it) and checks that files can be made
  // there. The error says why the folder cannot be used. Entries are
  // written through `write` (platform/state_files.h).
  static Result<Outbox> open(const std::string& stateDir, FileWrite write = systemFileWrite);

  const std::string& stateDir() const { return stateDir_; }
  const std::string& folder() const { return folder_; }

  // The names of the entries in the folder now, whoever holds them, oldest
  // first (a dead writer's leftovers are not entries).
  Result<std::vector<std::string>> entries() const;

  // Writes `report` as a new waiting entry, claimed by this process. On
  // any failure (a full disk) nothing is left in the folder.
  Result<OutboxEntry> keep(const KeptReport& report);

  // Claims the entry `name` (one of entries()) and reads it. An entry older
  // than kOutboxMaxAge at `now`, one that cannot be decoded (its kept-at
  // time checked against `now`), and one that
  // was on its way when its worker died are dealt with here as the kinds
  // say.
  OutboxTake take(const std::string& name, std::chrono::system_clock::time_point now);

  // Removes the leftovers of writers that died mid-write (removeLeftovers):
  // never a file another worker on this folder is writing now.
  void sweepLeftovers();

 private:
  Outbox(std::string stateDir, std::string folder, FileWrite write)
      : stateDir_(std::move(stateDir)), folder_(std::move(folder)), write_(write) {}

  std::string stateDir_;
  std::string folder_;
  FileWrite write_;
};

// ---- The console's words for the outbox ----

// The start line of a usable state folder: where it is and how many
// entries wait in its outbox.
std::string stateFolderLine(const std::string& stateDir, std::size_t waiting);
// The start line of a state folder that cannot be used (`stateDir` empty:
// none is known), with the reason.
std::string stateFolderUnusableLine(const std::string& stateDir, const Error& why);
// The line before the reports of an earlier run are sent.
std::string outboxFoundLine(std::size_t found);
// The line for an entry that take() dealt with rather than handed over
// ("" for kReady and kHeld).
std::string outboxTakeLine(const OutboxTake& taken, const std::string& name,
                           const std::string& folder);
// The line when a report cannot be written to the outbox.
std::string outboxKeepFailedLine(const std::string& taskId, const Error& why);
// The line when a report stays in the outbox for a later attempt.
std::string outboxParkedLine(const std::string& taskId);

}  // namespace tessarock
