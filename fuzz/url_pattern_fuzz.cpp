// URL patterns and the permission decision over the application's own table.
// Input: lines "pattern", "url", "command key", "window label" (missing lines are empty).
// Checks: nothing crashes; a parsed address's serialisation parses to itself; a pattern
// built from a parsed address matches it; the table grants only its commands, only to
// the window "main", remote ones only to https pages of the service host (never the two
// local-only commands), and refuses with its one message; every command it should grant
// is granted.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config/acl_table.hpp"
#include "config/glob.hpp"
#include "config/permissions.hpp"
#include "config/url_pattern.hpp"
#include "platform/utf8.hpp"

namespace {

using namespace velmora::config;

constexpr std::string_view kOrigin = "https://planner.velmora.app";
constexpr std::string_view kHost = "planner.velmora.app";

std::vector<std::string_view> lines(std::string_view text, std::size_t n) {
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    auto nl = text.find('\n');
    if (nl == std::string_view::npos) break;
    out.push_back(text.substr(0, nl));
    text.remove_prefix(nl + 1);
  }
  out.push_back(text);
  out.resize(n);
  return out;
}

template <class Range>
bool contains(const Range& range, std::string_view v) {
  return std::find(std::begin(range), std::end(range), v) != std::end(range);
}

bool plain_host(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
  });
}

const PermissionTable& table() {
  static const PermissionTable t = [] {
    auto built = build_permission_table(kOrigin);
    if (!built) std::abort();
    return std::move(*built);
  }();
  return t;
}

void check_decision(std::string_view key, std::string_view window, const ExecutionContext& origin) {
  auto decision = table().resolve_access(key, window, window, origin);
  const bool desktop = contains(kDesktopCommands, key);
  const bool local_only = contains(kLocalOnlyCommands, key);
  const bool core = contains(kCoreCommandKeys, key);
  const auto* remote = std::get_if<RemoteOrigin>(&origin);
  bool service_page = false;
  if (remote) {
    auto url = parse_url(remote->url);
    service_page = url && url->protocol == "https" && url->hostname == kHost && url->port.empty();
  }
  const bool expected = window == "main" && (remote ? service_page && desktop && !local_only : desktop || core);
  if (decision.has_value() != expected) std::abort();
  if (!decision && decision.error() != "Command " + velmora::platform::quoted(key) + " not allowed by ACL")
    std::abort();
  if (decision && decision->empty()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto f = lines(input, 4);
  const std::string_view pattern_text = f[0], url_text = f[1], key = f[2], window = f[3];

  if (auto pattern = UrlPattern::parse(pattern_text)) (void)pattern->test(url_text);
  if (auto glob = Glob::compile(pattern_text)) (void)glob->matches(url_text);

  if (auto url = parse_url(url_text)) {
    // A serialisation reads back as itself.
    auto again = parse_url(url->href);
    if (!again || again->href != url->href) std::abort();
    if ((url->protocol == "https" || url->protocol == "http") && plain_host(url->hostname)) {
      std::string own = url->protocol + "://" + url->hostname;
      if (!url->port.empty()) own += ":" + url->port;
      own += "/*";
      auto pattern = UrlPattern::parse(own);
      if (!pattern || !pattern->test(url_text)) std::abort();
    }
  }

  check_decision(key, window, LocalOrigin{});
  check_decision(key, window, RemoteOrigin{std::string(url_text)});
  // The same command from the service's own pages and from the local shell.
  check_decision(key, "main", RemoteOrigin{std::string(kOrigin) + "/desktop"});
  check_decision(key, "main", LocalOrigin{});
  return 0;
}
