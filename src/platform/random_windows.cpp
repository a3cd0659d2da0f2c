/*
 * Fills the whole buffer with one call to the system's preferred generator.
 */
#include <windows.h>
// after windows.h, which it needs
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace tessarock {

std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  // For n of 0 the call is skipped, since data() may then be null.
  if (n > 0 && BCryptGenRandom(nullptr, out.data(), static_cast<ULONG>(n),
                               BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
    (void)std::fputs("random source failed\n", stderr);
    std::abort();
  }
  return out;
}

}  // namespace tessarock
