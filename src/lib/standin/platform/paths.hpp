// Stand-in for platform/paths.hpp until the real one lands.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace velmora::platform {

// XDG_DATA_HOME is used only when it is set, non-empty and absolute; otherwise HOME plus
// ".local/share" is used. If neither applies, the call fails. The identifier is always the last
// component.
inline Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x && std::filesystem::path(x).is_absolute())
    return std::filesystem::path(x) / identifier;
  if (const char* h = std::getenv("HOME"); h && *h) return std::filesystem::path(h) / ".local/share" / identifier;
  return fail("unknown path");
}

}  // namespace velmora::platform
