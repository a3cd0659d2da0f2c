// Reading Ollama's streamed pull and telling the contributor how far it got.
// A model is several gigabytes; without a word for up to an hour a
// contributor takes the worker for hung.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tessarock {

// One line of the stream: {"status", "digest", "total", "completed"}.
struct PullUpdate {
  std::string status;
  std::string digest;
  std::optional<std::int64_t> total;
  std::optional<std::int64_t> completed;
};

// The longest line of the stream that is held; Ollama's are a few hundred
// bytes, so a longer one is not Ollama talking.
inline constexpr std::size_t kMaxPullLine = 1 << 20;

// Splits the streamed reply into its JSON lines as the pieces arrive.
class PullStream final {
 public:
  using OnUpdate = std::function<void(const PullUpdate&)>;

  // Takes the next piece of the body; hands each whole line to `onUpdate`
  // until the pull has failed (an {"error": ...} line, a line that is not a
  // JSON object, a line over kMaxPullLine). False only for a line over
  // kMaxPullLine: that transfer must stop.
  bool feed(std::string_view piece, const OnUpdate& onUpdate);
  // The end of the body: a last line without its line feed counts too.
  void finish(const OnUpdate& onUpdate);

  // Why the pull failed, as the stream said it; nullopt while it has not.
  const std::optional<std::string>& error() const { return error_; }
  // True once a {"status": "success"} line came.
  bool succeeded() const { return succeeded_; }
  // The last status seen ("" before any).
  const std::string& lastStatus() const { return lastStatus_; }

 private:
  bool line(std::string_view text, const OnUpdate& onUpdate);

  std::string pending_;
  std::optional<std::string> error_;
  bool succeeded_ = false;
  bool overflow_ = false;
  std::string lastStatus_;
};

// Decides which progress lines to show. On a terminal the one line is
// redrawn a few times a second; elsewhere (a file, a service's journal) a
// line is written when the status changes, when the part being downloaded
// has come another 10 %, or when 30 s passed since the last line.
class PullProgress final {
 public:
  using Clock = std::chrono::steady_clock;

  PullProgress(std::string model, bool terminal) : model_(std::move(model)), terminal_(terminal) {}

  // The line to show for `update` at `now` (without a line feed), or
  // nullopt when nothing needs showing yet.
  std::optional<std::string> update(const PullUpdate& update, Clock::time_point now);

 private:
  std::string model_;
  bool terminal_;
  std::optional<Clock::time_point> lastShown_;
  std::string lastStatus_;
  int lastTenth_ = -1;
  // Where the current part's rate is measured from.
  std::string digest_;
  Clock::time_point digestSince_{};
  std::int64_t digestFrom_ = 0;
};

// 1234567 -> "1.2 MB" (decimal units, as Ollama shows them).
std::string byteCount(std::int64_t bytes);

}  // namespace tessarock
