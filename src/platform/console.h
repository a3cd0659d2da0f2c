#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace tessarock
