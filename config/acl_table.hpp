// This program's permission manifests and grants: the ten desktop commands for the
// local shell and (eight of them) for the service origin's pages, and the framework's
// few core commands for the local shell only.
#pragma once

#include <span>
#include <string_view>

#include "config/permissions.hpp"

namespace velmora::config {

// The ten page-callable store commands, in the order of the command table.
inline constexpr std::string_view kDesktopCommands[] = {
    "desktop_cache_get",        "desktop_cache_put",        "desktop_cache_clear_scope",
    "desktop_outbox_enqueue",   "desktop_outbox_pending",   "desktop_outbox_succeeded",
    "desktop_outbox_failed",    "desktop_offline_accounts", "desktop_offline_configure",
    "desktop_offline_unlock",
};

// Callable from the local shell only.
inline constexpr std::string_view kLocalOnlyCommands[] = {"desktop_offline_accounts", "desktop_offline_unlock"};

// The framework's core commands that the default sets grant to the local shell. The
// framework serves exactly these keys.
inline constexpr std::string_view kCoreCommandKeys[] = {
    "plugin:app|version",
    "plugin:app|name",
    "plugin:window|title",
};

// The 14 manifests: "__app-acl__", the core manifest and its nine areas, "dialog",
// "log" and "updater".
ManifestTable app_manifests();

// The local grant (core default set and the ten "allow-" permissions) and the remote
// grant (eight "allow-" permissions for `origin` + "/*"), both for the window "main".
std::vector<Capability> app_capabilities(std::string_view origin);

// Builds the table for `origin`. Fails only when a compiled-in pattern does not parse.
platform::Result<PermissionTable> build_permission_table(std::string_view origin);

}  // namespace velmora::config
