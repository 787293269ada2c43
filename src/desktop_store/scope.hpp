// Namespaces, tokens and the names derived from a namespace. Pure: no I/O, no lock,
// no allocation in the checks.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::store {

inline constexpr std::size_t SCOPE_PART_LEN = 36;
inline constexpr std::size_t MAX_CACHE_KEY_LEN = 256;
inline constexpr std::size_t MAX_ACTION_ID_LEN = 64;
inline constexpr std::size_t MAX_MUTATION_TYPE_LEN = 80;

// Two parts of exactly 36 characters from "-0123456789ABCDEFabcdef", joined by one ":".
bool is_valid_scope(std::string_view text);

// 1 to `limit` bytes, each an ASCII letter or digit or one of "-_.:/".
bool is_valid_token(std::string_view text, std::size_t limit);

// Lower-case hexadecimal SHA-256 of the text's bytes: 64 characters. Never fails.
std::string scope_hash(std::string_view text);

// "offline-unlock-" followed by scope_hash(text): 79 characters.
std::string unlock_credential_user(std::string_view text);

}  // namespace velmora::store
