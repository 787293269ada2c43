/*
 * Unit tests of the updater's install steps that need no Windows system. They cover recognising a
 * download by its leading bytes, naming the temporary folder and installer, and building NSIS and
 * msiexec command lines with Windows quoting. They also cover parsing the install mode, writing an
 * exe or msi download into a fresh folder, and refusing zip entry names that would leave that
 * folder. Most tests are tables of inputs and expected results, with the case index or input
 * streamed into each failure message.
 */
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "updater/install.hpp"

namespace velmora::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(InstallTest, RecognisesDownloadsByTheirFirstBytes) {
  struct Case {
    Bytes bytes;
    DownloadFormat format;
  };
  // Each accepted prefix also appears cut short by one byte, and that shorter form must be
  // unknown. Extra bytes after a full prefix do not change the result. The zip rows also accept
  // four leading bytes ahead of a full local header.
  const Case cases[] = {
      {{0x50, 0x4B, 0x03, 0x04, 0}, DownloadFormat::zip},
      {{0x50, 0x4B, 0x05, 0x06}, DownloadFormat::zip},
      {{0x50, 0x4B, 0x07, 0x08}, DownloadFormat::zip},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}, DownloadFormat::zip},
      {{0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03}, DownloadFormat::unknown},
      {{0x50, 0x4B, 0x01, 0x02}, DownloadFormat::unknown},
      {{0x4D, 0x5A}, DownloadFormat::exe},
      {{0x4D, 0x5A, 0x90, 0x00}, DownloadFormat::exe},
      {{0x4D}, DownloadFormat::unknown},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0}, DownloadFormat::msi},
      {{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}, DownloadFormat::unknown},
      {{0x7F, 0x45, 0x4C, 0x46}, DownloadFormat::unknown},
      {{}, DownloadFormat::unknown},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(recognise_windows_download(cases[i].bytes), cases[i].format) << "case " << i;
  }
  EXPECT_TRUE(is_elf(Bytes{0x7F, 0x45, 0x4C, 0x46, 2}));
  EXPECT_FALSE(is_elf(Bytes{0x7F, 0x45, 0x4C}));
  EXPECT_FALSE(is_elf(Bytes{0x4D, 0x5A}));
}

TEST(InstallTest, NamesOfTheTemporaryFolderAndInstaller) {
  EXPECT_EQ(temp_folder_name("Velmora", "0.1.11", "aB3xY9"), "Velmora-0.1.11-updater-aB3xY9");
  EXPECT_EQ(installer_file_name("Velmora", "0.1.11", "exe"), "Velmora-0.1.11-installer.exe");
  EXPECT_EQ(installer_file_name("Velmora", "0.1.11", "msi"), "Velmora-0.1.11-installer.msi");
  // Seven bytes are given but the suffix has six characters. The exact expected string pins the
  // mapping from bytes to characters, including for bytes such as 200 and 255.
  Bytes random{0, 61, 62, 200, 255, 26, 99};
  std::string suffix = random_suffix(random);
  ASSERT_EQ(suffix.size(), 6u);
  EXPECT_EQ(suffix, "A9AOHa");
}

