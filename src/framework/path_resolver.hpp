// The framework's path resolver, registered as managed state before setup: the
// application's folders for its identifier.
#pragma once

#include <filesystem>
#include <string>

#include "platform/error.hpp"

namespace velmora::framework {

class PathResolver {
 public:
  explicit PathResolver(std::string identifier) : identifier_(std::move(identifier)) {}

  // The per-user local data folder joined with the identifier; not created.
  // Fails with "unknown path" when the folder cannot be determined. Thread-safe.
  platform::Result<std::filesystem::path> app_local_data_dir() const;

 private:
  std::string identifier_;
};

}  // namespace velmora::framework
