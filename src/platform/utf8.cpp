/*
 * Validates and trims UTF-8. is_valid_utf8 first skips a leading run of all-ASCII blocks with SIMD
 * on x86-64, then walks the rest with an eight-byte ASCII skip and a per-character check of lead
 * and continuation bytes. The other helpers find character boundaries by telling continuation
 * bytes (10xxxxxx) apart from the rest.
 */
#include "platform/utf8.hpp"

#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace velmora::platform {
namespace {

// Length of the leading run of whole 64-byte blocks that hold only ASCII. Payloads are
// mostly ASCII and up to 8 MiB, so this runs at vector width.
#if defined(__x86_64__)
__attribute__((target("avx2"))) std::size_t ascii_blocks_avx2(const unsigned char* s, std::size_t n) {
  // Each pass ORs four 32-byte loads; movemask is nonzero when any of the 128 bytes has its high
  // bit set, and the loop stops before that block. The result is a multiple of 128, and the scalar
  // loop covers whatever follows.
  std::size_t i = 0;
  for (; i + 128 <= n; i += 128) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 64));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 96));
    if (_mm256_movemask_epi8(_mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d)))) break;
  }
  return i;
}

std::size_t ascii_blocks_sse2(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  for (; i + 64 <= n; i += 64) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 16));
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 32));
    __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i + 48));
    if (_mm_movemask_epi8(_mm_or_si128(_mm_or_si128(a, b), _mm_or_si128(c, d)))) break;
  }
  return i;
}

std::size_t ascii_blocks(const unsigned char* s, std::size_t n) {
  // Detected once per process; SSE2 needs no check because every x86-64 processor has it.
  static const bool avx2 = __builtin_cpu_supports("avx2");
  return avx2 ? ascii_blocks_avx2(s, n) : ascii_blocks_sse2(s, n);
}
#else
// Without SIMD no bytes are skipped and the scalar loop checks every byte.
std::size_t ascii_blocks(const unsigned char*, std::size_t) { return 0; }
#endif

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = ascii_blocks(s, n);
  while (i < n) {
    // Fast path over ASCII, eight bytes at a time.
    while (i + 8 <= n) {
      std::uint64_t word;
      std::memcpy(&word, s + i, 8);
      // A byte with its high bit set stops the skip, and the byte-wise checks below take over
      // inside that word.
      if (word & 0x8080808080808080ULL) break;
      i += 8;
    }
    if (i >= n) break;
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    // lo and hi bound the second byte only: E0 needs A0..BF to rule out overlong forms, ED needs
    // 80..9F to exclude surrogates, F0 needs 90..BF and F4 needs 80..8F to stay at or below
    // U+10FFFF. C0, C1, F5 and above, and stray continuation bytes are rejected as leads.
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // A character cut off by the end of the input makes the text invalid.
    if (i + len > n) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k)
      if ((s[i + k] & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

std::size_t utf8_char_start_before(std::string_view text, std::size_t floor) {
  std::size_t pos = text.size();
  // Steps back over up to three trailing continuation bytes, then over their lead byte; for text
  // ending in the bytes C3 A9 the result is size minus 2. floor bounds the walk.
  for (int k = 0; k < 3 && pos > floor && (static_cast<unsigned char>(text[pos - 1]) & 0xC0) == 0x80; ++k) --pos;
  if (pos > floor && static_cast<unsigned char>(text[pos - 1]) >= 0xC0) --pos;
  return pos;
}

std::string_view utf8_prefix(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // ASCII and lead bytes each start a character. At the start of character number max_chars+1
    // the prefix ends: for "aéb" with max_chars 2 the cut falls before "b", giving three bytes.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return text.substr(0, i);
      ++chars;
    }
  }
  return text;
}

std::string quoted(std::string_view text) {
  if (text.size() <= kMaxQuotedBytes) return std::string(text);
  std::size_t end = kMaxQuotedBytes;
  // text[end] is in range because text is longer than the limit. Backing off over continuation
  // bytes moves the cut to a character start, so the head ends on a whole character.
  for (int k = 0; k < 3 && end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80; ++k) --end;
  std::string out(text.substr(0, end));
  out += "\u2026";
  return out;
}

}  // namespace velmora::platform
