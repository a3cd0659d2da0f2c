// Messages as a console line shows them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tessarock {

// How much of an HTML page a console line keeps.
inline constexpr std::size_t kConsoleHtmlBytes = 300;

// `message` fit for one console line. Proxies and load balancers answer with
// whole HTML pages (502, 504, 413), which would otherwise fill the screen on
// every poll: when the message holds such a page (from a "<" on, text that
// contains "<html" or "<!doctype" in any case), the page is put on one line
// (every run of white space becomes one blank) and cut after about
// kConsoleHtmlBytes bytes, at a character boundary, with " ... (N more
// bytes)" telling how many bytes of the page were left out. Any other
// message comes back unchanged. The full message still goes wherever it
// goes (a reported failure keeps all of it).
std::string consoleText(std::string_view message);

// `text` squeezed onto one line: every run of white space becomes one blank
// (none at either end), and it stops once about `maxBytes` bytes are shown,
// at a character boundary. `leftOut` counts the bytes of `text` not shown
// (white space at the very end counts as shown).
struct SqueezedText {
  std::string text;
  std::size_t leftOut = 0;
};
SqueezedText squeezeWhiteSpace(std::string_view text, std::size_t maxBytes);

// A peer's own text (a reply body, a traceback line) as a part of one
// console line: white space runs become one blank, and it is cut short at
// `maxBytes` (" ..." then follows).
std::string oneLine(std::string_view text, std::size_t maxBytes = 200);

}  // namespace tessarock
