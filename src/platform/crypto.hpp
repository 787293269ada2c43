// SHA-256 and AES-256-GCM over OpenSSL 3.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace velmora::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

Sha256Digest sha256(std::span<const std::uint8_t> bytes);
Sha256Digest sha256(std::string_view text);

inline constexpr std::size_t kGcmKeyBytes = 32;
inline constexpr std::size_t kGcmNonceBytes = 12;
inline constexpr std::size_t kGcmTagBytes = 16;

enum class GcmStatus {
  ok,
  key_refused,  // the cipher would not take the key
  failed,       // encryption failed, or (opening) the tag did not verify
};

// Encrypts `plaintext` under `key`, `nonce` (12 bytes) and `aad` into `out`, which
// must hold plaintext.size() + 16 bytes: the ciphertext with the tag appended.
// `out` may alias `plaintext` (in place).
GcmStatus aes256gcm_seal(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                         std::uint8_t* out);

// Opens `sealed` (ciphertext with its 16-byte tag, at least 16 bytes) into `out`,
// which must hold sealed.size() - 16 bytes. The tag is compared in constant time; on
// a mismatch the result is `failed` and the bytes in `out` must be discarded.
// `out` may alias `sealed` (in place).
GcmStatus aes256gcm_open(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
                         std::span<const std::uint8_t> aad, std::span<const std::uint8_t> sealed,
                         std::uint8_t* out);

// Incremental opening, so a caller can inspect each decrypted piece while it is still
// in cache. Nothing decrypted may be used unless finish() returns ok.
class GcmOpener {
 public:
  GcmOpener(std::span<const std::uint8_t> key, std::span<const std::uint8_t> nonce,
            std::span<const std::uint8_t> aad);
  ~GcmOpener();
  GcmOpener(const GcmOpener&) = delete;
  GcmOpener& operator=(const GcmOpener&) = delete;

  GcmStatus status() const { return status_; }
  // Decrypts `in` into `out` (same length). Returns false once anything failed.
  bool update(std::span<const std::uint8_t> in, std::uint8_t* out);
  // Checks the 16-byte tag in constant time.
  GcmStatus finish(std::span<const std::uint8_t> tag);

 private:
  void* ctx_ = nullptr;
  GcmStatus status_ = GcmStatus::ok;
};

// Zeroes memory in a way the compiler may not elide.
void secure_wipe(void* data, std::size_t size);

}  // namespace velmora::platform
