// Payload sealing: AES-256-GCM under the payload key, a fresh 12-byte nonce per seal,
// and associated data that binds each sealed text to its record kind and record.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "desktop_store/store_error.hpp"

namespace velmora::store {

inline constexpr std::size_t MAX_PAYLOAD_BYTES = 8388608;
inline constexpr std::size_t NONCE_BYTES = 12;
inline constexpr std::size_t TAG_BYTES = 16;

using PayloadKey = std::array<std::uint8_t, 32>;

struct SealedPayload {
  std::array<std::uint8_t, NONCE_BYTES> nonce{};
  std::unique_ptr<std::uint8_t[]> data;  // ciphertext with the tag appended
  std::size_t size = 0;

  std::span<const std::uint8_t> ciphertext() const { return {data.get(), size}; }
};

// Associated-data forms; fields joined by ":" with nothing escaped.
std::string cache_aad(std::string_view ns, std::string_view cache_key);
std::string outbox_aad(std::string_view ns, std::string_view action_id, std::string_view mutation_type);
std::string account_aad(std::string_view scope_hash);

// Seals the plaintext's bytes. Fails with "desktop payload is te groot" over
// MAX_PAYLOAD_BYTES (drawing no random bytes), "ongeldige cachesleutel" for a key the
// cipher refuses, "desktop payload kon niet worden versleuteld" when the cipher fails.
StoreResult<SealedPayload> encrypt_payload(std::span<const std::uint8_t> key, std::string_view aad,
                                           std::string_view plaintext);

// Opens a stored seal. Checks in order: nonce length ("ongeldige desktop nonce"), key
// ("ongeldige cachesleutel"), ciphertext length and tag ("desktop payload kon niet
// worden ontsleuteld"), UTF-8 ("ongeldige desktop payload"). No partial result.
StoreResult<std::string> decrypt_payload(std::span<const std::uint8_t> key, std::string_view aad,
                                         std::span<const std::uint8_t> nonce,
                                         std::span<const std::uint8_t> ciphertext);

// As decrypt_payload, but opens the caller's copy of the stored ciphertext in place and
// shortens it by the tag, so that a large payload is never held twice.
StoreResult<std::string> decrypt_payload_in_place(std::span<const std::uint8_t> key, std::string_view aad,
                                                  std::span<const std::uint8_t> nonce, std::string sealed);

}  // namespace velmora::store
