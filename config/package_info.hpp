// The package information: name, parsed version, authors and description.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.hpp"

namespace velmora::config {

// A semantic version (semver.org 2.0.0); only the parts the package needs.
struct PackageVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;  // without the "-"
  std::string build;        // without the "+"
  std::string text() const;
};

// Parses "MAJOR.MINOR.PATCH[-PRE][+BUILD]": numbers without leading zeros, identifiers
// of [0-9A-Za-z-], numeric pre-release identifiers without leading zeros.
// Fails with "ongeldige versie: {text}".
platform::Result<PackageVersion> parse_package_version(std::string_view text);

struct PackageInfo {
  std::string name;
  PackageVersion version;
  std::string authors;
  std::string description;
  std::string package_name;
};

// The package information of this program; fails only when the compiled-in version
// text does not parse.
platform::Result<PackageInfo> make_package_info();

}  // namespace velmora::config
