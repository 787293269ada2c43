// minisign public keys and signatures (Ed25519), read strictly and verified with
// OpenSSL. A signature is accepted only when its key identifier matches the key, the
// signature verifies over the data (pre-hashed "ED": over its BLAKE2b-512 digest;
// legacy "Ed": over the bytes), and the global signature verifies over the signature
// and the trusted comment.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace velmora::updater {

using KeyId = std::array<std::uint8_t, 8>;

struct MinisignPublicKey {
  KeyId key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED"; false is the legacy "Ed"
  KeyId key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<std::uint8_t, 64> global_signature{};
};

// Each reads the text of a minisign file (lines ending in "\n" or "\r\n"; the last
// newline optional) and fails with a message on any deviation from its form.
platform::Result<MinisignPublicKey> parse_public_key(std::string_view file_text);
platform::Result<MinisignSignature> parse_signature(std::string_view file_text);

// Verifies `data` against an already parsed key and signature.
platform::Result<void> verify(const MinisignPublicKey& key, const MinisignSignature& sig,
                              std::span<const std::uint8_t> data);

// Decodes the configured key and the manifest's signature (each base64 of a minisign
// file text, which must be UTF-8), parses them and verifies `data`. An empty key fails.
platform::Result<void> verify_base64(std::string_view public_key_base64, std::string_view signature_base64,
                                     std::span<const std::uint8_t> data);

}  // namespace velmora::updater
