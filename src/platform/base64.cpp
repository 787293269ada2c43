/*
 * Encodes and strictly decodes padded base64 with one alphabet and a 256-entry reverse table built
 * at compile time. The decoder first checks every symbol and where "=" may stand, then the length.
 * Only then does it turn each four symbols into three bytes, and it requires the last partial
 * group to carry no stray bits.
 */
#include "platform/base64.hpp"

#include <array>

namespace velmora::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks every byte outside the alphabet, "=" included.
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

// Builds text such as "Invalid symbol 61, offset 2." with the byte written as a decimal number.
std::string symbol_message(const char* what, unsigned char byte, std::size_t offset) {
  return std::string(what) + std::to_string(byte) + ", offset " + std::to_string(offset) + ".";
}

}  // namespace

std::string base64_encode(std::span<const std::uint8_t> bytes) {
  std::string out;
  // Four symbols for each started group of three bytes, so 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  // One leftover byte gives two symbols and "==", so 0xFF gives "/w==".
  if (rest == 1) {
    std::uint32_t v = bytes[i] << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

Result<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  const std::size_t n = text.size();
  // Symbols first, left to right: "=" may only stand in the third or fourth place of
  // a group, and nothing but "=" may follow it.
  std::size_t first_pad = n;
  for (std::size_t i = 0; i < n; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (kTable[c] >= 0) {
      // A data symbol found after padding is reported at the offset of the first "=", not at its
      // own position.
      if (first_pad != n) return fail(symbol_message("Invalid symbol ", '=', first_pad));
    } else if (c == '=') {
      // "=" in the first or second place of a group can never be padding, so "A===" fails at
      // offset 1.
      if (i % 4 < 2) return fail(symbol_message("Invalid symbol ", '=', i));
      if (first_pad == n) first_pad = i;
    } else {
      return fail(symbol_message("Invalid symbol ", c, i));
    }
  }
  // This runs after the symbol scan, so a bad symbol is reported before a bad length. A single
  // trailing symbol cannot hold a whole byte.
  if (n % 4 == 1) return fail("Invalid input length: " + std::to_string(n));
  if (n % 4 != 0) return fail("Invalid padding");

  const std::size_t data = first_pad;  // symbols before the padding
  std::vector<std::uint8_t> out;
  out.reserve(data / 4 * 3 + 2);
  std::size_t i = 0;
  // Padding can only sit in the last group, so every full group before first_pad holds four data
  // symbols.
  for (; i + 4 <= data; i += 4) {
    std::uint32_t v = (kTable[static_cast<unsigned char>(text[i])] << 18) |
                      (kTable[static_cast<unsigned char>(text[i + 1])] << 12) |
                      (kTable[static_cast<unsigned char>(text[i + 2])] << 6) |
                      kTable[static_cast<unsigned char>(text[i + 3])];
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
  }
  const std::size_t rest = data - i;  // 0, 2 or 3 (1 is impossible once padding checks out)
  if (rest == 2 || rest == 3) {
    std::uint32_t v = (kTable[static_cast<unsigned char>(text[i])] << 18) |
                      (kTable[static_cast<unsigned char>(text[i + 1])] << 12);
    if (rest == 3) v |= kTable[static_cast<unsigned char>(text[i + 2])] << 6;
    const std::size_t last = i + rest - 1;
    // Two symbols carry 12 bits and three carry 18, of which 8 or 16 are used; the rest must be
    // zero. "AAB=" leaves 64 in the low byte and fails with "Invalid last symbol 66, offset 2.",
    // while "AAE=" decodes to 0x00 0x01.
    const std::uint32_t unused_mask = rest == 2 ? 0x00FFFF : 0x0000FF;
    if ((v & unused_mask) != 0)
      return fail(symbol_message("Invalid last symbol ", static_cast<unsigned char>(text[last]), last));
    out.push_back(static_cast<std::uint8_t>(v >> 16));
    if (rest == 3) out.push_back(static_cast<std::uint8_t>(v >> 8));
  }
  return out;
}

}  // namespace velmora::platform
