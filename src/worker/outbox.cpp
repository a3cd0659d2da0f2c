/*
 * Keeps reports on disk, one JSON file for each, with the file's state in its name: ".json" waits
 * and ".sending" is on its way. keep() writes a new file and returns it claimed; after a restart,
 * entries() lists the names and take() claims one, decodes it and sorts it into ready, unsure,
 * expired or damaged. The OutboxEntry handed out owns the claim, and its methods rename or remove
 * the file as the sending goes on. The functions at the end turn these results into console lines.
 */
#include "worker/outbox.h"

#include <cstdio>
#include <utility>

#include "base/json.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/random.h"
#include "site/task.h"

namespace tessarock {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

constexpr std::string_view kWaiting = ".json";
constexpr std::string_view kSending = ".sending";

// Where the outbox sets aside what it will not send.
constexpr std::string_view kDamagedFolder = "damaged";
constexpr std::string_view kExpiredFolder = "expired";

Error badEntry(const std::string& why) { return Error("not an outbox entry: " + why); }

// "\"key\" " followed by `what`, built by appending (gcc 12 warns falsely
// about a chain of + starting with a short literal).
Error badKey(const char* key, std::string_view what) {
  std::string why = "\"";
  why.append(key).append("\" ").append(what);
  return badEntry(why);
}

Result<std::string> text(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fail(badKey(key, "is missing"));
  if (!it->is_string()) return fail(badKey(key, "is " + std::string(jsonKind(*it)) + ", not string"));
  return it->get<std::string>();
}

// An integer literal within 64 bits.
Result<std::int64_t> integer(const Json& entry, const char* key) {
  const auto it = entry.find(key);
  if (it == entry.end()) return fail(badKey(key, "is missing"));
  // is_number_integer() holds for unsigned values too, so those are left to the next check, which
  // bounds them: 9223372036854775808 is refused there instead of wrapping to a negative number. A
  // literal such as 5.0 is a floating-point value and fails both.
  if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
  if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
    return static_cast<std::int64_t>(it->get<std::uint64_t>());
  return fail(badKey(key, "is not a whole number"));
}

// Padding to 13 digits makes names sort as text in the order of their times: 1500 ms gives
// "0000000001500-" and then the random part, which tells apart reports kept in the same
// millisecond. A time before 1970 counts as 0.
std::string stemOf(system_clock::time_point keptAt) {
  const auto ms = std::chrono::duration_cast<milliseconds>(keptAt.time_since_epoch()).count();
  char digits[32];
  (void)std::snprintf(digits, sizeof digits, "%013lld", static_cast<long long>(ms < 0 ? 0 : ms));
  return std::string(digits) + "-" + randomHex(4);
}

// The stem of an entry's name and whether it was on its way; nullopt for a
// name that is no entry's.
std::optional<std::pair<std::string, bool>> parseName(std::string_view name) {
  // This also rules out a bare ".json" or ".sending", so a stem returned below is not empty.
  if (name.starts_with('.')) return std::nullopt;
  if (name.ends_with(kWaiting))
    return std::pair{std::string(name.substr(0, name.size() - kWaiting.size())), false};
  if (name.ends_with(kSending))
    return std::pair{std::string(name.substr(0, name.size() - kSending.size())), true};
  return std::nullopt;
}

}  // namespace

// Writes all the keys that decodeOutboxEntry() insists on, so the two must change together. A
// report without a result gets an explicit null, since a missing key would make the entry damaged
// when read back. keptAt is cut to whole milliseconds.
Result<std::string> encodeOutboxEntry(const KeptReport& report) {
  const auto keptAt =
      std::chrono::duration_cast<milliseconds>(report.keptAt.time_since_epoch()).count();
  const Json entry = {
      {"format", kOutboxFormat},
      {"taskId", report.taskId},
      {"result", report.result ? *report.result : Json(nullptr)},
      {"failed", report.failed},
      {"rewardCredits", report.rewardCredits},
      {"workerId", report.workerId},
      {"workerUserId", report.workerUserId},
      {"keptAt", static_cast<std::int64_t>(keptAt)},
  };
  return encodeJSON(entry);
}

