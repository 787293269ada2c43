/*
 * Fills the buffer from OpenSSL's RAND_bytes, in pieces of at most INT_MAX bytes because that call
 * takes an int length and returns 1 only on success.
 */
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/random.hpp"

namespace velmora::platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    std::size_t chunk = std::min<std::size_t>(out.size() - done, std::numeric_limits<int>::max());
    if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
      std::fputs("fatal: the system's cryptographic random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace velmora::platform
