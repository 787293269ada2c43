/*
 * Validates a parsed release manifest and turns it into a ReleaseManifest, then picks the entry
 * that matches the running platform. read_manifest checks the version, notes and publication date,
 * then reads either the per-platform entries or one flat entry through read_entry. Each entry's
 * url must pass is_absolute_url, which parses it with the shared URL parser. That parser converts
 * host names through domain_to_ascii, which uses one ICU UTS #46 converter opened on first use.
 * select_platform then walks the caller's keys in order over the result.
 */
#include "updater/manifest.hpp"

#include <unicode/uidna.h>

#include <climits>
#include <cstdint>
#include <memory>

#include "config/url_pattern.hpp"

namespace velmora::updater {
namespace {

using platform::json::Value;

// Deleter so the unique_ptr holding the shared ICU converter closes it with uidna_close.
struct IdnaClose {
  void operator()(UIDNA* u) const { uidna_close(u); }
};

// A JSON null counts the same as a missing key everywhere this is used.
bool is_null_or_absent(const Value* v) { return v == nullptr || v->kind() == Value::Kind::null; }

// Reads exactly n decimal digits starting at pos. It fails without touching out if the range runs
// past the end, so callers may test digits before any length check.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

// month must be 1 to 12, since it indexes kDays. Leap years follow the Gregorian rule: 2000 gives
// 29 days for February, 1900 gives 28.
int days_in_month(int year, int month) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// An optional string key: null or absent gives nothing; another type is an error.
platform::Result<std::optional<std::string>> optional_string(const Value& root, std::string_view key) {
  const Value* v = root.find(key);
  if (is_null_or_absent(v)) return std::optional<std::string>{};
  if (v->kind() != Value::Kind::string) return platform::fail("manifest key \"" + std::string(key) + "\" is not a string");
  return std::optional<std::string>{v->as_string()};
}

// Type errors on url or signature are reported before missing keys, and the absolute-URL test
// comes last. `where` names the entry in each message.
platform::Result<PlatformEntry> read_entry(const Value& object, std::string_view where) {
  auto url = optional_string(object, "url");
  if (!url) return std::unexpected(url.error());
  auto signature = optional_string(object, "signature");
  if (!signature) return std::unexpected(signature.error());
  if (!*url) return platform::fail(std::string(where) + " has no \"url\"");
  if (!*signature) return platform::fail(std::string(where) + " has no \"signature\"");
  if (!is_absolute_url(**url)) return platform::fail(std::string(where) + " has a \"url\" that is not an absolute URL");
  return PlatformEntry{std::move(**url), std::move(**signature)};
}

}  // namespace

// Non-transitional, joiners and bidi checked, hyphen places and DNS lengths not.
platform::Result<std::string> domain_to_ascii(std::string_view domain) {
  // The converter is opened once, on the first call, by the static's initialisation. If ICU
  // reports a failure it stays null, and every later call fails with the message below.
  static const std::unique_ptr<UIDNA, IdnaClose> idna = [] {
    UErrorCode e = U_ZERO_ERROR;
    std::unique_ptr<UIDNA, IdnaClose> u(uidna_openUTS46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &e));
    if (U_FAILURE(e)) u.reset();
    return u;
  }();
  if (!idna) return platform::fail("international host names cannot be read here");
  // The bound keeps size * 4 + 64 within int32, the length type ICU takes.
  if (domain.size() > INT32_MAX / 8) return platform::fail("host name too long");
  // These error bits are tolerated. Any other bit in info.errors makes the name invalid.
  constexpr std::uint32_t kUnchecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                       UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                       UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // On a buffer overflow, ICU returns the needed length in n. The buffer is resized to it and the
  // conversion runs once more. A second overflow falls through to the failure below.
  std::string out(domain.size() * 4 + 64, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode e = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const std::int32_t n = uidna_nameToASCII_UTF8(idna.get(), domain.data(), static_cast<std::int32_t>(domain.size()),
                                                  out.data(), static_cast<std::int32_t>(out.size()), &info, &e);
    if (e == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.resize(static_cast<std::size_t>(n));
      continue;
    }
    if (U_FAILURE(e) || (info.errors & ~kUnchecked) != 0) return platform::fail("invalid international host name");
    out.resize(static_cast<std::size_t>(n));
    return out;
  }
  return platform::fail("invalid international host name");
}

