#include "base/json.h"

#include "base/text.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <optional>
#include <vector>

namespace tessarock {
namespace {

// Deeper documents are refused: the encoder recurses, and a contributor's
// stack (1 MiB on Windows) must survive whatever the site sends.
constexpr int kMaxDepth = 1000;

// Printable ASCII that is written as it is, as a table: the encoder looks
// at every byte of every report.
constexpr auto kPlain = [] {
  std::array<bool, 256> plain{};
  for (int c = 0x20; c < 0x80; ++c) plain[c] = true;
  for (char c : {'"', '\\', '<', '>', '&'}) plain[static_cast<unsigned char>(c)] = false;
  return plain;
}();

void writeString(std::string& out, std::string_view s) {
  out += '"';
  for (std::size_t i = 0; i < s.size();) {
    // Runs of plain text go out in one piece: reports carry whole strategies.
    std::size_t end = i;
    while (end < s.size() && kPlain[static_cast<unsigned char>(s[end])]) ++end;
    if (end > i) {
      out.append(s, i, end - i);
      i = end;
      continue;
    }
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::uint32_t rune = 0;
      const std::size_t n = decodeUTF8(s, i, rune);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
      } else {
        out.append(s, i, n);
        i += n;
      }
      continue;
    }
    if (const char letter = escapeLetter(c, false)) {
      out += '\\';
      out += letter;
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out += "\\u";
      appendHex(out, c, 4);
    } else {
      out += static_cast<char>(c);
    }
    ++i;
  }
  out += '"';
}

Status writeNumber(std::string& out, double v) {
  if (std::isnan(v)) return fail("json: unsupported value: NaN");
  if (std::isinf(v))
    return fail(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  // The shortest digits that read back to v, then laid out the way the
  // format asks: fixed notation pads with zeros rather than printing the
  // exact binary value (2^64 is 18446744073709552000).
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  (void)ec;
  std::string text(buf, end);
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    // 1e-07 -> 1e-7; positive exponents are at least 21 and keep their form.
    const std::size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
      text.erase(n - 2, 1);
  } else {
    const bool negative = text[0] == '-';
    const std::size_t e = text.find('e');
    std::string digits;
    for (std::size_t i = negative ? 1 : 0; i < e; ++i)
      if (text[i] != '.') digits += text[i];
    const long point = std::stol(text.substr(e + 1)) + 1;
    const long count = static_cast<long>(digits.size());
    std::string fixed = negative ? "-" : "";
    if (point <= 0) {
      fixed += "0." + std::string(static_cast<std::size_t>(-point), '0') + digits;
    } else if (point >= count) {
      fixed += digits + std::string(static_cast<std::size_t>(point - count), '0');
    } else {
      fixed += digits.substr(0, static_cast<std::size_t>(point)) + "." +
               digits.substr(static_cast<std::size_t>(point));
    }
    text = fixed;
  }
  out += text;
  return {};
}

Status write(std::string& out, const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
      out += "null";
      return {};
    case Json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return {};
    case Json::value_t::number_integer:
      out += std::to_string(v.get<std::int64_t>());
      return {};
    case Json::value_t::number_unsigned:
      out += std::to_string(v.get<std::uint64_t>());
      return {};
    case Json::value_t::number_float:
      return writeNumber(out, v.get<double>());
    case Json::value_t::string:
      writeString(out, v.get_ref<const std::string&>());
      return {};
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        TRY(write(out, e));
      }
      out += ']';
      return {};
    }
    case Json::value_t::object: {
      // nlohmann's object is a std::map with std::less<std::string>, which
      // compares bytes as unsigned: ascending byte order already.
      out += '{';
      bool first = true;
      for (const auto& [key, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        writeString(out, key);
        out += ':';
        TRY(write(out, e));
      }
      out += '}';
      return {};
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      break;
  }
  return fail("json: unsupported value");
}

std::string parseMessage(const std::exception& e) {
  std::string m = e.what();
  // "[json.exception.parse_error.101] parse error at ..." -> "parse error at ..."
  if (!m.empty() && m[0] == '[') {
    const auto close = m.find("] ");
    if (close != std::string::npos) m.erase(0, close + 2);
  }
  return "invalid JSON: " + m;
}

struct TooDeep {};

