#include "platform/json.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <deque>

#include "platform/json_block_paths.hpp"
#include "platform/keyed_hash.hpp"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define VELMORA_JSON_SSE2 1
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>  // used only behind a run-time check for AVX2
#endif
#endif

namespace velmora::platform::json {

// ---- Value -------------------------------------------------------------------------

// An array or object not yet built: its text, checked whole already. An object's
// members are found by their place in the text, and each one found is built and kept.
struct Value::Deferred {
  std::shared_ptr<const void> owner;
  std::string_view text;  // from its opening bracket to its closing one
  Kind kind = Kind::array;
  struct Entry {
    std::uint32_t key;       // the key's first byte, after its quote
    std::uint32_t key_end;   // its closing quote
    std::uint32_t value;     // the value's first byte
  };
  std::vector<Entry> entries;
  bool indexed = false;
  // Once many keys are looked up in many members: (key hash << 32 | entry), sorted.
  std::vector<std::uint64_t> by_hash;
  std::size_t lookups = 0;
  // Members built, in the order they were found; which entry each is (a list while few
  // are, then a slot per entry).
  std::deque<Value> built;
  std::vector<std::uint32_t> built_entry;
  std::vector<std::uint32_t> slot_of_entry;

  Value* find(std::string_view key);
  void index();
  bool key_is(const Entry& entry, std::string_view key) const;
  std::uint32_t key_hash(const Entry& entry) const;
  Value* built_member(std::size_t i);
  Value member(const Entry& entry) const;
};

Value Value::boolean(bool b) {
  Value v;
  v.data_ = b;
  return v;
}
Value Value::unsigned_integer(std::uint64_t u) {
  Value v;
  v.data_ = u;
  return v;
}
Value Value::signed_integer(std::int64_t i) {
  Value v;
  v.data_ = i;
  return v;
}
Value Value::floating(double d) {
  Value v;
  v.data_ = d;
  return v;
}
Value Value::string(std::string s) {
  Value v;
  v.data_.emplace<std::string>(std::move(s));
  return v;
}
Value Value::array(Array items) {
  Value v;
  v.data_ = std::make_unique<Array>(std::move(items));
  return v;
}
Value Value::object(Object members) {
  Value v;
  v.data_ = std::make_unique<Object>(std::move(members));
  return v;
}

Value::Kind Value::kind() const {
  if (const auto* d = std::get_if<std::shared_ptr<Deferred>>(&data_)) return (*d)->kind;
  return static_cast<Kind>(data_.index());
}

bool Value::as_bool() const { return std::get<bool>(data_); }
std::uint64_t Value::as_unsigned() const { return std::get<std::uint64_t>(data_); }
std::int64_t Value::as_signed() const { return std::get<std::int64_t>(data_); }
double Value::as_double() const { return std::get<double>(data_); }
const std::string& Value::as_string() const { return std::get<std::string>(data_); }
std::string& Value::as_string() { return std::get<std::string>(data_); }
const Array& Value::as_array() const {
  materialise();
  return *std::get<std::unique_ptr<Array>>(data_);
}
const Object& Value::as_object() const {
  materialise();
  return *std::get<std::unique_ptr<Object>>(data_);
}
Object& Value::as_object() {
  materialise();
  return *std::get<std::unique_ptr<Object>>(data_);
}

const Value* Value::find(std::string_view key) const { return const_cast<Value*>(this)->find(key); }

Value* Value::find(std::string_view key) {
  if (auto* d = std::get_if<std::shared_ptr<Deferred>>(&data_))
    return (*d)->kind == Kind::object ? (*d)->find(key) : nullptr;
  auto* members = std::get_if<std::unique_ptr<Object>>(&data_);
  if (!members) return nullptr;
  Object& object = **members;
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->first == key) return &it->second;
  }
  return nullptr;
}

namespace {

// ---- scanning ----------------------------------------------------------------------

// First byte at or after `p` that a string reader must look at: '"', '\\', a control
// character or a non-ASCII byte. Everything before it is copied as it stands.
const char* scan_plain(const char* p, const char* end) {
#ifdef VELMORA_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes from 0x80 up are negative, so they count as "below space".
    __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                               _mm_cmplt_epi8(chunk, space));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + std::countr_zero(static_cast<unsigned>(mask));
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    auto c = static_cast<unsigned char>(*p);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// Without -mpopcnt, std::popcount is a library call; block masks have 16 bits.
constexpr unsigned popcount16(unsigned x) {
  x = x - ((x >> 1) & 0x5555);
  x = (x & 0x3333) + ((x >> 2) & 0x3333);
  x = (x + (x >> 4)) & 0x0f0f;
  return (x + (x >> 8)) & 0x1f;
}

std::size_t escape_overhead_of(unsigned char c) {
  if (c == '"' || c == '\\') return 1;
  if (c >= 0x20) return 0;
  return (c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') ? 1 : 5;
}

// How many bytes the writer's escapes add to [p, end).
std::size_t escape_overhead(const char* p, const char* end) {
  std::size_t extra = 0;
#ifdef VELMORA_JSON_SSE2
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i last_control = _mm_set1_epi8(0x1f);
  for (; end - p >= 16; p += 16) {
    __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    auto quotes = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash))));
    extra += popcount16(quotes);
    auto controls = static_cast<unsigned>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(chunk, last_control), last_control)));
    for (; controls != 0; controls &= controls - 1)
      extra += escape_overhead_of(static_cast<unsigned char>(p[std::countr_zero(controls)]));
  }
#endif
  for (; p < end; ++p) extra += escape_overhead_of(static_cast<unsigned char>(*p));
  return extra;
}

