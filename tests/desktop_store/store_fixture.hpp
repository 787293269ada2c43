// Shared fixture of the store tests: a store in a fresh temporary directory, with the
// in-memory credential store and a fixed clock, and a second raw SQLite connection to
// the same file for inspecting and tampering with rows behind the store's back.
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_store/desktop_store.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {

// Readable failure output for the result records.
inline void PrintTo(const CacheItem& item, std::ostream* os) {
  *os << "{payload \"" << item.payload << "\", updatedAt " << item.updated_at << ", expiresAt "
      << (item.expires_at ? std::to_string(*item.expires_at) : "null") << "}";
}
inline void PrintTo(const OutboxItem& item, std::ostream* os) {
  *os << "{" << item.action_id << ", " << item.mutation_type << ", \"" << item.payload << "\", attempts "
      << item.attempts << ", createdAt " << item.created_at << "}";
}

}  // namespace velmora::store

namespace velmora::store::testing {

// Two valid namespaces that differ only in letter case, and an unrelated one.
inline const std::string kNsA = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";
inline const std::string kNsUpperA = "01234567-89AB-CDEF-0123-456789ABCDEF:FEDCBA98-7654-3210-FEDC-BA9876543210";
inline const std::string kNsB = "ffffffff-ffff-ffff-ffff-ffffffffffff:00000000-0000-0000-0000-000000000000";

inline constexpr std::int64_t kStartTime = 1'700'000'000;

inline std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

inline std::vector<std::uint8_t> unhex(std::string_view text) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < text.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(text.substr(i, 2)), nullptr, 16)));
  return out;
}

using velmora::testing::TempDir;

// A second connection to the store's file. Failures are test failures, not results.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK)
      ADD_FAILURE() << "cannot open " << file << ": " << sqlite3_errmsg(db_);
    sqlite3_busy_timeout(db_, 5000);
  }
  ~RawDb() { sqlite3_close_v2(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  void exec(std::string_view sql) {
    char* error = nullptr;
    if (sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << (error ? error : "?");
    }
    sqlite3_free(error);
  }

  // The first column of the first row as text ("NULL" for NULL, "" for no row).
  std::string text(std::string_view sql) {
    sqlite3_stmt* st = nullptr;
    std::string out;
    if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK) {
      ADD_FAILURE() << sql << ": " << sqlite3_errmsg(db_);
      return out;
    }
    if (sqlite3_step(st) == SQLITE_ROW) {
      const auto* t = sqlite3_column_text(st, 0);
      out = t ? reinterpret_cast<const char*>(t) : "NULL";
    }
    sqlite3_finalize(st);
    return out;
  }

  std::int64_t count(std::string_view sql) { return std::stoll(text(sql)); }

  // Every row of the three tables, in a stable order: equal dumps mean untouched tables.
  std::string dump() { return text(kDumpSql); }

  static constexpr std::string_view kDumpSql =
      "select group_concat(r, char(10)) from ("
      " select * from (select 'c|'||namespace||'|'||cache_key||'|'||hex(nonce)||'|'||hex(ciphertext)||'|'||"
      "  updated_at||'|'||quote(expires_at) as r from cache_items order by namespace, cache_key)"
      " union all select * from (select 'o|'||action_id||'|'||namespace||'|'||mutation_type||'|'||hex(nonce)||'|'||"
      "  hex(ciphertext)||'|'||attempts||'|'||quote(last_error)||'|'||next_attempt_at||'|'||created_at"
      "  from mutation_outbox order by action_id)"
      " union all select * from (select 'a|'||scope_key||'|'||hex(nonce)||'|'||hex(ciphertext)||'|'||label||'|'||"
      "  updated_at from offline_accounts order by scope_key))";

 private:
  sqlite3* db_ = nullptr;
};

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = DesktopStore::open(dir_.path(), credentials_, clock_);
    ASSERT_TRUE(opened) << opened.error().message;
    store_ = std::move(*opened);
  }

  std::filesystem::path db_path() const { return dir_.path() / DATABASE_FILE_NAME; }
  RawDb raw() const { return RawDb(db_path()); }

  TempDir dir_;
  platform::MemoryCredentialStore credentials_;
  platform::FixedClock clock_{kStartTime};
  std::unique_ptr<DesktopStore> store_;
};

}  // namespace velmora::store::testing
