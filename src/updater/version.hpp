// Semantic versions (SemVer 2.0.0 syntax) and the order that decides whether a
// published release is newer than the running one.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora::updater {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, empty when none
  std::vector<std::string> build;  // build-metadata identifiers, empty when none

  std::string to_string() const;
};

// Parses the strict SemVer 2.0.0 form (no leading "v", no leading zeros in numbers).
// Fails with a message naming the text.
platform::Result<Version> parse_version(std::string_view text);

// SemVer precedence, then build metadata: a version with build metadata ranks above
// the same version without; two build texts compare identifier by identifier
// (numeric below alphanumeric, numbers by value, others by their bytes, more
// identifiers ranking higher when all compared ones are equal). Weak: "1.0.0+01" and
// "1.0.0+1" rank alike.
std::weak_ordering compare_versions(const Version& a, const Version& b);

inline bool is_newer(const Version& release, const Version& running) {
  return compare_versions(release, running) == std::weak_ordering::greater;
}

}  // namespace velmora::updater
