// Stands in for a downloaded installer: records how it was started into the file named
// by VELMORA_STAND_IN_REPORT. Lines (UTF-8): its own program file, whether the file
// named by VELMORA_STAND_IN_MARKER existed when it started ("marker" / "no marker"),
// the raw command line, then each parsed argument after the program.
#include <windows.h>
#include <shellapi.h>

#include <string>

namespace {

std::string utf8(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

std::wstring env(const wchar_t* name) {
  wchar_t buffer[32768];
  DWORD n = GetEnvironmentVariableW(name, buffer, 32768);
  return n && n < 32768 ? std::wstring(buffer, n) : std::wstring();
}

}  // namespace

int main() {
  const std::wstring report = env(L"VELMORA_STAND_IN_REPORT");
  if (report.empty()) return 2;
  const std::wstring marker = env(L"VELMORA_STAND_IN_MARKER");

  wchar_t self[32768];
  GetModuleFileNameW(nullptr, self, 32768);
  std::string text = utf8(self) + "\n";
  text += (!marker.empty() && GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) ? "marker\n" : "no marker\n";
  text += utf8(GetCommandLineW()) + "\n";
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  for (int i = 1; argv && i < argc; ++i) text += utf8(argv[i]) + "\n";
  if (argv) LocalFree(argv);

  // Written beside the report and renamed, so a reader never sees half of it.
  const std::wstring partial = report + L".partial";
  HANDLE file = CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return 3;
  DWORD written = 0;
  BOOL ok = WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
  CloseHandle(file);
  if (!ok || !MoveFileExW(partial.c_str(), report.c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
  return 0;
}
