// The store's one connection checkpoints its own log, as SQLite does by default: a
// commit that leaves the log at the threshold or beyond copies it into the database
// file before the call returns, so the log never grows without bound. What the file
// alone holds is read over a connection with immutable=1, which leaves the log out.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

// SQLite's own auto-checkpoint threshold: frames (pages) in the log after a commit.
constexpr std::int64_t kCheckpointFrames = 1000;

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
// be read that way.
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

using CheckpointTest = StoreTest;

TEST_F(CheckpointTest, TheCommittingCallCheckpointsALargeLog) {
  ASSERT_TRUE(store_->cache_put(kNsA, "big", payload_of(5 * kMiB, 'b'), std::nullopt));
  ASSERT_GE(wal_frames(db_path()), kCheckpointFrames);
  EXPECT_EQ(main_file_dump(db_path()), raw().dump()) << "the put returned before its log was checkpointed";

  // Each put alone stays under the threshold; together they are far beyond it.
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(store_->cache_put(kNsA, "item-" + std::to_string(i), payload_of(kMiB, static_cast<char>('a' + i)),
                                  std::nullopt));
  }
  EXPECT_LT(wal_frames(db_path()), 2 * kCheckpointFrames) << "the log grew without a checkpoint";
}

TEST_F(CheckpointTest, ClosingRightAfterLargePutsKeepsEverything) {
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(store_->cache_put(kNsA, std::to_string(round) + "-" + std::to_string(i),
                                    payload_of(3 * kMiB, static_cast<char>('a' + round * 2 + i)), std::nullopt));
    }
    store_.reset();
    // The last connection to close checkpoints the log and removes it.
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

}  // namespace
}  // namespace velmora::store::testing
