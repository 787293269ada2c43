// The PHC-string parser and the Argon2 verifier. Input: a PHC string to parse and
// verify, then after a line break a password.
// Checks: the B64 of the format round-trips; a string that parses is verified without
// a crash (only where its costs are small enough to run); a string rendered by the
// hasher parses and verifies its own password and no other.
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "platform/password_hash.hpp"

namespace {

using namespace velmora::platform;

std::uint64_t param(const PhcString& phc, std::string_view name, std::uint64_t fallback) {
  for (const auto& p : phc.params) {
    if (p.name != name) continue;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(p.value.data(), p.value.data() + p.value.size(), v);
    return ec == std::errc() ? v : 0;
  }
  return fallback;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto nl = input.find('\n');
  const std::string_view text = input.substr(0, nl);
  const std::string_view password = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);

  const std::span<const std::uint8_t> bytes(data, size);
  auto round = phc_b64_decode(phc_b64_encode(bytes));
  if (!round || *round != std::vector<std::uint8_t>(bytes.begin(), bytes.end())) std::abort();

  if (auto parsed = parse_phc(text)) {
    // Argon2 costs what the string asks for; keep each run to a few megabytes.
    if (param(*parsed, "m", 19456) <= 20000 && param(*parsed, "t", 2) <= 3 && param(*parsed, "p", 1) <= 8) {
      auto verified = verify_password(password, *parsed);
      if (!verified && verified.error().message.empty()) std::abort();
    }
  } else if (parsed.error().message.empty()) {
    std::abort();
  }

  std::uint8_t salt[16] = {};
  for (std::size_t i = 0; i < size && i < sizeof salt; ++i) salt[i] = data[i];
  Argon2Settings cheap;
  cheap.m_cost = 8;
  cheap.t_cost = 1;
  cheap.variant = static_cast<Argon2Variant>(size % 3);
  auto rendered = hash_password_phc(password, salt, cheap);
  if (!rendered) std::abort();
  auto again = parse_phc(*rendered);
  if (!again) std::abort();
  if (!verify_password(password, *again)) std::abort();
  if (verify_password(std::string(password) + "x", *again)) std::abort();
  return 0;
}
