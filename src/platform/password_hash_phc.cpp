// The PHC string format's grammar and its B64 encoding; no hashing library involved.
#include <algorithm>
#include <array>
#include <charconv>

#include "platform/base64.hpp"
#include "platform/password_hash.hpp"

namespace velmora::platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::size_t kMaxNameLen = 32;

// Maps each byte to its index in kAlphabet, or to -1 when the byte is outside it. The table is
// built at compile time, so decoding is one lookup per character.
constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 64; ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

bool is_name(std::string_view s) {
  if (s.empty() || s.size() > kMaxNameLen) return false;
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
}

bool is_value_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' || c == '+' ||
         c == '.' || c == '-';
}

bool is_value(std::string_view s) { return std::all_of(s.begin(), s.end(), is_value_char); }

std::unexpected<Error> not_phc(std::string_view why) {
  return fail("password hash is not a PHC string: " + std::string(why));
}

}  // namespace

// The PHC format's B64 is standard base64 without its padding.
std::string phc_b64_encode(std::span<const std::uint8_t> bytes) {
  // base64_encode pads to a multiple of four; stripping the padding turns one byte into two
  // characters and two bytes into three.
  std::string out = base64_encode(bytes);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<std::vector<std::uint8_t>> phc_b64_decode(std::string_view text) {
  // Four characters carry three bytes. A remainder of one character holds only 6 bits, too few for
  // a byte, while remainders of two and three give one and two bytes.
  if (text.size() % 4 == 1) return fail("invalid B64 length " + std::to_string(text.size()));
  std::vector<std::uint8_t> out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  // acc keeps the bits not yet emitted, fewer than 8 between characters. For example, "QQ" gives
  // 16 and then 1040 with 12 bits; the byte 1040 >> 4 = 65 is emitted, and acc becomes 1040 & 15 =
  // 0 with 4 bits left.
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::int8_t v = kTable[static_cast<unsigned char>(text[i])];
    if (v < 0) return fail("invalid B64 character at offset " + std::to_string(i));
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
      acc &= (1u << bits) - 1;
    }
  }
  // Canonical form only: the bits of the last character that carry no data are zero.
  if (acc != 0) return fail("invalid B64: non-zero trailing bits");
  return out;
}

// Splits the text after the leading '$' at every '$'. The fields are then taken in order: the
// identifier, an optional "v=" field, an optional parameter list, an optional salt and an optional
// hash. Any field left over fails.
Result<PhcString> parse_phc(std::string_view text) {
  if (text.empty() || text.front() != '$') return not_phc("it must begin with \"$\"");
  std::vector<std::string_view> fields;
  for (std::size_t pos = 1;;) {
    std::size_t end = text.find('$', pos);
    // A trailing '$', an inner "$$" or a lone "$" each yield an empty field, which the check below
    // rejects.
    fields.push_back(text.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  if (std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); }))
    return not_phc("empty field");

  PhcString out;
  if (!is_name(fields[0])) return not_phc("invalid algorithm identifier");
  out.id = fields[0];
  std::size_t i = 1;

  if (i < fields.size() && fields[i].starts_with("v=")) {
    std::string_view digits = fields[i].substr(2);
    std::uint32_t version = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), version);
    // from_chars accepts leading zeros, so this check refuses "v=019" while still allowing "v=0".
    // A sign or an overflow already fails in from_chars.
    bool canonical = !digits.empty() && (digits.size() == 1 || digits.front() != '0');
    if (ec != std::errc() || end != digits.data() + digits.size() || !canonical)
      return not_phc("invalid version");
    out.version = version;
    ++i;
  }

  // Only a field containing '=' counts as the list. A field without '=' in this position is read
  // as the salt instead.
  if (i < fields.size() && fields[i].find('=') != std::string_view::npos) {
    std::string_view list = fields[i];
    for (std::size_t pos = 0;;) {
      std::size_t end = list.find(',', pos);
      // An empty pair, as from "a=1,,b=2" or a trailing comma, has no '=' and fails below.
      std::string_view pair = list.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
      std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) return not_phc("parameter without \"=\"");
      std::string_view name = pair.substr(0, eq);
      std::string_view value = pair.substr(eq + 1);
      if (!is_name(name)) return not_phc("invalid parameter name");
      if (!is_value(value)) return not_phc("invalid value of parameter \"" + std::string(name) + "\"");
      // Each new name is compared with every earlier parameter, so any repeat fails the whole
      // parse.
      for (const auto& p : out.params)
        if (p.name == name) return not_phc("parameter \"" + std::string(name) + "\" given twice");
      out.params.push_back({std::string(name), std::string(value)});
      if (end == std::string_view::npos) break;
      pos = end + 1;
    }
    ++i;
  }

  if (i < fields.size()) {
    // The salt is only checked against the value characters and kept as text; decoding it is left
    // to the algorithm.
    if (!is_value(fields[i])) return not_phc("invalid salt");
    out.salt = std::string(fields[i]);
    ++i;
  }

  if (i < fields.size()) {
    // Decoding the hash here makes a malformed hash a parse error rather than a failed
    // verification.
    auto hash = phc_b64_decode(fields[i]);
    if (!hash) return not_phc("hash: " + hash.error().message);
    out.hash = std::move(*hash);
    ++i;
  }

  // A field remaining after the identifier, version, list, salt and hash means there are too many
  // fields.
  if (i < fields.size()) return not_phc("unexpected field after the hash");
  return out;
}

}  // namespace velmora::platform
