/*
 * Looks up the platform's local data folder for the stored identifier and returns that result
 * unchanged.
 */
#include "framework/path_resolver.hpp"

#include "platform/paths.hpp"

namespace velmora::framework {

platform::Result<std::filesystem::path> PathResolver::app_local_data_dir() const {
  return platform::local_data_dir(identifier_);
}

}  // namespace velmora::framework
