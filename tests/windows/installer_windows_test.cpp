// The updater's Windows steps on a real Windows API: the installer written into the
// user's temporary folder, started through the shell, and what the started installer
// receives. A stand-in program takes the installer's place and records its start.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/random.hpp"
#include "updater/install.hpp"

namespace {

namespace fs = std::filesystem;
using velmora::updater::InstallerKind;
using velmora::updater::InstallMode;

// Helper executables such as installer_stand_in.exe and start_installer_main.exe are looked up in
// the same folder as the running test program.
fs::path own_folder() {
  wchar_t self[32768];
  GetModuleFileNameW(nullptr, self, 32768);
  return fs::path(self).parent_path();
}

// Reads the whole file as bytes. A file that cannot be opened yields an empty vector, which the
// size check in prepare_stand_in then reports.
std::vector<std::uint8_t> read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> read_lines(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The report holds UTF-8, so the path is built from a u8string and decoded as UTF-8 rather than in
// the ANSI code page.
fs::path utf8_path(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }

// Mirrors the report's lines in order: program file, marker line, raw command line, then one line
// for each parsed argument.
struct StandInReport {
  fs::path program;
  bool marker_seen = false;
  std::string command_line;
  std::vector<std::string> args;
};

// Waits for the stand-in's report; nullopt if none came within the time.
std::optional<StandInReport> wait_for_report(const fs::path& report) {
  for (int i = 0; i < 300 && !fs::exists(report); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  if (!fs::exists(report)) return std::nullopt;
  auto lines = read_lines(report);
  // Three lines are the minimum (program, marker line and command line); a start with no arguments
  // gives exactly three.
  if (lines.size() < 3) return std::nullopt;
  // getline keeps empty lines, so an empty argument comes back as an empty string in args.
  StandInReport r{utf8_path(lines[0]), lines[1] == "marker", lines[2], {lines.begin() + 3, lines.end()}};
  return r;
}

class WindowsInstallerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::array<std::uint8_t, 6> random{};
    velmora::platform::random_bytes(random);
    suffix_ = velmora::updater::random_suffix(random);
    work_ = fs::temp_directory_path() / ("velmora-installer-test-" + suffix_);
    fs::create_directories(work_);
    report_ = work_ / "report.txt";
    marker_ = work_ / "cleaned-up";
    SetEnvironmentVariableW(L"VELMORA_STAND_IN_REPORT", report_.wstring().c_str());
    SetEnvironmentVariableW(L"VELMORA_STAND_IN_MARKER", marker_.wstring().c_str());
  }
  // The error_code overloads keep a failed delete from throwing. The prepared folder sits directly
  // in the temporary folder, outside work_, so it is removed on its own.
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(work_, ec);
    if (prepared_) fs::remove_all(prepared_->folder, ec);
  }

  // The stand-in's bytes written as a downloaded setup program would be.
  const velmora::updater::PreparedInstaller& prepare_stand_in() {
    // EXPECT is used rather than ASSERT because gtest's ASSERT macros only work in functions that
    // return void.
    auto bytes = read_file(own_folder() / "installer_stand_in.exe");
    EXPECT_GT(bytes.size(), 2u);
    // The suffix passed here is the one from SetUp, so the tests can predict the folder name
    // "Velmora-0.1.11-updater-<suffix>".
    auto prepared = velmora::updater::prepare_windows_installer(bytes, fs::temp_directory_path(), "Velmora", "0.1.11", suffix_);
    EXPECT_TRUE(prepared.has_value()) << prepared.error().message;
    prepared_ = *prepared;
    return *prepared_;
  }

  std::string suffix_;
  fs::path work_, report_, marker_;
  std::optional<velmora::updater::PreparedInstaller> prepared_;
};

TEST_F(WindowsInstallerTest, InstallerIsWrittenIntoTheUsersTemporaryFolder) {
  const auto bytes = read_file(own_folder() / "installer_stand_in.exe");
  const auto& prepared = prepare_stand_in();
  // GetTempPathW, the user's temporary folder.
  wchar_t temp[MAX_PATH + 1];
  ASSERT_GT(GetTempPathW(MAX_PATH + 1, temp), 0u);
  // GetTempPathW returns a path with a trailing backslash. Appending an empty element to
  // parent_path adds that separator, so the two paths compare equal.
  EXPECT_EQ(prepared.folder.parent_path() / "", fs::path(temp));
  EXPECT_EQ(prepared.folder.filename().string(), "Velmora-0.1.11-updater-" + suffix_);
  EXPECT_EQ(prepared.installer, prepared.folder / "Velmora-0.1.11-installer.exe");
  EXPECT_EQ(prepared.kind, InstallerKind::nsis);
  EXPECT_EQ(read_file(prepared.installer), bytes);
  // Exactly one entry in the folder: the installer and nothing else.
  EXPECT_EQ(std::distance(fs::directory_iterator(prepared.folder), fs::directory_iterator()), 1);

  // A compound file becomes the ".msi" package; unknown bytes create nothing.
  std::vector<std::uint8_t> msi = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0x00};
  // This package is written into work_, so TearDown removes it along with the rest of work_.
  auto package = velmora::updater::prepare_windows_installer(msi, work_, "Velmora", "0.1.11", suffix_);
  ASSERT_TRUE(package.has_value()) << package.error().message;
  EXPECT_EQ(package->installer.filename().string(), "Velmora-0.1.11-installer.msi");
  EXPECT_EQ(package->kind, InstallerKind::msi);
  EXPECT_EQ(read_file(package->installer), msi);

  // A fresh empty folder lets is_empty prove that the failed call left no file or subfolder
  // behind.
  fs::path unknown_root = work_ / "unknown";
  fs::create_directories(unknown_root);
  std::vector<std::uint8_t> text = {'#', '!', '/', 'b'};
  EXPECT_FALSE(velmora::updater::prepare_windows_installer(text, unknown_root, "Velmora", "0.1.11", suffix_).has_value());
  EXPECT_TRUE(fs::is_empty(unknown_root));
}

