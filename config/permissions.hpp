// The command permission table: permission manifests, the grants resolved from them,
// and the decision for one command call.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "config/glob.hpp"
#include "config/url_pattern.hpp"
#include "platform/error.hpp"

namespace velmora::config {

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> permissions;
};

struct Scopes {
  std::optional<std::vector<std::string>> allow;
  std::optional<std::vector<std::string>> deny;
};

struct Permission {
  std::string identifier;
  std::optional<std::string> description;
  std::vector<std::string> commands_allow;
  std::vector<std::string> commands_deny;
  Scopes scope;
  std::optional<std::vector<std::string>> platforms;
  std::optional<std::uint64_t> version;
};

struct Manifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;
  std::map<std::string, PermissionSet> permission_sets;  // empty here
  std::optional<std::string> global_scope_schema;       // absent here
};

using ManifestTable = std::map<std::string, Manifest>;

inline constexpr std::string_view kAppManifest = "__app-acl__";

// Where a calling page comes from.
struct LocalOrigin {};
struct RemoteOrigin {
  std::string url;  // the page's current address
};
using ExecutionContext = std::variant<LocalOrigin, RemoteOrigin>;

struct GrantEntry {
  // Local, or remote with the page pattern.
  std::variant<LocalOrigin, UrlPattern> context;
  std::vector<Glob> windows;
  std::vector<Glob> webviews;
  std::optional<std::uint64_t> scope_id;  // absent here
};

// Looked up by the key as it arrived, which is never copied: a page may send a name of
// several hundred MiB.
using CommandGrants = std::map<std::string, std::vector<GrantEntry>, std::less<>>;

struct ResolvedGrants {
  CommandGrants allowed_commands;
  CommandGrants denied_commands;
  std::map<std::string, std::vector<std::string>> command_scopes;  // empty here
  std::map<std::string, std::vector<std::string>> global_scopes;   // empty here
  bool app_commands_checked = true;
};

// A declaration that grants permissions to pages of one kind in some windows. A
// permission is named "manifest:permission", or "manifest:default" for a manifest's
// default set; the program's own permissions are named bare.
struct Capability {
  std::string identifier;
  bool local = true;
  std::vector<std::string> remote_urls;  // URL patterns; used when !local
  std::vector<std::string> windows;
  std::vector<std::string> permissions;
};

// The command key a page sends for `command` of manifest `manifest_key`: the bare name
// for the program's own, "plugin:" + area + "|" + command for the framework's.
std::string command_key(std::string_view manifest_key, std::string_view command);

// Resolves the capabilities against the manifests into grants, in declaration order.
// Fails when a permission is unknown or a window or URL pattern does not compile.
platform::Result<ResolvedGrants> resolve_grants(const ManifestTable& manifests,
                                                const std::vector<Capability>& capabilities);

// The runtime decision over a resolved table. Read-only once built; thread-safe.
class PermissionTable {
 public:
  PermissionTable(ManifestTable manifests, ResolvedGrants grants)
      : manifests_(std::move(manifests)), grants_(std::move(grants)) {}

  // The entries that allow `key` for this window, web view and page; the denied
  // commands are consulted first. Fails with "Command {key} not allowed by ACL" when
  // a denial matches or no entry does; a key longer than platform::kMaxQuotedBytes is
  // named by its head (platform::quoted).
  std::expected<std::vector<const GrantEntry*>, std::string> resolve_access(
      std::string_view key, std::string_view window_label, std::string_view webview_label,
      const ExecutionContext& origin) const;

  const ManifestTable& manifests() const { return manifests_; }
  const ResolvedGrants& grants() const { return grants_; }

 private:
  ManifestTable manifests_;
  ResolvedGrants grants_;
};

// True when the entry applies to this page, window and web view.
bool entry_matches(const GrantEntry& entry, std::string_view window_label, std::string_view webview_label,
                   const ExecutionContext& origin);

}  // namespace velmora::config