// Length of the well-formed UTF-8 sequence that starts at `p` (its first byte is
// non-ASCII), or 0 when it is malformed: overlong, a surrogate, above U+10FFFF or cut.
std::size_t utf8_sequence_length(const char* p, const char* end) {
  auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
  auto cont = [&](std::ptrdiff_t i) { return p + i < end && (b(i) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Writes `cp` as UTF-8 at `dst`; returns the end.
char* append_utf8(char* dst, std::uint32_t cp) {
  if (cp < 0x80) {
    *dst++ = static_cast<char>(cp);
  } else if (cp < 0x800) {
    *dst++ = static_cast<char>(0xC0 | (cp >> 6));
    *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    *dst++ = static_cast<char>(0xE0 | (cp >> 12));
    *dst++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    *dst++ = static_cast<char>(0xF0 | (cp >> 18));
    *dst++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    *dst++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    *dst++ = static_cast<char>(0x80 | (cp & 0x3F));
  }
  return dst;
}

// Block copies may write up to one block past the last byte that counts.
constexpr std::size_t kBlockSlack = 16;

// Which backslashes escape what, in 64 bytes that start outside any escape: a run of
// backslashes escapes every second byte from its second one on, and the byte after it
// when its length is odd. Runs that start on an odd bit are cleared by adding their
// first bits; the runs left flip the parity expected after them. Returns the escaped
// bytes; the escaping backslashes are `backslashes & ~escaped`.
constexpr std::uint64_t escaped_by(std::uint64_t backslashes) {
  constexpr std::uint64_t even = 0x5555555555555555;
  const std::uint64_t follows = backslashes << 1;
  const std::uint64_t odd_starts = backslashes & ~even & ~follows;
  const std::uint64_t even_runs = odd_starts + backslashes;
  return (even ^ (even_runs << 1)) & follows;
}

// ---- block paths -------------------------------------------------------------------
// With AVX2 (checked at run time) strings are read and written 64 bytes at a time: bit
// masks of the special bytes, escapes found with no branch per escape, and byte
// shuffles that drop or insert the escaping backslashes. Without it the paths beneath
// (SSE2 runs, one escape at a time, then bytes) do the same work.

#if defined(VELMORA_JSON_SSE2) && defined(__GNUC__) && defined(__x86_64__)
#define VELMORA_JSON_BLOCKS 1
#define VELMORA_JSON_BLOCK_TARGET __attribute__((target("avx2,bmi,popcnt")))

// The 64-byte paths write up to one chunk past the last byte that counts.
constexpr std::size_t kChunkSlack = 64;

// Per 8-bit mask over 8 bytes: the shuffle that spreads them out with a gap before
// each marked byte and the backslashes that fill the gaps (writer), and the shuffle
// that drops the marked bytes and packs the rest to the front (reader).
struct ShuffleTables {
  alignas(16) std::uint8_t spread[256][16];
  alignas(16) std::uint8_t backslashes[256][16];
  alignas(16) std::uint8_t pack[256][16];
  ShuffleTables() {
    for (int m = 0; m < 256; ++m) {
      int j = 0, k = 0;
      for (int i = 0; i < 8; ++i) {
        if (m & (1 << i)) {
          spread[m][j] = 0x80;  // pshufb writes a zero here
          backslashes[m][j++] = '\\';
        } else {
          pack[m][k++] = static_cast<std::uint8_t>(i);
        }
        spread[m][j] = static_cast<std::uint8_t>(i);
        backslashes[m][j++] = 0;
      }
      for (; j < 16; ++j) {
        spread[m][j] = 0x80;
        backslashes[m][j] = 0;
      }
      for (; k < 16; ++k) pack[m][k] = 0x80;
    }
  }
};
const ShuffleTables kShuffle;

std::atomic<bool> g_blocks{false};
// Initialised after kShuffle; text handled during earlier static initialisation takes
// the paths beneath.
const bool kBlocksAvailable = [] {
  __builtin_cpu_init();
  bool ok = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("popcnt");
  g_blocks.store(ok, std::memory_order_relaxed);
  return ok;
}();

bool blocks() { return g_blocks.load(std::memory_order_relaxed); }

// 64 bytes as two 32-byte halves, and the bit masks made from them.
struct Chunk {
  __m256i lo, hi;
};

VELMORA_JSON_BLOCK_TARGET inline Chunk load_chunk(const char* p) {
  return {_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p)),
          _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32))};
}

VELMORA_JSON_BLOCK_TARGET inline std::uint64_t bits(__m256i lo, __m256i hi) {
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(lo)) |
         static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(hi))) << 32;
}

VELMORA_JSON_BLOCK_TARGET inline std::uint64_t equal(const Chunk& c, char byte) {
  const __m256i b = _mm256_set1_epi8(byte);
  return bits(_mm256_cmpeq_epi8(c.lo, b), _mm256_cmpeq_epi8(c.hi, b));
}

// Bytes below 0x20.
VELMORA_JSON_BLOCK_TARGET inline std::uint64_t controls(const Chunk& c) {
  const __m256i last = _mm256_set1_epi8(0x1f);
  return bits(_mm256_cmpeq_epi8(_mm256_max_epu8(c.lo, last), last), _mm256_cmpeq_epi8(_mm256_max_epu8(c.hi, last), last));
}

// Bytes below 0x20 or from 0x80 up (a signed compare).
VELMORA_JSON_BLOCK_TARGET inline std::uint64_t controls_or_non_ascii(const Chunk& c) {
  const __m256i space = _mm256_set1_epi8(0x20);
  return bits(_mm256_cmpgt_epi8(space, c.lo), _mm256_cmpgt_epi8(space, c.hi));
}

// Byte mask of the 32 bits of `x`: 0xff where the bit is set.
VELMORA_JSON_BLOCK_TARGET inline __m256i bytes_of(std::uint32_t x) {
  const __m256i bit = _mm256_set1_epi64x(static_cast<long long>(0x8040201008040201ull));
  const __m256i spread = _mm256_shuffle_epi8(
      _mm256_set1_epi32(static_cast<int>(x)),
      _mm256_setr_epi8(0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 2, 2, 2, 2, 2, 2, 3, 3, 3, 3, 3, 3, 3, 3));
  return _mm256_cmpeq_epi8(_mm256_and_si256(spread, bit), bit);
}

