/*
 * Scans, compares and escapes UTF-8 text byte by byte, with case folding for A-Z alone. spaceAt
 * and decodeUTF8 examine the bytes at one index and answer with a length, where 0 means no match,
 * so a caller moves on by the result. Trimming uses spaceAt from both ends, and quote combines
 * decodeUTF8, isPrintable and escapeLetter to choose between raw text and an escape. No function
 * keeps state between calls.
 */
#include "base/text.h"

#include <algorithm>
#include <cstdint>

namespace tessarock {

// Unicode's White_Space property rather than ASCII blanks: text typed
// with no-break or ideographic spaces must split where a reader sees a gap.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Past the end this reads as 0, which matches no case or later byte below, so a sequence cut
  // short counts as no space and `i` may equal s.size().
  const auto b = [&](std::size_t k) {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0u;
  };
  switch (b(0)) {
    case ' ':
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
      return 1;
    case 0xC2:
      return (b(1) == 0x85 || b(1) == 0xA0) ? 2 : 0;
    case 0xE1:
      return (b(1) == 0x9A && b(2) == 0x80) ? 3 : 0;
    case 0xE2:
      if (b(1) == 0x80) {
        // 80 to 8A are U+2000 to U+200A; A8, A9 and AF are U+2028, U+2029 and U+202F. The
        // zero-width space, E2 80 8B, is not White_Space and gives 0.
        const unsigned c = b(2);
        return ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF) ? 3 : 0;
      }
      return (b(1) == 0x81 && b(2) == 0x9F) ? 3 : 0;
    case 0xE3:
      return (b(1) == 0x80 && b(2) == 0x80) ? 3 : 0;
    default:
      return 0;
  }
}

namespace {

// Finds the space that ends exactly at `end` by trying each possible start. For "a" followed by C2
// A0 and end 3, length 1 sees a bare A0 and fails, then length 2 matches. The equality also
// refuses a character that would reach beyond `end`.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) return len;
  }
  return 0;
}

}  // namespace

namespace {

char lowerByte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool sameNoCase(char a, char b) { return lowerByte(a) == lowerByte(b); }

}  // namespace

std::string lowerASCII(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = lowerByte(c);
  return out;
}

bool equalsNoCaseASCII(std::string_view a, std::string_view b) {
  // The size test comes first because std::equal reads as many bytes of `b` as `a` has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), sameNoCase);
}

bool containsNoCaseASCII(std::string_view text, std::string_view word) {
  return std::search(text.begin(), text.end(), word.begin(), word.end(), sameNoCase) != text.end();
}

// The result is a view into the caller's buffer and lives no longer than it. For text that is all
// spaces, `begin` reaches the end and the view is empty.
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

namespace {

// Code points that Go-style quoting escapes although they are valid:
// controls, separators other than the ASCII blank, format characters,
// private use and noncharacters.
bool isPrintable(std::uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r <= 0xA0 || r == 0xAD) return false;
  if (r == 0x061C || r == 0x06DD || r == 0x070F || r == 0x1680 || r == 0x180E) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x2064) || (r >= 0x2066 && r <= 0x206F))
    return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  if (r == 0x110BD || (r >= 0x1D173 && r <= 0x1D17A)) return false;
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

}  // namespace

void appendHex(std::string& out, std::uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Starts at the highest digit asked for: 0x1f with 2 digits uses shifts 4 and 0 and gives "1f".
  // `digits` must not exceed 8, since a shift of 32 or more is undefined for a 32-bit value.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kHex[(v >> shift) & 0xF];
}

std::string hexText(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (unsigned char b : bytes) appendHex(out, b, 2);
  return out;
}

char escapeLetter(unsigned char c, bool alsoBellAndVTab) {
  switch (c) {
    case '"':
      return '"';
    case '\\':
      return '\\';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\a':
      return alsoBellAndVTab ? 'a' : 0;
    case '\v':
      return alsoBellAndVTab ? 'v' : 0;
    default:
      return 0;
  }
}

