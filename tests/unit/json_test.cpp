#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tessarock {
namespace {

std::string enc(const Json& v) {
  auto r = encodeJSON(v);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
  return r ? *r : "";
}

TEST(JsonWriter, NumbersTakeTheShortestRoundTripForm) {
  struct Case {
    double value;
    const char* text;
  } cases[] = {
      {2.0, "2"},
      {-0.0, "-0"},
      {0.25, "0.25"},
      {0.1, "0.1"},
      {1.0 / 3, "0.3333333333333333"},
      {123456789012345678.0, "123456789012345680"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-2.5e-7, "-2.5e-7"},
      {1e-300, "1e-300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(Json(c.value)), c.text) << c.text;
  EXPECT_EQ(enc(Json(std::int64_t{1800})), "1800");
  EXPECT_EQ(enc(Json(std::int64_t{-9223372036854775807 - 1})), "-9223372036854775808");
}

TEST(JsonWriter, NaNAndInfinityAreErrors) {
  for (double v : {std::nan(""), HUGE_VAL, -HUGE_VAL}) {
    auto r = encodeJSON(Json{{"x", Json::array({1, v})}});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message().rfind("json: unsupported value: ", 0), 0u);
  }
}

TEST(JsonWriter, StringsAreEscapedExactly) {
  struct Case {
    std::string in;
    const char* out;
  } cases[] = {
      {"plain", R"("plain")"},
      {"<a href=\"x\">&</a>", R"("\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x1f\x7f", 4), R"("\u0000\u0001\u001f)"
                                           "\x7f\""},
      {"caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x9a\x80 \xe2\x80\xa8",
       "\"caff\xc3\xa8 \xe2\x82\xac \xf0\x9f\x9a\x80 \xe2\x80\xa8\""},
      // Invalid UTF-8: a lone continuation byte, a truncated sequence, an
      // overlong slash, an encoded surrogate.
      {"a\x80z", R"("a\ufffdz")"},
      {"\xe2\x82", R"("\ufffd\ufffd")"},
      {"\xc0\xaf", R"("\ufffd\ufffd")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) EXPECT_EQ(enc(Json(c.in)), c.out);
}

TEST(JsonWriter, KeysAreSortedByBytesAtEveryDepthAndOutputIsCompact) {
  Json v = Json::parse(R"({"b":[{"z":1,"a":null}],"a":true,"B":"x","\u00e9":{},"_":[]})");
  EXPECT_EQ(enc(v),
            "{\"B\":\"x\",\"_\":[],\"a\":true,\"b\":[{\"a\":null,\"z\":1}],\"\xc3\xa9\":{}}");
}

TEST(JsonReader, NumbersBecomeDoublesAndErrorsAreValues) {
  auto v = decodeJSON(R"({"n":3,"big":18446744073709551615,"list":[1,{"k":-2}]})");
  ASSERT_TRUE(v.has_value());
  EXPECT_TRUE((*v)["n"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_TRUE((*v)["list"][1]["k"].is_number_float());
  EXPECT_EQ(enc(*v), R"({"big":18446744073709552000,"list":[1,{"k":-2}],"n":3})");

  for (const char* bad : {"", "{", "nul", "{\"a\":1} x", "\"\xff\""}) {
    auto r = decodeJSON(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_EQ(r.error().message().rfind("invalid JSON: ", 0), 0u) << r.error().message();
  }
  EXPECT_FALSE(decodeJSON(std::string(5000, '[') + std::string(5000, ']')).has_value());
}

// Nesting is limited to 1000 levels however the text is laid out: brackets
// inside strings do not count, and escapes cannot hide the ones outside.
TEST(JsonReader, NestingIsLimitedWhereverTheBracketsStand) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const std::string tooDeep = "invalid JSON: nesting deeper than 1000";

  EXPECT_TRUE(decodeJSON(nested(1000)).has_value());
  auto r = decodeJSON(nested(1500));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), tooDeep);

  const std::string brackets(3000, '[');
  EXPECT_TRUE(decodeJSON("[\"" + brackets + "\"]").has_value());
  EXPECT_TRUE(decodeJSON(R"(["\")" + brackets + "\"]").has_value());

  // The string ends after an escaped backslash; the nesting after it counts.
  for (const char* head : {R"(["\\",)", R"({"a\"b":"\\","c":)"}) {
    const std::string text = head + nested(1500) + (head[0] == '[' ? "]" : "}");
    r = decodeJSON(text);
    ASSERT_FALSE(r.has_value()) << head;
    EXPECT_EQ(r.error().message(), tooDeep) << head;
  }
}

// A model's answer or the ranking script's output keeps its text when a byte
// of it is not UTF-8; the strict reader (site replies) still refuses it.
TEST(JsonReader, LenientReaderReplacesInvalidTextWithTheReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string text;
    std::string value;  // of "s"
  } cases[] = {
      // A lone byte, a cut sequence, an overlong slash and an encoded
      // surrogate: one replacement per byte, as the writer does.
      {"{\"s\":\"Pine \xff v6\"}", "Pine " + r + " v6"},
      {"{\"s\":\"cut \xe2\x82\"}", "cut " + r + r},
      {"{\"s\":\"\xc0\xaf\xed\xa0\x80\"}", r + r + r + r + r},
      // Escaped surrogates without their other half; a pair stays.
      {R"({"s":"\ud83d\ude80 \ud83d x \ude80"})", "\xf0\x9f\x9a\x80 " + r + " x " + r},
      {R"({"s":"\ud800\u0041"})", r + "A"},
      // Escaped quotes and backslashes keep their meaning around a repair.
      {"{\"\xfek\":1,\"s\":\"\\\"\xff\\\\\"}", "\"" + r + "\\"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = decodeJSONLenient(c.text);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ((*v)["s"], c.value);
    EXPECT_FALSE(decodeJSON(c.text).has_value());
  }

  auto plain = decodeJSONLenient(R"({"n":3,"s":"caff\u00e8 \\ud800"})");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE((*plain)["n"].is_number_float());
  EXPECT_EQ((*plain)["s"], "caff\xc3\xa8 \\ud800");
  // Outside a string an invalid byte is still a syntax error.
  for (const char* bad : {"\xff{}", "{\"a\":1}\xff", "", "{\"s\":\"\xff}"}) {
    auto e = decodeJSONLenient(bad);
    ASSERT_FALSE(e.has_value()) << bad;
    EXPECT_EQ(e.error().message().rfind("invalid JSON: ", 0), 0u) << e.error().message();
  }
}

TEST(JsonStr, OnlyNonEmptyStringsCount) {
  const Json obj = Json::parse(R"({"s":"text","e":"","n":1,"z":null,"o":{}})");
  EXPECT_EQ(str(obj, "s", "fb"), "text");
  for (const char* key : {"e", "n", "z", "o", "missing"}) EXPECT_EQ(str(obj, key, "fb"), "fb");
  EXPECT_EQ(str(Json::array({"s"}), "s", "fb"), "fb");
  EXPECT_EQ(str(Json(nullptr), "s", "fb"), "fb");
}

}  // namespace
}  // namespace tessarock
