// Stand-in for the compiled configuration until it lands: the same window, policy,
// shell files and grants, built the plain way.
#include <algorithm>
#include <array>
#include <map>
#include <string>

#include "framework/core_commands.hpp"
#include "framework/script_interface.hpp"
#include "lib/run.hpp"
#include "standin_shell_files.hpp"

namespace velmora::app {
namespace {

const std::string kOrigin = VELMORA_SERVICE_ORIGIN_TEXT;

std::string policy() {
  return "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src " + kOrigin +
         "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

// Only three fixed paths map to embedded text; every other path has no file.
std::optional<std::string> file(std::string_view path) {
  if (path == "/index.html") return std::string(standin::kIndexHtml);
  if (path == "/shell.js") return std::string(standin::kShellJs);
  if (path == "/styles.css") return std::string(standin::kStylesCss);
  return std::nullopt;
}

// Commands that a page on the service origin may call. The local set is a superset of these.
bool remote_allowed(std::string_view key) {
  static const std::array<std::string_view, 8> shared = {
      "desktop_cache_get",        "desktop_cache_put",     "desktop_cache_clear_scope", "desktop_outbox_enqueue",
      "desktop_outbox_pending",   "desktop_outbox_succeeded", "desktop_outbox_failed", "desktop_offline_configure"};
  return std::find(shared.begin(), shared.end(), key) != shared.end();
}

// Local pages get the remote set, plus two more offline commands, plus every framework core
// command key.
bool local_allowed(std::string_view key) {
  if (remote_allowed(key) || key == "desktop_offline_accounts" || key == "desktop_offline_unlock") return true;
  return std::find(framework::kCoreCommandKeys.begin(), framework::kCoreCommandKeys.end(), key) !=
         framework::kCoreCommandKeys.end();
}

bool service_page(const std::string& url) {
  // The origin text must be followed by nothing, '/', '?' or '#'. A URL where the origin text is
  // followed by a letter belongs to another host and is rejected.
  return url.starts_with(kOrigin) && (url.size() == kOrigin.size() || url[kOrigin.size()] == '/' ||
                                      url[kOrigin.size()] == '?' || url[kOrigin.size()] == '#');
}

}  // namespace

std::optional<framework::Context> context_thread_body() {
  framework::Context c;
  c.package = {"Velmora", "0.1.10", "app.velmora.planner"};
  c.window.label = "main";
  c.window.url = "index.html";
  c.window.title = "Velmora";
  c.window.width = 1440;
  c.window.height = 900;
  c.window.min_width = 1024;
  c.window.min_height = 700;
  c.window.center = true;
  c.window.zoom_hotkeys = true;
  c.window.background = {0xF7, 0xFA, 0xF8, 0xFF};
  c.window.devtools = false;
  c.window.background_throttling = false;
  // Lookup falls back in order: the exact path, the path plus ".html", the path plus
  // "/index.html", and finally "/index.html". So "/settings" misses "/settings.html" and
  // "/settings/index.html" and is served the index page. Only responses whose resolved path ends
  // in ".html" carry the policy.
  c.assets = [](std::string_view path) -> std::optional<framework::Asset> {
    std::string p(path);
    std::optional<std::string> bytes = file(p);
    if (!bytes) { p = std::string(path) + ".html"; bytes = file(p); }
    if (!bytes) { p = std::string(path) + "/index.html"; bytes = file(p); }
    if (!bytes) { p = "/index.html"; bytes = file(p); }
    framework::Asset a{std::vector<std::uint8_t>(bytes->begin(), bytes->end()), {}};
    if (p.ends_with(".html")) a.csp = policy();
    return a;
  };
  c.permissions = [](std::string_view key, const framework::CallOrigin& origin) -> std::expected<void, std::string> {
    // Calls pass only from the main window. Local pages are checked against the local list; remote
    // pages must also be on the service origin.
    bool ok = origin.window_label == "main" &&
              (origin.local ? local_allowed(key) : service_page(origin.url) && remote_allowed(key));
    if (ok) return {};
    return std::unexpected("Command " + std::string(key) + " not allowed by ACL");
  };
  c.scripts = framework::global_scripts();
  return c;
}

}  // namespace velmora::app
