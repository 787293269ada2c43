// The compiled application configuration: product, window, security policy and the
// updater's plugin settings. Everything is fixed when the program is built.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "config/build_settings.hpp"

namespace velmora::config {

inline constexpr std::string_view kProductName = "Velmora";
inline constexpr std::string_view kVersionText = "0.1.10";
// Names the local data directory and the credential service; changing it abandons
// the stored database and credentials.
inline constexpr std::string_view kIdentifier = "app.velmora.planner";
inline constexpr std::string_view kMainWindowLabel = "main";
inline constexpr std::string_view kUpdateEndpointPath = "/downloads/updates/latest.json";
inline constexpr std::string_view kPlannerPath = "/desktop";

struct Rgba {
  std::uint8_t r, g, b, a;
  bool operator==(const Rgba&) const = default;
};

enum class BackgroundThrottling { disabled, suspend, throttle };

// The settings of the one window that differ from the framework's defaults; the rest
// carry those defaults so the window code reads a single record.
struct WindowConfig {
  std::string label;
  std::string url;  // a path inside the embedded shell
  std::string title;
  double width = 800, height = 600;
  double min_width = 0, min_height = 0;  // no largest size
  bool center = false;
  bool zoom_hotkeys_enabled = false;
  Rgba background_color{0xFF, 0xFF, 0xFF, 0xFF};
  bool devtools = false;
  BackgroundThrottling background_throttling = BackgroundThrottling::suspend;

  bool create = true;
  bool resizable = true;
  bool maximizable = true;
  bool minimizable = true;
  bool closable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
  bool shadow = true;
  bool drag_drop_enabled = true;
  bool fullscreen = false;
  bool maximized = false;
  bool transparent = false;
  bool always_on_top = false;
  bool always_on_bottom = false;
  bool visible_on_all_workspaces = false;
  bool content_protected = false;
  bool skip_taskbar = false;
  bool incognito = false;
  bool javascript_enabled = true;
  bool use_https_scheme = false;  // the shell is served from the local origin over http
};

// The updater's plugin configuration, read by the update service when the
// application is built.
struct UpdaterPluginConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;             // base64 of the minisign key file; empty: no key
  std::string windows_install_mode;

  // {"endpoints":[..],"pubkey":"..","windows":{"installMode":".."}}, keys in this order.
  std::string to_json() const;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string content_security_policy;
  std::string frontend_dist;
  std::vector<std::string> bundle_icons;
  bool with_global_script_interface = false;
  UpdaterPluginConfig updater;  // the plugin configuration under "updater"
};

// The policy for the shell's pages, with `origin` as the only connect-src.
std::string content_security_policy(std::string_view origin);

// `serviceOrigin` + "/downloads/updates/latest.json".
std::string update_endpoint(std::string_view origin);

// `serviceOrigin` + "/desktop".
std::string planner_url(std::string_view origin);

// The window "main" with every value the application sets.
WindowConfig main_window_config();

// The updater's plugin object: endpoints, pubkey, windows.installMode, in this order.
UpdaterPluginConfig updater_plugin_config(std::string_view origin, std::string_view pubkey);

// The whole configuration for the compiled-in build settings.
AppConfig make_app_config();

}  // namespace velmora::config
