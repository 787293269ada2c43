#include <pthread.h>
#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/random.hpp"

namespace velmora::platform {
namespace {

// getrandom(2) is the kernel's cryptographic source; it blocks only until the pool is
// first initialised at boot.
void fill_from_kernel(std::uint8_t* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    ssize_t n = getrandom(out + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      std::fputs("fatal: the system's cryptographic random source failed\n", stderr);
      std::abort();
    }
    done += static_cast<std::size_t>(n);
  }
}

// A system call per nonce would cost more than sealing a small payload, so small
// draws come from a per-thread buffer of kernel bytes. Each byte is handed out once
// and wiped; a fork discards every buffer, so parent and child never share bytes.
constexpr std::size_t kBufferBytes = 512;
constexpr std::size_t kBufferedMax = 16;

std::atomic<unsigned> fork_generation{0};

void on_fork_child() { fork_generation.fetch_add(1); }

struct ThreadBuffer {
  std::uint8_t bytes[kBufferBytes];
  std::size_t used = kBufferBytes;
  unsigned generation = 0;
  ~ThreadBuffer() { explicit_bzero(bytes, sizeof bytes); }
};

}  // namespace

void random_bytes(std::span<std::uint8_t> out) {
  if (out.size() > kBufferedMax) {
    fill_from_kernel(out.data(), out.size());
    return;
  }
  static const int registered = pthread_atfork(nullptr, nullptr, on_fork_child);
  (void)registered;
  thread_local ThreadBuffer buffer;
  const unsigned generation = fork_generation.load();
  if (buffer.generation != generation || kBufferBytes - buffer.used < out.size()) {
    fill_from_kernel(buffer.bytes, kBufferBytes);
    buffer.used = 0;
    buffer.generation = generation;
  }
  std::memcpy(out.data(), buffer.bytes + buffer.used, out.size());
  explicit_bzero(buffer.bytes + buffer.used, out.size());
  buffer.used += out.size();
}

}  // namespace velmora::platform
