// Starting a prepared installer on Windows.
#pragma once

#ifdef _WIN32

#include <functional>
#include <string>
#include <vector>

#include "updater/install.hpp"

namespace velmora::updater {

// Runs `before_exit` (the application's clean-up), starts the installer through the
// shell and ends the process with status 0, whether or not the shell started it.
[[noreturn]] void start_installer_and_exit(const PreparedInstaller& installer, InstallMode mode,
                                           const std::vector<std::string>& start_args,
                                           const std::vector<std::string>& extra_args,
                                           const std::function<void()>& before_exit);

}  // namespace velmora::updater

#endif