// Stops at the first key that is missing or of the wrong kind, and the caller then treats the
// whole entry as damaged. Keys it does not know are ignored. `now` serves only to bound keptAt.
Result<KeptReport> decodeOutboxEntry(std::string_view text, system_clock::time_point now) {
  // Integers stay integers here: the credits and the time must be whole.
  auto parsed = parseJSONRaw(text);
  if (!parsed) return fail(badEntry(parsed.error().message()));
  const Json& entry = *parsed;
  if (!entry.is_object()) return fail(badEntry("a JSON " + std::string(jsonKind(entry))));
  auto format = integer(entry, "format");
  if (!format) return fail(format.error());
  // Checked before the other keys, so an entry in another format is refused for its format and not
  // for a key that format may lack.
  if (*format != kOutboxFormat)
    return fail(Error("format " + std::to_string(*format) + " is not one this worker reads (" +
                      std::to_string(kOutboxFormat) + ")"));
  KeptReport r;
  // Qualified, because the parameter `text` hides the helper of that name.
  auto taskId = tessarock::text(entry, "taskId");
  if (!taskId) return fail(taskId.error());
  r.taskId = std::move(*taskId);
  const auto result = entry.find("result");
  if (result == entry.end()) return fail(badKey("result", "is missing"));
  if (!result->is_null() && !result->is_object())
    return fail(badKey("result", "is " + std::string(jsonKind(*result)) + ", not object"));
  if (result->is_object()) {
    // As the task's runner made it: every number a double.
    Json map = *result;
    numbersToDouble(map);
    r.result = std::move(map);
  }
  const auto failed = entry.find("failed");
  if (failed == entry.end() || !failed->is_boolean())
    return fail(badKey("failed", "is missing or not true or false"));
  r.failed = failed->get<bool>();
  auto credits = integer(entry, "rewardCredits");
  if (!credits) return fail(credits.error());
  r.rewardCredits = *credits;
  auto workerId = tessarock::text(entry, "workerId");
  if (!workerId) return fail(workerId.error());
  r.workerId = std::move(*workerId);
  auto workerUserId = tessarock::text(entry, "workerUserId");
  if (!workerUserId) return fail(workerUserId.error());
  r.workerUserId = std::move(*workerUserId);
  auto keptAt = integer(entry, "keptAt");
  if (!keptAt) return fail(keptAt.error());
  // Bounded while still a count of milliseconds: a time far from now would
  // overflow the clock's finer duration, and the age taken from it.
  const auto latest =
      std::chrono::duration_cast<milliseconds>((now + kOutboxFutureTolerance).time_since_epoch());
  if (*keptAt < 0) return fail(badKey("keptAt", "is before 1970"));
  // A little ahead of the clock is accepted, so the age that take() computes can be negative; it
  // then counts as fresh.
  if (*keptAt > latest.count())
    return fail(badKey("keptAt", "is more than " + std::to_string(kOutboxFutureTolerance.count()) +
                                     " h after this computer's clock"));
  r.keptAt = system_clock::time_point(milliseconds(*keptAt));
  return r;
}

OutboxEntry::OutboxEntry(ClaimedFile file, KeptReport report, std::string stem)
    : file_(std::move(file)), report_(std::move(report)), stem_(std::move(stem)) {
  // Read from file_, as the parameter has been moved from by now. Either kind of slash ends the
  // folder part, so "outbox\a.json" and "outbox/a.json" both give "a.json".
  const std::string path = file_.path();
  const auto sep = path.find_last_of("/\\");
  name_ = sep == std::string::npos ? path : path.substr(sep + 1);
}

// Swaps the suffix and keeps the stem, so the time and the random part stay the same through all
// renames. Asking for the name the file already has succeeds without touching the disk.
Status OutboxEntry::rename(const char* suffix) {
  const std::string name = stem_ + suffix;
  if (name == name_) return {};
  TRY(renameClaimed(file_, name));
  // Reached only when the rename worked; after a failure name_ still matches the file, and a later
  // call tries again.
  name_ = name;
  return {};
}

