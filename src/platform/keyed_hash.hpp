// A hash for tables keyed by what a page or a server sends: SipHash-2-4 under a key
// drawn once per process, so that nobody outside can choose keys that all land in one
// slot.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmora::platform {

std::uint64_t keyed_hash(std::string_view bytes);

}  // namespace velmora::platform
