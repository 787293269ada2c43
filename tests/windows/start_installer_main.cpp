// Runs the updater's last step as the application would: start_installer_and_exit on
// the installer named by argv[1], with a clean-up step that creates the file argv[2].
// Further arguments are passed on as the application's start arguments.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "updater/install_windows.hpp"

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

int main() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  if (!argv || argc < 3) return 2;
  std::filesystem::path installer(argv[1]);
  std::wstring marker = argv[2];
  std::vector<std::string> start_args;
  for (int i = 3; i < argc; ++i) start_args.push_back(utf8(argv[i]));
  LocalFree(argv);

  velmora::updater::PreparedInstaller prepared{installer.parent_path(), installer, velmora::updater::InstallerKind::nsis};
  velmora::updater::start_installer_and_exit(prepared, velmora::updater::InstallMode::passive, start_args, {}, [&] {
    HANDLE h = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  });
}
