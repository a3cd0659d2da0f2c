// Text helpers for UTF-8 strings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace tessarock {

// The byte length of the white-space character (Unicode White_Space: ASCII
// blanks, NEL, NBSP and the Z-category spaces) that starts at `i` in `s`, or
// 0 when none starts there.
std::size_t spaceAt(std::string_view s, std::size_t i);

// Decodes the UTF-8 sequence at `i` into `rune`: its length in bytes, or 0
// when it is not valid UTF-8 (overlong forms, surrogates and code points above
// U+10FFFF included).
std::size_t decodeUTF8(std::string_view s, std::size_t i, std::uint32_t& rune);

// `text` with A-Z turned into a-z; every other byte stays (no locale).
std::string lowerASCII(std::string_view text);

// Whether `a` and `b` are the same once A-Z are read as a-z (no locale).
bool equalsNoCaseASCII(std::string_view a, std::string_view b);

// Whether `word` occurs in `text`, A-Z read as a-z (no locale).
bool containsNoCaseASCII(std::string_view text, std::string_view word);

// `text` without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

// A duration as a contributor reads it: "0.05 s", "2.5 s", "60 s". Whole
// seconds from 10 s on, tenths from 1 s, hundredths below, each rounded to
// the nearest; trailing zeros go. A negative duration reads as "0 s".
std::string durationText(std::chrono::milliseconds d);

// Appends the low `digits` hex digits of `v` (lowercase, leading zeros).
void appendHex(std::string& out, std::uint32_t v, int digits);
// Two lowercase hex digits a byte, in order.
std::string hexText(std::span<const unsigned char> bytes);

// The letter of the one-letter backslash escape of `c` that C, Go and JSON
// share (\" \\ \b \f \n \r \t), also \a and \v when `alsoBellAndVTab`
// (JSON has neither); 0 when `c` has none.
char escapeLetter(unsigned char c, bool alsoBellAndVTab);

// `text` in double quotes with backslash escapes (Go's %q): \" \\ \a \b \f
// \n \r \t \v; \xNN for other ASCII controls, DEL and each byte of invalid
// UTF-8; \uNNNN or \UNNNNNNNN for non-printable non-ASCII characters;
// printable text stays raw.
std::string quote(const std::string& text);

// `text` with the characters that steer a terminal written out as escapes:
// C0 controls other than tab and line feed as \xNN (a carriage return only
// when a line feed does not follow it), DEL as \x7f, and the C1 controls
// U+0080..U+009F as \u00NN. Everything else, invalid UTF-8 included, stays.
// Outside text (a site's reply, a task id) then cannot clear the screen,
// rewrite a line, set the window title or fill the clipboard.
std::string escapeTerminalControls(std::string_view text);

}  // namespace tessarock
