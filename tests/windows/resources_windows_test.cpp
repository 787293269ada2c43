// The executable resources, read back from this test program, which links the same
// resource object as the application.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Reads the whole version resource from the running test program's own file. A failed call shows
// up as an empty vector, which the test asserts against.
std::vector<std::uint8_t> version_info() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  EXPECT_GT(n, 0u);
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path, &handle);
  EXPECT_GT(size, 0u) << GetLastError();
  std::vector<std::uint8_t> data(size);
  EXPECT_TRUE(GetFileVersionInfoW(path, 0, size, data.data())) << GetLastError();
  return data;
}

std::wstring string_value(std::vector<std::uint8_t>& info, const wchar_t* name) {
  // The block name pairs language 0000 with code page 04b0, matching the single translation the
  // test expects.
  std::wstring key = std::wstring(L"\\StringFileInfo\\000004b0\\") + name;
  wchar_t* value = nullptr;
  UINT len = 0;
  // "<missing>" makes a failed lookup show up in the comparison message instead of crashing.
  if (!VerQueryValueW(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &len) || !value) return L"<missing>";
  return std::wstring(value);
}

TEST(WindowsResources, VersionResource) {
  auto info = version_info();
  ASSERT_FALSE(info.empty());

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  // The root query "\\" returns the fixed VS_FIXEDFILEINFO block.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  ASSERT_GE(len, sizeof(VS_FIXEDFILEINFO));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  // 0.1.10.0
  EXPECT_EQ(fixed->dwFileVersionMS, 0x00000001u);
  // Each MS/LS value holds two 16-bit parts, high word first: MS 0x00000001 is 0.1 and LS
  // 0x000A0000 is 10.0.
  EXPECT_EQ(fixed->dwFileVersionLS, 0x000A0000u);
  EXPECT_EQ(fixed->dwProductVersionMS, 0x00000001u);
  EXPECT_EQ(fixed->dwProductVersionLS, 0x000A0000u);

  // Language neutral, Unicode.
  WORD* translation = nullptr;
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len));
  // A single translation is one language word plus one code page word, 4 bytes.
  ASSERT_EQ(len, 4u);
  EXPECT_EQ(translation[0], 0x0000);
  EXPECT_EQ(translation[1], 0x04B0);

  const std::pair<const wchar_t*, const wchar_t*> strings[] = {
      {L"FileVersion", L"0.1.10"}, {L"ProductVersion", L"0.1.10"}, {L"ProductName", L"Velmora"},
      {L"FileDescription", L"Velmora"}, {L"CompanyName", L"velmora"},
  };
  for (const auto& [name, expected] : strings) EXPECT_EQ(string_value(info, name), expected) << name;
}

#pragma pack(push, 2)
// Packing to 2 gives the 14-byte layout of a group icon directory entry, whose id is the number of
// the matching RT_ICON resource.
struct GroupIconEntry {
  BYTE width, height, colors, reserved;
  WORD planes, bit_count;
  DWORD bytes;
  WORD id;
};
struct GroupIconHeader {
  WORD reserved, type, count;
};
#pragma pack(pop)

TEST(WindowsResources, IconGroupFromTheIconFile) {
  HRSRC group = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
  ASSERT_NE(group, nullptr);
  const auto* bytes = static_cast<const std::uint8_t*>(LockResource(LoadResource(nullptr, group)));
  ASSERT_NE(bytes, nullptr);
  const auto* header = reinterpret_cast<const GroupIconHeader*>(bytes);
  EXPECT_EQ(header->type, 1);
  // Sizes in the order the entries are stored in the group.
  const int expected[] = {32, 16, 24, 48, 64, 256};
  ASSERT_EQ(header->count, std::size(expected));
  const auto* entries = reinterpret_cast<const GroupIconEntry*>(bytes + sizeof(GroupIconHeader));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // 256 is written as 0 in the one-byte width.
    EXPECT_EQ(entries[i].width == 0 ? 256 : entries[i].width, expected[i]) << i;
    EXPECT_EQ(entries[i].height == 0 ? 256 : entries[i].height, expected[i]) << i;
    EXPECT_NE(FindResourceW(nullptr, MAKEINTRESOURCEW(entries[i].id), MAKEINTRESOURCEW(3)), nullptr) << i;  // RT_ICON
  }
  // Loading the group at 32 by 32 shows Windows itself can use it.
  EXPECT_NE(LoadImageW(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1), IMAGE_ICON, 32, 32, 0), nullptr);
}

TEST(WindowsResources, ManifestAsksForCommonControls6Only) {
  HRSRC res = FindResourceW(nullptr, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));  // RT_MANIFEST
  ASSERT_NE(res, nullptr);
  const char* data = static_cast<const char*>(LockResource(LoadResource(nullptr, res)));
  const std::string manifest(data, SizeofResource(nullptr, res));
  EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\""), std::string::npos);
  EXPECT_NE(manifest.find("version=\"6.0.0.0\""), std::string::npos);
  // One dependency, nothing else: no identity of its own, trust info, compatibility or
  // settings sections.
  EXPECT_EQ(manifest.find("<dependency>"), manifest.rfind("<dependency>"));
  // The first and last positions match only when the text occurs at most once.
  EXPECT_EQ(manifest.find("<assemblyIdentity"), manifest.rfind("<assemblyIdentity"));
  for (const char* other : {"trustInfo", "compatibility", "<application", "windowsSettings"})
    EXPECT_EQ(manifest.find(other), std::string::npos) << other;
}

}  // namespace