// From `p`, which no backslash escapes, to the first quotation mark that none escapes;
// stops there, or where fewer than 64 bytes are left at a byte that none escapes.
VELMORA_JSON_BLOCK_TARGET const char* skip_to_quote_blocks(const char* p, const char* end) {
  while (end - p >= 64) {
    const Chunk c = load_chunk(p);
    const std::uint64_t backslashes = equal(c, '\\');
    const std::uint64_t escaped = escaped_by(backslashes);
    if (const std::uint64_t open = equal(c, '"') & ~escaped) return p + std::countr_zero(open);
    p += ((backslashes & ~escaped) >> 63) ? 63 : 64;  // an escape across the edge goes with the next chunk
  }
  return p;
}

VELMORA_JSON_BLOCK_TARGET inline __m256i is(__m256i v, char byte) { return _mm256_cmpeq_epi8(v, _mm256_set1_epi8(byte)); }

// What turns the letter of an escape into the byte it stands for.
VELMORA_JSON_BLOCK_TARGET inline __m256i flip(__m256i v, char letter, char meant) {
  return _mm256_and_si256(is(v, letter), _mm256_set1_epi8(static_cast<char>(letter ^ meant)));
}

// The escapes other than \" and \\ that stand for one byte, translated in place where
// `escaped` says; returns the escaped bytes that are one of them.
VELMORA_JSON_BLOCK_TARGET std::uint64_t translate_single_escapes(Chunk& c, std::uint64_t escaped) {
  std::uint64_t single = 0;
  for (int h = 0; h < 2; ++h) {
    __m256i& v = h == 0 ? c.lo : c.hi;
    const __m256i flips = _mm256_or_si256(_mm256_or_si256(flip(v, 'b', '\b'), flip(v, 'f', '\f')),
                                          _mm256_or_si256(_mm256_or_si256(flip(v, 'n', '\n'), flip(v, 'r', '\r')),
                                                          flip(v, 't', '\t')));
    const __m256i kept = _mm256_or_si256(_mm256_or_si256(is(v, '"'), is(v, '\\')), is(v, '/'));
    const __m256i letters = _mm256_or_si256(
        _mm256_or_si256(_mm256_or_si256(is(v, 'b'), is(v, 'f')), _mm256_or_si256(is(v, 'n'), is(v, 'r'))), is(v, 't'));
    single |= static_cast<std::uint64_t>(static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_or_si256(letters, kept))))
              << (32 * h);
    v = _mm256_xor_si256(v, _mm256_and_si256(flips, bytes_of(static_cast<std::uint32_t>(escaped >> (32 * h)))));
  }
  return single;
}

// What of a 64-byte chunk the reader's block paths take.
struct Decoded {
  int limit;               // bytes taken: up to the first one left to the paths beneath
  bool whole;              // nothing in the chunk stopped it
  std::uint64_t dropped;   // the escaping backslashes among the bytes taken
  bool translated;         // the chunk's bytes were changed in place
};

// Finds what of a chunk that starts outside any escape can be decoded here: plain bytes
// and the escapes \" \\ \/ \b \f \n \r \t, which it translates in place. Stops at the
// closing quote, a control or non-ASCII byte, or the backslash of any other escape.
VELMORA_JSON_BLOCK_TARGET inline Decoded decode_chunk(Chunk& c) {
  const std::uint64_t quotes = equal(c, '"');
  const std::uint64_t backslashes = equal(c, '\\');
  const std::uint64_t escaped = escaped_by(backslashes);
  const std::uint64_t escapers = backslashes & ~escaped;
  std::uint64_t stop = (quotes & ~escaped) | controls_or_non_ascii(c);
  const bool translated = (escaped & ~(quotes | backslashes)) != 0;
  if (translated) stop |= escaped & ~translate_single_escapes(c, escaped);
  const int first_stop = stop ? std::countr_zero(stop) : 64;
  if (first_stop == 0) return {0, false, 0, translated};
  // Not the backslash of the stop, nor one whose escaped byte is in the next chunk.
  const int limit = first_stop - static_cast<int>((escapers >> (first_stop - 1)) & 1);
  return {limit, first_stop == 64, limit == 64 ? escapers : escapers & ((std::uint64_t{1} << limit) - 1), translated};
}

// Decodes a string body from `src`, which no backslash escapes, 64 bytes at a time, as
// far as decode_chunk takes it, or until fewer than 64 bytes are left.
// REQUIRES: kChunkSlack bytes of room past the decoded text of what it reads.
VELMORA_JSON_BLOCK_TARGET void unescape_blocks(const char*& src_ref, const char* end, char*& dst_ref) {
  // Local copies: stores through char* could otherwise alias the caller's pointers.
  const char* src = src_ref;
  char* dst = dst_ref;
  while (end - src >= 64) {
    Chunk c = load_chunk(src);
    const Decoded d = decode_chunk(c);
    if (d.limit == 0) break;
    if (d.dropped == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), c.lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), c.hi);
    } else {
      alignas(32) char bytes[64];
      _mm256_store_si256(reinterpret_cast<__m256i*>(bytes), c.lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(bytes + 32), c.hi);
      char* out = dst;
      for (int g = 0; g < 8; ++g) {
        const unsigned m = static_cast<unsigned>(d.dropped >> (8 * g)) & 0xFF;
        const __m128i packed = _mm_shuffle_epi8(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(bytes + 8 * g)),
                                                _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle.pack[m])));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out), packed);
        out += 8 - std::popcount(m);
      }
    }
    dst += d.limit - std::popcount(d.dropped);
    src += d.limit;
    if (!d.whole) break;
  }
  src_ref = src;
  dst_ref = dst;
}

// How many bytes the writer's escapes add to whole 64-byte chunks from `p`; moves `p`
// past them.
VELMORA_JSON_BLOCK_TARGET std::size_t escape_overhead_blocks(const char*& p_ref, const char* end) {
  const char* p = p_ref;
  std::size_t extra = 0;
  for (; end - p >= 64; p += 64) {
    const Chunk c = load_chunk(p);
    extra += static_cast<std::size_t>(std::popcount(equal(c, '"') | equal(c, '\\')));
    for (std::uint64_t found = controls(c); found != 0; found &= found - 1)
      extra += escape_overhead_of(static_cast<unsigned char>(p[std::countr_zero(found)]));
  }
  p_ref = p;
  return extra;
}

