#pragma once

#include <string>
#include <string_view>

namespace tessarock {

// Writes `text` to standard output, with every registered secret masked and
// terminal controls escaped (escapeTerminalControls), and flushes, so a line
// shows at once even when the output is a pipe.
void consoleWrite(std::string_view text);

// From now on consoleWrite shows `secret` as "[hidden]" wherever it appears,
// however it got into a message (a server may echo what it was sent).
// An empty secret is ignored.
void consoleHideSecret(std::string secret);

}  // namespace tessarock
