// The JSON value model (nlohmann::json) and the worker's own encoder.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_fwd.h"

namespace tessarock {

// Encodes `value` compactly: object keys in ascending byte order at every
// depth; "<", ">", "&" as \u003c \u003e \u0026; \" \\ \b \f \n \r \t; other
// control characters as \u00xx; other non-ASCII text raw UTF-8 (invalid
// UTF-8 becomes \ufffd); numbers in the shortest round-trip form, integral
// values below 1e21 without fraction, exponent form below 1e-6 and from 1e21
// on (1e-7, 1e+21). NaN or infinity is an error.
Result<std::string> encodeJSON(const Json& value);

// Parses `text` as one JSON value; every number becomes a double. Syntax
// errors (an empty text included) are returned, never thrown.
Result<Json> decodeJSON(std::string_view text);

// Like decodeJSON, for peers whose text the worker passes on rather than
// judges (a model's answer, the ranking script's output): each byte that is
// not part of valid UTF-8, and each escaped surrogate without its other half
// ("\ud800" alone), reads as U+FFFD, the way the encoder writes such text
// anyway. Site replies keep the strict decodeJSON.
Result<Json> decodeJSONLenient(std::string_view text);

// Parses `text` keeping integer literals as integers (for records that need
// to tell 3 from 3.5). Same errors as decodeJSON.
Result<Json> parseJSONRaw(std::string_view text);

// Turns every number inside `value` into a double, in place.
void numbersToDouble(Json& value);

// The kind of `value` in JSON's words: "null", "boolean", "number",
// "string", "array" or "object".
std::string_view jsonKind(const Json& value);

// The value of `key` in `object` when it is a non-empty JSON string, else
// `fallback` (key missing, null, another kind, empty, or not an object).
std::string str(const Json& object, std::string_view key, std::string_view fallback);

}  // namespace tessarock
