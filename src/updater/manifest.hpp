// The release manifest that the update endpoint serves: one JSON object naming the
// published version and, per platform key or for every platform, the installer's
// address and signature.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/error.hpp"
#include "platform/json.hpp"
#include "updater/version.hpp"

namespace velmora::updater {

struct PlatformEntry {
  std::string url;
  std::string signature;  // base64 of a minisign signature file
};

struct ReleaseManifest {
  Version version;
  std::string version_text;  // as published, leading "v" characters removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;  // RFC 3339, as published
  // Either the entries by platform key (in document order) or one flat entry.
  std::vector<std::pair<std::string, PlatformEntry>> platforms;
  std::optional<PlatformEntry> flat;
};

// Reads a parsed manifest, applying every rule of its format. Fails with a message
// that names the offending key.
platform::Result<ReleaseManifest> read_manifest(const platform::json::Value& root);

// The entry for the first of `keys` that the manifest serves; the flat form serves
// every key. Null when none is served.
const PlatformEntry* select_platform(const ReleaseManifest& manifest, const std::vector<std::string>& keys);

// True for an RFC 3339 date-time ("2024-05-01T12:00:00Z", offsets and fractions allowed).
bool is_rfc3339(std::string_view text);

// The URL Standard's domain to ASCII (UTS #46). The check reads a manifest's addresses
// with it, and the download converts its host name with it too, whatever the locale.
platform::Result<std::string> domain_to_ascii(std::string_view domain);

// True for an absolute URL by the URL Standard: any scheme; for http, https, ws, wss
// and ftp a valid host, for file a valid or empty one. Whether the download can fetch
// it is the download's question: an entry may name an address meant for another
// platform's installer.
bool is_absolute_url(std::string_view text);

}  // namespace velmora::updater
