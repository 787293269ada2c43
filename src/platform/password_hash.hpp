// Password hashing with Argon2 (RFC 9106) and the PHC string format that stores it:
//   $<id>[$v=<version>][$<name>=<value>(,<name>=<value>)*][$<salt>[$<hash>]]
// The parser knows only the generic format; everything Argon2 asks of the fields
// (variant, version, parameter names and ranges, salt, output length) is checked when
// a password is verified, so a well-formed string with settings Argon2 refuses is a
// failed verification, not a parse error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora::platform {

enum class Argon2Variant { argon2d, argon2i, argon2id };

struct Argon2Settings {
  Argon2Variant variant = Argon2Variant::argon2id;
  std::uint32_t version = 19;     // 16 (0x10) or 19 (0x13)
  std::uint32_t m_cost = 19456;   // KiB
  std::uint32_t t_cost = 2;       // passes
  std::uint32_t lanes = 1;
  std::uint32_t output_len = 32;  // bytes
};

// The settings of every new offline password; also the values a stored string's
// missing "m", "t" and "p" take.
inline constexpr Argon2Settings kOfflinePasswordSettings{};
inline constexpr std::size_t kOfflinePasswordSaltBytes = 16;

struct PhcParam {
  std::string name;
  std::string value;  // as written; interpreted by the algorithm
};

// One PHC string split into its fields. The salt stays text (its encoding is the
// algorithm's); the hash is the B64-decoded output.
struct PhcString {
  std::string id;
  std::optional<std::uint32_t> version;
  std::vector<PhcParam> params;
  std::optional<std::string> salt;
  std::optional<std::vector<std::uint8_t>> hash;
};

// Unpadded standard base64, as the PHC format writes binary fields.
std::string phc_b64_encode(std::span<const std::uint8_t> bytes);
// Fails on a character outside the alphabet, a length of 4k + 1 or non-zero unused
// bits of the last character.
Result<std::vector<std::uint8_t>> phc_b64_decode(std::string_view text);

// Splits `text` into its fields. Fails when it does not follow the format's grammar
// (names of [a-z0-9-] up to 32 characters, a decimal version, values, salt and hash of
// [A-Za-z0-9/+.-], a B64 hash, no empty field, no repeated parameter, nothing after
// the hash). Pure; any thread.
Result<PhcString> parse_phc(std::string_view text);

// Hashes `password` with `salt` under `settings` and renders the PHC string
// ("$argon2id$v=19$m=19456,t=2,p=1$<salt>$<hash>" for the offline settings).
// Fails with libargon2's message. Runs on the calling thread; costs m_cost KiB.
Result<std::string> hash_password_phc(std::string_view password, std::span<const std::uint8_t> salt,
                                      const Argon2Settings& settings);

// Verifies `password` against a parsed string, taking every setting from it: variant
// argon2d/argon2i/argon2id, version 16 or 19 (19 when absent), "m", "t", "p" (the
// offline defaults when absent), "keyid" and "data" (associated data), output length
// 10 to 64 bytes from the stored hash; compared in constant time.
// Success: the password matches. Failure: a message saying why it did not (a wrong
// password, or settings that Argon2 refuses).
Result<void> verify_password(std::string_view password, const PhcString& stored);

}  // namespace velmora::platform
