/*
 * Computes a 64-bit hash of a byte string under a 128-bit key that std::random_device draws on the
 * first call and the process then keeps. The input is read as little-endian 64-bit words, and each
 * word is mixed in with two rounds. A last word carries the leftover bytes and the length. Four
 * more rounds follow, and then the four state words are folded together.
 */
#include "platform/keyed_hash.hpp"

#include <array>
#include <bit>
#include <random>

namespace velmora::platform {

std::uint64_t keyed_hash(std::string_view bytes) {
  // This is a function-local static, so the key is drawn once, even under concurrent first calls.
  // Hashes therefore agree only within one process run.
  static const std::array<std::uint64_t, 2> secret = [] {
    std::random_device device;
    std::array<std::uint64_t, 2> k{};
    for (auto& word : k) word = (std::uint64_t{device()} << 32) | device();
    return k;
  }();
  std::uint64_t v0 = secret[0] ^ 0x736f6d6570736575ULL, v1 = secret[1] ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = secret[0] ^ 0x6c7967656e657261ULL, v3 = secret[1] ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
    v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
    v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
    v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
  };
  auto absorb = [&](std::uint64_t m) {
    v3 ^= m;
    round();
    round();
    v0 ^= m;
  };
  const std::size_t whole = bytes.size() & ~std::size_t{7};
  for (std::size_t i = 0; i < whole; i += 8) {
    std::uint64_t m = 0;
    for (std::size_t b = 0; b < 8; ++b) m |= std::uint64_t{static_cast<unsigned char>(bytes[i + b])} << (8 * b);
    absorb(m);
  }
  // The low 8 bits of the length fill the top byte. For example, 11 bytes give whole = 8, the
  // three tail bytes in bits 0 to 23, and 11 << 56 above them.
  std::uint64_t last = std::uint64_t{bytes.size()} << 56;
  for (std::size_t i = whole; i < bytes.size(); ++i)
    last |= std::uint64_t{static_cast<unsigned char>(bytes[i])} << (8 * (i - whole));
  absorb(last);
  v2 ^= 0xff;
  for (int r = 0; r < 4; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

}  // namespace velmora::platform