// Escapes quotation marks and backslashes 64 bytes at a time, with no branch per
// escape; stops at a control character (left to the paths beneath) or where fewer than
// 64 bytes are left. REQUIRES: 16 bytes of room past what it writes.
VELMORA_JSON_BLOCK_TARGET void escape_blocks(const char*& src_ref, const char* end, char*& dst_ref) {
  const char* src = src_ref;
  char* dst = dst_ref;
  while (end - src >= 64) {
    const Chunk c = load_chunk(src);
    std::uint64_t marks = equal(c, '"') | equal(c, '\\');
    const std::uint64_t found = controls(c);
    const int limit = found ? std::countr_zero(found) : 64;
    if (limit == 0) break;
    if (limit < 64) marks &= (std::uint64_t{1} << limit) - 1;
    if (marks == 0) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), c.lo);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst + 32), c.hi);
    } else {
      char* out = dst;
      const int groups = (limit + 7) / 8;  // the stores stay within 16 bytes of the end
      for (int g = 0; g < 8 && g < groups; ++g) {
        const unsigned m = static_cast<unsigned>(marks >> (8 * g)) & 0xFF;
        const __m128i bytes = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(src + 8 * g));
        const __m128i spread =
            _mm_or_si128(_mm_shuffle_epi8(bytes, _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle.spread[m]))),
                         _mm_load_si128(reinterpret_cast<const __m128i*>(kShuffle.backslashes[m])));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out), spread);
        out += 8 + std::popcount(m);
      }
    }
    dst += limit + std::popcount(marks);
    src += limit;
    if (limit < 64) break;
  }
  src_ref = src;
  dst_ref = dst;
}
// Where AVX-512 VBMI2 is there too, one byte compress does the work of eight shuffles:
// the reader drops the escaping backslashes of a whole chunk at once, and the writer
// makes each byte a pair (backslash, byte) and drops the backslashes not needed.
#define VELMORA_JSON_WIDE_TARGET __attribute__((target("avx512bw,avx512vbmi2,avx2,bmi,bmi2,popcnt")))
std::atomic<bool> g_wide{false};
const bool kWideAvailable = [] {
  __builtin_cpu_init();
  bool ok = kBlocksAvailable && __builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vbmi2") &&
            __builtin_cpu_supports("bmi2");
  g_wide.store(ok, std::memory_order_relaxed);
  return ok;
}();

bool wide() { return g_wide.load(std::memory_order_relaxed); }

// Like escape_blocks, for chunks without control characters; stops before the first
// chunk with one. REQUIRES: kChunkSlack bytes of room past what it writes.
VELMORA_JSON_WIDE_TARGET void escape_blocks_wide(const char*& src_ref, const char* end, char*& dst_ref) {
  const char* src = src_ref;
  char* dst = dst_ref;
  const __m512i backslashes = _mm512_set1_epi16('\\');
  while (end - src >= 64) {
    const __m512i v = _mm512_loadu_si512(src);
    if (_mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1f))) break;
    const std::uint64_t marks =
        _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) | _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'));
    if (marks == 0) {
      _mm512_storeu_si512(dst, v);
      src += 64;
      dst += 64;
      continue;
    }
    for (int h = 0; h < 2; ++h) {
      const auto m = static_cast<std::uint32_t>(marks >> (32 * h));
      // Pair i holds (backslash, byte i); keep the byte always, the backslash if marked.
      const __m256i bytes = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + 32 * h));
      const __m512i pairs = _mm512_or_si512(_mm512_slli_epi16(_mm512_cvtepu8_epi16(bytes), 8), backslashes);
      const std::uint64_t keep = 0xAAAAAAAAAAAAAAAAull | _pdep_u64(m, 0x5555555555555555ull);
      _mm512_storeu_si512(dst, _mm512_maskz_compress_epi8(keep, pairs));
      dst += 32 + std::popcount(m);
    }
    src += 64;
  }
  src_ref = src;
  dst_ref = dst;
}

// Like escape_overhead_blocks, with 64-byte compares into mask registers.
VELMORA_JSON_WIDE_TARGET std::size_t escape_overhead_wide(const char*& p_ref, const char* end) {
  const char* p = p_ref;
  std::size_t extra = 0;
  for (; end - p >= 64; p += 64) {
    const __m512i v = _mm512_loadu_si512(p);
    extra += static_cast<std::size_t>(std::popcount(_mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('"')) |
                                                    _mm512_cmpeq_epi8_mask(v, _mm512_set1_epi8('\\'))));
    for (std::uint64_t found = _mm512_cmple_epu8_mask(v, _mm512_set1_epi8(0x1f)); found != 0; found &= found - 1)
      extra += escape_overhead_of(static_cast<unsigned char>(p[std::countr_zero(found)]));
  }
  p_ref = p;
  return extra;
}

// Like unescape_blocks, with one compress per chunk.
VELMORA_JSON_WIDE_TARGET void unescape_blocks_wide(const char*& src_ref, const char* end, char*& dst_ref) {
  const char* src = src_ref;
  char* dst = dst_ref;
  while (end - src >= 64) {
    Chunk c = load_chunk(src);
    const Decoded d = decode_chunk(c);
    if (d.limit == 0) break;
    const std::uint64_t taken = _bzhi_u64(~std::uint64_t{0}, static_cast<unsigned>(d.limit));
    alignas(64) char translated[64];
    const char* from = src;
    if (d.translated) {
      _mm256_store_si256(reinterpret_cast<__m256i*>(translated), c.lo);
      _mm256_store_si256(reinterpret_cast<__m256i*>(translated + 32), c.hi);
      from = translated;
    }
    const __m512i bytes = _mm512_loadu_si512(from);
    _mm512_storeu_si512(dst, _mm512_maskz_compress_epi8(taken & ~d.dropped, bytes));
    dst += d.limit - std::popcount(d.dropped);
    src += d.limit;
    if (!d.whole) break;
  }
  src_ref = src;
  dst_ref = dst;
}
#else
constexpr std::size_t kChunkSlack = 0;
#endif

