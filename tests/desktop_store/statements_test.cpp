// The SQL that each operation sends over the store's connection is exactly its listed
// statements, in order, and nothing else: no pragma, no extra read, no transaction
// that the operation does not name. Every statement that the connection starts is
// recorded by a trace that an auto extension lays on the store's connection.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <string>
#include <vector>

#include "desktop_store/scope.hpp"
#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

// Statements started on the traced connection, in order; cleared before each case.
std::vector<std::string> g_sent;
// Set only around the fixture's opening of the store, so that the trace lands on the store's
// connection and not on a later RawDb connection.
bool g_armed = false;

// SQLITE_TRACE_STMT callback: the last argument is the unexpanded SQL text, so bound parameters
// appear as ?1 and so on, matching the constants below.
int record(unsigned, void*, void*, void* sql) {
  g_sent.emplace_back(static_cast<const char*>(sql));
  return 0;
}

// Traces the first connection opened once armed: the store's.
int trace_first_connection(sqlite3* db, char**, const sqlite3_api_routines*) {
  if (g_armed) {
    // Disarming inside the callback limits each arming to one traced connection.
    g_armed = false;
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, record, nullptr);
  }
  return SQLITE_OK;
}

// sqlite3_auto_extension takes a void(*)() entry point, so the real signature is cast away, and
// SQLite calls the function back with its own arguments.
void (*const kEntry)() = reinterpret_cast<void (*)()>(trace_first_connection);

constexpr const char* kRead =
    "select nonce,ciphertext,updated_at,expires_at from cache_items where namespace=?1 and cache_key=?2";
constexpr const char* kCacheCount = "select count(*) from cache_items where namespace=?1";
// Deletes the 25 rows of that namespace with the oldest updated_at.
constexpr const char* kTrim =
    "delete from cache_items where namespace=?1 and cache_key in (select cache_key from cache_items where "
    "namespace=?1 order by updated_at limit 25)";
constexpr const char* kUpsert =
    "insert into cache_items(namespace,cache_key,nonce,ciphertext,updated_at,expires_at) values(?1,?2,?3,?4,?5,?6) "
    "on conflict(namespace,cache_key) do update set nonce=excluded.nonce,ciphertext=excluded.ciphertext,"
    "updated_at=excluded.updated_at,expires_at=excluded.expires_at";
constexpr const char* kOutboxCount = "select count(*) from mutation_outbox where namespace=?1";
constexpr const char* kEnqueue =
    "insert or ignore into mutation_outbox(action_id,namespace,mutation_type,nonce,ciphertext,created_at) "
    "values(?1,?2,?3,?4,?5,?6)";
constexpr const char* kDue =
    "select action_id,mutation_type,nonce,ciphertext,attempts,created_at from mutation_outbox where namespace=?1 "
    "and next_attempt_at<=?2 order by created_at limit 100";
constexpr const char* kSucceeded = "delete from mutation_outbox where namespace=?1 and action_id=?2";
constexpr const char* kFailed =
    "update mutation_outbox set attempts=attempts+1,last_error=?3,next_attempt_at=?4 where namespace=?1 and "
    "action_id=?2";
constexpr const char* kConfigure =
    "insert into offline_accounts(scope_key,nonce,ciphertext,label,updated_at) values(?1,?2,?3,?4,?5) on "
    "conflict(scope_key) do update set nonce=excluded.nonce,ciphertext=excluded.ciphertext,label=excluded.label,"
    "updated_at=excluded.updated_at";
constexpr const char* kListing =
    "select scope_key,nonce,ciphertext,label from offline_accounts order by updated_at desc";

class StatementsTest : public StoreTest {
 protected:
  // Registered once for the whole suite; an auto extension runs on every connection opened
  // afterwards in the process, which is why the arming flag exists.
  static void SetUpTestSuite() { ASSERT_EQ(sqlite3_auto_extension(kEntry), SQLITE_OK); }
  static void TearDownTestSuite() { sqlite3_cancel_auto_extension(kEntry); }

  void SetUp() override {
    g_sent.clear();
    g_armed = true;
    StoreTest::SetUp();
    // Disarming after setup covers an opening that started no connection, so that a later raw
    // connection is never traced.
    g_armed = false;
  }
};

TEST_F(StatementsTest, OpeningSendsTheSchemaBatchAndNoOtherSetting) {
  ASSERT_EQ(g_sent.size(), 7u);
  EXPECT_EQ(g_sent[0], "pragma journal_mode = wal");
  EXPECT_EQ(g_sent[1], "pragma foreign_keys = on");
  for (std::size_t i = 2; i < g_sent.size(); ++i) EXPECT_EQ(g_sent[i].rfind("create ", 0), 0u) << g_sent[i];
}

TEST_F(StatementsTest, EachOperationSendsExactlyItsStatements) {
  DesktopStore& s = *store_;
  // Seed rows the cases depend on: "item" for the plain get, and "action-1" so that the
  // failed-attempt update finds a row.
  ASSERT_TRUE(s.cache_put(kNsA, "item", "payload", std::nullopt));
  ASSERT_TRUE(s.outbox_enqueue(kNsA, "action-1", "task.update", "{}"));
  // A full namespace, so that a put trims first.
  auto raw_db = raw();
  // 250 rows under kNsB's hashed namespace, inserted through the raw connection so none are
  // recorded; a put there then runs the trim before its upsert.
  for (int i = 0; i < 250; ++i) {
    raw_db.exec("insert into cache_items values('" + scope_hash(kNsB) + "','k" + std::to_string(i) +
                "',zeroblob(12),zeroblob(16),1,null)");
  }

  struct Case {
    const char* name;
    std::function<bool()> call;
    std::vector<std::string> statements;
  };
  // Cases run in order and share state: "outbox succeeded" deletes the "action-2" that the enqueue
  // case added, and only the final clear opens an explicit transaction around its three deletes.
  const Case cases[] = {
      {"cache get", [&] { return s.cache_get(kNsA, "item").has_value(); }, {kRead}},
      {"cache put", [&] { return s.cache_put(kNsA, "other", "p", 5).has_value(); }, {kCacheCount, kUpsert}},
      {"cache put into a full namespace",
       [&] { return s.cache_put(kNsB, "new", "p", std::nullopt).has_value(); },
       {kCacheCount, kTrim, kUpsert}},
      {"outbox enqueue",
       [&] { return s.outbox_enqueue(kNsA, "action-2", "t", "{}").has_value(); },
       {kOutboxCount, kEnqueue}},
      {"outbox pending", [&] { return s.outbox_pending(kNsA).has_value(); }, {kDue}},
      {"outbox failed", [&] { return s.outbox_failed(kNsA, "action-1", "offline").has_value(); }, {kFailed}},
      {"outbox succeeded", [&] { return s.outbox_succeeded(kNsA, "action-2").has_value(); }, {kSucceeded}},
      {"offline configure",
       [&] { return s.offline_configure(kNsA, "Team", "correct horse battery").has_value(); },
       {kConfigure}},
      {"offline accounts", [&] { return s.list_offline_accounts().has_value(); }, {kListing}},
      {"cache clear",
       [&] { return s.cache_clear_scope(kNsA).has_value(); },
       {"BEGIN DEFERRED", "delete from cache_items where namespace=?1",
        "delete from mutation_outbox where namespace=?1", "delete from offline_accounts where scope_key=?1", "COMMIT"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing before each call keeps only the statements that this call started.
    g_sent.clear();
    ASSERT_TRUE(c.call());
    EXPECT_EQ(g_sent, c.statements);
  }
}

}  // namespace
}  // namespace velmora::store::testing
