// Data that embed_shell generates at build time from desktop-shell/ and icons/.
#pragma once

#include <cstdint>
#include <span>

#include "config/shell_assets.hpp"

namespace velmora::config::embedded {

std::span<const ShellAssetEntry> shell_files();
std::span<const CspHashSource> global_hashes();
std::span<const PageHashes> page_hashes();
// The first image of icons/icon.ico: 32x32 RGBA, rows from the top.
std::span<const std::uint8_t, 4096> window_icon_rgba();

}  // namespace velmora::config::embedded
