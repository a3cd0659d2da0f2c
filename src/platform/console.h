#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tessarock {

// Writes `text` to standard output, with every registered secret masked
// (hideSecret) and terminal controls escaped (escapeTerminalControls), and
// flushes, so a line shows at once even when the output is a pipe.
void consoleWrite(std::string_view text);

// From now on consoleWrite shows `secret` as "[hidden]" wherever it appears,
// however it got into a message (a server may echo what it was sent).
// An empty secret is ignored.
void consoleHideSecret(std::string secret);

// `text` with `secret` shown as "[hidden]". A secret of kWholeTokenLength
// bytes or more is hidden wherever it appears. A shorter one is a
// placeholder ("t", "test") rather than a token the site issued, and hiding
// each of its occurrences would shred ordinary words ("h[hidden][hidden]p"):
// it is hidden only where it stands whole, not next to a letter, digit, "-"
// or "_".
std::string hideSecret(std::string_view text, std::string_view secret);

inline constexpr std::size_t kWholeTokenLength = 8;

// ---- The log file ----

// At this size the log moves to "<path>.1" (the older ones to ".2", ".3",
// the oldest dropped), so the log and its three forerunners never hold more
// than 4 MiB.
inline constexpr std::uint64_t kLogRotateBytes = std::uint64_t{1} << 20;
inline constexpr int kLogKeptFiles = 3;

// From now on every line consoleWrite prints goes to the file `path` too,
// exactly as shown (secrets hidden, controls escaped), the local date and
// time in front ("2027-01-02 22:15:03 Completed ..."; an empty line is the
// time alone, and trailing blanks are dropped). A line is written whole
// when it ends; a line redrawn in place (consoleReturnToLineStart) is
// written once, as it was last drawn. The file is appended to, created with
// missing folders above it, and kept private (POSIX 0600: an existing file
// is narrowed to that; Windows: the current user alone). It moves aside
// before a line would take it past `rotateAt` bytes; a line longer than
// that is cut. A log already open is closed first.
// Errors: the file cannot be opened or made private, or it is not a
// regular file; the console goes on without a log. A later write or move
// that fails closes the log and says so once on the console.
Status consoleOpenLog(const std::string& path, std::uint64_t rotateAt = kLogRotateBytes);

// Closes the log; lines from now on go to the console only.
void consoleCloseLog();

// From now on (true) the local date and time in front of every line on the
// console too, as the log has it; an empty line stays empty.
void consoleShowTimes(bool on);

}  // namespace tessarock