TEST(InstallTest, CommandLinesForEachModeAndKind) {
  struct Case {
    InstallMode mode;
    std::vector<std::string> args;
    const char* nsis;
    const char* msi;
  };
  // Per mode, NSIS gets /P /R, /S /R or no flags, and msiexec gets /passive, /quiet or /qb+. With
  // NSIS, each app argument follows /ARGS, quoted by Windows rules. With msiexec, the whole quoted
  // line goes inside LAUNCHAPPARGS with every inner double quote doubled: two words becomes ""two
  // words"" and an empty argument becomes """".
  const Case cases[] = {
      {InstallMode::passive, {}, "/P /R /UPDATE /ARGS",
       "/i C:\\T\\V.msi /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {InstallMode::quiet, {}, "/S /R /UPDATE /ARGS",
       "/i C:\\T\\V.msi /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {InstallMode::basic_ui, {}, "/UPDATE /ARGS",
       "/i C:\\T\\V.msi /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {InstallMode::passive, {"--flag", "two words", "", "a/b", "plain"},
       "/P /R /UPDATE /ARGS --flag \"two words\" \"\" \"a/b\" plain",
       "/i C:\\T\\V.msi /passive /promptrestart AUTOLAUNCHAPP=True "
       "LAUNCHAPPARGS=\"--flag \"\"two words\"\" \"\"\"\" \"\"a/b\"\" plain\""},
      {InstallMode::passive, {"tab\there", "say \"hi\"", "C:\\dir\\"},
       "/P /R /UPDATE /ARGS \"tab\there\" \"say \\\"hi\\\"\" C:\\dir\\",
       "/i C:\\T\\V.msi /passive /promptrestart AUTOLAUNCHAPP=True "
       "LAUNCHAPPARGS=\"\"\"tab\there\"\" \"\"say \\\"\"hi\\\"\"\"\" C:\\dir\\\""},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(nsis_parameters(cases[i].mode, cases[i].args, {}), cases[i].nsis) << "case " << i;
    EXPECT_EQ(msi_parameters("C:\\T\\V.msi", cases[i].mode, cases[i].args, {}), cases[i].msi) << "case " << i;
  }
  // Extra installer arguments go after the app's arguments for NSIS, and before AUTOLAUNCHAPP for
  // msiexec. An msi path containing a space is quoted.
  EXPECT_EQ(nsis_parameters(InstallMode::passive, {"a"}, {"/D=x"}), "/P /R /UPDATE /ARGS a /D=x");
  EXPECT_EQ(msi_parameters("C:\\Users\\Jo Do\\V.msi", InstallMode::passive, {}, {"X=1"}),
            "/i \"C:\\Users\\Jo Do\\V.msi\" /passive /promptrestart X=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
  // msiexec is taken from System32 under the given Windows folder, or left as a bare name when no
  // folder is known.
  EXPECT_EQ(msiexec_program(std::string("C:\\Windows")), "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(msiexec_program(std::nullopt), "msiexec.exe");
}

TEST(InstallTest, QuotesArgumentsByWindowsRules) {
  struct Case {
    const char* arg;
    const char* quoted;
  };
  const Case cases[] = {
      {"plain", "plain"},           {"", "\"\""},
      {"a b", "\"a b\""},           {"/x", "\"/x\""},
      {"a\\b", "a\\b"},             {"a\\b c\\", "\"a\\b c\\\\\""},
      {"q\"", "\"q\\\"\""},         {"\\\"", "\"\\\\\\\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote_windows_argument(c.arg), c.quoted) << c.arg;
}

TEST(InstallTest, ParsesInstallModes) {
  EXPECT_EQ(parse_install_mode("passive").value(), InstallMode::passive);
  EXPECT_EQ(parse_install_mode("quiet").value(), InstallMode::quiet);
  EXPECT_EQ(parse_install_mode("basicUi").value(), InstallMode::basic_ui);
  EXPECT_FALSE(parse_install_mode("Passive"));
}

TEST(InstallTest, ExeAndMsiDownloadsAreWrittenUnderTheirNames) {
  test::TempDir dir;
  Bytes exe{0x4D, 0x5A, 1, 2, 3};
  // The last argument is the folder suffix. The installer is written into a new folder named by
  // temp_folder_name inside the given directory.
  auto p = prepare_windows_installer(exe, dir.path(), "Velmora", "0.1.11", "aaaaaa");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->installer, dir / "Velmora-0.1.11-updater-aaaaaa" / "Velmora-0.1.11-installer.exe");
  EXPECT_EQ(test::read_bytes(p->installer), exe);

  Bytes msi{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 9};
  auto m = prepare_windows_installer(msi, dir.path(), "Velmora", "0.1.11", "bbbbbb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, InstallerKind::msi);
  EXPECT_EQ(m->installer.filename(), "Velmora-0.1.11-installer.msi");
  // The expected parameters quote the installer path with quote_windows_argument, because the
  // temporary path differs from run to run.
  auto cmd = installer_command(*m, InstallMode::passive, {"--x"}, {}, std::string("C:\\Windows"));
  EXPECT_EQ(cmd.program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(cmd.parameters, "/i " + quote_windows_argument(m->installer.string()) +
                                " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--x\"");

  Bytes elf{0x7F, 0x45, 0x4C, 0x46};
  auto u = prepare_windows_installer(elf, dir.path(), "Velmora", "0.1.11", "cccccc");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "the download has an unrecognised format");
  // An unrecognised download fails before its folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "Velmora-0.1.11-updater-cccccc"));
}

TEST(InstallTest, ZipEntryNamesThatWouldLeaveTheFolder) {
  // Refused names include parent steps with either separator, absolute paths, drive letters, any
  // colon, and an empty name, "/" or "..". Accepted names include "." segments, a trailing
  // separator and ".." inside a longer segment.
  for (const char* name : {"../evil.exe", "a/../../evil.exe", "/etc/evil", "\\evil.exe", "C:evil.exe",
                           "C:\\Windows\\evil.exe", "a\\..\\..\\evil.exe", "setup.exe:stream", "", "/", ".."}) {
    EXPECT_FALSE(check_zip_entry_name(name)) << name;
  }
  for (const char* name : {"setup.exe", "sub/inner.msi", "sub\\inner.exe", "a/./b", "dir/", "..a/b..", "a..b"}) {
    EXPECT_TRUE(check_zip_entry_name(name)) << name;
  }
}

}  // namespace
}  // namespace velmora::updater
