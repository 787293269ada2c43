/*
 * Parses the compiled-in version text as a semantic version and wraps it with fixed package
 * fields. parse_package_version first cuts build metadata at the first "+", then the pre-release
 * at the first "-" of what remains, then splits the core at two dots, checking each part with the
 * helpers; text() rebuilds the string from the parts.
 */
#include "config/package_info.hpp"

#include <charconv>
#include <vector>

#include "config/app_config.hpp"

namespace velmora::config {

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_numeric(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!is_digit(c)) return false;
  }
  return true;
}

bool parse_number(std::string_view s, std::uint64_t& out) {
  // Rejects leading zeros such as "01" but accepts "0"; from_chars reports an error above 2^64-1,
  // so oversized numbers fail too.
  if (!is_numeric(s) || (s.size() > 1 && s[0] == '0')) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-]; numeric ones without leading zeros when
// `numeric_rule` is set (pre-release).
bool valid_identifiers(std::string_view s, bool numeric_rule) {
  if (s.empty()) return false;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = s.find('.', start);
    // Without a further dot the substring runs to the end of the text.
    const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    // An empty identifier catches leading, trailing or doubled dots, e.g. "rc..1".
    if (id.empty()) return false;
    for (char c : id) {
      if (!(is_digit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-')) return false;
    }
    // Only pre-release identifiers reject "01"; build metadata accepts it, and a mixed identifier
    // such as "0a" passes both.
    if (numeric_rule && is_numeric(id) && id.size() > 1 && id[0] == '0') return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

// Empty pre-release or build parts are left out together with their "-" or "+".
std::string PackageVersion::text() const {
  std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  if (!pre_release.empty()) out += "-" + pre_release;
  if (!build.empty()) out += "+" + build;
  return out;
}

platform::Result<PackageVersion> parse_package_version(std::string_view text) {
  auto invalid = [&] { return platform::fail("ongeldige versie: " + std::string(text)); };
  PackageVersion v;
  std::string_view rest = text;
  // "+" is cut first so a hyphen inside build metadata, as in "1.0.0+x-y", stays in the build
  // part.
  if (const auto plus = rest.find('+'); plus != std::string_view::npos) {
    v.build = rest.substr(plus + 1);
    if (!valid_identifiers(v.build, false)) return invalid();
    rest = rest.substr(0, plus);
  }
  // The first "-" starts the pre-release, which may itself hold hyphens: "1.0.0-rc-1" gives
  // "rc-1".
  if (const auto dash = rest.find('-'); dash != std::string_view::npos) {
    v.pre_release = rest.substr(dash + 1);
    if (!valid_identifiers(v.pre_release, true)) return invalid();
    rest = rest.substr(0, dash);
  }
  const auto dot1 = rest.find('.');
  const auto dot2 = dot1 == std::string_view::npos ? dot1 : rest.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos) return invalid();
  if (!parse_number(rest.substr(0, dot1), v.major) ||
      !parse_number(rest.substr(dot1 + 1, dot2 - dot1 - 1), v.minor) ||
      !parse_number(rest.substr(dot2 + 1), v.patch)) {
    return invalid();
  }
  return v;
}

platform::Result<PackageInfo> make_package_info() {
  // kVersionText "0.1.10" parses to major 0, minor 1, patch 10.
  auto version = parse_package_version(kVersionText);
  if (!version) return std::unexpected(version.error());
  return PackageInfo{std::string(kProductName), std::move(*version), "Velmora",
                     "Velmora desktop planner for macOS and Windows", "velmora-planner"};
}

}  // namespace velmora::config
