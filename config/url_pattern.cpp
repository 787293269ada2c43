/*
 * Parses absolute URLs into their components, following the URL Standard's basic parser, and
 * matches them against simple wildcard patterns. parse_url strips control characters and runs the
 * run_parser state machine, which fills a Url record. That record is serialized into UrlComponents
 * and an href. Hosts go through parse_host, which dispatches to IPv6, opaque-host, or domain and
 * IPv4 handling. UrlPattern::parse splits a pattern into components, percent-encodes them the way
 * parse_url does, and compiles each into literal pieces separated by "*". test parses a candidate
 * URL and requires every component to match, with username and password matching any value.
 */
#include "config/url_pattern.hpp"

#include <cstddef>
#include <cstdint>

#include "platform/utf8.hpp"

namespace velmora::config {

namespace {

using platform::fail;

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }
int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Schemes without a default port get an empty view, so an explicit port of theirs is never cleared
// as a default.
std::string_view default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return "80";
  if (scheme == "https" || scheme == "wss") return "443";
  if (scheme == "ftp") return "21";
  return {};
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

bool forbidden_host(unsigned char c) {
  switch (c) {
    case 0x00: case '\t': case '\n': case '\r': case ' ': case '#': case '/': case ':': case '<':
    case '>': case '?': case '@': case '[': case '\\': case ']': case '^': case '|':
      return true;
    default:
      return false;
  }
}

// Adds C0 controls, '%' and DEL to the host set. This applies to domains after percent-decoding.
bool forbidden_domain(unsigned char c) { return forbidden_host(c) || c <= 0x1F || c == '%' || c == 0x7F; }

// An escape is decoded only when two hex digits follow. "%41b" becomes "Ab", while "%zz" or a
// trailing "%4" are copied unchanged.
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += char(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// Always returns at least one part. "a..b." gives "a", "", "b", "", and an empty string gives a
// single empty part.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// A single trailing dot is ignored, so "1.2.3.4." is judged by "4". "." leaves only an empty label
// and is not a number. A bare "0x" counts as a hex number, because its empty remainder has no bad
// digit.
bool ends_in_a_number(std::string_view host) {
  auto parts = split_dots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty()) {
    bool digits = true;
    for (char c : last) digits = digits && is_digit(c);
    if (digits) return true;
  }
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    for (char c : last.substr(2)) {
      if (hex_value(c) < 0) return false;
    }
    return true;
  }
  return false;
}

// "0x1F" is read as hex 31, "017" as octal 15, and a lone "0" as decimal. After "0x", an empty
// remainder yields 0.
bool ipv4_number(std::string_view s, std::uint64_t& out) {
  if (s.empty()) return false;
  int radix = 10;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    radix = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    radix = 8;
    s.remove_prefix(1);
  }
  out = 0;
  for (char c : s) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return false;
    out = out * radix + d;
    // Pinning the value just above 32 bits keeps the next multiplication within 64 bits. The
    // pinned value still fails both later range checks.
    if (out > 0xFFFFFFFFull) out = 0x100000000ull;  // saturate: too big either way
  }
  return true;
}

