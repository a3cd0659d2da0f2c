// White space as Unicode defines it, for UTF-8 text.
#pragma once

#include <cstddef>
#include <string_view>

namespace tessarock {

// The byte length of the white-space character (Unicode White_Space: ASCII
// blanks, NEL, NBSP and the Z-category spaces) that starts at `i` in `s`, or
// 0 when none starts there.
std::size_t spaceAt(std::string_view s, std::size_t i);

// `text` without leading and trailing white space.
std::string_view trimSpace(std::string_view text);

}  // namespace tessarock
