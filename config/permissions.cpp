/*
 * Resolves capabilities against manifests into per-command grant lists and answers the access
 * question for one call. The resolver expands permission names, recursing through sets, into
 * manifest-key and permission pairs; resolve_grants turns each allowed or denied command of those
 * into grant entries under its command_key, one per execution context of the capability. At call
 * time resolve_access checks the denial entries first, then collects the matching allow entries
 * with entry_matches.
 */
#include "config/permissions.hpp"

#include "platform/utf8.hpp"

namespace velmora::config {

namespace {

using platform::fail;

constexpr std::string_view kCorePrefix = "core:";

struct Resolver {
  const ManifestTable& manifests;
  std::vector<std::pair<std::string, const Permission*>> out;  // manifest key, permission

  // depth counts set nesting; past 8 levels the call fails, which also ends a set that includes
  // itself.
  platform::Result<void> add(std::string_view qualified, std::string_view relative_to, int depth) {
    if (depth > 8) return fail("permission sets nest too deeply: " + std::string(qualified));
    std::string manifest_key;
    std::string id;
    // The last colon splits "core:path:default" into manifest "core:path" and id "default"; a name
    // without a colon uses relative_to, the enclosing set's manifest or kAppManifest at the top.
    if (const auto colon = qualified.rfind(':'); colon != std::string_view::npos) {
      manifest_key = qualified.substr(0, colon);
      id = qualified.substr(colon + 1);
    } else {
      manifest_key = relative_to;
      id = qualified;
    }
    const auto manifest = manifests.find(manifest_key);
    if (manifest == manifests.end()) return fail("unknown permission: " + std::string(qualified));
    const Manifest& m = manifest->second;
    const PermissionSet* set = nullptr;
    // "default" means the default set only when the manifest has one; otherwise it is looked up as
    // a named set, then as a permission.
    if (id == "default" && m.default_set) {
      set = &*m.default_set;
    } else if (const auto s = m.permission_sets.find(id); s != m.permission_sets.end()) {
      set = &s->second;
    }
    if (set != nullptr) {
      for (const auto& member : set->permissions) {
        // Members are resolved relative to the manifest holding this set.
        auto added = add(member, manifest_key, depth + 1);
        if (!added) return added;
      }
      return {};
    }
    const auto permission = m.permissions.find(id);
    if (permission == m.permissions.end()) return fail("unknown permission: " + std::string(qualified));
    // Points into the manifest table, which must outlive the resolver; a permission named twice is
    // added twice.
    out.emplace_back(manifest_key, &permission->second);
    return {};
  }
};

}  // namespace

std::string command_key(std::string_view manifest_key, std::string_view command) {
  // The program's own commands keep their bare name, e.g. "desktop_cache_get".
  if (manifest_key == kAppManifest) return std::string(command);
  std::string_view area = manifest_key;
  // "core:window" with "title" gives "plugin:window|title"; "dialog" with "ask" gives
  // "plugin:dialog|ask".
  if (area.starts_with(kCorePrefix)) area.remove_prefix(kCorePrefix.size());
  return "plugin:" + std::string(area) + "|" + std::string(command);
}

platform::Result<ResolvedGrants> resolve_grants(const ManifestTable& manifests,
                                                const std::vector<Capability>& capabilities) {
  ResolvedGrants grants;
  for (const Capability& capability : capabilities) {
    std::vector<Glob> windows;
    for (const auto& pattern : capability.windows) {
      auto glob = Glob::compile(pattern);
      if (!glob) return std::unexpected(glob.error());
      windows.push_back(std::move(*glob));
    }
    std::vector<std::variant<LocalOrigin, UrlPattern>> contexts;
    // A local capability gets one LocalOrigin context and ignores remote_urls; a remote one gets
    // one context per URL pattern.
    if (capability.local) {
      contexts.emplace_back(LocalOrigin{});
    } else {
      for (const auto& url : capability.remote_urls) {
        auto pattern = UrlPattern::parse(url);
        if (!pattern) return std::unexpected(pattern.error());
        contexts.emplace_back(std::move(*pattern));
      }
    }
    Resolver resolver{manifests, {}};
    for (const auto& permission : capability.permissions) {
      auto added = resolver.add(permission, kAppManifest, 0);
      if (!added) return std::unexpected(added.error());
    }
    auto grant = [&](CommandGrants& table, const std::string& manifest_key, const std::string& command) {
      // operator[] creates the key even when contexts is empty, leaving an empty entry list.
      auto& entries = table[command_key(manifest_key, command)];
      // The window globs are copied into each entry; webviews stays empty, so only the window
      // label can match.
      for (const auto& context : contexts) entries.push_back(GrantEntry{context, windows, {}, std::nullopt});
    };
    for (const auto& [manifest_key, permission] : resolver.out) {
      for (const auto& command : permission->commands_allow) grant(grants.allowed_commands, manifest_key, command);
      for (const auto& command : permission->commands_deny) grant(grants.denied_commands, manifest_key, command);
    }
  }
  return grants;
}

bool entry_matches(const GrantEntry& entry, std::string_view window_label, std::string_view webview_label,
                   const ExecutionContext& origin) {
  const bool context_ok = std::visit(
      [&](const auto& granted) {
        using T = std::decay_t<decltype(granted)>;
        if constexpr (std::is_same_v<T, LocalOrigin>) {
          // A local grant matches only local calls; a remote grant needs a remote page whose
          // address passes the pattern.
          return std::holds_alternative<LocalOrigin>(origin);
        } else {
          const auto* remote = std::get_if<RemoteOrigin>(&origin);
          return remote != nullptr && granted.test(remote->url);
        }
      },
      entry.context);
  if (!context_ok) return false;
  // Web view globs are tried first and a match in either list suffices; with no web view globs the
  // window label alone decides.
  for (const auto& glob : entry.webviews) {
    if (glob.matches(webview_label)) return true;
  }
  for (const auto& glob : entry.windows) {
    if (glob.matches(window_label)) return true;
  }
  return false;
}

std::expected<std::vector<const GrantEntry*>, std::string> PermissionTable::resolve_access(
    std::string_view key, std::string_view window_label, std::string_view webview_label,
    const ExecutionContext& origin) const {
  // Denial and absence of a match produce the same message.
  auto refuse = [&] { return std::unexpected("Command " + platform::quoted(key) + " not allowed by ACL"); };
  // The transparent comparator lets the map be searched with the string_view, so the key is never
  // copied.
  if (const auto denied = grants_.denied_commands.find(key); denied != grants_.denied_commands.end()) {
    for (const auto& entry : denied->second) {
      if (entry_matches(entry, window_label, webview_label, origin)) return refuse();
    }
  }
  std::vector<const GrantEntry*> matched;
  if (const auto allowed = grants_.allowed_commands.find(key); allowed != grants_.allowed_commands.end()) {
    for (const auto& entry : allowed->second) {
      if (entry_matches(entry, window_label, webview_label, origin)) matched.push_back(&entry);
    }
  }
  // A key with no allow entries, or none matching, is refused.
  if (matched.empty()) return refuse();
  return matched;
}

}  // namespace velmora::config