platform::Result<std::string> parse_ipv4(std::string_view host) {
  auto parts = split_dots(host);
  // Only one trailing dot is dropped. A second empty part fails, because ipv4_number rejects empty
  // text.
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("invalid IPv4 address");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    std::uint64_t n = 0;
    if (!ipv4_number(part, n)) return fail("invalid IPv4 address");
    numbers.push_back(n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  }
  const std::uint64_t limit = 1ull << (8 * (5 - numbers.size()));
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "." +
         std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

platform::Result<std::string> parse_ipv6(std::string_view input) {
  std::uint16_t address[8] = {};
  int piece = 0;
  // compress is the piece index where "::" stood, or -1. Pieces read after it are shifted to the
  // end once parsing finishes.
  int compress = -1;
  std::size_t i = 0;
  auto at = [&](std::size_t k) { return k < input.size() ? input[k] : '\0'; };
  const auto invalid = [] { return fail("invalid IPv6 address"); };
  // A leading ':' must be part of "::". A lone ':' at the start is invalid.
  if (at(i) == ':') {
    if (at(i + 1) != ':') return invalid();
    i += 2;
    compress = ++piece;
  }
  while (i < input.size()) {
    if (piece == 8) return invalid();
    if (input[i] == ':') {
      // Reaching a ':' here means the previous ':' was consumed as a separator, so this is a
      // second "::".
      if (compress >= 0) return invalid();
      ++i;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    std::size_t length = 0;
    // At most four hex digits are read per piece. A fifth digit is then neither ':' nor '.' and
    // fails below.
    while (length < 4 && i < input.size() && hex_value(input[i]) >= 0) {
      value = value * 16 + unsigned(hex_value(input[i]));
      ++i;
      ++length;
    }
    if (at(i) == '.') {
      // An embedded IPv4 address fills the last two pieces.
      if (length == 0 || piece > 6) return invalid();
      // The digits just read as hex are rewound and read again as decimal octets.
      i -= length;
      int numbers = 0;
      while (i < input.size()) {
        if (numbers > 0) {
          if (input[i] != '.' || numbers >= 4) return invalid();
          ++i;
        }
        if (!is_digit(at(i))) return invalid();
        int part = -1;
        while (is_digit(at(i))) {
          // A part that is already 0 and gets another digit had a leading zero. So "01" fails
          // while "0" passes.
          if (part == 0) return invalid();  // no leading zeros
          part = (part < 0 ? 0 : part * 10) + (input[i] - '0');
          if (part > 255) return invalid();
          ++i;
        }
        address[piece] = std::uint16_t(address[piece] * 0x100 + part);
        if (++numbers % 2 == 0) ++piece;
      }
      if (numbers != 4) return invalid();
      break;
    }
    if (at(i) == ':') {
      // A ':' that ends the input has no piece after it.
      if (++i == input.size()) return invalid();
    } else if (i < input.size()) {
      return invalid();
    }
    address[piece++] = std::uint16_t(value);
  }
  if (compress >= 0) {
    // Moves the pieces written after the "::" to the end. For "1::2" the pieces are [1,2,0,...]
    // with piece 2 and compress 1. One swap exchanges indexes 7 and 1, giving [1,0,0,0,0,0,0,2].
    for (int swaps = piece - compress, p = 7; p != 0 && swaps > 0; --p, --swaps) {
      std::swap(address[p], address[compress + swaps - 1]);
    }
  } else if (piece != 8) {
    return invalid();
  }
  // Serialized as the standard does: the first longest run of two or more zero pieces
  // becomes "::".
  int best = -1, best_length = 1;
  // best_length starts at 1 and the comparison is strict. So only runs of two or more count, and
  // on a tie the first run is kept.
  for (int p = 0; p < 8;) {
    int q = p;
    while (q < 8 && address[q] == 0) ++q;
    if (q - p > best_length) {
      best = p;
      best_length = q - p;
    }
    p = q == p ? p + 1 : q;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "[";
  for (int p = 0; p < 8; ++p) {
    if (p == best) {
      // The previous piece already appended its ':', so a run that does not start at 0 adds just
      // one more. For [1,0,0,2,0,0,0,3] the output is "1:0:0:2::3", and a run reaching piece 7
      // ends as "1::".
      out += p == 0 ? "::" : ":";
      p += best_length - 1;
      continue;
    }
    bool leading = true;
    for (int shift = 12; shift >= 0; shift -= 4) {
      const int digit = (address[p] >> shift) & 15;
      // Leading zero digits are skipped, but the last digit is always written: 0 becomes "0" and
      // 0x00ab becomes "ab".
      if (leading && digit == 0 && shift > 0) continue;
      leading = false;
      out += kHex[digit];
    }
    if (p < 7) out += ':';
  }
  return out + "]";
}

// The percent-encode sets of the URL Standard. Every byte above 0x7E is in each set, so
// encoding the bytes of UTF-8 text one by one encodes its characters.
enum class EncodeSet { c0_control, fragment, query, special_query, path, userinfo };

// Each set extends a smaller one, and c0_control covers only the shared base. The range '['..'^'
// also takes in '\\' and ']'. '%' and '*' are in no set.
bool in_set(unsigned char c, EncodeSet set) {
  if (c < 0x20 || c > 0x7E) return true;
  switch (set) {
    case EncodeSet::c0_control:
      return false;
    case EncodeSet::fragment:
      return c == ' ' || c == '"' || c == '<' || c == '>' || c == '`';
    case EncodeSet::query:
      return c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
    case EncodeSet::special_query:
      return c == '\'' || in_set(c, EncodeSet::query);
    case EncodeSet::path:
      return c == '?' || c == '^' || c == '`' || c == '{' || c == '}' || in_set(c, EncodeSet::query);
    case EncodeSet::userinfo:
      return c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|' ||
             in_set(c, EncodeSet::path);
  }
  return true;
}

// Bytes in the set become an uppercase %XX escape: a space in a path becomes "%20", and each byte
// of a multi-byte character is escaped separately.
void append_encoded(std::string& out, char ch, EncodeSet set) {
  const auto c = static_cast<unsigned char>(ch);
  if (!in_set(c, set)) {
    out += ch;
    return;
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  out += '%';
  out += kHex[c >> 4];
  out += kHex[c & 15];
}

std::string encoded(std::string_view text, EncodeSet set) {
  std::string out;
  for (char c : text) append_encoded(out, c, set);
  return out;
}

// A non-ASCII byte, or any label starting with "xn--" in either case, sends the domain to the
// to_ascii callback.
bool needs_domain_to_ascii(std::string_view domain) {
  for (unsigned char c : domain) {
    if (c >= 0x80) return true;
  }
  for (std::string_view label : split_dots(domain)) {
    if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' && label[3] == '-') {
      return true;
    }
  }
  return false;
}

// The host parser; a host of a scheme that is not special is opaque.
platform::Result<std::string> parse_host(std::string_view input, bool special, DomainToAscii to_ascii) {
  if (!input.empty() && input.front() == '[') {
    // "[" alone has no closing bracket and fails here.
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  // Opaque hosts keep their case and escapes. Only forbidden host characters fail, and only
  // control and non-ASCII bytes are encoded.
  if (!special) {
    for (unsigned char c : input) {
      if (forbidden_host(c)) return fail("invalid host");
    }
    return encoded(input, EncodeSet::c0_control);
  }
  // Special hosts are percent-decoded first, so "%41" becomes "a" before the ASCII checks and
  // lowercasing.
  const std::string decoded = percent_decode(input);
  std::string ascii;
  // Without a callback, or when none is needed, every byte must be ASCII and is lowercased here. A
  // mapped result is used as returned.
  if (to_ascii && needs_domain_to_ascii(decoded)) {
    auto mapped = to_ascii(decoded);
    if (!mapped) return std::unexpected(mapped.error());
    ascii = std::move(*mapped);
  } else {
    for (unsigned char c : decoded) {
      if (c >= 0x80) return fail("host name outside ASCII");
      ascii += lower(char(c));
    }
  }
  for (unsigned char c : ascii) {
    if (forbidden_domain(c)) return fail("invalid host");
  }
  if (ascii.empty()) return fail("empty host");
  if (ends_in_a_number(ascii)) return parse_ipv4(ascii);
  return ascii;
}

// Trims every byte at or below 0x20 (C0 controls and space) from both ends, but not from the
// middle.
std::string_view trim_controls(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
  return s;
}

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}

bool is_single_dot(std::string_view s) {
  return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && lower(s[2]) == 'e');
}

// Accepts "..", ".%2e", "%2e." and "%2e%2e", with 'e' in either case.
bool is_double_dot(std::string_view s) {
  auto dot = [](std::string_view t) { return is_single_dot(t); };
  if (s.size() == 2) return s == "..";
  if (s.size() == 4) return (s[0] == '.' && dot(s.substr(1))) || (s[3] == '.' && dot(s.substr(0, 3)));
  return s.size() == 6 && dot(s.substr(0, 3)) && dot(s.substr(3));
}

struct Url {
  std::string scheme, username, password, port;
  std::optional<std::string> host, query, fragment;
  std::vector<std::string> path;
  std::optional<std::string> opaque_path;

  void shorten() {
    // A file path holding only a drive letter such as "C:" is kept, so ".." cannot climb above the
    // drive. A '|' form has already been turned into ':' when the segment was stored.
    if (scheme == "file" && path.size() == 1 && path[0].size() == 2 && is_alpha(path[0][0]) && path[0][1] == ':') {
      return;
    }
    if (!path.empty()) path.pop_back();
  }
};

enum class State {
  scheme_start,
  scheme,
  special_authority_slashes,
  special_authority_ignore_slashes,
  path_or_authority,
  authority,
  host,
  port,
  file,
  file_slash,
  file_host,
  path_start,
  path,
  opaque_path,
  query,
  fragment,
};

// The URL Standard's basic URL parser without a base URL or a state override.
platform::Result<Url> run_parser(const std::string& input, DomainToAscii to_ascii) {
  Url url;
  State state = State::scheme_start;
  std::string buffer;
  bool at_sign_seen = false, inside_brackets = false, password_token_seen = false;
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  // p is signed so that states can step back with --p before the first character. The loop runs
  // one extra round with eof set.
  for (std::ptrdiff_t p = 0;; ++p) {
    const bool eof = p >= size;
    const char c = eof ? '\0' : input[static_cast<std::size_t>(p)];
    // Recomputed each round because the scheme becomes known partway through the input.
    const bool special = is_special(url.scheme);
    // The characters that end an authority, a host or a port.
    const bool ends_authority = eof || c == '/' || c == '?' || c == '#' || (special && c == '\\');
    auto next_is = [&](char x) { return p + 1 < size && input[static_cast<std::size_t>(p + 1)] == x; };
    switch (state) {
      case State::scheme_start:
        if (eof || !is_alpha(c)) return fail("not an absolute address");
        buffer += lower(c);
        state = State::scheme;
        break;
      case State::scheme:
        if (!eof && (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.')) {
          buffer += lower(c);
        } else if (!eof && c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          if (url.scheme == "file") {
            state = State::file;
          } else if (is_special(url.scheme)) {
            state = State::special_authority_slashes;
          } else if (next_is('/')) {
            state = State::path_or_authority;
            ++p;
          } else {
            // For example "mailto:x" has no slash after the colon, so the rest is an opaque path.
            url.opaque_path.emplace();
            state = State::opaque_path;
          }
        } else {
          return fail("not an absolute address");
        }
        break;
      case State::special_authority_slashes:
        state = State::special_authority_ignore_slashes;
        // Whatever follows, ignore_slashes skips any run of '/' and '\\'. So "http:x" and
        // "http:\\\\h" also reach the authority.
        if (c == '/' && next_is('/')) {
          ++p;
        } else {
          --p;
        }
        break;
      case State::special_authority_ignore_slashes:
        if (eof || (c != '/' && c != '\\')) {
          state = State::authority;
          --p;
        }
        break;
      case State::path_or_authority:
        if (!eof && c == '/') {
          state = State::authority;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::authority:
        if (!eof && c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            append_encoded(password_token_seen ? url.password : url.username, b, EncodeSet::userinfo);
          }
          buffer.clear();
        } else if (ends_authority) {
          if (at_sign_seen && buffer.empty()) return fail("empty host");
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::host;
        } else {
          buffer += c;
        }
        break;
      case State::host:
        // A ':' inside "[...]" belongs to an IPv6 literal, not a port.
        if (!eof && c == ':' && !inside_brackets) {
          if (buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special, to_ascii);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::port;
        } else if (ends_authority) {
          --p;
          if (special && buffer.empty()) return fail("empty host");
          auto host = parse_host(buffer, special, to_ascii);
          if (!host) return std::unexpected(host.error());
          url.host = std::move(*host);
          buffer.clear();
          state = State::path_start;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += c;
        }
        break;
      case State::port:
        if (!eof && is_digit(c)) {
          buffer += c;
        } else if (ends_authority) {
          if (!buffer.empty()) {
            // Fails as soon as the value passes 65535. Leading zeros vanish through to_string, so
            // "0080" becomes "80", which is then cleared for http.
            std::uint32_t value = 0;
            for (char d : buffer) {
              value = value * 10 + std::uint32_t(d - '0');
              if (value > 65535) return fail("invalid port");
            }
            url.port = std::to_string(value);
            if (url.port == default_port(url.scheme)) url.port.clear();
            buffer.clear();
          }
          state = State::path_start;
          --p;
        } else {
          // Any other character before the end of the authority, as in "h:8a/", is rejected.
          return fail("invalid port");
        }
        break;
      case State::file:
        // A file URL always gets a host, possibly empty, so its href always includes "//".
        url.host.emplace();
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_slash;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_slash:
        if (!eof && (c == '/' || c == '\\')) {
          state = State::file_host;
        } else {
          state = State::path;
          --p;
        }
        break;
      case State::file_host:
        if (eof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          if (is_windows_drive_letter(buffer)) {
            // A drive letter in the host's place belongs to the path: the path state
            // takes the buffer as it stands.
            state = State::path;
          } else {
            if (!buffer.empty()) {
              auto host = parse_host(buffer, true, to_ascii);
              if (!host) return std::unexpected(host.error());
              // "localhost" is stored as an empty host.
              url.host = *host == "localhost" ? std::string() : std::move(*host);
            }
            buffer.clear();
            state = State::path_start;
          }
        } else {
          buffer += c;
        }
        break;
      case State::path_start:
        if (special) {
          state = State::path;
          if (eof || (c != '/' && c != '\\')) --p;
        } else if (!eof && c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (!eof && c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (!eof) {
          state = State::path;
          if (c != '/') --p;
        }
        break;
      case State::path: {
        const bool slash = !eof && (c == '/' || (special && c == '\\'));
        if (eof || slash || c == '?' || c == '#') {
          if (is_double_dot(buffer)) {
            url.shorten();
            // A trailing "." or ".." adds an empty segment, so "/a/.." serializes as "/" and not
            // "". "/a/b/../c" ends as "/a/c".
            if (!slash) url.path.emplace_back();
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path.emplace_back();
          } else {
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path.push_back(std::move(buffer));
          }
          buffer.clear();
          if (!eof && c == '?') {
            url.query.emplace();
            state = State::query;
          } else if (!eof && c == '#') {
            url.fragment.emplace();
            state = State::fragment;
          }
        } else {
          append_encoded(buffer, c, EncodeSet::path);
        }
        break;
      }
      case State::opaque_path:
        if (eof) break;
        if (c == '?') {
          url.query.emplace();
          state = State::query;
        } else if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else if (c == ' ') {
          // Kept visible, unless it would end the path once the query or fragment
          // after it were taken away.
          *url.opaque_path += next_is('?') || next_is('#') ? "%20" : " ";
        } else {
          append_encoded(*url.opaque_path, c, EncodeSet::c0_control);
        }
        break;
      case State::query:
        if (eof) break;
        if (c == '#') {
          url.fragment.emplace();
          state = State::fragment;
        } else {
          // Special schemes also encode '\''.
          append_encoded(*url.query, c, special ? EncodeSet::special_query : EncodeSet::query);
        }
        break;
      case State::fragment:
        if (!eof) append_encoded(*url.fragment, c, EncodeSet::fragment);
        break;
    }
    // Returns after a round that ended at or past the end. A state that stepped back at the end
    // runs once more, in its new state.
    if (p >= size) return url;
  }
}

}  // namespace

// Drops the '#' and the fragment. has_hash matters because "x#" has an empty hash but still
// carries a '#'.
std::string_view UrlComponents::href_without_hash() const {
  return std::string_view(href).substr(0, href.size() - (has_hash ? hash.size() + 1 : 0));
}

platform::Result<UrlComponents> parse_url(std::string_view raw, DomainToAscii to_ascii) {
  if (!platform::is_valid_utf8(raw)) return fail("the address is not UTF-8 text");
  std::string input;
  for (char c : trim_controls(raw)) {
    // Tab, newline and carriage return are removed everywhere, after the control characters at the
    // edges have been trimmed.
    if (c != '\t' && c != '\n' && c != '\r') input += c;
  }
  auto parsed = run_parser(input, to_ascii);
  if (!parsed) return std::unexpected(parsed.error());
  Url& url = *parsed;

  UrlComponents out;
  out.protocol = url.scheme;
  out.username = std::move(url.username);
  out.password = std::move(url.password);
  out.hostname = url.host.value_or("");
  out.port = std::move(url.port);
  if (url.opaque_path) {
    out.pathname = std::move(*url.opaque_path);
  } else {
    // Each segment is written as "/segment". A URL with no segments gets an empty pathname.
    for (const auto& segment : url.path) out.pathname += "/" + segment;
  }
  out.search = url.query.value_or("");
  out.hash = url.fragment.value_or("");
  out.has_hash = url.fragment.has_value();

  out.href = out.protocol + ":";
  if (url.host) {
    out.href += "//";
    if (!out.username.empty() || !out.password.empty()) {
      out.href += out.username;
      if (!out.password.empty()) out.href += ":" + out.password;
      out.href += "@";
    }
    out.href += out.hostname;
    if (!out.port.empty()) out.href += ":" + out.port;
  } else if (!url.opaque_path && url.path.size() > 1 && url.path[0].empty()) {
    // Without it the empty first segment would read back as a host.
    out.href += "/.";
  }
  out.href += out.pathname;
  if (url.query) out.href += "?" + out.search;
  if (url.fragment) out.href += "#" + out.hash;
  return out;
}

bool UrlPattern::Component::matches(std::string_view value) const {
  // compile always starts with one literal, so front() and back() exist. With one literal, the
  // match is exact.
  const std::string& first = literals.front();
  if (literals.size() == 1) return value == first;
  if (!value.starts_with(first)) return false;
  value.remove_prefix(first.size());
  const std::string& last = literals.back();
  // The size check stops the first and last literal from overlapping: "a*a" against "a" leaves ""
  // after the prefix, which is shorter than "a".
  if (value.size() < last.size() || !value.ends_with(last)) return false;
  value.remove_suffix(last.size());
  // Middle pieces: leftmost placement is optimal for "*" runs.
  for (std::size_t i = 1; i + 1 < literals.size(); ++i) {
    const auto at = value.find(literals[i]);
    if (at == std::string_view::npos) return false;
    // For "/a*b*c" against "/axbyc": "/a" and "c" are stripped, leaving "xby", and "b" is found at
    // 1.
    value.remove_prefix(at + literals[i].size());
  }
  return true;
}

platform::Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
  auto unsupported = [&] { return fail("unsupported URL pattern: " + std::string(pattern)); };
  for (char c : pattern) {
    if (c == '(' || c == ')' || c == '{' || c == '}' || c == '+' || c == '\\') return unsupported();
  }
  const auto scheme_end = pattern.find("://");
  // A pattern needs "://" after a non-empty scheme.
  if (scheme_end == std::string_view::npos || scheme_end == 0) return unsupported();

  auto compile = [](std::string_view text) {
    Component component;
    component.literals.emplace_back();
    for (char c : text) {
      if (c == '*') {
        component.literals.emplace_back();
      } else {
        component.literals.back() += c;
      }
    }
    return component;
  };

  UrlPattern out;
  out.source_ = pattern;
  std::string protocol;
  for (char c : pattern.substr(0, scheme_end)) protocol += lower(c);
  for (char c : protocol) {
    if (!(is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.' || c == '*')) return unsupported();
  }
  std::string_view rest = pattern.substr(scheme_end + 3);
  std::size_t end = 0;
  while (end < rest.size() && rest[end] != '/' && rest[end] != '?' && rest[end] != '#') ++end;
  const std::string_view authority = rest.substr(0, end);
  rest.remove_prefix(end);
  // Patterns with credentials are rejected. Username and password are compiled as "*" below, so
  // they match any value.
  if (authority.find('@') != std::string_view::npos) return unsupported();
  const auto colon = authority.find(':');
  const std::string_view host = authority.substr(0, colon);
  std::string port = colon == std::string_view::npos ? "" : std::string(authority.substr(colon + 1));
  if (host.empty()) return unsupported();

  std::string hostname;
  // A host without '*' is canonicalized the way parse_url would do it (lowercase, IPv4
  // normalized). A wildcard host is only lowercased and checked character by character, as in
  // "*.Example.com" becoming "*.example.com".
  if (host.find('*') == std::string_view::npos) {
    auto parsed = parse_host(host, is_special(protocol), nullptr);
    if (!parsed) return fail("invalid host in URL pattern: " + std::string(pattern));
    hostname = std::move(*parsed);
  } else {
    for (char c : host) {
      if (c != '*' && forbidden_domain(static_cast<unsigned char>(c))) return unsupported();
      hostname += lower(c);
    }
  }
  for (char c : port) {
    if (!is_digit(c) && c != '*') return unsupported();
  }
  if (port == default_port(protocol)) port.clear();

  std::size_t path_end = 0;
  while (path_end < rest.size() && rest[path_end] != '?' && rest[path_end] != '#') ++path_end;
  std::string pathname(rest.substr(0, path_end));
  if (pathname.find(':') != std::string::npos) return unsupported();  // named groups
  // Matches the "/" that parse_url gives special URLs without a path.
  if (pathname.empty()) pathname = is_special(protocol) ? "/" : "";
  rest.remove_prefix(path_end);
  std::string search = "*", hash = "*";
  if (!rest.empty() && rest.front() == '?') {
    const auto h = rest.find('#');
    search = rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1);
    rest.remove_prefix(h == std::string_view::npos ? rest.size() : h);
  }
  if (!rest.empty() && rest.front() == '#') hash = rest.substr(1);

  out.protocol_ = compile(protocol);
  out.username_ = compile("*");
  out.password_ = compile("*");
  out.hostname_ = compile(hostname);
  out.port_ = compile(port);
  // Literal text is compared with addresses in their encoded form.
  out.pathname_ = compile(encoded(pathname, EncodeSet::path));
  // '*' is in no encode set, so wildcards pass through encoding unchanged.
  out.search_ = compile(encoded(search, is_special(protocol) ? EncodeSet::special_query : EncodeSet::query));
  out.hash_ = compile(encoded(hash, EncodeSet::fragment));
  return out;
}

bool UrlPattern::test(std::string_view url) const {
  const auto parsed = parse_url(url);
  // An address that fails to parse matches no pattern.
  if (!parsed) return false;
  const UrlComponents& u = *parsed;
  return protocol_.matches(u.protocol) && username_.matches(u.username) && password_.matches(u.password) &&
         hostname_.matches(u.hostname) && port_.matches(u.port) && pathname_.matches(u.pathname) &&
         search_.matches(u.search) && hash_.matches(u.hash);
}

}  // namespace velmora::config
