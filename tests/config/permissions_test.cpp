/*
 * Tests for the permission manifests, the grants resolved from capabilities, and the access
 * decisions made by the permission table. Most tests share one table built from kOrigin. The main
 * decision test crosses a list of commands with a list of origins. The expected answer for each
 * pair comes only from the command's kind and from whether the origin is local or a page of the
 * service origin. The remaining tests cover window labels, very long names, a deny overriding an
 * allow, and capabilities that must fail to resolve.
 */
#include "config/permissions.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "config/acl_table.hpp"
#include "platform/utf8.hpp"

namespace velmora::config {
namespace {

constexpr std::string_view kOrigin = "https://planner.velmora.app";

const PermissionTable& table() {
  // The table is built once, on the first call, and every test in this file reads the same
  // instance.
  static const PermissionTable t = [] {
    auto built = build_permission_table(kOrigin);
    EXPECT_TRUE(built) << built.error().message;
    return std::move(*built);
  }();
  return t;
}

TEST(PermissionManifests, OwnManifestFollowsTheNamingRule) {
  const auto manifests = app_manifests();
  std::vector<std::string> keys;
  for (const auto& [key, manifest] : manifests) keys.push_back(key);
  // The expected order is byte order: '_' sorts before 'c', and "core" sorts before "core:app".
  EXPECT_EQ(keys, (std::vector<std::string>{"__app-acl__", "core", "core:app", "core:event", "core:image",
                                            "core:menu", "core:path", "core:resources", "core:tray",
                                            "core:webview", "core:window", "dialog", "log", "updater"}));

  const Manifest& own = manifests.at("__app-acl__");
  EXPECT_FALSE(own.default_set.has_value());
  EXPECT_TRUE(own.permission_sets.empty());
  EXPECT_FALSE(own.global_scope_schema.has_value());
  // There are two permissions per desktop command, an allow and a deny, which the loop below looks
  // up.
  ASSERT_EQ(own.permissions.size(), 20u);
  for (const auto command : kDesktopCommands) {
    std::string kebab(command);
    // Permission identifiers use hyphens for underscores: desktop_cache_get gives
    // allow-desktop-cache-get and deny-desktop-cache-get.
    std::replace(kebab.begin(), kebab.end(), '_', '-');
    const Permission& allow = own.permissions.at("allow-" + kebab);
    const Permission& deny = own.permissions.at("deny-" + kebab);
    EXPECT_EQ(allow.commands_allow, std::vector<std::string>{std::string(command)});
    EXPECT_TRUE(allow.commands_deny.empty());
    EXPECT_TRUE(deny.commands_allow.empty());
    EXPECT_EQ(deny.commands_deny, std::vector<std::string>{std::string(command)});
    for (const Permission* p : {&allow, &deny}) {
      // Generated permissions carry nothing besides their single command: no description, scope,
      // platforms or version.
      EXPECT_FALSE(p->description || p->scope.allow || p->scope.deny || p->platforms || p->version);
    }
  }
  const auto& core_default = manifests.at("core").default_set;
  ASSERT_TRUE(core_default);
  // The core manifest has a default set of 9 permissions but defines no permissions of its own.
  EXPECT_EQ(core_default->permissions.size(), 9u);
  EXPECT_TRUE(manifests.at("core").permissions.empty());
}

TEST(PermissionGrants, ResolveToTheGrantedCommandsOnly) {
  const auto& allowed = table().grants().allowed_commands;
  EXPECT_TRUE(table().grants().denied_commands.empty());
  EXPECT_TRUE(table().grants().app_commands_checked);
  // Only desktop commands and core command keys are granted, with one map key each, so nothing
  // else is allowed.
  EXPECT_EQ(allowed.size(), std::size(kDesktopCommands) + std::size(kCoreCommandKeys));
  for (const auto command : kDesktopCommands) {
    const auto& entries = allowed.at(std::string(command));
    const bool local_only = std::ranges::find(kLocalOnlyCommands, command) != std::end(kLocalOnlyCommands);
    ASSERT_EQ(entries.size(), local_only ? 1u : 2u) << command;
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(entries[0].context));  // the local one first
    if (!local_only) {
      EXPECT_EQ(std::get<UrlPattern>(entries[1].context).source(), std::string(kOrigin) + "/*");
    }
    for (const auto& entry : entries) {
      // Every grant is limited to the window labelled "main" and places no limit on web views.
      ASSERT_EQ(entry.windows.size(), 1u);
      EXPECT_EQ(entry.windows[0].pattern(), "main");
      EXPECT_TRUE(entry.webviews.empty());
    }
  }
  for (const auto key : kCoreCommandKeys) {
    const auto& entries = allowed.at(std::string(key));
    ASSERT_EQ(entries.size(), 1u) << key;
    EXPECT_TRUE(std::holds_alternative<LocalOrigin>(entries[0].context));
  }
}

TEST(PermissionDecision, TableOverOriginsAndCommands) {
  // The kind alone decides the expected answer, computed in the switch below.
  enum Kind { shared, local_only, core, service, misspelt };
  struct Command {
    std::string key;
    Kind kind;
  };
  std::vector<Command> commands;
  for (const auto c : kDesktopCommands) {
    const bool lo = std::ranges::find(kLocalOnlyCommands, c) != std::end(kLocalOnlyCommands);
    commands.push_back({std::string(c), lo ? local_only : shared});
  }
  for (const auto c : kCoreCommandKeys) commands.push_back({std::string(c), core});
  // Plugin commands of the dialog, updater and log plugins are never granted to the main window
  // here, from any origin.
  for (const char* c : {"plugin:dialog|message", "plugin:dialog|ask", "plugin:updater|check",
                        "plugin:updater|download_and_install", "plugin:log|log"}) {
    commands.push_back({c, service});
  }
  // Near misses must all be refused: an extra letter, upper case, hyphens, a permission identifier
  // instead of a command, a wrong plugin prefix, an empty name and a trailing space.
  for (const char* c : {"desktop_cache_gett", "DESKTOP_CACHE_GET", "desktop-cache-get", "allow-desktop-cache-get",
                        "plugin:app|versions", "plugin:core:app|version", "", "desktop_cache_get "}) {
    commands.push_back({c, misspelt});
  }

  struct Origin {
    const char* name;
    ExecutionContext context;
    bool service_page;  // a page of the service origin
  };
  // Origins marked true must count as the service origin after normalisation: upper-case scheme
  // and host, the explicit port 443, a query, a fragment, user info or a bare root. Origins marked
  // false differ in host, scheme, port or form. In "host as user info" the real host follows the
  // '@', and in "origin in the query" the service address appears only inside the query.
  const Origin origins[] = {
      {"local shell", LocalOrigin{}, false},
      {"planner page", RemoteOrigin{"https://planner.velmora.app/desktop"}, true},
      {"root without slash", RemoteOrigin{"https://planner.velmora.app"}, true},
      {"query and fragment", RemoteOrigin{"https://planner.velmora.app/desktop/week?d=2026-01-01#today"}, true},
      {"upper-case host", RemoteOrigin{"HTTPS://Planner.Velmora.APP/desktop"}, true},
      {"explicit default port", RemoteOrigin{"https://planner.velmora.app:443/desktop"}, true},
      {"user info", RemoteOrigin{"https://someone@planner.velmora.app/"}, true},
      {"subdomain", RemoteOrigin{"https://evil.planner.velmora.app/desktop"}, false},
      {"parent domain", RemoteOrigin{"https://velmora.app/desktop"}, false},
      {"look-alike host", RemoteOrigin{"https://planner.velmora.app.attacker.example/desktop"}, false},
      {"longer host", RemoteOrigin{"https://planner.velmora.apps/desktop"}, false},
      {"host as user info", RemoteOrigin{"https://planner.velmora.app@attacker.example/desktop"}, false},
      {"origin in the query", RemoteOrigin{"https://attacker.example/?u=https://planner.velmora.app/"}, false},
      {"http", RemoteOrigin{"http://planner.velmora.app/desktop"}, false},
      {"websocket scheme", RemoteOrigin{"wss://planner.velmora.app/desktop"}, false},
      {"other port", RemoteOrigin{"https://planner.velmora.app:8443/desktop"}, false},
      {"port 80", RemoteOrigin{"https://planner.velmora.app:80/desktop"}, false},
      {"trailing dot", RemoteOrigin{"https://planner.velmora.app./desktop"}, false},
      {"not an address", RemoteOrigin{"planner.velmora.app/desktop"}, false},
      {"empty address", RemoteOrigin{""}, false},
      {"local scheme as remote", RemoteOrigin{"velmora://localhost/index.html"}, false},
  };

  for (const auto& origin : origins) {
    const bool local = std::holds_alternative<LocalOrigin>(origin.context);
    for (const auto& command : commands) {
      bool expect = false;
      switch (command.kind) {
        // Shared desktop commands are allowed from the local shell and from any service page.
        // Local-only and core commands are allowed only locally.
        case shared: expect = local || origin.service_page; break;
        case local_only: expect = local; break;
        case core: expect = local; break;
        case service: case misspelt: expect = false; break;
      }
      const auto decision = table().resolve_access(command.key, "main", "main", origin.context);
      EXPECT_EQ(decision.has_value(), expect) << origin.name << " calls '" << command.key << "'";
      if (decision) {
        // An allowed call matches exactly one grant, even though shared commands have two.
        EXPECT_EQ(decision->size(), 1u);
      } else {
        // Every refusal has the same shape, including for the empty name.
        EXPECT_EQ(decision.error(), "Command " + command.key + " not allowed by ACL");
      }
    }
  }
}

// A page may send a name of any length: a granted name with more bytes after it is
// another name, and the refusal names a long one by its head.
TEST(PermissionDecision, LongNameIsRefusedAndNamedByItsHead) {
  // The name is the granted name followed by 2^20 = 1,048,576 'x' bytes. It must not match, and
  // the refusal quotes only the first kMaxQuotedBytes bytes followed by the fixed suffix shown.
  const RemoteOrigin planner{"https://planner.velmora.app/desktop"};
  const std::string name = "desktop_cache_get" + std::string(std::size_t{1} << 20, 'x');
  const auto decision = table().resolve_access(name, "main", "main", planner);
  ASSERT_FALSE(decision);
  EXPECT_EQ(decision.error(),
            "Command " + name.substr(0, platform::kMaxQuotedBytes) + "\xe2\x80\xa6 not allowed by ACL");
}

TEST(PermissionDecision, OnlyTheWindowMainIsGranted) {
  const RemoteOrigin planner{"https://planner.velmora.app/desktop"};
  // The window label must equal "main" exactly: case, an added suffix and an empty label all fail.
  for (const char* label : {"main", "other", "Main", "main2", ""}) {
    const bool expect = std::string_view(label) == "main";
    EXPECT_EQ(table().resolve_access("desktop_cache_get", label, "main", planner).has_value(), expect) << label;
    // Core commands from the local origin are subject to the same window limit.
    EXPECT_EQ(table().resolve_access("plugin:app|version", label, "main", LocalOrigin{}).has_value(), expect)
        << label;
  }
  // The web-view label plays no part: no entry names one.
  EXPECT_TRUE(table().resolve_access("desktop_cache_get", "main", "anything", planner));
}

TEST(PermissionDecision, DenialWinsOverAGrant) {
  const auto manifests = app_manifests();
  // The allow applies to any window through the glob "*", while the deny applies only to "main".
  Capability allow{"a", true, {}, {"*"}, {"allow-desktop-cache-get"}};
  Capability deny{"d", true, {}, {"main"}, {"deny-desktop-cache-get"}};
  auto grants = resolve_grants(manifests, {allow, deny});
  ASSERT_TRUE(grants);
  const PermissionTable t(manifests, std::move(*grants));
  // "main" is refused even though the allow's glob matches it, because a deny takes precedence
  // over a grant.
  EXPECT_EQ(t.resolve_access("desktop_cache_get", "main", "main", LocalOrigin{}).error(),
            "Command desktop_cache_get not allowed by ACL");
  // A window that is outside the deny keeps the grant.
  EXPECT_TRUE(t.resolve_access("desktop_cache_get", "other", "other", LocalOrigin{}));
}

TEST(PermissionGrants, BadDeclarationsFailToResolve) {
  const auto manifests = app_manifests();
  struct Case {
    const char* name;
    Capability capability;
  };
  // Each case has a single fault, and that one fault makes resolution of the whole set fail.
  const Case cases[] = {
      {"unknown permission", {"x", true, {}, {"main"}, {"allow-desktop-cache-gett"}}},
      {"unknown manifest", {"x", true, {}, {"main"}, {"nope:default"}}},
      {"unclosed glob", {"x", true, {}, {"ma[in"}, {"allow-desktop-cache-get"}}},
      {"pattern without scheme", {"x", false, {"planner.velmora.app/*"}, {"main"}, {"allow-desktop-cache-get"}}},
      {"pattern with a group", {"x", false, {"https://planner.velmora.app/:id"}, {"main"}, {"allow-desktop-cache-get"}}},
      {"pattern with a bad host", {"x", false, {"https://pla nner/*"}, {"main"}, {"allow-desktop-cache-get"}}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(resolve_grants(manifests, {c.capability})) << c.name;
  }
}

}  // namespace
}  // namespace velmora::config
