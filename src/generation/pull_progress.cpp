/*
 * Turns the bytes of a streamed pull into JSON lines, and these into console text. PullStream
 * gathers pieces in pending_ until a line feed comes, decodes the line, and either records an
 * outcome (error_, succeeded_) or hands an update to the callback. PullProgress::update takes such
 * an update with the current time and returns text only when a line is due. finish() must follow
 * the last feed(), or a last line without its line feed is lost.
 */
#include "generation/pull_progress.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "base/json.h"
#include "base/text.h"

namespace tessarock {
namespace {

constexpr auto kTerminalEvery = std::chrono::milliseconds(250);
constexpr auto kQuietAtMost = std::chrono::seconds(30);
// A status is the server's text; a console line keeps a sane part of it.
constexpr std::size_t kMaxStatus = 120;

// A byte count, or nullopt when it is absent, not a number or negative. The bound 9.0e18 lies
// below the largest int64, about 9.22e18, so the cast cannot overflow.
std::optional<std::int64_t> count(const Json& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return std::nullopt;
  const double v = it->get<double>();
  if (!std::isfinite(v) || v < 0 || v > 9.0e18) return std::nullopt;
  return static_cast<std::int64_t>(v);
}

std::string oneDecimal(double v) {
  char buf[32];
  (void)std::snprintf(buf, sizeof buf, "%.1f", v);
  return buf;
}

}  // namespace

bool PullStream::feed(std::string_view piece, const OnUpdate& onUpdate) {
  // After a failure the rest is read and dropped: ending the transfer early
  // would turn the server's own error reply into a transport failure.
  if (error_) return !overflow_;
  while (!piece.empty()) {
    const auto nl = piece.find('\n');
    const std::string_view part = piece.substr(0, nl);
    // Checked before appending, so pending_ never outgrows the cap, even when no line feed comes.
    if (pending_.size() + part.size() > kMaxPullLine) {
      error_ = "a progress line longer than " + std::to_string(kMaxPullLine) + " bytes";
      overflow_ = true;
      return false;
    }
    pending_.append(part);
    if (nl == std::string_view::npos) break;
    piece.remove_prefix(nl + 1);
    const std::string whole = std::move(pending_);
    pending_.clear();
    if (!line(whole, onUpdate)) return true;
  }
  return true;
}

void PullStream::finish(const OnUpdate& onUpdate) {
  if (error_ || pending_.empty()) return;
  const std::string whole = std::move(pending_);
  pending_.clear();
  (void)line(whole, onUpdate);
}

bool PullStream::line(std::string_view text, const OnUpdate& onUpdate) {
  text = trimSpace(text);
  if (text.empty()) return true;
  auto decoded = decodeJSON(text);
  if (!decoded || !decoded->is_object()) {
    error_ = "a progress line that is not a JSON object: " +
             std::string(text.substr(0, std::min<std::size_t>(text.size(), 200)));
    return false;
  }
  if (const auto e = decoded->find("error"); e != decoded->end() && !e->is_null()) {
    if (e->is_string()) {
      error_ = e->get<std::string>();
    } else {
      auto encoded = encodeJSON(*e);
      error_ = encoded ? *encoded : std::string("an error without a text");
    }
    return false;
  }
  PullUpdate update{str(*decoded, "status", ""), str(*decoded, "digest", ""),
                    count(*decoded, "total"), count(*decoded, "completed")};
  if (!update.status.empty()) lastStatus_ = update.status;
  // Success is recorded and not passed to onUpdate; the caller learns of it from succeeded().
  if (update.status == "success") {
    succeeded_ = true;
    return true;
  }
  onUpdate(update);
  return true;
}

std::optional<std::string> PullProgress::update(const PullUpdate& u, Clock::time_point now) {
  // An update without a status keeps the last one shown. lastStatus_ holds the shortened form, so
  // a long status compares equal to itself the next time.
  std::string status = u.status.empty() ? lastStatus_ : u.status;
  if (status.size() > kMaxStatus) {
    status.resize(kMaxStatus);
    status.append("...");
  }

  const bool sized = u.total && *u.total > 0;
  const std::int64_t done = sized ? std::clamp<std::int64_t>(u.completed.value_or(0), 0, *u.total) : 0;
  // The rate counts only bytes that came since this part was first seen: a part resumed at 400 MB
  // and at 500 MB ten seconds later runs at 10 MB/s, not 50.
  if (u.digest != digest_) {
    digest_ = u.digest;
    digestSince_ = now;
    digestFrom_ = done;
  }
  // Cut, not rounded: 1999 of 2000 bytes is 99 %. Doubles keep done * 100 from overflowing.
  const int percent = sized ? static_cast<int>(static_cast<double>(done) * 100.0 /
                                               static_cast<double>(*u.total))
                            : -1;
  const int tenth = percent >= 0 ? percent / 10 : -1;

  const bool statusChanged = status != lastStatus_;
  const bool quietTooLong = lastShown_ && now - *lastShown_ >= kQuietAtMost;
  bool show = false;
  if (terminal_) {
    // A complete part is shown even within the 250 ms, so its line does not stop short of 100 %.
    show = statusChanged || !lastShown_ || now - *lastShown_ >= kTerminalEvery ||
           (sized && done == *u.total);
  } else {
    show = statusChanged || (tenth > lastTenth_) || quietTooLong;
  }
  // A new status counts its tenths afresh; otherwise a part at 10 % that follows one at 100 %
  // would stay silent until the 30 s are over.
  if (statusChanged) lastTenth_ = -1;
  if (!show) return std::nullopt;

  lastShown_ = now;
  lastStatus_ = status;
  lastTenth_ = std::max(lastTenth_, tenth);

  std::string line = "Pulling " + model_ + ": " + status;
  if (sized) {
    line.append(" ").append(std::to_string(percent)).append("% (");
    line.append(byteCount(done)).append(" of ").append(byteCount(*u.total));
    const auto elapsed = std::chrono::duration<double>(now - digestSince_).count();
    if (elapsed >= 1.0 && done > digestFrom_) {
      const double rate = static_cast<double>(done - digestFrom_) / elapsed;
      line.append(", ").append(byteCount(static_cast<std::int64_t>(rate))).append("/s");
    }
    line += ")";
  }
  return line;
}

std::string byteCount(std::int64_t bytes) {
  if (bytes < 1000) return std::to_string(bytes) + " B";
  const char* units[] = {"kB", "MB", "GB", "TB"};
  double v = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  // From 999.95 on, one decimal would print as "1000.0", so the next unit is taken: 999950 bytes
  // give "1.0 MB", 999949 give "999.9 kB".
  while (v >= 999.95 && unit + 1 < std::size(units)) {
    v /= 1000.0;
    ++unit;
  }
  return oneDecimal(v) + " " + units[unit];
}

}  // namespace tessarock
