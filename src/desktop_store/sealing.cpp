/*
 * Seals payloads with AES-256-GCM and opens them again, with associated data built from the record
 * kind and its fields. encrypt_payload checks size, key and associated data before drawing a
 * nonce, then writes the ciphertext and tag into one buffer. Both openers run refuse_opening
 * first; decrypt_payload streams the cipher into a new string in pieces while checking UTF-8, and
 * decrypt_payload_in_place opens the caller's buffer in one call. A failed tag wipes the decrypted
 * bytes.
 */
#include "desktop_store/sealing.hpp"

#include <optional>

#include "platform/crypto.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"

namespace velmora::store {
namespace {

constexpr std::string_view kCacheTag = "cache";
constexpr std::string_view kOutboxTag = "outbox";
constexpr std::string_view kAccountTag = "account";

constexpr const char* kTooLarge = "desktop payload is te groot";
constexpr const char* kKeyRefused = "ongeldige cachesleutel";
constexpr const char* kSealFailed = "desktop payload kon niet worden versleuteld";
constexpr const char* kBadNonce = "ongeldige desktop nonce";
constexpr const char* kOpenFailed = "desktop payload kon niet worden ontsleuteld";
constexpr const char* kNotUtf8 = "ongeldige desktop payload";

// SP 800-38D input limits, in bytes.
constexpr std::uint64_t kMaxAad = 1ULL << 36;
constexpr std::uint64_t kMaxSealed = (1ULL << 36) + 32;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reserves the exact length first, one separator per gap plus every field: "cache", a 73-byte
// namespace and a 1-byte key need 2 + 5 + 73 + 1 = 81 bytes.
std::string join(std::initializer_list<std::string_view> fields) {
  std::size_t size = fields.size() - 1;
  for (auto f : fields) size += f.size();
  std::string out;
  out.reserve(size);
  bool first = true;
  for (auto f : fields) {
    if (!first) out += ':';
    out += f;
    first = false;
  }
  return out;
}

}  // namespace

std::string cache_aad(std::string_view ns, std::string_view cache_key) { return join({kCacheTag, ns, cache_key}); }

std::string outbox_aad(std::string_view ns, std::string_view action_id, std::string_view mutation_type) {
  return join({kOutboxTag, ns, action_id, mutation_type});
}

std::string account_aad(std::string_view scope_hash) { return join({kAccountTag, scope_hash}); }

StoreResult<SealedPayload> encrypt_payload(std::span<const std::uint8_t> key, std::string_view aad,
                                           std::string_view plaintext) {
  // The size test comes before the nonce is drawn, so an oversized payload consumes no random
  // bytes.
  if (plaintext.size() > MAX_PAYLOAD_BYTES) return store_fail(kTooLarge);
  if (key.size() != platform::kGcmKeyBytes) return store_fail(kKeyRefused);
  if (aad.size() > kMaxAad) return store_fail(kSealFailed);
  SealedPayload sealed;
  platform::random_bytes(sealed.nonce);
  // The ciphertext is as long as the plaintext and is followed by the 16-byte tag, so an empty
  // plaintext still yields 16 bytes.
  sealed.size = plaintext.size() + TAG_BYTES;
  sealed.data = std::make_unique_for_overwrite<std::uint8_t[]>(sealed.size);
  switch (platform::aes256gcm_seal(key, sealed.nonce, bytes_of(aad), bytes_of(plaintext), sealed.data.get())) {
    case platform::GcmStatus::ok: return sealed;
    case platform::GcmStatus::key_refused: return store_fail(kKeyRefused);
    case platform::GcmStatus::failed: break;
  }
  return store_fail(kSealFailed);
}

namespace {

// The checks that come before the cipher runs, in their order.
std::optional<StoreError> refuse_opening(std::span<const std::uint8_t> key, std::string_view aad,
                                         std::span<const std::uint8_t> nonce, std::size_t sealed_size) {
  // The nonce is tested before the key, so a record with both wrong reports the nonce. A sealed
  // text shorter than the tag is refused before any cipher work.
  if (nonce.size() != NONCE_BYTES) return StoreError{kBadNonce};
  if (key.size() != platform::kGcmKeyBytes) return StoreError{kKeyRefused};
  if (sealed_size < TAG_BYTES || sealed_size > kMaxSealed || aad.size() > kMaxAad) return StoreError{kOpenFailed};
  return std::nullopt;
}

}  // namespace

StoreResult<std::string> decrypt_payload(std::span<const std::uint8_t> key, std::string_view aad,
                                         std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> ciphertext) {
  if (auto refused = refuse_opening(key, aad, nonce, ciphertext.size())) return std::unexpected(*refused);
  // Decrypt in cache-sized pieces and check each piece's UTF-8 while it is still hot;
  // pieces are split at character starts so the check stays exact.
  constexpr std::size_t kPiece = 512 * 1024;
  // A 1,048,592-byte input gives 1,048,576 bytes of text, opened as two 524,288-byte pieces.
  const std::size_t text_len = ciphertext.size() - TAG_BYTES;
  platform::GcmOpener opener(key, nonce, bytes_of(aad));
  if (opener.status() == platform::GcmStatus::key_refused) return store_fail(kKeyRefused);
  std::string plaintext;
  bool utf8 = true;
  // GCC 12 hands the operation the grown capacity instead of the requested size when
  // the string leaves its inline buffer: only text_len bytes are ours.
  plaintext.resize_and_overwrite(text_len, [&](char* out, std::size_t) {
    auto* bytes = reinterpret_cast<std::uint8_t*>(out);
    std::size_t checked = 0;
    // Each piece is decrypted straight into the string at its own offset; a refused update stops
    // the loop.
    for (std::size_t off = 0; off < text_len; off += kPiece) {
      std::size_t len = std::min(kPiece, text_len - off);
      if (!opener.update(ciphertext.subspan(off, len), bytes + off)) break;
      std::size_t end = off + len;
      // Except after the last piece, the checked span stops at a character start, so a character
      // cut by the piece boundary is checked whole with the next piece; checked carries that start
      // forward.
      if (end < text_len) end = platform::utf8_char_start_before(std::string_view(out, end), checked);
      utf8 = utf8 && platform::is_valid_utf8(std::string_view(out + checked, end - checked));
      checked = end;
    }
    // Reporting text_len keeps the string exactly that long, whatever capacity was passed in.
    return text_len;
  });
  auto status = opener.finish(ciphertext.subspan(text_len));
  if (status == platform::GcmStatus::key_refused) return store_fail(kKeyRefused);
  if (status != platform::GcmStatus::ok) {
    // Bytes decrypted before the tag failed are cleared before the error is returned.
    platform::secure_wipe(plaintext.data(), plaintext.size());
    return store_fail(kOpenFailed);
  }
  // The UTF-8 result is used only after the tag passes, so a forged text reports the tag failure,
  // not the encoding.
  if (!utf8) return store_fail(kNotUtf8);
  return plaintext;
}

StoreResult<std::string> decrypt_payload_in_place(std::span<const std::uint8_t> key, std::string_view aad,
                                                  std::span<const std::uint8_t> nonce, std::string sealed) {
  if (auto refused = refuse_opening(key, aad, nonce, sealed.size())) return std::unexpected(*refused);
  auto* bytes = reinterpret_cast<std::uint8_t*>(sealed.data());
  // Input and output are the same buffer; the tag stays at its end until the resize below drops
  // it.
  auto status = platform::aes256gcm_open(key, nonce, bytes_of(aad), {bytes, sealed.size()}, bytes);
  if (status == platform::GcmStatus::key_refused) return store_fail(kKeyRefused);
  if (status != platform::GcmStatus::ok) {
    platform::secure_wipe(sealed.data(), sealed.size());
    return store_fail(kOpenFailed);
  }
  sealed.resize(sealed.size() - TAG_BYTES);
  if (!platform::is_valid_utf8(sealed)) return store_fail(kNotUtf8);
  return sealed;
}

}  // namespace velmora::store
