/*
 * Plans a Windows installation without the Windows API: it recognises a download by its leading
 * bytes, builds names, quotes arguments by the Windows command-line rules and assembles NSIS or
 * msiexec parameters. prepare_windows_installer is the step that touches the disk, creating a
 * fresh folder and writing or extracting the installer into it; installer_command then turns its
 * result into the program and parameters to start.
 */
#include <algorithm>
#include <array>
#include <fstream>

#include "updater/install.hpp"

namespace velmora::updater {
namespace {

// False when the input is shorter than the prefix, so a truncated download never matches.
bool starts_with(std::span<const std::uint8_t> bytes, std::initializer_list<std::uint8_t> prefix) {
  return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += ' ';
    out += p;
  }
  return out;
}

// Basic UI adds no switch; quiet and passive each add two.
std::vector<std::string> nsis_switches(InstallMode mode) {
  switch (mode) {
    case InstallMode::basic_ui: return {};
    case InstallMode::quiet: return {"/S", "/R"};
    case InstallMode::passive: return {"/P", "/R"};
  }
  return {};
}

const char* msi_switch(InstallMode mode) {
  switch (mode) {
    case InstallMode::basic_ui: return "/qb+";
    case InstallMode::quiet: return "/quiet";
    case InstallMode::passive: return "/passive";
  }
  return "/passive";
}

// Going through u8string keeps UTF-8 text from being read in the platform's narrow encoding, which
// on Windows is the active code page.
std::filesystem::path utf8_path(std::string_view text) {
  return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string path_utf8(const std::filesystem::path& p) {
  auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

}  // namespace

std::vector<std::string_view> name_components(std::string_view name) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running to i == size flushes the last part; empty parts between repeated separators are
  // dropped, so "a//b\c" gives a, b and c.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/' || name[i] == '\\') {
      if (i > start) parts.push_back(name.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

platform::Result<InstallMode> parse_install_mode(std::string_view text) {
  if (text == "basicUi") return InstallMode::basic_ui;
  if (text == "quiet") return InstallMode::quiet;
  if (text == "passive") return InstallMode::passive;
  return platform::fail("unknown installer mode \"" + std::string(text) + "\"");
}

// The ZIP prefixes are tried first, then the other two; only the leading bytes are looked at, so a
// match says nothing about the rest of the file.
DownloadFormat recognise_windows_download(std::span<const std::uint8_t> b) {
  if (starts_with(b, {0x50, 0x4B, 0x03, 0x04}) || starts_with(b, {0x50, 0x4B, 0x05, 0x06}) ||
      starts_with(b, {0x50, 0x4B, 0x07, 0x08}) || starts_with(b, {0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04})) {
    return DownloadFormat::zip;
  }
  if (starts_with(b, {0x4D, 0x5A})) return DownloadFormat::exe;
  if (starts_with(b, {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1})) return DownloadFormat::msi;
  return DownloadFormat::unknown;
}

bool is_elf(std::span<const std::uint8_t> bytes) { return starts_with(bytes, {0x7F, 0x45, 0x4C, 0x46}); }

std::string temp_folder_name(std::string_view product, std::string_view version, std::string_view suffix) {
  return std::string(product) + "-" + std::string(version) + "-updater-" + std::string(suffix);
}

std::string installer_file_name(std::string_view product, std::string_view version, std::string_view extension) {
  return std::string(product) + "-" + std::string(version) + "-installer." + std::string(extension);
}

// Each byte picks a character by its remainder modulo 62, e.g. 200 gives 14, which is 'O'; fewer
// than six bytes give a shorter suffix, and bytes past the sixth are ignored.
std::string random_suffix(std::span<const std::uint8_t> random) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string out;
  for (std::size_t i = 0; i < 6 && i < random.size(); ++i) out += kChars[random[i] % 62];
  return out;
}

std::string quote_windows_argument(std::string_view arg) {
  bool needs = arg.empty() || arg.find_first_of(" \t\n\v/\"") != std::string_view::npos;
  if (!needs) return std::string(arg);
  // Backslashes are literal except before a quote: double those, then escape the quote.
  std::string out = "\"";
  std::size_t backslashes = 0;
  // Backslashes are counted, not written, until the next character shows whether they precede a
  // quote: before a quote they are doubled plus one, before anything else written as they were.
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string nsis_parameters(InstallMode mode, const std::vector<std::string>& start_args,
                            const std::vector<std::string>& extra_args) {
  // Extra arguments are passed unquoted, as given; e.g. quiet with the start argument --x gives /S
  // /R /UPDATE /ARGS --x.
  std::vector<std::string> parts = nsis_switches(mode);
  parts.push_back("/UPDATE");
  parts.push_back("/ARGS");
  for (const auto& a : start_args) parts.push_back(quote_windows_argument(a));
  for (const auto& a : extra_args) parts.push_back(a);
  return join(parts);
}

std::string msiexec_program(const std::optional<std::string>& systemroot) {
  if (!systemroot) return "msiexec.exe";
  return *systemroot + "\\System32\\msiexec.exe";
}

std::string msi_parameters(std::string_view package, InstallMode mode, const std::vector<std::string>& start_args,
                           const std::vector<std::string>& extra_args) {
  // Extra arguments go after the fixed switches and before the two properties, unquoted.
  std::vector<std::string> parts{"/i", quote_windows_argument(package), msi_switch(mode), "/promptrestart"};
  for (const auto& a : extra_args) parts.push_back(a);
  parts.push_back("AUTOLAUNCHAPP=True");
  // Each argument is quoted as for a command line, then every quote doubled, which is
  // how a quote stands inside a quoted installer property.
  std::string args;
  // The start argument a b is quoted to "a b", then its quotes doubled to ""a b"", so the property
  // reads LAUNCHAPPARGS="""a b""".
  for (const auto& a : start_args) {
    if (!args.empty()) args += ' ';
    for (char c : quote_windows_argument(a)) {
      args += c;
      if (c == '"') args += '"';
    }
  }
  parts.push_back("LAUNCHAPPARGS=\"" + args + "\"");
  return join(parts);
}

// Checks run in order, so a name that is both absolute and holds ".." is reported as an absolute
// path; "C:x" is caught by the colon check.
platform::Result<void> check_zip_entry_name(std::string_view name) {
  auto refuse = [&](std::string_view why) {
    return platform::fail("unsafe archive entry \"" + std::string(name) + "\": " + std::string(why));
  };
  if (name.empty()) return refuse("empty name");
  if (name.front() == '/' || name.front() == '\\') return refuse("absolute path");
  if (name.find(':') != std::string_view::npos) return refuse("drive or stream name");
  for (auto part : name_components(name)) {
    if (part == "..") return refuse("parent folder");
  }
  if (name_components(name).empty()) return refuse("empty name");
  return {};
}

platform::Result<PreparedInstaller> prepare_windows_installer(std::span<const std::uint8_t> bytes,
                                                              const std::filesystem::path& temp_root,
                                                              std::string_view product, std::string_view version,
                                                              std::string_view suffix) {
  DownloadFormat format = recognise_windows_download(bytes);
  if (format == DownloadFormat::unknown) return platform::fail("the download has an unrecognised format");

  std::error_code ec;
  PreparedInstaller out{temp_root / utf8_path(temp_folder_name(product, version, suffix)), {}, InstallerKind::nsis};
  // create_directory returns false without an error when the folder already exists, so an existing
  // folder is refused rather than reused.
  if (!std::filesystem::create_directory(out.folder, ec)) {
    return platform::fail("cannot create " + path_utf8(out.folder) + (ec ? ": " + ec.message() : ": it exists"));
  }

  if (format == DownloadFormat::zip) {
    if (auto r = extract_zip(bytes, out.folder); !r) return std::unexpected(r.error());
    std::vector<std::filesystem::path> names;
    // Only regular files directly in the folder are candidates; entries inside subfolders are not
    // looked at.
    for (const auto& entry : std::filesystem::directory_iterator(out.folder, ec)) {
      if (entry.is_regular_file()) names.push_back(entry.path());
    }
    if (ec) return platform::fail("cannot list " + path_utf8(out.folder) + ": " + ec.message());
    // Sorting makes the choice independent of listing order: with b.msi and a.exe, a.exe wins. The
    // extension match is case-sensitive, so SETUP.EXE is skipped.
    std::sort(names.begin(), names.end());
    for (const auto& p : names) {
      auto ext = p.extension().u8string();
      if (ext == u8".exe" || ext == u8".msi") {
        out.installer = p;
        out.kind = ext == u8".exe" ? InstallerKind::nsis : InstallerKind::msi;
        return out;
      }
    }
    return platform::fail("the archive holds no \"exe\" or \"msi\" installer");
  }

  out.kind = format == DownloadFormat::exe ? InstallerKind::nsis : InstallerKind::msi;
  // The file name comes from product and version, not from the download, with the extension the
  // recognised format implies.
  out.installer = out.folder / utf8_path(installer_file_name(product, version, format == DownloadFormat::exe ? "exe" : "msi"));
  std::ofstream file(out.installer, std::ios::binary | std::ios::trunc);
  file.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // The stream state is checked after close, so a failure to open, write or flush shows up as one
  // error.
  file.close();
  if (!file) return platform::fail("cannot write " + path_utf8(out.installer));
  return out;
}

InstallerCommand installer_command(const PreparedInstaller& installer, InstallMode mode,
                                   const std::vector<std::string>& start_args,
                                   const std::vector<std::string>& extra_args,
                                   const std::optional<std::string>& systemroot) {
  std::string path = path_utf8(installer.installer);
  // An NSIS installer runs as the program itself; an MSI package is handed to msiexec as a
  // parameter.
  if (installer.kind == InstallerKind::nsis) return {path, nsis_parameters(mode, start_args, extra_args)};
  return {msiexec_program(systemroot), msi_parameters(path, mode, start_args, extra_args)};
}

}  // namespace velmora::updater
