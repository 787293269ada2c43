/*
 * Replaces a program file on POSIX systems by writing the new bytes to a uniquely named hidden
 * file in the same folder, making it executable, flushing it and renaming it over the target, so
 * the path holds either the old file or the complete new one. Each failing step removes the
 * temporary file and reports the failing call's errno text.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "updater/install.hpp"

namespace velmora::updater {
namespace {

std::string errno_text() { return std::strerror(errno); }

}  // namespace

platform::Result<void> replace_program_file(const std::filesystem::path& program, std::span<const std::uint8_t> bytes) {
  std::filesystem::path dir = program.parent_path();
  // An empty parent, as for a bare file name, means the current folder; keeping the temporary file
  // beside the target puts it on the same file system, which rename needs.
  std::string temp = dir.empty() ? std::string(".") : dir.string();
  temp += "/.";
  temp += program.filename().string();
  temp += ".update-XXXXXX";
  // mkstemp rewrites the six X's in place, which is why the name is a mutable string.
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return platform::fail("cannot create a file beside " + program.string() + ": " + errno_text());
  auto abandon = [&](std::string what) {
    // The message is built before close and unlink, which may overwrite errno.
    std::string message = what + ": " + errno_text();
    ::close(fd);
    ::unlink(temp.c_str());
    return platform::fail(std::move(message));
  };
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return abandon("cannot write " + temp);
    done += static_cast<std::size_t>(n);
  }
  if (::fchmod(fd, 0755) != 0) return abandon("cannot make " + temp + " executable");
  if (::fsync(fd) != 0) return abandon("cannot flush " + temp);
  if (::close(fd) != 0) {
    std::string message = "cannot close " + temp + ": " + errno_text();
    ::unlink(temp.c_str());
    return platform::fail(std::move(message));
  }
  if (::rename(temp.c_str(), program.c_str()) != 0) {
    std::string message = "cannot replace " + program.string() + ": " + errno_text();
    ::unlink(temp.c_str());
    return platform::fail(std::move(message));
  }
  // The rename is durable only once the folder is flushed; its failure changes nothing.
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace velmora::updater
