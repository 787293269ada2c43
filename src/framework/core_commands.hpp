// The framework's own commands. The permission table grants them to the local page
// only; each key here has its implementation in core_commands.cpp.
#pragma once

#include <array>
#include <functional>
#include <string>
#include <string_view>

#include "framework/bridge.hpp"
#include "framework/context.hpp"

namespace velmora::framework {

inline constexpr std::string_view kCoreAppVersion = "plugin:app|version";
inline constexpr std::string_view kCoreAppName = "plugin:app|name";
inline constexpr std::string_view kCoreAppIdentifier = "plugin:app|identifier";
inline constexpr std::string_view kCoreWindowTitle = "plugin:window|title";
inline constexpr std::string_view kCoreWindowSetTitle = "plugin:window|set_title";
inline constexpr std::string_view kCoreWindowInnerSize = "plugin:window|inner_size";
inline constexpr std::string_view kCoreWebviewSetZoom = "plugin:webview|set_zoom";

inline constexpr std::array<std::string_view, 7> kCoreCommandKeys = {
    kCoreAppVersion,     kCoreAppName,         kCoreAppIdentifier,  kCoreWindowTitle,
    kCoreWindowSetTitle, kCoreWindowInnerSize, kCoreWebviewSetZoom,
};

// What the core commands reach of the window. Called on the main thread.
struct WindowAccess {
  std::function<std::string()> title;
  std::function<void(const std::string&)> set_title;
  std::function<std::pair<int, int>()> inner_size;
  std::function<void(double)> set_zoom;
};

CoreCommands make_core_commands(const PackageInfo& package, WindowAccess window);

}  // namespace velmora::framework
