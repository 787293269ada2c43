// The JSON reader and writer handle strings 64 bytes at a time where the processor
// allows it. Tests narrow that to run the same cases through every path beneath.
#pragma once

namespace velmora::platform::json::detail {

// 0: the paths beneath (SSE2 runs where there is SSE2, then bytes); 1: 64-byte blocks
// with AVX2; 2: the same with AVX-512 VBMI2 byte compress.
int widest_block_paths();
// Clamped to what the processor has.
void use_block_paths(int widest);

}  // namespace velmora::platform::json::detail
