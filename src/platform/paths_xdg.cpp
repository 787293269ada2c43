#include <cstdlib>

#include "platform/paths.hpp"

namespace velmora::platform {
namespace {

// The XDG rules ignore a variable that is unset, empty or relative.
const char* absolute_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value || value[0] != '/') return nullptr;
  return value;
}

}  // namespace

Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
  std::filesystem::path base;
  if (const char* data_home = absolute_env("XDG_DATA_HOME")) {
    base = data_home;
  } else if (const char* home = absolute_env("HOME")) {
    base = std::filesystem::path(home) / ".local" / "share";
  } else {
    return fail(std::string(kUnknownPathMessage));
  }
  return base / identifier;
}

}  // namespace velmora::platform
