#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <memory>

#include "platform/paths.hpp"

namespace velmora::platform {
namespace {

struct TaskMemFree {
  void operator()(wchar_t* p) const { CoTaskMemFree(p); }
};

}  // namespace

Result<std::filesystem::path> local_data_dir(std::string_view identifier) {
  wchar_t* raw = nullptr;
  HRESULT hr = SHGetKnownFolderPath(FOLDERID_LocalAppData, 0, nullptr, &raw);
  // The folder string is allocated even on some failures; it is always ours to free.
  std::unique_ptr<wchar_t, TaskMemFree> folder(raw);
  if (FAILED(hr) || !folder || folder.get()[0] == L'\0') return fail(std::string(kUnknownPathMessage));
  // From UTF-8 explicitly: a narrow std::string would go through the ANSI code page.
  std::u8string_view name(reinterpret_cast<const char8_t*>(identifier.data()), identifier.size());
  return std::filesystem::path(folder.get()) / std::filesystem::path(name);
}

}  // namespace velmora::platform