// The suffixes are views of whole literals, so data() ends in a null character as rename() needs.
// A file still named ".sending" when it is next taken is what take() reports as kUnsure.
Status OutboxEntry::sending() { return rename(kSending.data()); }
Status OutboxEntry::waiting() { return rename(kWaiting.data()); }
Status OutboxEntry::remove() { return removeClaimed(file_); }

// Fails before an Outbox exists when the folder cannot be made or written to, so the trouble shows
// at start and not at the first report to keep.
Result<Outbox> Outbox::open(const std::string& stateDir, FileWrite write) {
  if (stateDir.empty()) return fail("no folder given");
  const std::string folder = joinPath(stateDir, "outbox");
  TRY(makePrivateDirs(folder));
  TRY(checkWritable(folder));
  return Outbox(stateDir, folder, write);
}

// Lists both waiting and sending names without claiming them. A file may be gone or claimed by the
// time its name reaches take().
Result<std::vector<std::string>> Outbox::entries() const {
  auto names = listFiles(folder_);
  if (!names) return fail(names.error());
  std::vector<std::string> out;
  for (std::string& name : *names)
    if (parseName(name)) out.push_back(std::move(name));
  return out;
}

// The entry returned holds the claim on the new file, so the caller can go on to send the report
// without taking it first. On failure the caller's report is untouched, as it is passed by const
// reference.
Result<OutboxEntry> Outbox::keep(const KeptReport& report) {
  auto text = encodeOutboxEntry(report);
  if (!text) return fail(text.error());
  std::string stem = stemOf(report.keptAt);
  auto file = writeClaimedFile(folder_, stem + std::string(kWaiting), *text, write_);
  if (!file) return fail(file.error());
  return OutboxEntry(std::move(*file), report, std::move(stem));
}

OutboxTake Outbox::take(const std::string& name, system_clock::time_point now) {
  OutboxTake out;
  const auto parsed = parseName(name);
  // A name that is no entry's returns `out` as constructed, and so does a file that claimFile()
  // gives no claim for.
  if (!parsed) return out;
  auto claimed = claimFile(joinPath(folder_, name));
  if (!claimed) {
    out.kind = OutboxTake::Kind::kDamaged;
    out.detail = claimed.error().message();
    // The same message goes into both detail and moveError; outboxTakeLine() knows by their being
    // equal that the file could not even be opened.
    out.moveError = claimed.error();
    return out;
  }
  if (!claimed->has_value()) return out;
  ClaimedFile file = std::move(**claimed);

  // Moves the file while it is still claimed. When the move fails, the kind stands and moveError
  // says why the file is still in the outbox.
  auto setAside = [&](OutboxTake::Kind kind, std::string_view folder) {
    out.kind = kind;
    if (auto moved = moveClaimed(file, joinPath(folder_, std::string(folder))); !moved)
      out.moveError = moved.error();
    // `out` is captured by reference, so a plain return would copy it; the move has to be spelled
    // out.
    return std::move(out);
  };

  auto content = readClaimed(file);
  if (!content) {
    out.detail = content.error().message();
    return setAside(OutboxTake::Kind::kDamaged, kDamagedFolder);
  }
  auto report = decodeOutboxEntry(*content, now);
  if (!report) {
    out.detail = report.error().message();
    return setAside(OutboxTake::Kind::kDamaged, kDamagedFolder);
  }
  // Copied before the report is moved into an entry below, since outboxTakeLine() reads the task's
  // id from here.
  out.report = *report;
  // Comes before the age check, so an old ".sending" file is unsure and not expired. It is not
  // moved here: the caller gets the entry, claim included, and settles it.
  if (parsed->second) {
    // Its worker died while it was on its way: the site may have it.
    out.kind = OutboxTake::Kind::kUnsure;
    out.entry = OutboxEntry(std::move(file), std::move(*report), parsed->first);
    return out;
  }
  // An entry exactly kOutboxMaxAge old is still ready; one clock tick more and it is expired.
  if (now - report->keptAt > kOutboxMaxAge) return setAside(OutboxTake::Kind::kExpired, kExpiredFolder);
  out.kind = OutboxTake::Kind::kReady;
  out.entry = OutboxEntry(std::move(file), std::move(*report), parsed->first);
  return out;
}

