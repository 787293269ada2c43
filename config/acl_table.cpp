/*
 * Builds the program's permission manifests and the two capabilities that draw on them, then
 * resolves both into the runtime permission table. app_manifests gives the program's own manifest
 * an allow/deny pair per desktop command, and each framework area a manifest whose default set
 * allows the commands listed for it; the "core" manifest's default set only names the nine area
 * default sets. app_capabilities names permissions from those manifests, and
 * build_permission_table passes both to resolve_grants, so every name used here must exist in
 * app_manifests or resolution fails.
 */
#include "config/acl_table.hpp"

#include <algorithm>

#include "config/app_config.hpp"

namespace velmora::config {

namespace {

// Permission identifiers use hyphens while command names keep their underscores, e.g.
// "desktop_cache_get" becomes "desktop-cache-get".
std::string kebab(std::string_view command) {
  std::string out(command);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

// "allow-C" allows exactly C, "deny-C" denies exactly C.
void add_command_pair(Manifest& manifest, std::string_view command) {
  Permission allow;
  allow.identifier = "allow-" + kebab(command);
  allow.commands_allow.emplace_back(command);
  Permission deny;
  deny.identifier = "deny-" + kebab(command);
  deny.commands_deny.emplace_back(command);
  manifest.permissions.emplace(allow.identifier, std::move(allow));
  manifest.permissions.emplace(deny.identifier, std::move(deny));
}

// A framework manifest whose default set allows every one of its commands.
Manifest framework_manifest(std::initializer_list<std::string_view> commands) {
  Manifest manifest;
  // The default set starts empty, so framework_manifest({}) yields a manifest whose default set
  // grants nothing, yet "core:*:default" still resolves through it without error.
  manifest.default_set = PermissionSet{"default", "", {}};
  for (const auto command : commands) {
    add_command_pair(manifest, command);
    // Default set members are stored bare; the resolver looks them up relative to the key this
    // manifest is stored under.
    manifest.default_set->permissions.push_back("allow-" + kebab(command));
  }
  return manifest;
}

}  // namespace

ManifestTable app_manifests() {
  ManifestTable table;

  Manifest own;
  // The own manifest has no default set, so the shell capability names each "allow-" permission
  // directly.
  for (const auto command : kDesktopCommands) add_command_pair(own, command);
  table.emplace(std::string(kAppManifest), std::move(own));

  Manifest core;
  // Members are qualified names; the resolver splits at the last colon, so "core:path:default"
  // goes to the default set of manifest "core:path".
  core.default_set = PermissionSet{"default",
                                   "",
                                   {"core:path:default", "core:event:default", "core:window:default",
                                    "core:webview:default", "core:app:default", "core:image:default",
                                    "core:resources:default", "core:menu:default", "core:tray:default"}};
  table.emplace("core", std::move(core));
  // Keep in step with kCoreCommandKeys: the framework serves exactly these.
  table.emplace("core:app", framework_manifest({"version", "name"}));
  table.emplace("core:event", framework_manifest({}));
  table.emplace("core:image", framework_manifest({}));
  table.emplace("core:menu", framework_manifest({}));
  table.emplace("core:path", framework_manifest({}));
  table.emplace("core:resources", framework_manifest({}));
  table.emplace("core:tray", framework_manifest({}));
  table.emplace("core:webview", framework_manifest({}));
  table.emplace("core:window", framework_manifest({"title"}));
  table.emplace("dialog", framework_manifest({"message", "ask"}));
  table.emplace("log", framework_manifest({"log"}));
  table.emplace("updater", framework_manifest({"check", "download_and_install"}));
  return table;
}

std::vector<Capability> app_capabilities(std::string_view origin) {
  Capability local;
  local.identifier = "shell";
  local.local = true;
  local.windows = {std::string(kMainWindowLabel)};
  local.permissions.push_back("core:default");
  // Bare names resolve against kAppManifest, the manifest that resolve_grants starts from.
  for (const auto command : kDesktopCommands) local.permissions.push_back("allow-" + kebab(command));

  Capability remote;
  remote.identifier = "planner";
  remote.local = false;
  remote.remote_urls = {std::string(origin) + "/*"};
  remote.windows = {std::string(kMainWindowLabel)};
  for (const auto command : kDesktopCommands) {
    // Local-only commands are skipped, so ten desktop commands minus two leave eight "allow-"
    // permissions for remote pages.
    if (std::ranges::find(kLocalOnlyCommands, command) != std::end(kLocalOnlyCommands)) continue;
    remote.permissions.push_back("allow-" + kebab(command));
  }
  return {std::move(local), std::move(remote)};
}

platform::Result<PermissionTable> build_permission_table(std::string_view origin) {
  ManifestTable manifests = app_manifests();
  auto grants = resolve_grants(manifests, app_capabilities(origin));
  // The first resolution error is passed on unchanged.
  if (!grants) return std::unexpected(grants.error());
  return PermissionTable(std::move(manifests), std::move(*grants));
}

}  // namespace velmora::config
