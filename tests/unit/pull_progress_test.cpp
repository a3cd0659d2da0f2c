/*
 * Checks how the reply to a model pull is read and how its progress is shown. PullStream takes the
 * reply in pieces of any size, joins them into lines and passes the updates to a callback, while
 * it keeps success or an error for itself. PullProgress takes one update and a time and gives back
 * a text to show, or nothing when too little has changed. The times are made up from one starting
 * point, so no test has to sleep.
 */
#include "generation/pull_progress.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessarock {
namespace {

using namespace std::chrono_literals;
using Clock = PullProgress::Clock;

// Collects the updates of a whole reply. finish() has to follow the last piece, or a last line
// without a newline would be lost. feed() is expected to return true even after a line that
// carried an error.
std::vector<PullUpdate> feedAll(PullStream& stream, const std::vector<std::string>& pieces) {
  std::vector<PullUpdate> seen;
  const PullStream::OnUpdate keep = [&](const PullUpdate& u) { seen.push_back(u); };
  for (const auto& piece : pieces) EXPECT_TRUE(stream.feed(piece, keep));
  stream.finish(keep);
  return seen;
}

// In the first block a line is cut across three pieces, a blank line is skipped, and the success
// line at the end has no newline. It sets succeeded() but is not passed on, hence two updates.
// Once an error line has come, a later success no longer counts.
TEST(PullStream, LinesSplitAnywhereErrorsAndTheEnd) {
  {
    PullStream stream;
    const auto seen = feedAll(stream, {"{\"status\":\"pulling manifest\"}\n{\"status\":\"pul",
                                       "ling ab\",\"digest\":\"sha256:ab\",\"total\":10,",
                                       "\"completed\":4}\r\n\n{\"status\":\"success\"}"});
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].status, "pulling ab");
    EXPECT_EQ(seen[1].digest, "sha256:ab");
    EXPECT_EQ(seen[1].total, 10);
    EXPECT_EQ(seen[1].completed, 4);
    EXPECT_TRUE(stream.succeeded());
    EXPECT_FALSE(stream.error());
  }
  {
    PullStream stream;
    const auto seen = feedAll(stream, {"{\"status\":\"pulling manifest\"}\n",
                                       "{\"error\":\"pull model manifest: file does not exist\"}\n",
                                       "{\"status\":\"success\"}\n"});
    EXPECT_EQ(seen.size(), 1u);
    EXPECT_EQ(stream.error(), "pull model manifest: file does not exist");
    EXPECT_FALSE(stream.succeeded());
  }
  {
    PullStream stream;
    (void)feedAll(stream, {"<html>502</html>\n"});
    EXPECT_EQ(stream.error(), "a progress line that is not a JSON object: <html>502</html>");
  }
  {
    PullStream stream;
    const PullStream::OnUpdate ignore = [](const PullUpdate&) {};
    // The limit holds for an unfinished line as well: exactly kMaxPullLine bytes are accepted, and
    // one more makes feed() return false.
    EXPECT_TRUE(stream.feed(std::string(kMaxPullLine, ' '), ignore));
    EXPECT_FALSE(stream.feed("x", ignore));
    EXPECT_EQ(stream.error(), "a progress line longer than 1048576 bytes");
  }
}

// With the default total of 2 GB, 100000000 bytes are 5 %.
PullUpdate part(std::int64_t completed, std::int64_t total = 2000000000) {
  return {"pulling 8eeb", "sha256:8eeb", total, completed};
}

TEST(PullProgress, NotATerminalShowsStatusChangesTenthsAndAfterThirtySeconds) {
  PullProgress progress("m:7b", false);
  const auto t0 = Clock::now();
  struct Step {
    PullUpdate update;
    std::chrono::milliseconds at;
    std::string shown;  // "" for nothing
  };
  // 5 % at 500 ms stays in the same tenth and shows nothing; 10 % does. After the line at 2 s the
  // next comes at 32 s, 30 s later, though 13 % is no new tenth. The rate is the average since the
  // part began: 260 MB in 32 s is 8.1 MB/s.
  const std::vector<Step> steps = {
      {{"pulling manifest", "", {}, {}}, 0ms, "Pulling m:7b: pulling manifest"},
      {part(0), 0ms, "Pulling m:7b: pulling 8eeb 0% (0 B of 2.0 GB)"},
      {part(100000000), 500ms, ""},
      {part(200000000), 2000ms, "Pulling m:7b: pulling 8eeb 10% (200.0 MB of 2.0 GB, 100.0 MB/s)"},
      {part(250000000), 31000ms, ""},
      {part(260000000), 32000ms, "Pulling m:7b: pulling 8eeb 13% (260.0 MB of 2.0 GB, 8.1 MB/s)"},
      {part(2000000000), 40000ms, "Pulling m:7b: pulling 8eeb 100% (2.0 GB of 2.0 GB, 50.0 MB/s)"},
      {{"verifying sha256 digest", "", {}, {}}, 40001ms, "Pulling m:7b: verifying sha256 digest"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.shown);
    EXPECT_EQ(progress.update(s.update, t0 + s.at).value_or(""), s.shown);
  }
}

// 100 ms after the last drawing is too soon and 300 ms is not. The finished part is drawn at once,
// just 50 ms after the one before.
TEST(PullProgress, OnATerminalRedrawsAFewTimesASecond) {
  PullProgress progress("m", true);
  const auto t0 = Clock::now();
  EXPECT_TRUE(progress.update(part(1, 1000), t0));
  EXPECT_FALSE(progress.update(part(2, 1000), t0 + 100ms));
  EXPECT_EQ(progress.update(part(3, 1000), t0 + 300ms), "Pulling m: pulling 8eeb 0% (3 B of 1.0 kB)");
  EXPECT_TRUE(progress.update(part(1000, 1000), t0 + 350ms));
}

// 999950 would round to 1000.0 kB, so it moves on to the next unit.
TEST(PullProgress, ByteCounts) {
  EXPECT_EQ(byteCount(0), "0 B");
  EXPECT_EQ(byteCount(999), "999 B");
  EXPECT_EQ(byteCount(1000), "1.0 kB");
  EXPECT_EQ(byteCount(999949), "999.9 kB");
  EXPECT_EQ(byteCount(999950), "1.0 MB");
  EXPECT_EQ(byteCount(4683087332), "4.7 GB");
}

}  // namespace
}  // namespace tessarock
