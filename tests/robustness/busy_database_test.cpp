// The database file held by another process beyond the busy timeout: the call fails
// after about five seconds with SQLite's message, nothing is retried or half done, and
// reads go on meanwhile (write-ahead log).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Another process that takes the file's write lock and keeps it until told to stop.
class LockHolder {
 public:
  explicit LockHolder(const std::filesystem::path& file) {
    int ready[2], stop[2];
    if (::pipe(ready) != 0 || ::pipe(stop) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(stop[1]);
      sqlite3* db = nullptr;
      if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) _exit(2);
      if (sqlite3_exec(db, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) _exit(3);
      char c = 'l';
      if (::write(ready[1], &c, 1) != 1) _exit(4);
      (void)::read(stop[0], &c, 1);  // returns when the parent closes its end
      sqlite3_exec(db, "ROLLBACK", nullptr, nullptr, nullptr);
      sqlite3_close(db);
      _exit(0);
    }
    ::close(ready[1]);
    ::close(stop[0]);
    stop_fd_ = stop[1];
    char c = 0;
    locked_ = ::read(ready[0], &c, 1) == 1;
    ::close(ready[0]);
  }
  ~LockHolder() { release(); }

  bool locked() const { return locked_; }
  void release() {
    if (pid_ <= 0) return;
    ::close(stop_fd_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stop_fd_ = -1;
  bool locked_ = false;
};

using BusyDatabaseTest = StoreTest;

TEST_F(BusyDatabaseTest, WritesFailAfterTheBusyTimeoutWithoutRetryWhileReadsGoOn) {
  ASSERT_TRUE(store_->cache_put(kNsA, "kept", "old", std::nullopt));
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "queued", "t", "1"));
  const std::string before = raw().dump();

  LockHolder holder(db_path());
  ASSERT_TRUE(holder.locked());

  struct Case {
    const char* name;
    std::function<StoreResult<void>()> write;
  };
  const Case cases[] = {
      {"put", [&] { return store_->cache_put(kNsA, "new", "payload", std::nullopt); }},
      {"clear", [&] { return store_->cache_clear_scope(kNsA); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto start = Clock::now();
    auto result = c.write();
    const auto waited = Clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message, "database is locked");
    EXPECT_GE(waited, std::chrono::milliseconds(4900));
    EXPECT_LT(waited, std::chrono::milliseconds(8000)) << "the write was retried";
  }
  // Readers are not blocked by the writer's lock.
  EXPECT_EQ(store_->cache_get(kNsA, "kept").value()->payload, "old");
  EXPECT_EQ(store_->outbox_pending(kNsA).value().size(), 1u);

  holder.release();
  // Nothing of the failed calls landed later, and the store writes again.
  EXPECT_EQ(raw().dump(), before);
  ASSERT_TRUE(store_->cache_put(kNsA, "new", "payload", std::nullopt));
  EXPECT_EQ(store_->cache_get(kNsA, "new").value()->payload, "payload");
}

}  // namespace
}  // namespace velmora::store::testing
