// The framework's script interfaces: the core window.velmora.invoke, and the dialog,
// log and updater wrappers over it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmora::framework {

// The script named "core", "dialog", "log" or "updater"; nothing for another name.
std::optional<std::string> global_script(std::string_view name);

}  // namespace velmora::framework
