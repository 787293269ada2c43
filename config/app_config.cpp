/*
 * Builds the fixed application configuration from compiled-in constants: the main window's
 * settings, a content security policy with the service origin as its only connect target, and the
 * updater plugin settings, which serialize themselves to JSON. make_app_config calls the other
 * builders with kServiceOrigin and kUpdatePubkey.
 */
#include "config/app_config.hpp"

namespace velmora::config {

namespace {

void append_json_string(std::string& out, std::string_view text) {
  static const char* const hex = "0123456789abcdef";
  out += '"';
  for (const char c : text) {
    // The unsigned copy keeps bytes 0x80 and above from turning negative and landing in the
    // control-character branch.
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (u < 0x20) {
      out += "\\u00";
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
  out += '"';
}

}  // namespace

std::string UpdaterPluginConfig::to_json() const {
  std::string out = "{\"endpoints\":[";
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    // A comma goes before every element but the first; an empty endpoint list gives "[]".
    if (i != 0) out += ',';
    append_json_string(out, endpoints[i]);
  }
  out += "],\"pubkey\":";
  append_json_string(out, pubkey);
  out += ",\"windows\":{\"installMode\":";
  append_json_string(out, windows_install_mode);
  out += "}}";
  return out;
}

std::string content_security_policy(std::string_view origin) {
  std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src ";
  policy += origin;
  policy += "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
  return policy;
}

std::string update_endpoint(std::string_view origin) {
  return std::string(origin) + std::string(kUpdateEndpointPath);
}

// Plain concatenation: the origin is used exactly as given.
std::string planner_url(std::string_view origin) { return std::string(origin) + std::string(kPlannerPath); }

WindowConfig main_window_config() {
  WindowConfig w;
  w.label = kMainWindowLabel;
  w.url = "index.html";
  w.title = kProductName;
  w.width = 1440;
  w.height = 900;
  w.min_width = 1024;
  w.min_height = 700;
  w.center = true;
  w.zoom_hotkeys_enabled = true;
  w.background_color = {0xF7, 0xFA, 0xF8, 0xFF};
  w.devtools = false;
  w.background_throttling = BackgroundThrottling::disabled;
  return w;
}

UpdaterPluginConfig updater_plugin_config(std::string_view origin, std::string_view pubkey) {
  UpdaterPluginConfig updater;
  updater.endpoints.push_back(update_endpoint(origin));
  updater.pubkey = pubkey;
  // "passive" is the value written under windows.installMode by to_json.
  updater.windows_install_mode = "passive";
  return updater;
}

AppConfig make_app_config() {
  AppConfig config;
  config.product_name = kProductName;
  config.version = kVersionText;
  config.identifier = kIdentifier;
  config.windows.push_back(main_window_config());
  config.content_security_policy = content_security_policy(kServiceOrigin);
  config.frontend_dist = "../desktop-shell";
  config.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
  config.with_global_script_interface = true;
  // The same origin feeds both the policy and the update endpoint.
  config.updater = updater_plugin_config(kServiceOrigin, kUpdatePubkey);
  return config;
}

}  // namespace velmora::config