// ---- reader ------------------------------------------------------------------------

// The closing quote of the string whose body continues at `p`, skipping escaped
// characters; null when the text ends first.
const char* closing_quote(const char* p, const char* end) {
#ifdef VELMORA_JSON_BLOCKS
  if (blocks()) p = skip_to_quote_blocks(p, end);
#endif
  for (;;) {
#ifdef VELMORA_JSON_SSE2
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    while (end - p >= 16) {
      __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      int mask = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)));
      if (mask != 0) {
        p += std::countr_zero(static_cast<unsigned>(mask));
        break;
      }
      p += 16;
    }
#endif
    while (p < end && *p != '"' && *p != '\\') ++p;
    if (p == end) return nullptr;
    if (*p == '"') return p;
    p += 2;  // the backslash and the character it escapes
    if (p > end) return nullptr;
  }
}

// Deep enough for any argument object; shallow enough that hostile nesting cannot
// exhaust the stack of the thread that parses.
constexpr int kMaxDepth = 128;

class Parser {
 public:
  // `build` false: checks the text as a whole without building anything.
  explicit Parser(std::string_view text, bool build = true)
      : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()), build_(build) {}

  Result<Value> document() {
    Value v;
    skip_ws();
    if (!value(v)) return failure();
    skip_ws();
    if (p_ != end_) {
      error("trailing characters");
      return failure();
    }
    return v;
  }

 private:
  bool error(const char* what) {
    if (!error_) error_ = what;
    return false;
  }

  std::unexpected<Error> failure() const {
    std::size_t line = 1, column = 1;
    for (const char* q = begin_; q < p_; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return fail("invalid JSON: " + std::string(error_ ? error_ : "malformed text") + " at line " +
                std::to_string(line) + " column " + std::to_string(column));
  }

  void skip_ws() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0)
      return error("expected value");
    p_ += word.size();
    return true;
  }

  bool value(Value& out) {
    if (p_ == end_) return error("EOF while parsing a value");
    switch (*p_) {
      case 'n':
        if (!literal("null")) return false;
        out = Value();
        return true;
      case 't':
        if (!literal("true")) return false;
        out = Value::boolean(true);
        return true;
      case 'f':
        if (!literal("false")) return false;
        out = Value::boolean(false);
        return true;
      case '"': {
        if (!build_) return string(scratch_);
        std::string s;
        if (!string(s)) return false;
        out = Value::string(std::move(s));
        return true;
      }
      case '[':
        return array(out);
      case '{':
        return object(out);
      default:
        if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) return number(out);
        return error("expected value");
    }
  }

  bool array(Value& out) {
    if (++depth_ > kMaxDepth) return error("nesting too deep");
    ++p_;  // '['
    Array items;
    skip_ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        if (!build_) {
          Value ignored;
          if (!value(ignored)) return false;
        } else {
          items.emplace_back();
          if (!value(items.back())) return false;
        }
        skip_ws();
        if (p_ == end_) return error("EOF while parsing a list");
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == ']') {
          ++p_;
          break;
        }
        return error("expected `,` or `]`");
      }
    }
    --depth_;
    if (build_) out = Value::array(std::move(items));
    return true;
  }

  bool object(Value& out) {
    if (++depth_ > kMaxDepth) return error("nesting too deep");
    ++p_;  // '{'
    Object members;
    skip_ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        skip_ws();
        if (p_ == end_) return error("EOF while parsing an object");
        if (*p_ != '"') return error("key must be a string");
        std::string key;
        if (!string(build_ ? key : scratch_)) return false;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return error("expected `:`");
        ++p_;
        skip_ws();
        Value member;
        if (!value(member)) return false;
        if (build_) members.emplace_back(std::move(key), std::move(member));
        skip_ws();
        if (p_ == end_) return error("EOF while parsing an object");
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ == '}') {
          ++p_;
          break;
        }
        return error("expected `,` or `}`");
      }
    }
    --depth_;
    if (build_) out = Value::object(std::move(members));
    return true;
  }

  bool hex4(std::uint32_t& cp) {
    if (end_ - p_ < 4) return error("EOF while parsing a string");
    cp = 0;
    for (int i = 0; i < 4; ++i, ++p_) {
      char c = *p_;
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return error("invalid escape");
    }
    return true;
  }

  // `p_` is on the opening quote. A string without escapes is copied in one piece;
  // one with escapes is decoded into a buffer sized by its raw length, which the
  // decoded text never exceeds.
  bool string(std::string& out) {
    const char* start = ++p_;
    for (;;) {
      p_ = scan_plain(p_, end_);
      if (p_ == end_) return error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        if (build_) out.assign(start, p_);
        ++p_;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      std::size_t n = utf8_sequence_length(p_, end_);
      if (n == 0) return error("invalid UTF-8 in string");
      p_ += n;
    }

    const char* close = closing_quote(p_);
    if (!close) {
      p_ = end_;
      return error("EOF while parsing a string");
    }
    const std::size_t bound = static_cast<std::size_t>(close - start);
    bool ok = true;
    out.resize_and_overwrite(bound + std::max(kBlockSlack, kChunkSlack), [&](char* buf, std::size_t) {
      std::memcpy(buf, start, static_cast<std::size_t>(p_ - start));
      char* dst = buf + (p_ - start);
      ok = decode_escaped(dst);
      return ok ? static_cast<std::size_t>(dst - buf) : 0;
    });
    return ok;
  }

  const char* closing_quote(const char* p) const { return json::closing_quote(p, end_); }

  // Decodes from `p_` (on a backslash) up to and past the closing quote, writing at
  // `dst`. REQUIRES: room for the raw length plus both slacks from where dst started.
  bool decode_escaped(char*& dst) {
    // The block paths stop at every non-ASCII byte; after one, the paths beneath go on
    // until a plain run of 16 bytes, so that text dense in them costs no more than it
    // did before.
    bool after_non_ascii = false;
    for (;;) {
#ifdef VELMORA_JSON_BLOCKS
      if (blocks() && !after_non_ascii) {
        if (wide()) unescape_blocks_wide(p_, end_, dst);
        else unescape_blocks(p_, end_, dst);
      }
#endif
#ifdef VELMORA_JSON_SSE2
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i space = _mm_set1_epi8(0x20);
      while (end_ - p_ >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)),
                                   _mm_cmplt_epi8(chunk, space));
        // Store the whole block; only the bytes before the first special one count.
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chunk);
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          int i = std::countr_zero(static_cast<unsigned>(mask));
          p_ += i;
          dst += i;
          break;
        }
        p_ += 16;
        dst += 16;
        after_non_ascii = false;
      }
