// Where the application keeps its per-user data.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/error.hpp"

namespace velmora::platform {

inline constexpr std::string_view kUnknownPathMessage = "unknown path";

// The per-user local application-data folder joined with `identifier`: on Windows the
// known folder LocalAppData, elsewhere $XDG_DATA_HOME, else $HOME/.local/share. Creates
// nothing. Fails with kUnknownPathMessage when the folder cannot be determined.
// REQUIRES: `identifier` is one plain folder name (no separator, not "." or "..").
// Thread-safe as long as nobody changes the environment meanwhile.
Result<std::filesystem::path> local_data_dir(std::string_view identifier);

}  // namespace velmora::platform
