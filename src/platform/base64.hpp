// Standard base64 (RFC 4648 section 4, "=" padding). The decoder is strict: only the
// 64 alphabet characters, padding to a multiple of four required, the unused bits of
// the last symbol zero. Its four messages are part of the store's interface.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora::platform {

std::string base64_encode(std::span<const std::uint8_t> bytes);

// Fails with exactly one of:
//   "Invalid symbol {byte}, offset {offset}."      a byte outside the alphabet, or "="
//                                                  where a data symbol must stand
//   "Invalid input length: {length}"               a final group of one symbol
//   "Invalid padding"                              missing or wrong "=" padding
//   "Invalid last symbol {byte}, offset {offset}." unused bits of the last symbol set
Result<std::vector<std::uint8_t>> base64_decode(std::string_view text);

}  // namespace velmora::platform