#endif
      while (p_ < end_) {
        auto c = static_cast<unsigned char>(*p_);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
        *dst++ = *p_++;
      }
      if (p_ == end_) return error("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length(p_, end_);
        if (n == 0) return error("invalid UTF-8 in string");
        std::memcpy(dst, p_, n);
        dst += n;
        p_ += n;
        after_non_ascii = true;
        continue;
      }
      if (c < 0x20) return error("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(dst)) return false;
    }
  }

  // `p_` is on a backslash; writes the character it stands for.
  bool escape(char*& dst) {
    ++p_;
    if (p_ == end_) return error("EOF while parsing a string");
    switch (*p_++) {
      case '"': *dst++ = '"'; return true;
      case '\\': *dst++ = '\\'; return true;
      case '/': *dst++ = '/'; return true;
      case 'b': *dst++ = '\b'; return true;
      case 'f': *dst++ = '\f'; return true;
      case 'n': *dst++ = '\n'; return true;
      case 'r': *dst++ = '\r'; return true;
      case 't': *dst++ = '\t'; return true;
      case 'u': break;
      default:
        --p_;
        return error("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return error("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return error("lone leading surrogate in hex escape");
      p_ += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return error("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    dst = append_utf8(dst, cp);
    return true;
  }

  bool number(Value& out) {
    const char* start = p_;
    bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return error("invalid number");
    const char* int_begin = p_;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && *p_ >= '0' && *p_ <= '9') return error("invalid number");
    } else {
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    const char* int_end = p_;
    bool integral = true;
    if (p_ < end_ && *p_ == '.') {
      integral = false;
      ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return error("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integral = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || *p_ < '0' || *p_ > '9') return error("invalid number");
      while (p_ < end_ && *p_ >= '0' && *p_ <= '9') ++p_;
    }

    if (integral) {
      std::uint64_t magnitude = 0;
      bool overflow = false;
      for (const char* q = int_begin; q < int_end; ++q) {
        auto digit = static_cast<std::uint64_t>(*q - '0');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
          overflow = true;
          break;
        }
        magnitude = magnitude * 10 + digit;
      }
      if (!overflow && !negative) {
        out = Value::unsigned_integer(magnitude);
        return true;
      }
      constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
      if (!overflow && negative && magnitude != 0 && magnitude <= kMinMagnitude) {
        out = Value::signed_integer(magnitude == kMinMagnitude ? std::numeric_limits<std::int64_t>::min()
                                                               : -static_cast<std::int64_t>(magnitude));
        return true;
      }
      // -0 and integers outside both ranges fall through to a double.
    }

    double d = 0;
    auto [ptr, ec] = std::from_chars(start, p_, d);
    if (ec == std::errc::result_out_of_range) {
      if (!underflows(int_begin, int_end)) {
        p_ = start;
        return error("number out of range");
      }
      d = negative ? -0.0 : 0.0;
    } else if (ec != std::errc() || ptr != p_) {
      p_ = start;
      return error("invalid number");
    }
    out = Value::floating(d);
    return true;
  }

  // For a number that does not fit a double: true when it is too small (rounds to
  // zero) rather than too large. Its decimal magnitude is far from zero either way.
  bool underflows(const char* int_begin, const char* int_end) const {
    long long magnitude;  // position of the leading non-zero digit, as a power of ten
    const char* q = int_begin;
    while (q < int_end && *q == '0') ++q;
    if (q < int_end) {
      magnitude = (int_end - q) - 1;
    } else {
      magnitude = -1;
      q = int_end;
      if (q < p_ && *q == '.') {
        ++q;
        while (q < p_ && *q == '0') {
          --magnitude;
          ++q;
        }
      }
    }
    const char* e = int_end;
    while (e < p_ && *e != 'e' && *e != 'E') ++e;
    if (e < p_) {
      ++e;
      bool neg = *e == '-';
      if (*e == '+' || *e == '-') ++e;
      long long exponent = 0;
      for (; e < p_; ++e) exponent = std::min<long long>(exponent * 10 + (*e - '0'), 1'000'000'000);
      magnitude += neg ? -exponent : exponent;
    }
    return magnitude < 0;
  }

  const char* begin_;
  const char* p_;
  const char* end_;
  bool build_ = true;
  std::string scratch_;  // strings read without building: room reused from one to the next
  int depth_ = 0;
  const char* error_ = nullptr;
};

// ---- values read as far as they are used ----------------------------------------------

bool is_ws(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

const char* skip_ws(const char* p, const char* end) {
  while (p < end && is_ws(*p)) ++p;
  return p;
}

// Past the value at `p`. REQUIRES: checked text.
const char* skip_value(const char* p, const char* end) {
  if (*p == '"') return closing_quote(p + 1, end) + 1;
  if (*p == '[' || *p == '{') {
    int depth = 0;
    for (;;) {
      const char c = *p;
      if (c == '"') {
        p = closing_quote(p + 1, end) + 1;
        continue;
      }
      if (c == '[' || c == '{') ++depth;
      else if ((c == ']' || c == '}') && --depth == 0) return p + 1;
      ++p;
    }
  }
  while (p < end && *p != ',' && *p != ']' && *p != '}' && !is_ws(*p)) ++p;
  return p;
}

}  // namespace

void Value::Deferred::index() {
  if (indexed) return;
  indexed = true;
  const char* begin = text.data();
  const char* end = begin + text.size();
  auto walk = [&](auto&& each) {
    const char* p = skip_ws(begin + 1, end);
    if (*p == '}') return;
    for (;;) {
      p = skip_ws(p, end);
      const char* key = p + 1;
      const char* key_end = closing_quote(key, end);
      p = skip_ws(skip_ws(key_end + 1, end) + 1, end);  // past the colon
      each(key, key_end, p);
      p = skip_ws(skip_value(p, end), end);
      if (*p != ',') return;
      ++p;
    }
  };
  std::size_t count = 0;
  walk([&](const char*, const char*, const char*) { ++count; });
  entries.reserve(count);  // exactly: a text of many members costs no spare room
  walk([&](const char* key, const char* key_end, const char* value) {
    entries.push_back({static_cast<std::uint32_t>(key - begin), static_cast<std::uint32_t>(key_end - begin),
                       static_cast<std::uint32_t>(value - begin)});
  });
}

bool Value::Deferred::key_is(const Entry& entry, std::string_view key) const {
  const std::string_view raw = text.substr(entry.key, entry.key_end - entry.key);
  if (raw.find('\\') == std::string_view::npos) return raw == key;
  if (key.size() > raw.size()) return false;
  auto decoded = Parser(text.substr(entry.key - 1, raw.size() + 2)).document();
  return decoded && decoded->as_string() == key;
}

Value Value::Deferred::member(const Entry& entry) const {
  const char* at = text.data() + entry.value;
  const char* after = skip_value(at, text.data() + text.size());
  const std::string_view slice(at, static_cast<std::size_t>(after - at));
  Value v;
  if (*at == '[' || *at == '{') {
    auto d = std::make_shared<Deferred>();
    d->owner = owner;
    d->text = slice;
    d->kind = *at == '[' ? Kind::array : Kind::object;
    v.data_ = std::move(d);
  } else if (auto scalar = Parser(slice).document()) {
    v = std::move(*scalar);
  }
  return v;
}

namespace {

// Keyed: a page cannot choose keys that share one.
std::uint32_t hash_of(std::string_view key) { return static_cast<std::uint32_t>(keyed_hash(key) >> 32); }

}  // namespace

std::uint32_t Value::Deferred::key_hash(const Entry& entry) const {
  const std::string_view raw = text.substr(entry.key, entry.key_end - entry.key);
  if (raw.find('\\') == std::string_view::npos) return hash_of(raw);
  auto decoded = Parser(text.substr(entry.key - 1, raw.size() + 2)).document();
  return decoded ? hash_of(decoded->as_string()) : 0;
}

Value* Value::Deferred::built_member(std::size_t i) {
  constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t kFewBuilt = 16;
  if (slot_of_entry.empty() && built.size() >= kFewBuilt) {
    slot_of_entry.assign(entries.size(), kNone);
    for (std::uint32_t slot = 0; slot < built_entry.size(); ++slot) slot_of_entry[built_entry[slot]] = slot;
    built_entry = {};
  }
  if (!slot_of_entry.empty()) {
    std::uint32_t& slot = slot_of_entry[i];
    if (slot == kNone) {
      slot = static_cast<std::uint32_t>(built.size());
      built.push_back(member(entries[i]));
    }
    return &built[slot];
  }
  for (std::size_t slot = 0; slot < built_entry.size(); ++slot)
    if (built_entry[slot] == i) return &built[slot];
  built_entry.push_back(static_cast<std::uint32_t>(i));
  built.push_back(member(entries[i]));
  return &built.back();
}

Value* Value::Deferred::find(std::string_view key) {
  index();
  // A few lookups scan the members; many (texts put in their places) go by an index, so
  // that they cost time linear in their count whatever the count of members.
  constexpr std::size_t kScans = 8, kFewMembers = 64;
  if (++lookups > kScans && entries.size() > kFewMembers && by_hash.empty()) {
    by_hash.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i)
      by_hash.push_back(std::uint64_t{key_hash(entries[i])} << 32 | static_cast<std::uint32_t>(i));
    std::sort(by_hash.begin(), by_hash.end());
  }
  if (!by_hash.empty()) {
    const std::uint64_t h = std::uint64_t{hash_of(key)} << 32;
    // The last member with the key: from the highest entry of its hash down.
    auto it = std::upper_bound(by_hash.begin(), by_hash.end(), h | 0xffffffffu);
    while (it != by_hash.begin() && (*--it & ~std::uint64_t{0xffffffffu}) == h) {
      const std::size_t i = *it & 0xffffffffu;
      if (key_is(entries[i], key)) return built_member(i);
    }
    return nullptr;
  }
  for (std::size_t i = entries.size(); i-- > 0;) {
    if (key_is(entries[i], key)) return built_member(i);
  }
  return nullptr;
}

void Value::materialise() const {
  auto* d = std::get_if<std::shared_ptr<Deferred>>(&data_);
  if (!d) return;
  const std::shared_ptr<Deferred> deferred = std::move(*d);
  auto whole = Parser(deferred->text).document();
  Value v = whole ? std::move(*whole) : deferred->kind == Kind::array ? Value::array({}) : Value::object({});
  // Members found before keep what was done to them.
  if (auto* members = std::get_if<std::unique_ptr<Object>>(&v.data_)) {
    auto& all = **members;
    auto keep = [&](std::size_t entry, std::size_t slot) {
      if (entry < all.size()) all[entry].second = std::move(deferred->built[slot]);
    };
    if (!deferred->slot_of_entry.empty()) {
      for (std::size_t entry = 0; entry < deferred->slot_of_entry.size(); ++entry)
        if (deferred->slot_of_entry[entry] != std::numeric_limits<std::uint32_t>::max())
          keep(entry, deferred->slot_of_entry[entry]);
    } else {
      for (std::size_t slot = 0; slot < deferred->built_entry.size(); ++slot) keep(deferred->built_entry[slot], slot);
    }
  }
  data_ = std::move(v.data_);
}

Result<Value> parse_deferred(std::string_view text, std::shared_ptr<const void> owner) {
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return parse(text);
  if (auto checked = Parser(text, false).document(); !checked) return std::unexpected(std::move(checked.error()));
  const char* begin = skip_ws(text.data(), text.data() + text.size());
  const char* end = text.data() + text.size();
  while (end > begin && is_ws(end[-1])) --end;
  if (*begin != '[' && *begin != '{') return parse(text);
  auto d = std::make_shared<Value::Deferred>();
  d->owner = std::move(owner);
  d->text = std::string_view(begin, static_cast<std::size_t>(end - begin));
  d->kind = *begin == '[' ? Value::Kind::array : Value::Kind::object;
  Value v;
  v.data_ = std::move(d);
  return v;
}

namespace {

// ---- writer ------------------------------------------------------------------------

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";  // JSON has no form for them
    return;
  }
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view text(buf, static_cast<std::size_t>(end - buf));
  out += text;
  // Keep the floating kind on a read back: 1.0 stays 1.0, not the integer 1.
  if (text.find_first_of(".e") == std::string_view::npos) out += ".0";
}

