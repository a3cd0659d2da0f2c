/*
 * Recognises white space by comparing raw UTF-8 bytes, without decoding them. trimSpace walks
 * forward with spaceAt and backward with spaceBefore, which itself asks spaceAt, so both ends
 * follow one table. The trimmed result is a view into the caller's bytes and lives no longer than
 * they do.
 */
#include "platform/text.h"

namespace tessarock {

// Unicode's White_Space property rather than ASCII blanks: text typed
// with no-break or ideographic spaces must split where a reader sees a gap.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  const auto b = [&](std::size_t k) {
    // Past the end reads as 0, which matches no case, so a sequence cut short is not a space.
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  switch (b(0)) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
      return 1;
    case 0xC2:
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {
        const unsigned c = b(2);
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 ||
                c == 0xAF)
                   ? 3
                   : 0;
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    case 0xE3:
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

namespace {

// Bytes E3 80 80 before `end` fail at lengths 1 and 2, then match at 3.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  std::size_t begin = 0;
  while (std::size_t n = spaceAt(text, begin)) begin += n;
  std::size_t end = text.size();
  while (end > begin) {
    const std::size_t n = spaceBefore(text, end);
    if (n == 0 || end - n < begin) break;
    end -= n;
  }
  return text.substr(begin, end - begin);
}

}  // namespace tessarock
