// For a Windows cross build without libzip: a ZIP download fails with a clear error.
#include "updater/install.hpp"

namespace velmora::updater {

platform::Result<void> extract_zip(std::span<const std::uint8_t>, const std::filesystem::path&) {
  return platform::fail("this build cannot extract ZIP archives");
}

}  // namespace velmora::updater
