// The JSON reader and writer. The input is read as JSON text: whatever
// parses must write, and the written text must read back to the same value
// and write again to the same bytes. The same bytes then drive a builder of
// arbitrary values (any bytes in strings and keys, any 64-bit numbers, NaN
// and infinities included): writing never crashes, refuses exactly the
// non-finite numbers, and otherwise reads back to the value with invalid
// UTF-8 replaced and every number a double.
#include <fuzzer/FuzzedDataProvider.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "base/json.h"
#include "base/text.h"

namespace tessarock {
namespace {

// Bytes that the writer must never leave raw.
bool writtenSafely(std::string_view text) {
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == '<' || c == '>' || c == '&') return false;
  }
  return true;
}

// Whether any number inside `value` (integers as doubles) satisfies `pred`.
bool anyNumber(const Json& value, bool (*pred)(double)) {
  if (value.is_number()) return pred(value.get<double>());
  if (!value.is_structured()) return false;
  for (const Json& e : value)
    if (anyNumber(e, pred)) return true;
  return false;
}

bool nonFinite(double v) { return !std::isfinite(v); }
bool negativeZero(double v) { return v == 0 && std::signbit(v); }

void roundTrip(std::string_view text) {
  auto value = decodeJSON(text);
  FUZZ_CHECK(value.has_value() == parseJSONRaw(text).has_value());
  if (!value) {
    FUZZ_CHECK(value.error().message().starts_with("invalid JSON: "));
    return;
  }
  auto written = encodeJSON(*value);
  FUZZ_CHECK(written.has_value());  // the reader refuses numbers out of range
  FUZZ_CHECK(writtenSafely(*written));
  auto back = decodeJSON(*written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == *value);
  auto again = encodeJSON(*back);
  // -0 is written as "-0", which the reader takes for the integer 0.
  FUZZ_CHECK(again.has_value() && (*again == *written || anyNumber(*value, negativeZero)));
}

// What the writer makes of a string: each byte that does not start valid
// UTF-8 becomes U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    std::uint32_t rune = 0;
    const std::size_t n = decodeUTF8(s, i, rune);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s, i, n);
      i += n;
    }
  }
  return out;
}

// An arbitrary value, and what reading its written form must give.
struct Built {
  Json value;
  Json expected;
};

Built build(FuzzedDataProvider& in, int depth) {
  switch (in.ConsumeIntegralInRange(0, depth < 8 ? 7 : 5)) {
    case 0:
      return {nullptr, nullptr};
    case 1: {
      const bool b = in.ConsumeBool();
      return {b, b};
    }
    case 2: {
      const auto v = in.ConsumeIntegral<std::int64_t>();
      return {v, static_cast<double>(v)};
    }
    case 3: {
      const auto v = in.ConsumeIntegral<std::uint64_t>();
      return {v, static_cast<double>(v)};
    }
    case 4: {
      const auto v = std::bit_cast<double>(in.ConsumeIntegral<std::uint64_t>());
      return {v, v};
    }
    case 5: {
      std::string s = in.ConsumeRandomLengthString(64);
      return {s, validUTF8(s)};
    }
    case 6: {
      Built array{Json::array(), Json::array()};
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        Built e = build(in, depth + 1);
        array.value.push_back(std::move(e.value));
        array.expected.push_back(std::move(e.expected));
      }
      return array;
    }
    default: {
      std::map<std::string, Built> members;
      for (int n = in.ConsumeIntegralInRange(0, 4); n > 0; --n) {
        std::string key = in.ConsumeRandomLengthString(16);
        members.insert_or_assign(std::move(key), build(in, depth + 1));
      }
      // Keys are written in byte order, so of two keys that become the same
      // after replacement the later one is read last and wins.
      Built object{Json::object(), Json::object()};
      for (auto& [key, e] : members) {
        object.value[key] = std::move(e.value);
        object.expected[validUTF8(key)] = std::move(e.expected);
      }
      return object;
    }
  }
}

void writeBuilt(FuzzedDataProvider& in) {
  const Built built = build(in, 0);
  auto written = encodeJSON(built.value);
  FUZZ_CHECK(written.has_value() == !anyNumber(built.value, nonFinite));
  if (!written) {
    FUZZ_CHECK(written.error().message().starts_with("json: unsupported value: "));
    return;
  }
  FUZZ_CHECK(writtenSafely(*written));
  auto back = decodeJSON(*written);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(*back == built.expected);
}

}  // namespace
}  // namespace tessarock

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tessarock;
  roundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  writeBuilt(in);
  return 0;
}
