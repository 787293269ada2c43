// The framework's own commands. The permission table grants them to the local page
// only; each key here has its implementation in core_commands.cpp.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "framework/bridge.hpp"
#include "framework/context.hpp"

namespace velmora::framework {

inline constexpr std::string_view kCoreAppVersion = "plugin:app|version";
inline constexpr std::string_view kCoreAppName = "plugin:app|name";
inline constexpr std::string_view kCoreWindowTitle = "plugin:window|title";

// What the core commands reach of the window. Called on the main thread.
struct WindowAccess {
  std::function<std::string()> title;
};

CoreCommands make_core_commands(const PackageInfo& package, WindowAccess window);

}  // namespace velmora::framework
