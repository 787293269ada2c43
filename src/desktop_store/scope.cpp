/*
 * Checks namespaces and tokens byte by byte against fixed character sets and lengths, and derives
 * names from a namespace through its SHA-256 digest in lower-case hexadecimal;
 * unlock_credential_user builds on scope_hash.
 */
#include "desktop_store/scope.hpp"

#include "platform/crypto.hpp"

namespace velmora::store {
namespace {

bool is_scope_char(char c) {
  return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool is_token_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == ':' || c == '/';
}

}  // namespace

bool is_valid_scope(std::string_view text) {
  // A valid namespace is 73 bytes: 36 characters, a ':' at index 36, then 36 more; a ':' at any
  // other position fails the character test.
  if (text.size() != 2 * SCOPE_PART_LEN + 1) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i == SCOPE_PART_LEN) {
      if (text[i] != ':') return false;
    } else if (!is_scope_char(text[i])) {
      return false;
    }
  }
  return true;
}

bool is_valid_token(std::string_view text, std::size_t limit) {
  if (text.empty() || text.size() > limit) return false;
  for (char c : text)
    if (!is_token_char(c)) return false;
  return true;
}

std::string scope_hash(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  const auto digest = platform::sha256(text);
  std::string out(digest.size() * 2, '\0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: a digest byte 0xA7 becomes "a7".
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string unlock_credential_user(std::string_view text) { return "offline-unlock-" + scope_hash(text); }

}  // namespace velmora::store
