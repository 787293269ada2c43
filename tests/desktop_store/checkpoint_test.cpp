// The log's checkpoints run on the store's own thread, never inside a committing call:
// a put returns with its frames in the log, and the thread copies them into the
// database file later. What the file alone holds is read over a connection with
// immutable=1, which leaves the log out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "desktop_store/store_fixture.hpp"
#include "platform/sqlite.hpp"
#include "platform/wal_checkpointer.hpp"

namespace velmora::store::testing {
namespace {

using platform::WAL_CHECKPOINT_FRAMES;

constexpr std::size_t kMiB = 1024 * 1024;

std::string payload_of(std::size_t size, char fill) { return std::string(size, fill); }

// Frames the log file has room for. The file never shrinks while the database is open,
// and a fully checkpointed log is written again from its start, so this is the most
// the log ever held at once.
std::int64_t wal_frames(const std::filesystem::path& db_file) {
  const std::string log = db_file.string() + "-wal";
  std::ifstream in(log, std::ios::binary);
  unsigned char header[32] = {};
  if (!in.read(reinterpret_cast<char*>(header), sizeof header)) return 0;
  // The header's page size: big-endian, at offset 8.
  const std::int64_t page = (header[8] << 24) | (header[9] << 16) | (header[10] << 8) | header[11];
  return (static_cast<std::int64_t>(std::filesystem::file_size(log)) - 32) / (page + 24);
}

// The three tables as the database file alone holds them; none while the file cannot
// be read that way (no tables yet, or a checkpoint writing it right now).
std::optional<std::string> main_file_dump(const std::filesystem::path& db_file) {
  sqlite3* db = nullptr;
  std::optional<std::string> out;
  const std::string uri = "file:" + db_file.string() + "?immutable=1";
  sqlite3_stmt* st = nullptr;
  if (sqlite3_open_v2(uri.c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr) == SQLITE_OK &&
      sqlite3_prepare_v2(db, RawDb::kDumpSql.data(), static_cast<int>(RawDb::kDumpSql.size()), &st, nullptr) ==
          SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW) {
    const auto* text = sqlite3_column_text(st, 0);
    out = text ? reinterpret_cast<const char*>(text) : "NULL";
  }
  sqlite3_finalize(st);
  sqlite3_close_v2(db);
  return out;
}

// Polls until `done` holds, for at most a minute (sanitizer builds are slow).
bool eventually(const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

using CheckpointTest = StoreTest;

TEST_F(CheckpointTest, ALargePutReachesTheDatabaseFileInTheBackground) {
  ASSERT_TRUE(store_->cache_put(kNsA, "big", payload_of(5 * kMiB, 'b'), std::nullopt));
  ASSERT_GE(wal_frames(db_path()), WAL_CHECKPOINT_FRAMES);
  const std::string live = raw().dump();
  EXPECT_TRUE(eventually([&] { return main_file_dump(db_path()) == live; }))
      << "the log was never checkpointed into the database file";
}

TEST_F(CheckpointTest, PutsReturnWithoutCheckpointingAndHeldWorkRunsOnRelease) {
  store_->hold_checkpoints_for_testing(true);
  // Far more than the threshold in all; each put alone is far less.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store_->cache_put(kNsA, "item-" + std::to_string(i), payload_of(kMiB, static_cast<char>('a' + i)),
                                  std::nullopt));
  }
  // A commit that checkpointed would have let the log start over at the next put.
  EXPECT_GE(wal_frames(db_path()), 2 * WAL_CHECKPOINT_FRAMES);
  const std::string live = raw().dump();
  EXPECT_NE(main_file_dump(db_path()), live);

  // The wake-ups that came while held are not lost.
  store_->hold_checkpoints_for_testing(false);
  EXPECT_TRUE(eventually([&] { return main_file_dump(db_path()) == live; }));
}

TEST_F(CheckpointTest, ClosingRightAfterLargePutsKeepsEverything) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(store_->cache_put(kNsA, std::to_string(round) + "-" + std::to_string(i),
                                    payload_of(3 * kMiB, static_cast<char>('a' + round * 2 + i)), std::nullopt));
    }
    // Most likely in the middle of a checkpoint.
    store_.reset();
    // The last connection to close checkpoints the log and removes it: the thread's
    // connection was gone before the store's.
    EXPECT_FALSE(std::filesystem::exists(db_path().string() + "-wal"));
    auto reopened = DesktopStore::open(dir_.path(), credentials_, clock_);
    ASSERT_TRUE(reopened) << reopened.error().message;
    store_ = std::move(*reopened);
    for (int r = 0; r <= round; ++r) {
      for (int i = 0; i < 2; ++i) {
        auto item = store_->cache_get(kNsA, std::to_string(r) + "-" + std::to_string(i));
        ASSERT_TRUE(item && item->has_value()) << r << "-" << i;
        EXPECT_TRUE((*item)->payload == payload_of(3 * kMiB, static_cast<char>('a' + r * 2 + i))) << r << "-" << i;
      }
    }
  }
  EXPECT_EQ(raw().text("pragma integrity_check"), "ok");
}

// Without a checkpointer the connection checkpoints its own commits, as SQLite does by
// default: when the thread's connection cannot be opened, and once the checkpointer is
// gone.
TEST(WalCheckpointer, TheConnectionKeepsCheckpointingWithoutIt) {
  struct Case {
    const char* name;
    bool openable;
  };
  for (const Case c : {Case{"connection cannot be opened", false}, Case{"checkpointer gone", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto file = dir.path() / "db.sqlite3";
    auto db = platform::Database::open(file.string());
    ASSERT_TRUE(db) << db.error().message;
    ASSERT_TRUE(db->exec("pragma journal_mode = wal"));
    ASSERT_TRUE(db->exec("create table t(x blob)"));

    auto checkpointer =
        platform::WalCheckpointer::start(*db, (c.openable ? file : dir.path() / "missing" / "db.sqlite3").string());
    EXPECT_EQ(checkpointer != nullptr, c.openable);
    checkpointer.reset();
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(db->run("insert into t values(zeroblob(?1))", std::int64_t{kMiB}));
    EXPECT_LT(wal_frames(file), 2 * WAL_CHECKPOINT_FRAMES);
  }
}

}  // namespace
}  // namespace velmora::store::testing
