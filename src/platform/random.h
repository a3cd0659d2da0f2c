#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tessarock {

// `n` bytes from the system's cryptographically strong source. The source is
// taken never to fail; if it does, the process ends.
std::vector<unsigned char> randomBytes(std::size_t n);

// 2n lowercase hex digits from n such bytes.
std::string randomHex(std::size_t n);

}  // namespace tessarock
