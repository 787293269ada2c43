/*
 * Windows counterparts of the process helpers: the program path and arguments come from the
 * wide-character API and are returned as UTF-8, and shell_open hands a program and its parameters
 * to the shell.
 */
#include <windows.h>
#include <shellapi.h>

#include "platform/process.hpp"

namespace velmora::platform {
namespace {

std::wstring wide(const std::string& text) {
  if (text.empty()) return {};
  // The first call, with no buffer, measures the UTF-16 length; the second fills a string of
  // exactly that size. Empty input returns earlier because the call cannot convert zero bytes.
  int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

std::string narrow(const wchar_t* text) {
  int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  // With -1 the count includes the terminating NUL, so 1 means an empty string and 0 a failed
  // conversion; the NUL is trimmed below.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  out.resize(static_cast<std::size_t>(n - 1));
  return out;
}

}  // namespace

Result<std::string> current_program_path() {
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  // A return equal to the buffer size means the path was cut short, which is treated as a failure.
  if (n == 0 || n >= buffer.size()) return fail("cannot read the program path");
  buffer.resize(n);
  return narrow(buffer.c_str());
}

std::vector<std::string> start_arguments() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  if (!argv) return args;
  // Index 0 is the program; LocalFree releases the array that CommandLineToArgvW allocated.
  for (int i = 1; i < argc; ++i) args.push_back(narrow(argv[i]));
  LocalFree(argv);
  return args;
}

void shell_open(const std::string& program, const std::string& parameters) {
  std::wstring p = wide(program), a = wide(parameters);
  ShellExecuteW(nullptr, L"open", p.c_str(), a.c_str(), nullptr, SW_SHOW);
}

}  // namespace velmora::platform
