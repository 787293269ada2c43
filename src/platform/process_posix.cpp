/*
 * Reports the running program's path and its start arguments from the /proc/self files, and
 * replaces the process image with another program.
 */
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>

#include "platform/process.hpp"

namespace velmora::platform {

Result<std::string> current_program_path() {
  std::string buffer(PATH_MAX, '\0');
  // readlink writes no terminating NUL and returns the byte count, so the string is cut to exactly
  // n bytes below.
  ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n < 0) return fail(std::string("cannot read the program path: ") + std::strerror(errno));
  buffer.resize(static_cast<std::size_t>(n));
  return buffer;
}

std::vector<std::string> start_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::size_t start = 0;
  // The file holds each argument followed by a NUL: "prog\0-v\0" splits into "prog" and "-v", an
  // empty argument stays an empty string, and the final NUL ends the loop without adding one.
  while (start < all.size()) {
    auto end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.emplace_back(all, start, end - start);
    start = end + 1;
  }
  // The first entry is the program itself, so only what follows it is returned.
  if (!args.empty()) args.erase(args.begin());
  return args;
}

Result<void> exec_program(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  // execv returns only when it fails, so reaching this line always means errno says why.
  return fail("cannot start " + program + ": " + std::strerror(errno));
}

}  // namespace velmora::platform
