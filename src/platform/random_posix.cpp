/*
 * Fills a buffer from the kernel's random source, asking again until all n bytes have arrived.
 */
#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/random.h"

namespace tessarock {

std::vector<unsigned char> randomBytes(std::size_t n) {
  std::vector<unsigned char> out(n);
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      (void)std::fputs("random source failed\n", stderr);
      std::abort();
    }
    // A call may return fewer bytes than asked; the next continues after them.
    got += static_cast<std::size_t>(r);
  }
  return out;
}

}  // namespace tessarock
