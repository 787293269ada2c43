// UTF-8 helpers shared by the store and the credential clients.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace velmora::platform {

// True when `bytes` is well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The longest prefix of the valid UTF-8 text `text` that holds at most `max_chars`
// Unicode scalar values; never cuts inside a character.
std::string_view utf8_prefix(std::string_view text, std::size_t max_chars);

// The last position in [floor, text.size()] at which a character may start, looking
// back over at most three continuation bytes and the lead byte before them; a split
// there keeps is_valid_utf8 of the two halves equal to that of the whole.
std::size_t utf8_char_start_before(std::string_view text, std::size_t floor);

// At most this many bytes of a text from outside (a command name) go into a message.
inline constexpr std::size_t kMaxQuotedBytes = 4096;

// `text` as a message quotes it: whole when it has at most kMaxQuotedBytes bytes, else
// its longest head within that many that does not end inside a character, then "…".
// A name of several hundred MiB must not be copied into every text that names it.
std::string quoted(std::string_view text);

}  // namespace velmora::platform
