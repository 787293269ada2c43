// The JSON reader and writer handle strings 64 bytes at a time where the processor
// allows it (x86 with SSSE3 and POPCNT). Tests switch that off to run the same cases
// through the paths beneath.
#pragma once

namespace velmora::platform::json::detail {

bool block_paths_available();
// No effect where the block paths are not available.
void use_block_paths(bool on);

}  // namespace velmora::platform::json::detail
