#include "platform/random.h"

#include "base/text.h"

namespace tessarock {

std::string randomHex(std::size_t n) { return hexText(randomBytes(n)); }

}  // namespace tessarock
