// Everything the framework needs to build the application, assembled once at start.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "config/app_config.hpp"
#include "config/package_info.hpp"
#include "config/permissions.hpp"
#include "config/shell_assets.hpp"
#include "platform/error.hpp"

namespace velmora::config {

// RGBA pixels, rows from the top.
struct Icon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

// The framework's script interfaces injected into every page of the window, in order.
// The names the framework's scripts; the framework owns their text.
inline constexpr std::string_view kGlobalScripts[] = {"core", "dialog", "log", "updater"};

struct AppContext {
  AppConfig config;
  PackageInfo package_info;
  Icon default_window_icon;
  PermissionTable permissions;
  ShellAssets assets;
  std::vector<std::string> global_scripts;
};

// Assembles the context around `assets`. Fails only when a compiled-in text does not
// parse (the version, a permission pattern); the caller treats that as fatal.
// Runs once per process, on the context thread.
platform::Result<AppContext> build_app_context(ShellAssets assets);

// The window icon decoded from icons/icon.ico at build time.
Icon default_window_icon();

}  // namespace velmora::config