TEST_F(WindowsInstallerTest, ShellStartsTheSetupProgramWithItsParameters) {
  const auto& prepared = prepare_stand_in();
  struct Case {
    std::vector<std::string> start_args;
  };
  // The second case covers a space, an empty string, a trailing backslash, embedded quotes, a
  // leading slash and a non-ASCII UTF-8 character.
  const Case cases[] = {
      {{}},
      {{"--minimized", "two words", "", "C:\\Program Files\\Velmora\\", "say \"hi\"", "/flag", "caf\xc3\xa9"}},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // Removing the previous case's report makes wait_for_report wait for this case's start rather
    // than read a stale file.
    fs::remove(report_, ec);
    auto command = velmora::updater::installer_command(prepared, InstallMode::passive, c.start_args, {}, std::nullopt);
    // shell_open returns without waiting for the installer, so the report is polled for
    // afterwards.
    velmora::platform::shell_open(command.program, command.parameters);
    auto report = wait_for_report(report_);
    ASSERT_TRUE(report.has_value()) << "the installer was not started: " << command.program;
    // equivalent compares the files themselves, so a difference in spelling, such as letter case
    // or a short name, does not fail the check.
    EXPECT_TRUE(fs::equivalent(report->program, prepared.installer));
    std::vector<std::string> expected = {"/P", "/R", "/UPDATE", "/ARGS"};
    expected.insert(expected.end(), c.start_args.begin(), c.start_args.end());
    EXPECT_EQ(report->args, expected) << report->command_line;
    // With no start arguments, the raw command line must end right after the flags, so nothing
    // (not even an empty quoted argument) follows /ARGS.
    if (c.start_args.empty()) {
      const std::string tail = " /P /R /UPDATE /ARGS";
      ASSERT_GE(report->command_line.size(), tail.size());
      EXPECT_EQ(report->command_line.substr(report->command_line.size() - tail.size()), tail);
    }
  }
}

// Runs start_installer_main.exe and returns its exit status.
DWORD run_starter(const std::wstring& args) {
  // The program path is quoted in case it contains spaces. command.data() is passed because
  // CreateProcessW needs a writable buffer for its command line.
  std::wstring command = L"\"" + (own_folder() / "start_installer_main.exe").wstring() + L"\" " + args;
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  EXPECT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
      << GetLastError();
  EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
  // 259 is STILL_ACTIVE. If the exit code cannot be read, the result stays nonzero and cannot pass
  // as success.
  DWORD status = 259;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return status;
}

TEST_F(WindowsInstallerTest, StartCleansUpThenStartsTheInstallerAndExitsWithZero) {
  const auto& prepared = prepare_stand_in();
  // The arguments are the installer, the marker file for the clean-up step, and one start
  // argument, which should reach the installer after /ARGS.
  EXPECT_EQ(run_starter(L"\"" + prepared.installer.wstring() + L"\" \"" + marker_.wstring() + L"\" --from-update"), 0u);
  EXPECT_TRUE(fs::exists(marker_));
  auto report = wait_for_report(report_);
  ASSERT_TRUE(report.has_value());
  EXPECT_TRUE(report->marker_seen) << "the clean-up ran after the installer started";
  EXPECT_EQ(report->args, (std::vector<std::string>{"/P", "/R", "/UPDATE", "/ARGS", "--from-update"}));
}

TEST_F(WindowsInstallerTest, StartExitsWithZeroEvenWhenTheShellCannotStartTheInstaller) {
  const fs::path missing = work_ / "missing-installer.exe";
  // The installer file does not exist, yet the starter must still run the clean-up and exit with
  // 0.
  EXPECT_EQ(run_starter(L"\"" + missing.wstring() + L"\" \"" + marker_.wstring() + L"\""), 0u);
  EXPECT_TRUE(fs::exists(marker_));
}

TEST(WindowsInstallerCommands, MsiexecIsTheSystemOne) {
  const char* root = std::getenv("SYSTEMROOT");
  ASSERT_NE(root, nullptr);
  // The msiexec path is built from SYSTEMROOT and must name an existing file.
  const std::string program = velmora::updater::msiexec_program(std::string(root));
  EXPECT_TRUE(fs::is_regular_file(utf8_path(program))) << program;
}

TEST(WindowsInstallerCommands, QuotedArgumentsParseBackByTheWindowsRules) {
  const std::vector<std::string> args = {
      "plain", "", "two words", "tab\there", "/slash", "C:\\dir\\", "C:\\dir with space\\", "say \"hi\"",
      "\\\"", "a\\\\b", "end\\\\",
  };
  std::string line = "program.exe";
  for (const auto& a : args) line += " " + velmora::updater::quote_windows_argument(a);
  // Widening each char separately is only valid because every argument here is ASCII; the same
  // holds when narrowing back below.
  std::wstring wide(line.begin(), line.end());
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(wide.c_str(), &argc);
  ASSERT_NE(argv, nullptr);
  std::vector<std::string> parsed;
  for (int i = 1; i < argc; ++i) {
    std::wstring w(argv[i]);
    parsed.emplace_back(w.begin(), w.end());
  }
  LocalFree(argv);
  EXPECT_EQ(parsed, args) << line;
}

}  // namespace
