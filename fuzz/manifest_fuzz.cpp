// The release-manifest reader and the version order. Input: three lines read as
// versions, then the manifest's JSON text.
// Checks: nothing crashes; on the versions it accepts the order is reflexive,
// antisymmetric and transitive and a version's text reads back to an equal version;
// an accepted manifest's version text reads back to its version, and a platform entry
// is chosen only from what the manifest holds.
#include <array>
#include <compare>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "updater/manifest.hpp"
#include "updater/version.hpp"

namespace {

using namespace velmora::updater;

std::weak_ordering flip(std::weak_ordering o) {
  if (o == std::weak_ordering::less) return std::weak_ordering::greater;
  if (o == std::weak_ordering::greater) return std::weak_ordering::less;
  return o;
}

void check_order(const std::vector<Version>& vs) {
  for (const auto& a : vs) {
    if (compare_versions(a, a) != std::weak_ordering::equivalent) std::abort();
    for (const auto& b : vs) {
      const auto ab = compare_versions(a, b);
      if (flip(ab) != compare_versions(b, a)) std::abort();
      for (const auto& c : vs) {
        if (ab != std::weak_ordering::greater && compare_versions(b, c) != std::weak_ordering::greater &&
            compare_versions(a, c) == std::weak_ordering::greater)
          std::abort();
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<Version> versions;
  for (int i = 0; i < 3; ++i) {
    const auto nl = input.find('\n');
    const std::string_view line = input.substr(0, nl);
    input = nl == std::string_view::npos ? std::string_view() : input.substr(nl + 1);
    if (auto v = parse_version(line)) {
      auto again = parse_version(v->to_string());
      if (!again || compare_versions(*again, *v) != std::weak_ordering::equivalent) std::abort();
      versions.push_back(std::move(*v));
    }
  }
  auto running = parse_version("0.1.10");
  if (!running) std::abort();
  versions.push_back(*running);

  if (auto json = velmora::platform::json::parse(input)) {
    if (auto manifest = read_manifest(*json)) {
      auto again = parse_version(manifest->version_text);
      if (!again || compare_versions(*again, manifest->version) != std::weak_ordering::equivalent) std::abort();
      versions.push_back(manifest->version);
      (void)is_newer(manifest->version, *running);
      const std::vector<std::string> keys = {"windows-x86_64-nsis", "windows-x86_64"};
      if (const PlatformEntry* entry = select_platform(*manifest, keys)) {
        bool held = manifest->flat && entry == &*manifest->flat;
        for (const auto& [key, e] : manifest->platforms) held = held || (&e == entry && (key == keys[0] || key == keys[1]));
        if (!held) std::abort();
      } else if (manifest->flat) {
        std::abort();
      }
    }
  }
  check_order(versions);
  return 0;
}
