// Installation of a verified download. The Windows steps that need no Windows API
// (recognition, names, command lines, the ZIP extraction and the choice of the
// installer) live here so they build and are tested on every platform; starting the
// installer is under _WIN32. On Linux a downloaded ELF program replaces the running one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.hpp"

namespace velmora::updater {

enum class InstallMode { basic_ui, quiet, passive };

// "basicUi", "quiet" or "passive".
platform::Result<InstallMode> parse_install_mode(std::string_view text);

enum class DownloadFormat { zip, exe, msi, elf, unknown };

// Recognises a Windows download by its first bytes: zip, exe (MZ), msi (compound file)
// or unknown.
DownloadFormat recognise_windows_download(std::span<const std::uint8_t> bytes);
bool is_elf(std::span<const std::uint8_t> bytes);

// "{product}-{version}-updater-{suffix}"; `suffix` is six random characters.
std::string temp_folder_name(std::string_view product, std::string_view version, std::string_view suffix);
// "{product}-{version}-installer.{extension}".
std::string installer_file_name(std::string_view product, std::string_view version, std::string_view extension);
// Six random characters from [A-Za-z0-9], drawn from `random` (at least six bytes).
std::string random_suffix(std::span<const std::uint8_t> random);

// Quotes one argument by the Windows command-line rules when it is empty or holds a
// space, tab, newline, "/" or a double quote; otherwise returns it unchanged.
std::string quote_windows_argument(std::string_view arg);

// Parameters of an NSIS setup program: mode switches, "/UPDATE", "/ARGS", the start
// arguments (quoted), the extra installer arguments; joined by single spaces.
std::string nsis_parameters(InstallMode mode, const std::vector<std::string>& start_args,
                            const std::vector<std::string>& extra_args);
// "{systemroot}\System32\msiexec.exe", or "msiexec.exe" without SYSTEMROOT.
std::string msiexec_program(const std::optional<std::string>& systemroot);
// Parameters of msiexec for `package` (quoted where needed).
std::string msi_parameters(std::string_view package, InstallMode mode, const std::vector<std::string>& start_args,
                           const std::vector<std::string>& extra_args);

// Fails with a message when a ZIP entry name could leave the folder it is extracted
// into: absolute, a drive or stream (":"), a ".." component, or empty.
platform::Result<void> check_zip_entry_name(std::string_view name);

// The non-empty parts of an archive entry name, split at "/" and "\\".
std::vector<std::string_view> name_components(std::string_view name);

// Extracts the ZIP archive `bytes` into the existing `folder`. Every entry is checked
// before anything is written; an unsafe name or a link refuses the whole archive.
platform::Result<void> extract_zip(std::span<const std::uint8_t> bytes, const std::filesystem::path& folder);

enum class InstallerKind { nsis, msi };

struct PreparedInstaller {
  std::filesystem::path folder;
  std::filesystem::path installer;
  InstallerKind kind;
};

// Creates "{temp_root}/{temp_folder_name}" and writes the installer into it (or, for
// a ZIP, extracts the archive and takes the first entry of the folder, by name, whose
// extension is exactly "exe" or "msi"). Fails for an unrecognised format before
// anything is created, and on any file-system failure.
platform::Result<PreparedInstaller> prepare_windows_installer(std::span<const std::uint8_t> bytes,
                                                              const std::filesystem::path& temp_root,
                                                              std::string_view product, std::string_view version,
                                                              std::string_view suffix);

// The program and parameters that start a prepared installer.
struct InstallerCommand {
  std::string program;
  std::string parameters;
};
InstallerCommand installer_command(const PreparedInstaller& installer, InstallMode mode,
                                   const std::vector<std::string>& start_args,
                                   const std::vector<std::string>& extra_args,
                                   const std::optional<std::string>& systemroot);

// Replaces the file `program` with `bytes`: a temporary file beside it is written,
// flushed, given mode 0755 and renamed over it. On failure `program` is unchanged and
// the temporary file is removed.
platform::Result<void> replace_program_file(const std::filesystem::path& program, std::span<const std::uint8_t> bytes);

}  // namespace velmora::updater
