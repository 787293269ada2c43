// Argon2 hashing and verification over libargon2. The library's own encoder and
// decoder are not used: its decoder wants "m", "t" and "p" in that order, takes
// version 16 when none is named and knows neither "keyid" nor "data".
#include <argon2.h>
#include <openssl/crypto.h>

#include <charconv>
#include <limits>

#include "platform/crypto.hpp"
#include "platform/password_hash.hpp"

namespace velmora::platform {
namespace {

constexpr std::size_t kMinOutputLen = 10;
constexpr std::size_t kMaxOutputLen = 64;
// Lengths the format allows for Argon2's binary parameters.
constexpr std::size_t kMaxKeyIdLen = 8;
constexpr std::size_t kMaxDataLen = 32;

std::string_view variant_name(Argon2Variant v) {
  switch (v) {
    case Argon2Variant::argon2d: return "argon2d";
    case Argon2Variant::argon2i: return "argon2i";
    case Argon2Variant::argon2id: return "argon2id";
  }
  return "argon2id";
}

argon2_type variant_type(Argon2Variant v) {
  switch (v) {
    case Argon2Variant::argon2d: return Argon2_d;
    case Argon2Variant::argon2i: return Argon2_i;
    case Argon2Variant::argon2id: return Argon2_id;
  }
  return Argon2_id;
}

std::unexpected<Error> refused(std::string why) { return fail("password hash settings refused: " + why); }

// A decimal of the PHC format: digits, no superfluous leading zero.
std::optional<std::uint32_t> parse_decimal(std::string_view s) {
  if (s.empty() || (s.size() > 1 && s.front() == '0')) return std::nullopt;
  std::uint32_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Runs Argon2 into `out`. `ad` is Argon2's associated data; no secret key.
Result<void> run_argon2(const Argon2Settings& s, std::string_view password, std::span<const std::uint8_t> salt,
                        std::span<const std::uint8_t> ad, std::span<std::uint8_t> out) {
  constexpr std::size_t kMax32 = std::numeric_limits<std::uint32_t>::max();
  if (password.size() > kMax32 || salt.size() > kMax32 || ad.size() > kMax32 || out.size() > kMax32)
    return fail("password hash input longer than 4294967295 bytes");
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // libargon2 does not write the password, salt or data unless asked to clear them.
  ctx.pwd = reinterpret_cast<std::uint8_t*>(const_cast<char*>(password.data()));
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.ad = ad.empty() ? nullptr : const_cast<std::uint8_t*>(ad.data());
  ctx.adlen = static_cast<std::uint32_t>(ad.size());
  ctx.t_cost = s.t_cost;
  ctx.m_cost = s.m_cost;
  ctx.lanes = s.lanes;
  // Every lane on the calling thread: the command handler starts no thread. The lanes
  // are then filled one after another, with the same result.
  ctx.threads = 1;
  ctx.version = s.version;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&ctx, variant_type(s.variant));
  if (rc != ARGON2_OK) return fail(argon2_error_message(rc));
  return {};
}

}  // namespace

Result<std::string> hash_password_phc(std::string_view password, std::span<const std::uint8_t> salt,
                                      const Argon2Settings& settings) {
  std::vector<std::uint8_t> out(settings.output_len);
  auto done = run_argon2(settings, password, salt, {}, out);
  if (!done) return std::unexpected(done.error());
  std::string text;
  text.append("$").append(variant_name(settings.variant));
  text.append("$v=").append(std::to_string(settings.version));
  text.append("$m=").append(std::to_string(settings.m_cost));
  text.append(",t=").append(std::to_string(settings.t_cost));
  text.append(",p=").append(std::to_string(settings.lanes));
  text.append("$").append(phc_b64_encode(salt));
  text.append("$").append(phc_b64_encode(out));
  secure_wipe(out.data(), out.size());
  return text;
}

Result<void> verify_password(std::string_view password, const PhcString& stored) {
  Argon2Settings s = kOfflinePasswordSettings;
  if (stored.id == "argon2d") {
    s.variant = Argon2Variant::argon2d;
  } else if (stored.id == "argon2i") {
    s.variant = Argon2Variant::argon2i;
  } else if (stored.id == "argon2id") {
    s.variant = Argon2Variant::argon2id;
  } else {
    return refused("unsupported algorithm \"" + stored.id + "\"");
  }

  s.version = stored.version.value_or(ARGON2_VERSION_13);
  if (s.version != ARGON2_VERSION_10 && s.version != ARGON2_VERSION_13)
    return refused("unsupported version " + std::to_string(s.version));

  std::vector<std::uint8_t> data;
  for (const auto& p : stored.params) {
    if (p.name == "m" || p.name == "t" || p.name == "p") {
      auto v = parse_decimal(p.value);
      if (!v) return refused("invalid value of \"" + p.name + "\"");
      (p.name == "m" ? s.m_cost : p.name == "t" ? s.t_cost : s.lanes) = *v;
    } else if (p.name == "keyid" || p.name == "data") {
      // keyid only names a secret key; with none in use it takes no part in the hash.
      auto bytes = phc_b64_decode(p.value);
      std::size_t limit = p.name == "keyid" ? kMaxKeyIdLen : kMaxDataLen;
      if (!bytes || bytes->size() > limit) return refused("invalid value of \"" + p.name + "\"");
      if (p.name == "data") data = std::move(*bytes);
    } else {
      return refused("unknown parameter \"" + p.name + "\"");
    }
  }

  if (!stored.salt) return refused("no salt");
  if (!stored.hash) return refused("no hash");
  auto salt = phc_b64_decode(*stored.salt);
  if (!salt) return refused("salt: " + salt.error().message);
  const auto& expected = *stored.hash;
  if (expected.size() < kMinOutputLen || expected.size() > kMaxOutputLen)
    return refused("hash length " + std::to_string(expected.size()) + " outside 10 to 64 bytes");
  s.output_len = static_cast<std::uint32_t>(expected.size());

  std::vector<std::uint8_t> computed(expected.size());
  auto done = run_argon2(s, password, *salt, data, computed);
  if (!done) return refused(done.error().message);
  bool match = CRYPTO_memcmp(computed.data(), expected.data(), computed.size()) == 0;
  secure_wipe(computed.data(), computed.size());
  if (!match) return fail("password does not match");
  return {};
}

}  // namespace velmora::platform
