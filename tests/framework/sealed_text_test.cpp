#include "framework/sealed_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/falloc.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string read_back(int fd, std::size_t max_size, const char** error) {
  std::size_t size = 0;
  const void* data = velmora_sealed_text_map(fd, max_size, &size, error);
  if (!data) return "<none>";
  std::string text(static_cast<const char*>(data), size);
  velmora_sealed_text_unmap(data, size);
  return text;
}

TEST(SealedTextTest, ReadsBackExactlyWhatWasSealed) {
  for (const std::string& text : {std::string(), std::string("nul\0inside \xc3\xa9", 13), std::string(300000, 'x')}) {
    Fd file{velmora_sealed_text_new(text.data(), text.size())};
    ASSERT_GE(file.fd, 0);
    const char* error = nullptr;
    EXPECT_EQ(read_back(file.fd, 1 << 20, &error), text);
    // Sealed: the sender can neither change nor cut it any more.
    EXPECT_LT(::write(file.fd, "y", 1), 0);
    EXPECT_NE(::ftruncate(file.fd, static_cast<off_t>(text.size() + 1)), 0);
  }
}

// What a hostile web process might hand over instead of a sealed text.
TEST(SealedTextTest, RefusesWhatTheSenderCouldStillChangeOrWhatIsTooLongOrSparse) {
  constexpr int kAll = F_SEAL_WRITE | F_SEAL_SHRINK | F_SEAL_GROW;
  constexpr std::size_t kMax = 1 << 16;
  struct Case {
    const char* what;
    int seals;  // -1: not a memory file at all
    std::size_t size;
    std::size_t written;  // the bytes given data, from the start
    std::size_t past_end;  // blocks allocated beyond the size (the size kept)
    const char* error;
  } cases[] = {
      {"unsealed", 0, 10, 10, 0, "not a sealed text"},
      {"still writable", F_SEAL_SHRINK | F_SEAL_GROW, 10, 10, 0, "not a sealed text"},
      {"may shrink", F_SEAL_WRITE | F_SEAL_GROW, 10, 10, 0, "not a sealed text"},
      {"may grow", F_SEAL_WRITE | F_SEAL_SHRINK, 10, 10, 0, "not a sealed text"},
      {"a pipe", -1, 0, 0, 0, "not a sealed text"},
      {"longer than allowed", kAll, kMax + 1, kMax + 1, 0, "text too long"},
      // Given a size and no data: every page read would be a new one, in the reader.
      {"sparse", kAll, 10, 0, 0, "sparse text"},
      {"sparse after its first page", kAll, kMax, 4096, 0, "sparse text"},
      // As many blocks as its size, all of them beyond its end: still all holes.
      {"holes, with blocks allocated past its end", kAll, kMax, 0, kMax, "sparse text"},
      {"a hole in the middle, blocks allocated past its end", kAll, kMax, 4096, 2 * kMax, "sparse text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Fd file{-1}, other{-1};
    if (c.seals < 0) {
      int pipe_fds[2];
      ASSERT_EQ(::pipe(pipe_fds), 0);
      file.fd = pipe_fds[0];
      other.fd = pipe_fds[1];
    } else {
      file.fd = memfd_create("test", MFD_CLOEXEC | MFD_ALLOW_SEALING);
      ASSERT_EQ(::ftruncate(file.fd, static_cast<off_t>(c.size)), 0);
      const std::string data(c.written, 'd');
      ASSERT_EQ(::pwrite(file.fd, data.data(), data.size(), 0), static_cast<ssize_t>(data.size()));
      if (c.past_end) {
        const auto at = static_cast<off_t>(c.size), length = static_cast<off_t>(c.past_end);
        ASSERT_EQ(::fallocate(file.fd, FALLOC_FL_KEEP_SIZE, at, length), 0);
        struct stat st;
        ASSERT_EQ(::fstat(file.fd, &st), 0);
        ASSERT_EQ(static_cast<std::size_t>(st.st_size), c.size);
        ASSERT_GE(static_cast<std::size_t>(st.st_blocks) * 512, c.size);  // a count of blocks would pass it
      }
      if (c.seals) {
        ASSERT_EQ(fcntl(file.fd, F_ADD_SEALS, c.seals), 0);
      }
    }
    const char* error = nullptr;
    EXPECT_EQ(read_back(file.fd, kMax, &error), "<none>");
    EXPECT_STREQ(error, c.error);
  }
}

}  // namespace
