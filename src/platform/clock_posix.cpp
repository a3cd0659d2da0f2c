#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "platform/clock.h"

namespace tessarock {
namespace {

// What identifies a zone file's content: a file put in its place (a new
// inode) or written over (a new time or size) is another zone.
struct FileIdentity {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  time_t mtime = 0;
  long mtimeNs = 0;
  off_t size = 0;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity identityOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_size};
}

// The file that a TZ value names, as the C library looks for it: an
// absolute path, or a name below TZDIR (/usr/share/zoneinfo by default).
std::string zoneFileOf(const std::string& tz) {
  std::string name = tz.starts_with(':') ? tz.substr(1) : tz;
  if (name.empty()) return "";
  if (name.starts_with('/')) return name;
  const char* dir = ::getenv("TZDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/usr/share/zoneinfo") + "/" + name;
}

// The same file, spelt otherwise: "//zone" for "/zone", "./Europe/Paris"
// for "Europe/Paris" (the colon kept).
std::string otherSpelling(const std::string& tz) {
  const std::size_t at = tz.starts_with(':') ? 1 : 0;
  std::string out = tz;
  out.insert(at, tz.compare(at, 1, "/") == 0 ? "/" : "./");
  return out;
}

// The C library (glibc) reads the zone again at tzset() when TZ is unset
// and /etc/localtime changed. When TZ is set it compares only TZ's text, so
// a file TZ names (TZ=:/etc/localtime is common) is read once and a zone
// changed in it is never followed. That file is watched here instead, and
// once it changed TZ is set to the other spelling of the same name, whose
// new text makes tzset() read the file again.
struct ZoneWatch {
  std::string tz;     // TZ as the environment gave it
  std::string other;  // its other spelling
  FileIdentity seen;
};

std::mutex gZoneMutex;
std::optional<ZoneWatch> gWatch;

void followZoneFile() {
  const char* raw = ::getenv("TZ");
  if (raw == nullptr || *raw == '\0') {
    gWatch.reset();
    return;
  }
  const std::string now = raw;
  if (!gWatch || (now != gWatch->tz && now != gWatch->other)) {
    gWatch = ZoneWatch{now, otherSpelling(now), identityOf(zoneFileOf(now))};
    return;
  }
  const FileIdentity file = identityOf(zoneFileOf(gWatch->tz));
  if (file == gWatch->seen) return;
  gWatch->seen = file;
  // A file that went is no longer read: TZ's own text then says the zone
  // (a rule such as EST5EDT), which the other spelling would not.
  const std::string& next = file.exists && now == gWatch->tz ? gWatch->other : gWatch->tz;
  // Only this text changes, and glibc never frees an old one: another
  // thread reading the environment meanwhile sees one spelling or the other.
  if (next != now) ::setenv("TZ", next.c_str(), 1);
}

}  // namespace

int localMinuteOfDay(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  {
    // The zone as the system has it now: a laptop that travels, or a zone
    // changed in the settings, is followed at the next look.
    std::lock_guard<std::mutex> lock(gZoneMutex);
    followZoneFile();
    tzset();
    if (localtime_r(&secs, &local) == nullptr) return 0;
  }
  return local.tm_hour * 60 + local.tm_min;
}

std::chrono::system_clock::time_point localDayStart(std::chrono::system_clock::time_point t,
                                                    int daysBack) {
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  if (localtime_r(&secs, &local) == nullptr) return t;
  local.tm_hour = 0;
  local.tm_min = 0;
  local.tm_sec = 0;
  // mktime carries a day of the month below 1 into the months before.
  local.tm_mday -= daysBack;
  // Whether daylight saving holds at that midnight is for mktime to find.
  local.tm_isdst = -1;
  const time_t start = mktime(&local);
  if (start == static_cast<time_t>(-1)) return t;
  return std::chrono::system_clock::from_time_t(start);
}

std::string localDateTimeText(std::chrono::system_clock::time_point t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm local {};
  static const bool zoneRead = (tzset(), true);
  (void)zoneRead;
  if (localtime_r(&secs, &local) == nullptr) return "0000-00-00 00:00:00";
  char buf[80];
  (void)std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                      local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return buf;
}

}  // namespace tessarock
