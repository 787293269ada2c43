/*
 * Checks on a POSIX system how replace_program_file puts new bytes in place of a program file.
 * After a success the test checks the content and a mode of 0755. When the target is a folder or
 * sits in a read-only folder, the call fails, the old content stays and no stray file is left
 * behind. Each test works in its own TempDir and counts the entries of the folder it wrote to.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "test_support.hpp"
#include "updater/install.hpp"

namespace velmora::updater {
namespace {

using Bytes = std::vector<std::uint8_t>;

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
  // Only the permission bits are compared. The old file was 0700, so 0755 shows the replacement
  // sets its own mode rather than inheriting the old one.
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
