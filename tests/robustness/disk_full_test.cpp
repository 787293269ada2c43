// The disk filling up under the store: a small tmpfs in a private mount namespace.
// Needs CAP_SYS_ADMIN (root); skipped otherwise.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

constexpr const char* kDiskFull = "database or disk is full";

std::string key_of(int i) { return "item-" + std::to_string(i); }
std::string payload_of(int i) { return std::string(20000, static_cast<char>('a' + i % 26)) + std::to_string(i); }

TEST(DiskFull, PutsFailWithSQLitesMessageAndWorkAgainOnceSpaceIsFreed) {
  // Only this test process sees the mount; ctest runs every test in a process of its own.
  if (::unshare(CLONE_NEWNS) != 0) GTEST_SKIP() << "no private mount namespace: " << std::strerror(errno);
  ASSERT_EQ(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0) << std::strerror(errno);
  TempDir dir;
  ASSERT_EQ(::mount("tmpfs", dir.path().c_str(), "tmpfs", 0, "size=2m"), 0) << std::strerror(errno);
  struct Unmount {
    const TempDir& dir;
    ~Unmount() { ::umount2(dir.path().c_str(), MNT_DETACH); }
  } unmount{dir};

  platform::MemoryCredentialStore credentials;
  auto store = DesktopStore::open(dir.path() / "store", credentials);
  ASSERT_TRUE(store) << store.error().message;
  // A filler file takes most of the space, so that freeing it gives room again.
  const auto filler = dir.path() / "filler";
  {
    std::ofstream out(filler, std::ios::binary);
    const std::string block(64 * 1024, 'f');
    for (int i = 0; i < 16 && out; ++i) out << block;
  }

  // Puts and small enqueues take turns until one of them meets the full disk.
  int written = 0;
  int enqueued = 0;
  std::string message;
  for (; written < 1000; ++written) {
    auto put = (*store)->cache_put(kNsA, key_of(written), payload_of(written), std::nullopt);
    if (!put) {
      message = put.error().message;
      // The failed write left nothing behind.
      EXPECT_EQ((*store)->cache_get(kNsA, key_of(written)).value(), std::nullopt);
      break;
    }
    auto enqueue = (*store)->outbox_enqueue(kNsA, "a-" + std::to_string(written), "t", "x");
    if (!enqueue) {
      message = enqueue.error().message;
      ++written;
      break;
    }
    ++enqueued;
  }
  ASSERT_LT(written, 1000) << "the disk never filled up";
  ASSERT_GT(written, 0);
  EXPECT_EQ(message, kDiskFull);
  // Everything written before still reads.
  for (int i = 0; i < written; ++i) {
    auto item = (*store)->cache_get(kNsA, key_of(i));
    ASSERT_TRUE(item) << item.error().message;
    ASSERT_TRUE(item->has_value()) << i;
    ASSERT_TRUE((*item)->payload == payload_of(i)) << i;
  }
  auto pending = (*store)->outbox_pending(kNsA);
  ASSERT_TRUE(pending) << pending.error().message;
  EXPECT_EQ(pending->size(), static_cast<std::size_t>(std::min(enqueued, 100)));
  auto again = (*store)->cache_put(kNsA, key_of(1000), payload_of(1000), std::nullopt);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, kDiskFull);

  std::filesystem::remove(filler);
  for (int i = written; i < written + 5; ++i) {
    auto put = (*store)->cache_put(kNsA, key_of(i), payload_of(i), std::nullopt);
    ASSERT_TRUE(put) << put.error().message;
    EXPECT_EQ((*store)->cache_get(kNsA, key_of(i)).value()->payload, payload_of(i));
  }
  EXPECT_EQ(RawDb(dir.path() / "store" / DATABASE_FILE_NAME).text("pragma integrity_check"), "ok");
}

}  // namespace
}  // namespace velmora::store::testing
