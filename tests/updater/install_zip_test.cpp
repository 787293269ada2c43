/*
 * Tests how zip downloads are extracted. ZipBuilder assembles an archive in memory through libzip,
 * and its bytes go to extract_zip or prepare_windows_installer. An entry that would land outside
 * the target folder, or that is a symbolic link, must make the whole archive fail with nothing
 * written. Another test checks which entry becomes the installer and that all entries are
 * extracted.
 */
#include <gtest/gtest.h>
#include <zip.h>

#include <list>

#include "test_support.hpp"
#include "updater/install.hpp"

namespace velmora::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Builds a ZIP archive in memory with libzip.
class ZipBuilder {
 public:
  // The source is an empty, growable memory buffer. zip_source_keep adds a reference so the source
  // outlives zip_close and finish can still read the written archive; the destructor drops that
  // reference.
  ZipBuilder() {
    zip_error_t error;
    zip_error_init(&error);
    source_ = zip_source_buffer_create(nullptr, 0, 0, &error);
    zip_source_keep(source_);
    archive_ = zip_open_from_source(source_, ZIP_TRUNCATE, &error);
  }
  ~ZipBuilder() { zip_source_free(source_); }

  // Contents live in a std::list because zip_source_buffer only points at the bytes until
  // zip_close, and list elements never move when more are added.
  ZipBuilder& file(const std::string& name, const std::string& content, bool symlink = false) {
    contents_.push_back(content);
    zip_source_t* s = zip_source_buffer(archive_, contents_.back().data(), contents_.back().size(), 0);
    zip_int64_t index = zip_file_add(archive_, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    // Unix attributes keep the file mode in the upper 16 bits. This mode marks the entry as a
    // symbolic link whose target is the entry's content.
    if (symlink) zip_file_set_external_attributes(archive_, index, 0, ZIP_OPSYS_UNIX, (0120777u) << 16);
    return *this;
  }
  ZipBuilder& dir(const std::string& name) {
    zip_dir_add(archive_, name.c_str(), ZIP_FL_ENC_UTF_8);
    return *this;
  }

  // zip_close writes the archive into the source and ends the archive handle, so finish is called
  // once and the builder is not used after it.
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
  // A link entry is refused even though its name is harmless.
  Bytes link = ZipBuilder().file("setup.exe", "/etc/passwd", /*symlink=*/true).finish();
  auto r = extract_zip(link, dir.path());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("link"), std::string::npos);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(InstallTest, ZipDownloadTakesTheFirstExeOrMsiEntry) {
  test::TempDir dir;
  // b-setup.exe is expected as the installer even though a nested exe, an msi and an upper-case
  // EXE are added before it. Every entry is still extracted, as the check on sub/inner.exe shows.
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
  // For NSIS, the installer itself is the program, so no Windows folder is needed.
  auto cmd = installer_command(*p, InstallMode::passive, {}, {}, std::nullopt);
  EXPECT_EQ(cmd.program, p->installer.string());
  EXPECT_EQ(cmd.parameters, "/P /R /UPDATE /ARGS");

  // A directory whose name ends in .exe does not count as an installer.
  Bytes none = ZipBuilder().file("readme.txt", "r").dir("x.exe/").finish();
  auto q = prepare_windows_installer(none, dir.path(), "Velmora", "0.1.11", "ghijkl");
  ASSERT_FALSE(q);
  EXPECT_EQ(q.error().message, "the archive holds no \"exe\" or \"msi\" installer");
}

}  // namespace
}  // namespace velmora::updater