// The deepest nesting of arrays and objects in `text`, counted outside
// strings. Exact for valid JSON, and for any text up to its first syntax
// error, which is as far as the parser gets.
std::size_t nestingDepth(std::string_view text) {
  std::size_t depth = 0, deepest = 0;
  bool inString = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (inString) {
      if (c == '\\')
        ++i;
      else if (c == '"')
        inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

constexpr std::string_view kReplacement = "\xef\xbf\xbd";  // U+FFFD in UTF-8

// The value of the escape "\uXXXX" at `i` (pointing at the backslash), or -1
// when no such escape starts there.
long unicodeEscapeAt(std::string_view s, std::size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  long value = 0;
  for (std::size_t k = i + 2; k < i + 6; ++k) {
    const char c = s[k];
    int digit = 0;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + digit;
  }
  return value;
}

// `text` with invalid UTF-8 bytes and lone escaped surrogates replaced by
// U+FFFD, or nothing when there is nothing to replace (the common case, which
// then costs one pass and no copy).
std::optional<std::string> repairedText(std::string_view text) {
  std::string out;
  std::size_t copied = 0;  // text[copied, i) is still to be appended to out
  bool changed = false;
  const auto replace = [&](std::size_t at, std::size_t length, std::string_view with) {
    out.append(text, copied, at - copied);
    out.append(with);
    copied = at + length;
    changed = true;
  };
  bool inString = false;
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      std::uint32_t rune = 0;
      const std::size_t n = decodeUTF8(text, i, rune);
      if (n == 0) {
        replace(i, 1, kReplacement);
        ++i;
      } else {
        i += n;
      }
      continue;
    }
    if (c == '"') {
      inString = !inString;
    } else if (inString && c == '\\') {
      const long first = unicodeEscapeAt(text, i);
      if (first >= 0xD800 && first <= 0xDBFF) {
        const long second = unicodeEscapeAt(text, i + 6);
        if (second >= 0xDC00 && second <= 0xDFFF) {
          i += 12;
        } else {
          replace(i, 6, "\\ufffd");
          i += 6;
        }
        continue;
      }
      if (first >= 0xDC00 && first <= 0xDFFF) {
        replace(i, 6, "\\ufffd");
        i += 6;
        continue;
      }
      i += 2;  // the escaped character is never the string's end
      continue;
    }
    ++i;
  }
  if (!changed) return std::nullopt;
  out.append(text, copied, std::string_view::npos);
  return out;
}

}  // namespace

Result<std::string> encodeJSON(const Json& value) {
  std::string out;
  if (auto st = write(out, value); !st) return fail(st.error());
  return out;
}

Result<Json> parseJSONRaw(std::string_view text) {
  try {
    // The parser with a depth callback costs about twice the plain one, on
    // every lease and every scan; it is needed only where the text is deep.
    if (nestingDepth(text) <= static_cast<std::size_t>(kMaxDepth))
      return Json::parse(text.begin(), text.end());
    Json::parser_callback_t limit = [](int depth, Json::parse_event_t, Json&) {
      if (depth > kMaxDepth) throw TooDeep{};
      return true;
    };
    return Json::parse(text.begin(), text.end(), limit);
  } catch (const TooDeep&) {
    return fail("invalid JSON: nesting deeper than " + std::to_string(kMaxDepth));
  } catch (const std::exception& e) {
    return fail(parseMessage(e));
  }
}

Result<Json> decodeJSON(std::string_view text) {
  auto v = parseJSONRaw(text);
  if (v) numbersToDouble(*v);
  return v;
}

Result<Json> decodeJSONLenient(std::string_view text) {
  if (auto repaired = repairedText(text)) return decodeJSON(*repaired);
  return decodeJSON(text);
}

void numbersToDouble(Json& value) {
  std::vector<Json*> todo{&value};
  while (!todo.empty()) {
    Json* v = todo.back();
    todo.pop_back();
    if (v->is_number_integer() || v->is_number_unsigned()) {
      *v = v->get<double>();
    } else if (v->is_structured()) {
      for (auto& e : *v) todo.push_back(&e);
    }
  }
}

std::string_view jsonKind(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "boolean";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::string:
      return "string";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "value";
  }
}

std::string str(const Json& object, std::string_view key, std::string_view fallback) {
  if (!object.is_object()) return std::string(fallback);
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::string(fallback);
  const auto& s = it->get_ref<const std::string&>();
  return s.empty() ? std::string(fallback) : s;
}

}  // namespace tessarock
