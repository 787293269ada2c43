// For a Windows build made without a libzip for the target: ZIP downloads are refused.
#include "updater/install.hpp"

namespace velmora::updater {

platform::Result<void> extract_zip(std::span<const std::uint8_t>, const std::filesystem::path&) {
  return platform::fail("this build cannot extract ZIP archives");
}

}  // namespace velmora::updater
