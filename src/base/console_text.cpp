/*
 * Shortens messages for display. An HTML page inside a message is squeezed and cut, while the text
 * before it stays as it was. oneLine tries that first and squeezes the whole text to its own limit
 * only if nothing changed.
 */
#include "base/console_text.h"

#include <cstdint>

#include "base/text.h"

namespace tessarock {
namespace {

// Where the HTML page starts: the first "<", when the page's own marks
// follow it.
std::size_t htmlStart(std::string_view message) {
  const std::size_t at = message.find('<');
  if (at == std::string_view::npos) return at;
  const std::string_view rest = message.substr(at);
  if (containsNoCaseASCII(rest, "<html") || containsNoCaseASCII(rest, "<!doctype")) return at;
  return std::string_view::npos;
}

}  // namespace

SqueezedText squeezeWhiteSpace(std::string_view text, std::size_t maxBytes) {
  SqueezedText out;
  std::string& shown = out.text;
  std::size_t i = 0;
  bool blank = false;
  // The size is tested before each character, so a space plus a four-byte character can end up to
  // 4 bytes past maxBytes, but no valid character is split.
  while (i < text.size() && shown.size() < maxBytes) {
    if (const std::size_t space = spaceAt(text, i); space > 0) {
      blank = true;
      i += space;
      continue;
    }
    // Written only once another character follows, so leading and trailing white space leaves
    // nothing.
    if (blank && !shown.empty()) shown += ' ';
    blank = false;
    std::uint32_t rune = 0;
    std::size_t len = decodeUTF8(text, i, rune);
    // An invalid byte is copied raw; a length of 0 would loop forever.
    if (len == 0) len = 1;
    shown.append(text.substr(i, len));
    i += len;
  }
  // White space at the very end is nothing left out.
  while (i < text.size()) {
    const std::size_t space = spaceAt(text, i);
    if (space == 0) break;
    i += space;
  }
  // Counts input bytes: "a  b" with maxBytes 1 gives "a" and 1 left out.
  out.leftOut = text.size() - i;
  return out;
}

std::string consoleText(std::string_view message) {
  const std::size_t start = htmlStart(message);
  if (start == std::string_view::npos) return std::string(message);
  const SqueezedText page = squeezeWhiteSpace(message.substr(start), kConsoleHtmlBytes);
  std::string out(message.substr(0, start));
  out += page.text;
  if (page.leftOut > 0) out += " ... (" + std::to_string(page.leftOut) + " more bytes)";
  return out;
}

std::string oneLine(std::string_view text, std::size_t maxBytes) {
  text = trimSpace(text);
  if (std::string html = consoleText(text); html != text) return html;
  SqueezedText line = squeezeWhiteSpace(text, maxBytes);
  if (line.leftOut > 0) line.text += " ...";
  return std::move(line.text);
}


}  // namespace tessarock