// Example: "2024-05-01T12:00:00.5+02:00" passes the fixed fields through index 18, the fraction
// ".5" and then the offset "+02:00" at the end.
bool is_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The digit reads guard short input. The size test then makes index 19 readable, since a minimal
  // "...:00Z" is exactly 20 characters.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
      !digits(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, hour) || s[13] != ':' ||
      !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return false;
  }
  // Short-circuiting means days_in_month only sees a month from 1 to 12. A second of 60 is
  // accepted for leap seconds.
  if (month < 1 || month > 12 || day < 1 || day > days_in_month(year, month) || hour > 23 || minute > 59 ||
      second > 60) {
    return false;
  }
  std::size_t pos = 19;
  // A '.' must be followed by at least one digit. There is no upper limit on the number of digits.
  if (s[pos] == '.') {
    std::size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return false;
  }
  if (pos == s.size()) return false;
  if (s[pos] == 'Z' || s[pos] == 'z') return pos + 1 == s.size();
  if (s[pos] != '+' && s[pos] != '-') return false;
  int oh, om;
  // The offset must be exactly sign, hh, ':', mm, and must end the string.
  return pos + 6 == s.size() && digits(s, pos + 1, 2, oh) && s[pos + 3] == ':' && digits(s, pos + 4, 2, om) &&
         oh <= 23 && om <= 59;
}

// Host names in manifest URLs go through the same domain_to_ascii used elsewhere.
bool is_absolute_url(std::string_view s) { return config::parse_url(s, domain_to_ascii).has_value(); }

platform::Result<ReleaseManifest> read_manifest(const Value& root) {
  if (!root.is_object()) return platform::fail("release manifest is not a JSON object");
  ReleaseManifest m;

  const Value* version = root.find("version");
  const Value* name = root.find("name");
  // A null "name" is treated as absent. A null "version" is not: it reaches the string check and
  // fails.
  if (is_null_or_absent(name)) name = nullptr;
  if (version && name) return platform::fail("release manifest has both \"version\" and \"name\"");
  const Value* v = version ? version : name;
  if (!v) return platform::fail("release manifest has no \"version\"");
  if (v->kind() != Value::Kind::string) return platform::fail("manifest key \"version\" is not a string");
  std::string_view text = v->as_string();
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  auto parsed = parse_version(text);
  if (!parsed) return std::unexpected(parsed.error());
  m.version = std::move(*parsed);
  m.version_text = std::string(text);

  auto notes = optional_string(root, "notes");
  if (!notes) return std::unexpected(notes.error());
  m.notes = std::move(*notes);

  auto pub_date = optional_string(root, "pub_date");
  if (!pub_date) return std::unexpected(pub_date.error());
  if (*pub_date && !is_rfc3339(**pub_date)) return platform::fail("manifest key \"pub_date\" is not an RFC 3339 date-time");
  m.pub_date = std::move(*pub_date);

  const Value* platforms = root.find("platforms");
  // When "platforms" is present, any url or signature at the root is ignored. An empty object
  // gives no entries, so select_platform finds nothing.
  if (!is_null_or_absent(platforms)) {
    if (!platforms->is_object()) return platform::fail("manifest key \"platforms\" is not an object");
    for (const auto& [key, entry] : platforms->as_object()) {
      std::string where = "platform \"" + key + "\"";
      if (!entry.is_object()) return platform::fail(where + " is not an object");
      auto e = read_entry(entry, where);
      if (!e) return std::unexpected(e.error());
      m.platforms.emplace_back(key, std::move(*e));
    }
  } else {
    auto e = read_entry(root, "release manifest");
    if (!e) return std::unexpected(e.error());
    m.flat = std::move(*e);
  }
  return m;
}

const PlatformEntry* select_platform(const ReleaseManifest& manifest, const std::vector<std::string>& keys) {
  // The flat entry serves any key. An empty key list still selects nothing.
  if (manifest.flat) return keys.empty() ? nullptr : &*manifest.flat;
  for (const auto& key : keys) {
    // A repeated key counts once, as its last occurrence (as the JSON reader does).
    const PlatformEntry* found = nullptr;
    for (const auto& [k, entry] : manifest.platforms) {
      if (k == key) found = &entry;
    }
    if (found) return found;
  }
  return nullptr;
}

}  // namespace velmora::updater
