// The operating system's cryptographic random source.
#pragma once

#include <cstdint>
#include <span>

namespace velmora::platform {

// Fills `out` with cryptographically secure random bytes. A failure of the source is
// not survivable (a key or nonce must never come from a weak source): it writes a line
// to standard error and aborts the process.
void random_bytes(std::span<std::uint8_t> out);

}  // namespace velmora::platform