void Outbox::sweepLeftovers() { removeLeftovers(folder_); }

namespace {

// With "waits" and "wait", 1 gives "1 kept report waits" and 3 gives "3 kept reports wait".
std::string reports(std::size_t n, const char* one, const char* many) {
  return n == 1 ? "1 kept report " + std::string(one)
                : std::to_string(n) + " kept reports " + std::string(many);
}

}  // namespace

std::string stateFolderLine(const std::string& stateDir, std::size_t waiting) {
  return "State folder: " + stateDir + "; " +
         (waiting == 0 ? std::string("no kept report waits") : reports(waiting, "waits", "wait")) +
         " in it.";
}

std::string stateFolderUnusableLine(const std::string& stateDir, const Error& why) {
  // An empty folder name, which Outbox::open() refuses, has its own words because there is no path
  // to show.
  const std::string which = stateDir.empty() ? "none known" : "cannot use " + stateDir;
  return "State folder: " + which + " (" + why.message() +
         "), so reports the site could not take are kept in memory only and lost when the worker "
         "stops. Set WORKER_STATE_DIR to a folder you may write to.";
}

std::string outboxFoundLine(std::size_t found) {
  return "Outbox: " + reports(found, "found", "found") + "; sending " +
         (found == 1 ? "it" : "them") + " before the first lease.";
}

// Words for what take() found, without a line end; empty for kReady and kHeld, which need no line.
// The expired and unsure cases read taken.report, so it must be set for them, as take() does. The
// damaged case names the file instead, as there may be no report to name.
std::string outboxTakeLine(const OutboxTake& taken, const std::string& name,
                           const std::string& folder) {
  const std::string aside =
      taken.moveError ? " It could not be moved aside: " + taken.moveError->message() + "." : "";
  switch (taken.kind) {
    case OutboxTake::Kind::kDamaged:
      // Equal messages mean that claiming failed and no move was tried, so the line says that the
      // file stays and leaves out `aside`, which would repeat the reason.
      if (taken.moveError && taken.detail == taken.moveError->message())
        return "Outbox: " + name + " cannot be opened (" + taken.detail + "); it stays.";
      if (taken.moveError) return "Outbox: " + name + " cannot be read (" + taken.detail + ")." + aside;
      return "Outbox: " + name + " cannot be read (" + taken.detail + "); moved to " +
             joinPath(folder, std::string(kDamagedFolder)) + ".";
    case OutboxTake::Kind::kExpired:
      return "Outbox: the report for " + taken.report->taskId + " was kept more than 24 h ago (" +
             toRFC3339(taken.report->keptAt) +
             "), so the site has given its task to another worker; " +
             (taken.moveError ? "not sent." + aside
                              : "moved to " + joinPath(folder, std::string(kExpiredFolder)) +
                                    ", not sent.");
    case OutboxTake::Kind::kUnsure:
      return "Outbox: the report for " + taken.report->taskId +
             " was on its way when its worker stopped; the site may have it, so it is not sent "
             "again." + aside;
    case OutboxTake::Kind::kReady:
    case OutboxTake::Kind::kHeld:
      break;
  }
  return "";
}

std::string outboxKeepFailedLine(const std::string& taskId, const Error& why) {
  return "Outbox: cannot keep the report for " + taskId + " on disk (" + why.message() +
         "); it is kept in memory only.";
}

std::string outboxParkedLine(const std::string& taskId) {
  return "Outbox: the report for " + taskId +
         " waits in the outbox; it is sent again once the site answers.";
}

}  // namespace tessarock
