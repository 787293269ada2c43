// Web addresses as the URL Standard parses them, and URL patterns of the URL Pattern
// Standard limited to literal text and "*" wildcards (the patterns this program uses).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora::config {

// The components of a parsed absolute address, in URL Pattern form: protocol without
// ":", search without "?", hash without "#", port empty when absent or the scheme's
// default. Each is as the URL Standard serialises it: percent-encoded, with dot
// segments resolved and the host in its canonical form.
struct UrlComponents {
  std::string protocol, username, password, hostname, port, pathname, search, hash;
  bool has_hash = false;  // "#" present, even with nothing after it
  std::string href;       // the whole address, serialised

  // What a request for the address asks for: the fragment is never sent.
  std::string_view href_without_hash() const;
};

// The URL Standard's domain to ASCII (UTS #46 processing), for a host name that needs
// more than ASCII lower-casing: characters outside ASCII, or a label starting "xn--".
using DomainToAscii = platform::Result<std::string> (*)(std::string_view domain);

// Parses an absolute address. Fails on anything the URL Standard rejects, and on text
// that is not UTF-8 (the Standard reads characters, not bytes). Without `to_ascii`,
// host names outside ASCII (after percent-decoding) are refused as well, since no
// pattern here can name one, and "xn--" labels are taken as they stand.
platform::Result<UrlComponents> parse_url(std::string_view input, DomainToAscii to_ascii = nullptr);

class UrlPattern {
 public:
  // Parses a pattern string such as "https://planner.velmora.app/*". Components left
  // out after the host are wildcards, a left-out port is empty, user name and password
  // are wildcards. Fails on syntax beyond literal text and "*".
  static platform::Result<UrlPattern> parse(std::string_view pattern);

  // True when `url` parses and every component matches.
  bool test(std::string_view url) const;

  const std::string& source() const { return source_; }

 private:
  struct Component {
    std::vector<std::string> literals;  // the text between wildcards; size = stars + 1
    bool matches(std::string_view value) const;
  };
  std::string source_;
  Component protocol_, username_, password_, hostname_, port_, pathname_, search_, hash_;
};

}  // namespace velmora::config
