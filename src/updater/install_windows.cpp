/*
 * Builds the installer command from the SYSTEMROOT environment variable, runs the caller's
 * clean-up, hands the command to the shell and ends the process.
 */
#include <cstdlib>

#include "platform/process.hpp"
#include "updater/install.hpp"
#include "updater/install_windows.hpp"

namespace velmora::updater {

void start_installer_and_exit(const PreparedInstaller& installer, InstallMode mode,
                              const std::vector<std::string>& start_args,
                              const std::vector<std::string>& extra_args, const std::function<void()>& before_exit) {
  const char* root = std::getenv("SYSTEMROOT");
  auto command = installer_command(installer, mode, start_args, extra_args,
                                   root ? std::optional<std::string>(root) : std::nullopt);
  if (before_exit) before_exit();
  platform::shell_open(command.program, command.parameters);
  // _Exit skips destructors and atexit handlers, so clean-up happens only through before_exit.
  std::_Exit(0);
}

}  // namespace velmora::updater
