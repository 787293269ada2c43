/*
 * Checks local_data_dir against the Local AppData folder reported by SHGetKnownFolderPath. The
 * result is that folder joined with the identifier, and it is absolute. Resolving a path creates
 * nothing on disk, and the identifier is decoded as UTF-8.
 */
#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "platform/paths.hpp"

namespace {

using velmora::platform::local_data_dir;

std::filesystem::path known_local_app_data() {
  wchar_t* raw = nullptr;
  EXPECT_EQ(SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw), S_OK);
  std::filesystem::path p(raw ? raw : L"");
  // CoTaskMemFree takes the string SHGetKnownFolderPath allocated and accepts null.
  CoTaskMemFree(raw);
  return p;
}

TEST(WindowsPaths, LocalAppDataJoinedWithTheIdentifier) {
  auto dir = local_data_dir("app.velmora.planner");
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  const auto base = known_local_app_data();
  EXPECT_EQ(*dir, base / L"app.velmora.planner");
  EXPECT_EQ(dir->filename().wstring(), L"app.velmora.planner");
  EXPECT_TRUE(dir->is_absolute());
  EXPECT_TRUE(std::filesystem::is_directory(base));
}

TEST(WindowsPaths, ResolvingCreatesNothing) {
  // Process id and tick count make a name that does not already exist.
  const std::string name = "velmora-test-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(GetTickCount64());
  auto dir = local_data_dir(name);
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_FALSE(std::filesystem::exists(*dir));
}

TEST(WindowsPaths, IdentifierIsTakenAsUtf8NotTheAnsiCodePage) {
  auto dir = local_data_dir("pl\xc3\xa4nner");
  ASSERT_TRUE(dir.has_value()) << dir.error().message;
  EXPECT_EQ(dir->filename().wstring(), L"pl\u00e4nner");
}

}  // namespace