template <class Int>
void write_integer(std::string& out, Int v) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

}  // namespace

Result<Value> parse(std::string_view text) { return Parser(text).document(); }

void write_string(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* src = text.data();
  const char* end = src + text.size();

  // First the exact size, so the text is written once into its final place.
  std::size_t extra = 0;
  const char* counted = src;
#ifdef VELMORA_JSON_BLOCKS
  if (wide()) extra = escape_overhead_wide(counted, end);
  else if (blocks()) extra = escape_overhead_blocks(counted, end);
#endif
  extra += escape_overhead(counted, end);
  const std::size_t old_size = out.size();
  const std::size_t literal = text.size() + extra + 2;
  // Room for a short tail too, so that a record around a large string is not moved.
  constexpr std::size_t kSlack = std::max(kBlockSlack, kChunkSlack);
  static_assert(kSlack <= 64);
  if (out.capacity() < old_size + literal + kSlack) out.reserve(old_size + literal + 64);

  out.resize_and_overwrite(old_size + literal + kSlack, [&](char* buf, std::size_t) {
    char* dst = buf + old_size;
    *dst++ = '"';
    for (;;) {
#ifdef VELMORA_JSON_BLOCKS
      if (blocks()) {
        if (wide()) escape_blocks_wide(src, end, dst);
        escape_blocks(src, end, dst);
      }
#endif
#ifdef VELMORA_JSON_SSE2
      const __m128i quote = _mm_set1_epi8('"');
      const __m128i backslash = _mm_set1_epi8('\\');
      const __m128i last_control = _mm_set1_epi8(0x1f);
      while (end - src >= 16) {
        __m128i chunk = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src));
        __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(chunk, last_control), last_control);
        __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(chunk, quote), _mm_cmpeq_epi8(chunk, backslash)), control);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chunk);
        int mask = _mm_movemask_epi8(hit);
        if (mask != 0) {
          int i = std::countr_zero(static_cast<unsigned>(mask));
          src += i;
          dst += i;
          break;
        }
        src += 16;
        dst += 16;
      }
