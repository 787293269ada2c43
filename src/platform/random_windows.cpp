/*
 * Fills the buffer from BCryptGenRandom with the system-preferred generator and no algorithm
 * handle, in pieces no larger than a ULONG can count, since that is the call's length type.
 */
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>
#include <cstdlib>
#include <limits>

#include "platform/random.hpp"

namespace velmora::platform {

void random_bytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, std::numeric_limits<ULONG>::max()));
    NTSTATUS status = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (!BCRYPT_SUCCESS(status)) {
      std::fputs("fatal: the system's cryptographic random source failed\n", stderr);
      std::abort();
    }
    done += chunk;
  }
}

}  // namespace velmora::platform
