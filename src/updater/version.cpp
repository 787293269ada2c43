/*
 * Parses and orders semantic versions. parse_version peels off build metadata after the first '+',
 * then the pre-release after the first '-', and reads the remaining three numbers.
 * compare_versions orders by the numbers, then places a release above its pre-releases. It
 * compares pre-release lists and then build lists identifier by identifier using
 * compare_identifier.
 */
#include "updater/version.hpp"

#include <algorithm>

namespace velmora::updater {
namespace {

bool is_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
  });
}

// Rejects leading zeros and overflow. Before each step it checks that v * 10 + d stays within
// UINT64_MAX, so "18446744073709551616" fails.
bool parse_number(std::string_view s, std::uint64_t& out) {
  if (!is_digits(s) || (s.size() > 1 && s[0] == '0')) return false;
  std::uint64_t v = 0;
  for (char c : s) {
    auto d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  out = v;
  return true;
}

// Keeps empty parts: "" gives [""] and "1..2" gives ["1","","2"]. The callers then reject these
// through their checks.
std::vector<std::string_view> split_dots(std::string_view s) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = s.find('.', start);
    parts.push_back(s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// Numeric identifiers rank below alphanumeric ones and compare by value, so "01" and
// "1" (build metadata allows leading zeros) rank alike; others compare by their bytes.
std::weak_ordering compare_identifier(std::string_view a, std::string_view b) {
  bool na = is_digits(a), nb = is_digits(b);
  if (na && nb) {
    auto strip = [](std::string_view s) {
      auto nz = s.find_first_not_of('0');
      return nz == std::string_view::npos ? std::string_view{} : s.substr(nz);
    };
    auto sa = strip(a), sb = strip(b);
    // After stripping zeros, the longer digit string is larger. This ranks "9" below "10" with no
    // limit on length, where a byte comparison would not.
    if (sa.size() != sb.size()) return sa.size() <=> sb.size();
    return sa.compare(sb) <=> 0;
  }
  if (na != nb) return na ? std::weak_ordering::less : std::weak_ordering::greater;
  return a.compare(b) <=> 0;
}

std::weak_ordering compare_lists(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
  }
  // When one list is a prefix of the other, the shorter ranks lower, so ["rc"] is below
  // ["rc","1"].
  return a.size() <=> b.size();
}

}  // namespace

std::string Version::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  for (std::size_t i = 0; i < pre.size(); ++i) s += (i == 0 ? "-" : ".") + pre[i];
  for (std::size_t i = 0; i < build.size(); ++i) s += (i == 0 ? "+" : ".") + build[i];
  return s;
}

platform::Result<Version> parse_version(std::string_view text) {
  auto bad = [&](std::string_view why) {
    return platform::fail("invalid version \"" + std::string(text) + "\": " + std::string(why));
  };
  Version v;
  std::string_view rest = text;
  // The '+' split comes first, so hyphens in build metadata stay there. "1.0.0-rc-1+b-2" gives pre
  // ["rc-1"] and build ["b-2"].
  if (auto plus = rest.find('+'); plus != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(plus + 1))) {
      if (!is_identifier(id)) return bad("malformed build metadata");
      v.build.emplace_back(id);
    }
    rest = rest.substr(0, plus);
  }
  if (auto dash = rest.find('-'); dash != std::string_view::npos) {
    for (auto id : split_dots(rest.substr(dash + 1))) {
      if (!is_identifier(id)) return bad("malformed pre-release");
      // Leading zeros are refused in numeric pre-release identifiers only. Build identifiers may
      // keep them.
      if (is_digits(id) && id.size() > 1 && id[0] == '0') return bad("leading zero in pre-release");
      v.pre.emplace_back(id);
    }
    rest = rest.substr(0, dash);
  }
  auto core = split_dots(rest);
  if (core.size() != 3) return bad("expected major.minor.patch");
  if (!parse_number(core[0], v.major) || !parse_number(core[1], v.minor) || !parse_number(core[2], v.patch)) {
    return bad("malformed number");
  }
  return v;
}

std::weak_ordering compare_versions(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  // With equal numbers, a release ranks above any of its pre-releases.
  if (a.pre.empty() != b.pre.empty()) return a.pre.empty() ? std::weak_ordering::greater : std::weak_ordering::less;
  if (auto c = compare_lists(a.pre, b.pre); c != 0) return c;
  // Build metadata also orders versions here: "1.0.0" ranks below "1.0.0+1", and "1.0.0+1" below
  // "1.0.0+2".
  return compare_lists(a.build, b.build);
}

}  // namespace velmora::updater