#endif
      while (src < end) {
        auto c = static_cast<unsigned char>(*src);
        if (c == '"' || c == '\\' || c < 0x20) break;
        *dst++ = *src++;
      }
      if (src == end) break;
      auto c = static_cast<unsigned char>(*src++);
      *dst++ = '\\';
      switch (c) {
        case '"': *dst++ = '"'; break;
        case '\\': *dst++ = '\\'; break;
        case '\b': *dst++ = 'b'; break;
        case '\f': *dst++ = 'f'; break;
        case '\n': *dst++ = 'n'; break;
        case '\r': *dst++ = 'r'; break;
        case '\t': *dst++ = 't'; break;
        default:
          *dst++ = 'u';
          *dst++ = '0';
          *dst++ = '0';
          *dst++ = kHex[c >> 4];
          *dst++ = kHex[c & 0xF];
      }
    }
    *dst++ = '"';
    return old_size + literal;
  });
}

void write(std::string& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::null: out += "null"; break;
    case Value::Kind::boolean: out += value.as_bool() ? "true" : "false"; break;
    case Value::Kind::unsigned_integer: write_integer(out, value.as_unsigned()); break;
    case Value::Kind::signed_integer: write_integer(out, value.as_signed()); break;
    case Value::Kind::floating: write_double(out, value.as_double()); break;
    case Value::Kind::string: write_string(out, value.as_string()); break;
    case Value::Kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Value& item : value.as_array()) {
        if (!first) out.push_back(',');
        first = false;
        write(out, item);
      }
      out.push_back(']');
      break;
    }
    case Value::Kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& [key, member] : value.as_object()) {
        if (!first) out.push_back(',');
        first = false;
        write_string(out, key);
        out.push_back(':');
        write(out, member);
      }
      out.push_back('}');
      break;
    }
  }
}

namespace detail {

#ifdef VELMORA_JSON_BLOCKS
int widest_block_paths() { return kWideAvailable ? 2 : kBlocksAvailable ? 1 : 0; }
void use_block_paths(int widest) {
  g_blocks.store(widest >= 1 && kBlocksAvailable, std::memory_order_relaxed);
  g_wide.store(widest >= 2 && kWideAvailable, std::memory_order_relaxed);
}
#else
int widest_block_paths() { return 0; }
void use_block_paths(int) {}
#endif

}  // namespace detail

std::string to_string(const Value& value) {
  std::string out;
  write(out, value);
  return out;
}

}  // namespace velmora::platform::json
