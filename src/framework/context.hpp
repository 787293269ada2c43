// What the framework needs to build the application: the one window's settings, the
// files of the local origin, the permission check and the scripts every page gets.
// Filled once before the event loop starts; read-only afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/command.hpp"

namespace velmora::framework {

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
};

struct WindowSettings {
  std::string label = "main";
  std::string url = "index.html";  // a path under the local origin
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool center = false;
  bool zoom_hotkeys = false;
  Rgba background{255, 255, 255, 255};
  bool devtools = false;
  bool background_throttling = true;
};

// An RGBA image, rows from the top, 4 bytes per pixel.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
};

struct PackageInfo {
  std::string name;
  std::string version;
  std::string identifier;
};

// A file of the local origin as served: its bytes, its content type and, for a page,
// the Content-Security-Policy header (empty: no header).
struct Asset {
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
  std::string csp;
};

// Resolves a request path of the local origin ("/index.html") to the file served.
// Returns nothing when there is nothing to serve. Called on the main thread.
using AssetResolver = std::function<std::optional<Asset>(std::string_view path)>;

// Decides one call: success lets it through, an error is the rejection message.
// Called on the main thread before any handler runs.
using PermissionCheck = std::function<std::expected<void, std::string>(std::string_view key, const CallOrigin& origin)>;

struct Context {
  PackageInfo package;
  WindowSettings window;
  std::optional<Icon> icon;
  AssetResolver assets;
  PermissionCheck permissions;
  // Injected in this order at document start into the top frame of every page.
  std::vector<std::string> scripts;
};

}  // namespace velmora::framework
