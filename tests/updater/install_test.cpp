#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <list>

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
  EXPECT_EQ(nsis_parameters(InstallMode::passive, {"a"}, {"/D=x"}), "/P /R /UPDATE /ARGS a /D=x");
  EXPECT_EQ(msi_parameters("C:\\Users\\Jo Do\\V.msi", InstallMode::passive, {}, {"X=1"}),
            "/i \"C:\\Users\\Jo Do\\V.msi\" /passive /promptrestart X=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"");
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

// Builds a ZIP archive in memory with libzip.
class ZipBuilder {
 public:
  ZipBuilder() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
  }
  ~ZipBuilder() { zip_source_free(source_); }

  ZipBuilder& file(const std::string& name, const std::string& content, bool symlink = false) {
    contents_.push_back(content);
    zip_source_t* s = zip_source_buffer(archive_, contents_.back().data(), contents_.back().size(), 0);
    zip_int64_t index = zip_file_add(archive_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    if (symlink) zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    return *this;
  }
  ZipBuilder& dir(const std::string& name) {
    zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8);
    return *this;
  }

  Bytes finish() {
    zip_close(archive_);
    Bytes out;
    zip_stat_t st;
    zip_source_stat(source_, &st);
    out.resize(st.size);
    zip_source_open(source_);
    zip_source_read(source_, out.data(), out.size());
    zip_source_close(source_);
    return out;
  }

 private:
  zip_source_t* source_;
  zip_t* archive_;
  std::list<std::string> contents_;
};

TEST(InstallTest, RefusesArchivesWithEntriesThatLeaveTheFolder) {
  const char* unsafe[] = {"../evil.exe", "a/../../evil.exe", "/etc/evil", "\\evil.exe",
                          "C:evil.exe", "C:\\Windows\\evil.exe", "a\\..\\..\\evil.exe", "setup.exe:stream"};
  for (const char* name : unsafe) {
    test::TempDir dir;
    auto folder = dir / "out";
    std::filesystem::create_directory(folder);
    // A harmless entry first: nothing may be written before the archive is refused.
    Bytes zip = ZipBuilder().file("readme.txt", "hello").file(name, "MZ evil").finish();
    auto r = extract_zip(zip, folder);
    ASSERT_FALSE(r) << name;
    EXPECT_NE(r.error().message.find("unsafe archive entry"), std::string::npos) << r.error().message;
    EXPECT_TRUE(std::filesystem::is_empty(folder)) << name;
    EXPECT_FALSE(std::filesystem::exists(dir / "evil.exe")) << name;
  }
  test::TempDir dir;
  Bytes link = ZipBuilder().file("setup.exe", "/etc/passwd", /*symlink=*/true).finish();
  auto r = extract_zip(link, dir.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("link"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(InstallTest, ZipDownloadTakesTheFirstExeOrMsiEntry) {
  test::TempDir dir;
  Bytes zip = ZipBuilder()
                  .file("notes.txt", "n")
                  .dir("sub/")
                  .file("sub/inner.exe", "MZ inner")
                  .file("setup.msi", "msi")
                  .file("Setup.EXE", "upper")
                  .file("b-setup.exe", "MZ setup")
                  .finish();
  auto p = prepare_windows_installer(zip, dir.path(), "Velmora", "0.1.11", "abcdef");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->folder, dir / "Velmora-0.1.11-updater-abcdef");
  EXPECT_EQ(p->installer, p->folder / "b-setup.exe");
  EXPECT_EQ(p->kind, InstallerKind::nsis);
  EXPECT_EQ(test::read_file(p->folder / "sub" / "inner.exe"), "MZ inner");
  auto cmd = installer_command(*p, InstallMode::passive, {}, {}, std::nullopt);
  EXPECT_EQ(cmd.program, p->installer.string());
  EXPECT_EQ(cmd.parameters, "/P /R /UPDATE /ARGS");

  Bytes none = ZipBuilder().file("readme.txt", "r").dir("x.exe/").finish();
  auto q = prepare_windows_installer(none, dir.path(), "Velmora", "0.1.11", "ghijkl");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "the archive holds no \"exe\" or \"msi\" installer");
}

TEST(InstallTest, ExeAndMsiDownloadsAreWrittenUnderTheirNames) {
  test::TempDir dir;
  Bytes exe{0x4D, 0x5A, 1, 2, 3};
  auto p = prepare_windows_installer(exe, dir.path(), "Velmora", "0.1.11", "aaaaaa");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->installer, dir / "Velmora-0.1.11-updater-aaaaaa" / "Velmora-0.1.11-installer.exe");
  EXPECT_EQ(test::read_bytes(p->installer), exe);

  Bytes msi{0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 9};
  auto m = prepare_windows_installer(msi, dir.path(), "Velmora", "0.1.11", "bbbbbb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->kind, InstallerKind::msi);
  EXPECT_EQ(m->installer.filename(), "Velmora-0.1.11-installer.msi");
  auto cmd = installer_command(*m, InstallMode::passive, {"--x"}, {}, std::string("C:\\Windows"));
  EXPECT_EQ(cmd.program, "C:\\Windows\\System32\\msiexec.exe");
  EXPECT_EQ(cmd.parameters, "/i " + quote_windows_argument(m->installer.string()) +
                                " /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--x\"");

  Bytes elf{0x7F, 0x45, 0x4C, 0x46};
  auto u = prepare_windows_installer(elf, dir.path(), "Velmora", "0.1.11", "cccccc");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().message, "the download has an unrecognised format");
  EXPECT_FALSE(std::filesystem::exists(dir / "Velmora-0.1.11-updater-cccccc"));
}

TEST(InstallTest, ReplacesTheProgramFileAtomically) {
  test::TempDir dir;
  auto program = dir / "velmora";
  test::write_file(program, std::string_view("old program"));
  ::chmod(program.c_str(), 0700);
  Bytes next{0x7F, 0x45, 0x4C, 0x46, 'n', 'e', 'w'};
  ASSERT_TRUE(replace_program_file(program, next));
  EXPECT_EQ(test::read_bytes(program), next);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  // Nothing but the program is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(InstallTest, AFailedRenameLeavesNoTemporaryFile) {
  test::TempDir dir;
  // A folder in the program's place: the rename over it fails.
  auto program = dir / "velmora";
  std::filesystem::create_directory(program);
  test::write_file(program / "kept", std::string_view("kept"));
  auto r = replace_program_file(program, Bytes{0x7F, 0x45, 0x4C, 0x46});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("cannot replace"), std::string::npos) << r.error().message;
  EXPECT_EQ(test::read_file(program / "kept"), "kept");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(InstallTest, AProgramThatCannotBeReplacedIsLeftIntact) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes into read-only folders";
  test::TempDir dir;
  auto folder = dir / "ro";
  std::filesystem::create_directory(folder);
  auto program = folder / "velmora";
  test::write_file(program, std::string_view("old program"));
  ::chmod(folder.c_str(), 0555);
  auto r = replace_program_file(program, Bytes{0x7F, 0x45, 0x4C, 0x46});
  ::chmod(folder.c_str(), 0755);
  ASSERT_FALSE(r);
  EXPECT_EQ(test::read_file(program), "old program");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder), {}), 1);
}

}  // namespace
}  // namespace velmora::updater