// `i` must be below s.size(). `r` may be overwritten even when the result is 0, so read it only
// after a nonzero length.
std::size_t decodeUTF8(std::string_view s, std::size_t i, std::uint32_t& r) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  if (c < 0x80) {
    r = c;
    return 1;
  }
  const std::size_t left = s.size() - i;
  const auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xC0) == 0x80; };
  if (c >= 0xC2 && c <= 0xDF && left >= 2 && cont(i + 1)) {
    r = ((c & 0x1Fu) << 6) | (b(i + 1) & 0x3Fu);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF && left >= 3 && cont(i + 1) && cont(i + 2)) {
    r = ((c & 0x0Fu) << 12) | ((b(i + 1) & 0x3Fu) << 6) | (b(i + 2) & 0x3Fu);
    // The bit pattern alone is not enough: E0 80 80 would give 0, an overlong form, and ED A0 80
    // would give the surrogate U+D800.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return 0;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4 && left >= 4 && cont(i + 1) && cont(i + 2) && cont(i + 3)) {
    r = ((c & 0x07u) << 18) | ((b(i + 1) & 0x3Fu) << 12) | ((b(i + 2) & 0x3Fu) << 6) |
        (b(i + 3) & 0x3Fu);
    if (r < 0x10000 || r > 0x10FFFF) return 0;
    return 4;
  }
  return 0;
}

std::string quote(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      // Asked before isPrintable, because the quote and the backslash are printable and would
      // otherwise go out raw.
      if (const char letter = escapeLetter(c, true)) {
        out += '\\';
        out += letter;
      } else if (isPrintable(c)) {
        out += static_cast<char>(c);
      } else {
        out += "\\x";
        appendHex(out, c, 2);
      }
      ++i;
      continue;
    }
    std::uint32_t r = 0;
    const std::size_t n = decodeUTF8(text, i, r);
    if (n == 0) {
      // Only one byte is consumed, so decoding resumes at the next one and valid text after a
      // stray byte is kept.
      out += "\\x";
      appendHex(out, c, 2);
      ++i;
    } else if (isPrintable(r)) {
      out.append(text, i, n);
      i += n;
    } else {
      out += r < 0x10000 ? "\\u" : "\\U";
      appendHex(out, r, r < 0x10000 ? 4 : 8);
      i += n;
    }
  }
  out += '"';
  return out;
}

std::string escapeTerminalControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const bool lineEnd = c == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if ((c < 0x20 && c != '\t' && c != '\n' && !lineEnd) || c == 0x7f) {
      out += "\\x";
      appendHex(out, c, 2);
    } else if (c == 0xc2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      out += "\\u00";
      appendHex(out, static_cast<unsigned char>(text[++i]), 2);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string durationText(std::chrono::milliseconds d) {
  const std::int64_t ms = d.count() < 0 ? 0 : d.count();
  const std::int64_t unit = ms >= 10000 ? 1000 : ms >= 1000 ? 100 : 10;
  // The unit is chosen before rounding, and a carry still reads well: 9960 ms has unit 100, so n
  // is 99 + 1 = 100 and the text is "10 s".
  const std::int64_t n = ms / unit + (ms % unit >= unit / 2 ? 1 : 0);
  const std::int64_t perSecond = 1000 / unit;
  std::string text = std::to_string(n / perSecond);
  // A nonzero fraction holds a nonzero digit, so dropping trailing zeros stops before the string
  // is empty.
  if (std::int64_t frac = n % perSecond; frac != 0) {
    // Hundredths keep their leading zero ("0.05"); trailing zeros go ("0.5").
    std::string digits = perSecond == 100 && frac < 10 ? "0" : "";
    digits.append(std::to_string(frac));
    while (digits.back() == '0') digits.pop_back();
    text += "." + digits;
  }
  return text + " s";
}

}  // namespace tessarock
