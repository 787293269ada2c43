// Every write is on the disk when its call returns, a cache put as much as an outbox
// row: the page may rely on a resolved write surviving a power cut. And the store does
// it with its one connection and no thread of its own. Syncs and opened files are
// counted by a VFS laid over the default one.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>

#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

std::atomic<int> g_syncs{0};
std::atomic<int> g_main_db_opens{0};

sqlite3_vfs* g_base = nullptr;
sqlite3_io_methods g_methods{};

// Our file: the base VFS's file follows it in the same allocation.
struct CountingFile {
  sqlite3_file base;
  sqlite3_file* inner() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};
CountingFile* of(sqlite3_file* f) { return reinterpret_cast<CountingFile*>(f); }
sqlite3_file* in(sqlite3_file* f) { return of(f)->inner(); }

int x_close(sqlite3_file* f) { return in(f)->pMethods->xClose(in(f)); }
int x_read(sqlite3_file* f, void* b, int n, sqlite3_int64 o) { return in(f)->pMethods->xRead(in(f), b, n, o); }
int x_write(sqlite3_file* f, const void* b, int n, sqlite3_int64 o) {
  return in(f)->pMethods->xWrite(in(f), b, n, o);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 n) { return in(f)->pMethods->xTruncate(in(f), n); }
int x_sync(sqlite3_file* f, int flags) {
  ++g_syncs;
  return in(f)->pMethods->xSync(in(f), flags);
}
int x_size(sqlite3_file* f, sqlite3_int64* n) { return in(f)->pMethods->xFileSize(in(f), n); }
int x_lock(sqlite3_file* f, int l) { return in(f)->pMethods->xLock(in(f), l); }
int x_unlock(sqlite3_file* f, int l) { return in(f)->pMethods->xUnlock(in(f), l); }
int x_reserved(sqlite3_file* f, int* r) { return in(f)->pMethods->xCheckReservedLock(in(f), r); }
int x_control(sqlite3_file* f, int op, void* a) { return in(f)->pMethods->xFileControl(in(f), op, a); }
int x_sector(sqlite3_file* f) { return in(f)->pMethods->xSectorSize(in(f)); }
int x_device(sqlite3_file* f) { return in(f)->pMethods->xDeviceCharacteristics(in(f)); }
int x_shm_map(sqlite3_file* f, int r, int s, int e, void volatile** p) {
  return in(f)->pMethods->xShmMap(in(f), r, s, e, p);
}
int x_shm_lock(sqlite3_file* f, int o, int n, int fl) { return in(f)->pMethods->xShmLock(in(f), o, n, fl); }
void x_shm_barrier(sqlite3_file* f) { in(f)->pMethods->xShmBarrier(in(f)); }
int x_shm_unmap(sqlite3_file* f, int d) { return in(f)->pMethods->xShmUnmap(in(f), d); }
int x_fetch(sqlite3_file* f, sqlite3_int64 o, int n, void** p) { return in(f)->pMethods->xFetch(in(f), o, n, p); }
int x_unfetch(sqlite3_file* f, sqlite3_int64 o, void* p) { return in(f)->pMethods->xUnfetch(in(f), o, p); }

int x_open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  if (flags & SQLITE_OPEN_MAIN_DB) ++g_main_db_opens;
  int rc = g_base->xOpen(g_base, name, in(f), flags, out_flags);
  // SQLite closes a file whose pMethods is set even when the open failed.
  f->pMethods = in(f)->pMethods ? &g_methods : nullptr;
  return rc;
}

sqlite3_vfs g_vfs{};

// Lays the counting VFS over the default one for the life of the fixture, so that the
// store's connection is opened through it.
class SyncTest : public StoreTest {
 protected:
  static void SetUpTestSuite() {
    g_base = sqlite3_vfs_find(nullptr);
    g_methods = sqlite3_io_methods{3,        x_close,   x_read,     x_write,   x_truncate,    x_sync,      x_size,
                                   x_lock,   x_unlock,  x_reserved, x_control, x_sector,      x_device,    x_shm_map,
                                   x_shm_lock, x_shm_barrier, x_shm_unmap, x_fetch, x_unfetch};
    g_vfs = *g_base;
    g_vfs.zName = "velmora-counting";
    g_vfs.szOsFile = static_cast<int>(sizeof(CountingFile)) + g_base->szOsFile;
    g_vfs.xOpen = x_open;
    ASSERT_EQ(sqlite3_vfs_register(&g_vfs, 1), SQLITE_OK);
  }
  static void TearDownTestSuite() { sqlite3_vfs_unregister(&g_vfs); }

  int syncs_of(const std::function<void()>& write) {
    g_syncs = 0;
    write();
    return g_syncs.load();
  }
};

TEST_F(SyncTest, EveryWriteWaitsForTheDisk) {
  struct Case {
    const char* name;
    std::function<void()> write;
  };
  DesktopStore& s = *store_;
  const Case cases[] = {
      {"cache put", [&] { ASSERT_TRUE(s.cache_put(kNsA, "k1", "v", std::nullopt)); }},
      {"outbox enqueue", [&] { ASSERT_TRUE(s.outbox_enqueue(kNsA, "a1", "t", "{}")); }},
      {"cache put over a key", [&] { ASSERT_TRUE(s.cache_put(kNsA, "k1", "w", 5)); }},
      {"outbox failed", [&] { ASSERT_TRUE(s.outbox_failed(kNsA, "a1", "offline")); }},
      {"outbox succeeded", [&] { ASSERT_TRUE(s.outbox_succeeded(kNsA, "a1")); }},
      {"offline configure", [&] { ASSERT_TRUE(s.offline_configure(kNsA, "Team", "correct horse battery")); }},
      {"cache put in another namespace", [&] { ASSERT_TRUE(s.cache_put(kNsB, "k2", "v", std::nullopt)); }},
      {"clear scope", [&] { ASSERT_TRUE(s.cache_clear_scope(kNsA)); }},
  };
  for (const auto& c : cases) EXPECT_GT(syncs_of(c.write), 0) << c.name;
}

int threads_of_this_process() {
  int n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Large puts fill the log past SQLite's checkpoint threshold, so the checkpoints run
// too: still through the one connection, and on the calling thread.
TEST_F(SyncTest, TheStoreKeepsOneConnectionAndNoThreadOfItsOwn) {
  store_.reset();
  const int threads_before = threads_of_this_process();
  g_main_db_opens = 0;
  auto opened = DesktopStore::open(dir_.path(), credentials_, clock_);
  ASSERT_TRUE(opened) << opened.error().message;
  store_ = std::move(*opened);
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(store_->cache_put(kNsA, "big-" + std::to_string(i), std::string(3 << 20, 'x'), std::nullopt));
  ASSERT_TRUE(store_->cache_get(kNsA, "big-0").value().has_value());
  EXPECT_EQ(g_main_db_opens.load(), 1);
  EXPECT_EQ(threads_of_this_process(), threads_before);
}

}  // namespace
}  // namespace velmora::store::testing
