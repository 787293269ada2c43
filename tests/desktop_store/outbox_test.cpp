/*
 * Tests the DesktopStore outbox: enqueue validates namespace, action and type, enforces the
 * payload size and a per-namespace row limit, and seals the payload bound to
 * "outbox:<namespace>:<action>:<type>" in a row keyed by scope_hash. pending opens the due rows of
 * one namespace, oldest first and at most 100. failed counts an attempt, keeps the message cut to
 * 500 characters and makes the row due 15 seconds after the report, while succeeded deletes the
 * row. The fixture's settable clock drives due times, and raw database access lets tests inspect,
 * fill and tamper with rows.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "desktop_store/scope.hpp"
#include "platform/base64.hpp"
#include "store_fixture.hpp"

namespace velmora::store::testing {
namespace {

// These are the store's error messages, compared verbatim.
constexpr const char* kBadAction = "ongeldige desktop outboxactie";
constexpr const char* kFull = "desktop outboxlimiet bereikt";
constexpr const char* kOpenFailed = "desktop payload kon niet worden ontsleuteld";

using OutboxTest = StoreTest;

// Rows that only count: fill-0000, fill-0001, ... due at `due`, created at 1.
void fill_outbox(RawDb& raw, std::string_view ns, int rows, std::int64_t due) {
  raw.exec("with recursive seq(i) as (select 0 union all select i+1 from seq where i<" + std::to_string(rows - 1) +
           ") insert into mutation_outbox(action_id,namespace,mutation_type,nonce,ciphertext,next_attempt_at,"
           "created_at) select printf('fill-%04d',i),'" +
           scope_hash(ns) + "','t',zeroblob(12),zeroblob(16)," + std::to_string(due) + ",1 from seq");
}

std::vector<std::string> ids_of(const std::vector<OutboxItem>& items) {
  std::vector<std::string> ids;
  for (const auto& item : items) ids.push_back(item.action_id);
  return ids;
}

// The column and the action id are spliced into the SQL text, and the tests pass only their own
// literals.
std::string column_of(RawDb& raw, std::string_view column, std::string_view action_id) {
  return raw.text("select " + std::string(column) + " from mutation_outbox where action_id='" +
                  std::string(action_id) + "'");
}

// The second action is queued one second later. pending returns both rows with attempts 0 and
// their enqueue times, oldest first.
TEST_F(OutboxTest, AQueuedMutationIsDueAtOnceWithItsFields) {
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "a-1", "task.update", "{\"titel\":\"één € 😀 — twintig\"}"));
  clock_.advance(1);
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "a-2", "task.delete", ""));
  auto due = store_->outbox_pending(kNsA);
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(*due, (std::vector<OutboxItem>{
                      {"a-1", "task.update", "{\"titel\":\"één € 😀 — twintig\"}", 0, kStartTime},
                      {"a-2", "task.delete", "", 0, kStartTime + 1},
                  }));
  auto raw_db = raw();
  EXPECT_EQ(column_of(raw_db, "namespace", "a-1"), scope_hash(kNsA));
  EXPECT_EQ(column_of(raw_db, "quote(last_error)", "a-1"), "NULL");
  // An empty payload seals to 16 bytes of ciphertext.
  EXPECT_EQ(column_of(raw_db, "length(ciphertext)", "a-2"), "16");
  // Listing changes nothing; other namespaces, letter case included, see nothing.
  EXPECT_EQ(store_->outbox_pending(kNsA).value(), *due);
  EXPECT_TRUE(store_->outbox_pending(kNsUpperA).value().empty());
  EXPECT_TRUE(store_->outbox_pending(kNsB).value().empty());
}

// The associated data is spelled out here rather than built by the code under test:
// sealing and opening under the same wrong form would pass any round trip.
TEST_F(OutboxTest, APayloadIsBoundToTheNamespaceItselfAndTheRowsIdentifiers) {
  // The payload key is read from the fixture's credential store as base64, so the test can open
  // the row itself.
  auto key = platform::base64_decode(*credentials_.peek(APP_IDENTIFIER, PAYLOAD_KEY_USER));
  ASSERT_TRUE(key);
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "a-1", "task.update", "queued"));
  auto raw_db = raw();
  const auto nonce = unhex(column_of(raw_db, "hex(nonce)", "a-1"));
  const auto sealed = unhex(column_of(raw_db, "hex(ciphertext)", "a-1"));
  auto opened = decrypt_payload(*key, "outbox:" + kNsA + ":a-1:task.update", nonce, sealed);
  ASSERT_TRUE(opened) << opened.error().message;
  EXPECT_EQ(*opened, "queued");

  // And the listing opens a row sealed here.
  auto forged = encrypt_payload(*key, "outbox:" + kNsA + ":a-2:task.move", "forged");
  ASSERT_TRUE(forged);
  raw_db.exec("insert into mutation_outbox(action_id,namespace,mutation_type,nonce,ciphertext,created_at) "
              "values('a-2','" + scope_hash(kNsA) + "','task.move',x'" + hex(forged->nonce) + "',x'" +
              hex(forged->ciphertext()) + "'," + std::to_string(kStartTime + 1) + ")");
  auto due = store_->outbox_pending(kNsA);
  ASSERT_TRUE(due) << due.error().message;
  EXPECT_EQ(*due, (std::vector<OutboxItem>{{"a-1", "task.update", "queued", 0, kStartTime},
                                           {"a-2", "task.move", "forged", 0, kStartTime + 1}}));
}

// Every case passes an oversized payload, so a refusal with the action message shows that the
// identifiers are checked before the payload size.
TEST_F(OutboxTest, BadArgumentsAreRefusedAndChangeNothing) {
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "kept", "type", "payload"));
  const std::string before = raw().dump();
  const std::string too_large(MAX_PAYLOAD_BYTES + 1, 'x');
  struct Case {
    std::string name, ns, action_id, mutation_type;
  };
  const Case cases[] = {
      {"namespace of 72 bytes", kNsA.substr(1), "a", "t"},
      {"namespace with a second colon", kNsA.substr(0, 72) + ":", "a", "t"},
      {"empty action", kNsA, "", "t"},
      {"action of 65 bytes", kNsA, std::string(65, 'a'), "t"},
      {"action with a space", kNsA, "a b", "t"},
      {"action with a non-ASCII digit", kNsA, "\xd9\xa1", "t"},
      {"empty type", kNsA, "a", ""},
      {"type of 81 bytes", kNsA, "a", std::string(81, 't')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto enqueued = store_->outbox_enqueue(c.ns, c.action_id, c.mutation_type, too_large);
    ASSERT_FALSE(enqueued);
    EXPECT_EQ(enqueued.error().message, kBadAction);
    // succeeded and failed take no mutation type, so they are tried only in cases where the type
    // alone would pass, leaving the namespace or action as the fault.
    if (!c.mutation_type.empty() && c.mutation_type.size() <= MAX_MUTATION_TYPE_LEN) {
      EXPECT_EQ(store_->outbox_succeeded(c.ns, c.action_id).error().message, kBadAction);
      EXPECT_EQ(store_->outbox_failed(c.ns, c.action_id, "boom").error().message, kBadAction);
    }
    EXPECT_EQ(raw().dump(), before);
  }
  // pending with a bad namespace answers with the scope message, not the action message.
  EXPECT_EQ(store_->outbox_pending(kNsA.substr(1)).error().message, "ongeldige desktop cachenscope");

  // The longest identifiers pass.
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, std::string(64, 'a'), std::string(80, 't'), "p"));
  ASSERT_TRUE(store_->outbox_failed(kNsA, std::string(64, 'a'), "x"));
  ASSERT_TRUE(store_->outbox_succeeded(kNsA, std::string(64, 'a')));
}

TEST_F(OutboxTest, ANamespaceHoldsAtMostAThousandRows) {
  auto raw_db = raw();
  // None of them is due: the limit counts every row.
  fill_outbox(raw_db, kNsA, 999, kStartTime + 3600);
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "last", "t", "p"));
  EXPECT_EQ(raw_db.count("select count(*) from mutation_outbox"), 1000);

  const std::string before = raw_db.dump();
  struct Case {
    std::string action_id, payload, message;
  };
  // Re-queuing "last" is refused as full, so the limit is checked before the known-action rule.
  // The oversized payload gets the size message even in a full namespace, so the size is checked
  // before the limit.
  const Case cases[] = {
      {"one-more", "p", kFull},
      {"last", "p", kFull},       // already queued: the limit comes first
      {"fill-0000", "p", kFull},  // not due either
      {"one-more", std::string(MAX_PAYLOAD_BYTES + 1, 'x'), "desktop payload is te groot"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action_id);
    auto enqueued = store_->outbox_enqueue(kNsA, c.action_id, "t", c.payload);
    ASSERT_FALSE(enqueued);
    EXPECT_EQ(enqueued.error().message, c.message);
  }
  EXPECT_EQ(raw_db.dump(), before);
  // The limit is per namespace, so kNsB still has room.
  ASSERT_TRUE(store_->outbox_enqueue(kNsB, "one-more", "t", "p"));

  // Room again after one delivery.
  ASSERT_TRUE(store_->outbox_succeeded(kNsA, "fill-0000"));
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "again", "t", "p"));
}

// The repeat differs in type, payload and time, yet the row keeps its first type, payload, attempt
// count and last error, and the call still succeeds.
TEST_F(OutboxTest, QueuingAKnownActionAgainChangesNothing) {
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "x", "task.update", "first"));
  ASSERT_TRUE(store_->outbox_failed(kNsA, "x", "offline"));
  const std::string before = raw().dump();
  clock_.advance(20);
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "x", "task.delete", "second"));
  EXPECT_EQ(raw().dump(), before);
  EXPECT_EQ(store_->outbox_pending(kNsA).value(),
            (std::vector<OutboxItem>{{"x", "task.update", "first", 1, kStartTime}}));
}

// An action id held by kNsA is not queued for kNsB. failed and succeeded under kNsB leave kNsA's
// row alone, and all three calls report success.
TEST_F(OutboxTest, AnActionHeldByAnotherNamespaceIsNeitherQueuedNorTouched) {
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "x", "t", "of a"));
  const std::string before = raw().dump();
  ASSERT_TRUE(store_->outbox_enqueue(kNsB, "x", "t", "of b"));
  ASSERT_TRUE(store_->outbox_failed(kNsB, "x", "boom"));
  ASSERT_TRUE(store_->outbox_succeeded(kNsB, "x"));
  EXPECT_TRUE(store_->outbox_pending(kNsB).value().empty());
  EXPECT_EQ(raw().dump(), before);
  EXPECT_EQ(store_->outbox_pending(kNsA).value(), (std::vector<OutboxItem>{{"x", "t", "of a", 0, kStartTime}}));
  // Unknown identifiers are answered the same way.
  ASSERT_TRUE(store_->outbox_failed(kNsA, "unknown", "boom"));
  ASSERT_TRUE(store_->outbox_succeeded(kNsA, "unknown"));
  EXPECT_EQ(raw().dump(), before);
}

// Each failure adds one attempt, stores the message and makes the row due exactly 15 seconds after
// the report, without growing the delay. The row is still not due at +14 and is due at +15.
TEST_F(OutboxTest, AFailedMutationReturnsFifteenSecondsLaterEveryTime) {
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "x", "t", "p"));
  clock_.advance(1);
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "y", "t", "q"));
  for (std::int64_t attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    const std::int64_t reported = clock_.now_secs();
    ASSERT_TRUE(store_->outbox_failed(kNsA, "x", "poging " + std::to_string(attempt)));
    EXPECT_EQ(ids_of(store_->outbox_pending(kNsA).value()), std::vector<std::string>{"y"});
    clock_.set(reported + 14);
    EXPECT_EQ(ids_of(store_->outbox_pending(kNsA).value()), std::vector<std::string>{"y"});
    clock_.set(reported + 15);
    auto due = store_->outbox_pending(kNsA).value();
    ASSERT_EQ(due.size(), 2u);
    EXPECT_EQ(due[0], (OutboxItem{"x", "t", "p", attempt, kStartTime}));
    EXPECT_EQ(raw().text("select last_error from mutation_outbox where action_id='x'"),
              "poging " + std::to_string(attempt));
  }
  // A report for a row that is not yet due sets its due time again.
  ASSERT_TRUE(store_->outbox_failed(kNsA, "x", "a"));
  clock_.advance(10);
  ASSERT_TRUE(store_->outbox_failed(kNsA, "x", "b"));
  clock_.advance(10);
  EXPECT_EQ(ids_of(store_->outbox_pending(kNsA).value()), std::vector<std::string>{"y"});
  clock_.advance(5);
  EXPECT_EQ(store_->outbox_pending(kNsA).value().at(0).attempts, 5);

  // A delivered row is deleted rather than marked.
  ASSERT_TRUE(store_->outbox_succeeded(kNsA, "x"));
  EXPECT_EQ(ids_of(store_->outbox_pending(kNsA).value()), std::vector<std::string>{"y"});
  EXPECT_EQ(raw().count("select count(*) from mutation_outbox where action_id='x'"), 0);
}

// The cut counts characters, not bytes. For "two bytes", z plus 600 é is 601 characters, and 500
// are kept: z plus 499 é, 999 bytes. "four bytes, 499 in all" fits and is kept whole. SQLite's
// length() on text counts characters, hence kept+1.
TEST_F(OutboxTest, AFailureMessageKeepsItsFirstFiveHundredCharacters) {
  // The message is "z" followed by `repeat` copies of one character; the leading
  // one-byte "z" moves every later character boundary off its natural alignment.
  struct Case {
    std::string name, unit;
    std::size_t repeat, kept;
  };
  const Case cases[] = {
      {"ASCII, 500 in all", "a", 499, 499},
      {"ASCII, 601 in all", "a", 600, 499},
      {"two bytes", "\xc3\xa9", 600, 499},
      {"three bytes, 501 in all", "\xe2\x82\xac", 500, 499},
      {"four bytes", "\xf0\x9f\x98\x80", 600, 499},
      {"four bytes, 499 in all", "\xf0\x9f\x98\x80", 498, 498},
  };
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "x", "t", "p"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string message = "z", expected = "z";
    for (std::size_t i = 0; i < c.repeat; ++i) message += c.unit;
    for (std::size_t i = 0; i < c.kept; ++i) expected += c.unit;
    ASSERT_TRUE(store_->outbox_failed(kNsA, "x", message));
    auto raw_db = raw();
    EXPECT_EQ(column_of(raw_db, "last_error", "x"), expected);
    EXPECT_EQ(column_of(raw_db, "length(last_error)", "x"), std::to_string(c.kept + 1));
  }
  // An empty message is stored as an empty text, not as NULL.
  ASSERT_TRUE(store_->outbox_failed(kNsA, "x", ""));
  auto raw_db = raw();
  EXPECT_EQ(column_of(raw_db, "quote(last_error)", "x"), "''");
}

// Row m-i is created at kStartTime-i, so m-149 is oldest. The 100 oldest are m-149 down to m-50,
// in that order, and listing again returns the same 100.
TEST_F(OutboxTest, OneListingReturnsTheHundredOldestDueRows) {
  for (int i = 0; i < 150; ++i) {
    // Queued newest first, so that the order comes from created_at and not from insertion.
    clock_.set(kStartTime - i);
    ASSERT_TRUE(store_->outbox_enqueue(kNsA, "m-" + std::to_string(i), "t", std::string(20 + i, 'p')));
  }
  clock_.set(kStartTime);
  auto first = store_->outbox_pending(kNsA);
  ASSERT_TRUE(first) << first.error().message;
  ASSERT_EQ(first->size(), 100u);
  for (int k = 0; k < 100; ++k) {
    const int i = 149 - k;
    EXPECT_EQ((*first)[k], (OutboxItem{"m-" + std::to_string(i), "t", std::string(20 + i, 'p'), 0, kStartTime - i}));
  }
  EXPECT_EQ(store_->outbox_pending(kNsA).value(), *first);
}

// One row that fails to open fails the whole listing for its namespace, while leaving the database
// unchanged and kNsB's listing working. Changes to the ciphertext, nonce, action or type all fail
// the sealed open with one message. A 13-byte nonce and wrongly typed or non-UTF-8 columns fail
// earlier with their own messages.
TEST_F(OutboxTest, ARowThatNoLongerOpensFailsItsNamespacesWholeListing) {
  struct Case {
    std::string name, tamper, message;
  };
  const Case cases[] = {
      {"changed ciphertext", "update mutation_outbox set ciphertext=randomblob(length(ciphertext)) where action_id='bad'",
       kOpenFailed},
      {"changed nonce", "update mutation_outbox set nonce=randomblob(12) where action_id='bad'", kOpenFailed},
      {"nonce of 13 bytes", "update mutation_outbox set nonce=randomblob(13) where action_id='bad'",
       "ongeldige desktop nonce"},
      {"changed action", "update mutation_outbox set action_id='bad2' where action_id='bad'", kOpenFailed},
      {"changed type", "update mutation_outbox set mutation_type='other' where action_id='bad'", kOpenFailed},
      {"payload stored as text", "update mutation_outbox set ciphertext='text' where action_id='bad'",
       "Invalid column type Text at index: 3, name: ciphertext"},
      {"action not UTF-8", "update mutation_outbox set action_id=cast(x'62ff' as text) where action_id='bad'",
       "Invalid UTF-8 text at index: 0, name: action_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing both namespaces at the start of each case keeps tampered rows from the previous
    // case out of the listing.
    ASSERT_TRUE(store_->cache_clear_scope(kNsA));
    ASSERT_TRUE(store_->outbox_enqueue(kNsA, "good", "t", "1"));
    clock_.advance(1);
    ASSERT_TRUE(store_->outbox_enqueue(kNsA, "bad", "t", "2"));
    ASSERT_TRUE(store_->outbox_enqueue(kNsB, "other", "t", "3"));
    raw().exec(c.tamper);
    const std::string before = raw().dump();
    auto due = store_->outbox_pending(kNsA);
    ASSERT_FALSE(due);
    EXPECT_EQ(due.error().message, c.message);
    EXPECT_EQ(raw().dump(), before);
    EXPECT_EQ(ids_of(store_->outbox_pending(kNsB).value()), std::vector<std::string>{"other"});
    ASSERT_TRUE(store_->cache_clear_scope(kNsB));
  }

  // Holding the bad row back, or delivering it, makes the listing work again.
  ASSERT_TRUE(store_->cache_clear_scope(kNsA));
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "good", "t", "1"));
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "bad", "t", "2"));
  raw().exec("update mutation_outbox set nonce=randomblob(12) where action_id='bad'");
  // Reporting the bad row as failed moves its due time 15 seconds ahead, so the listing works
  // until then, fails again at +15 and recovers once the row is delivered and deleted.
  ASSERT_TRUE(store_->outbox_failed(kNsA, "bad", "kapot"));
  EXPECT_EQ(ids_of(store_->outbox_pending(kNsA).value()), std::vector<std::string>{"good"});
  clock_.advance(15);
  EXPECT_FALSE(store_->outbox_pending(kNsA));
  ASSERT_TRUE(store_->outbox_succeeded(kNsA, "bad"));
  EXPECT_EQ(ids_of(store_->outbox_pending(kNsA).value()), std::vector<std::string>{"good"});
}

TEST_F(OutboxTest, AClockBeforeTheEpochReadsAsZero) {
  // With the clock at zero, created_at is 0 and a failure makes the row due at 15.
  clock_.set(0);
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "x", "t", "p"));
  EXPECT_EQ(store_->outbox_pending(kNsA).value(), (std::vector<OutboxItem>{{"x", "t", "p", 0, 0}}));
  ASSERT_TRUE(store_->outbox_failed(kNsA, "x", "boom"));
  EXPECT_EQ(raw().text("select next_attempt_at from mutation_outbox"), "15");
  clock_.set(14);
  EXPECT_TRUE(store_->outbox_pending(kNsA).value().empty());
  clock_.set(15);
  EXPECT_EQ(store_->outbox_pending(kNsA).value().size(), 1u);
}

// Valid calls all fail with the lock's message. An empty action and an oversized payload still get
// their own messages, so those checks run before the lock is taken, and the row count stays 1.
TEST_F(OutboxTest, APoisonedLockFailsEveryOperationAfterItsChecksAndSealing) {
  ASSERT_TRUE(store_->outbox_enqueue(kNsA, "x", "t", "p"));
  store_->poison_database_lock_for_testing();
  const std::string locked = "desktopcache is vergrendeld";
  EXPECT_EQ(store_->outbox_enqueue(kNsA, "y", "t", "p").error().message, locked);
  EXPECT_EQ(store_->outbox_pending(kNsA).error().message, locked);
  EXPECT_EQ(store_->outbox_succeeded(kNsA, "x").error().message, locked);
  EXPECT_EQ(store_->outbox_failed(kNsA, "x", "m").error().message, locked);
  EXPECT_EQ(store_->outbox_enqueue(kNsA, "", "t", "p").error().message, kBadAction);
  EXPECT_EQ(store_->outbox_enqueue(kNsA, "y", "t", std::string(MAX_PAYLOAD_BYTES + 1, 'x')).error().message,
            "desktop payload is te groot");
  EXPECT_EQ(raw().count("select count(*) from mutation_outbox"), 1);
}

}  // namespace
}  // namespace velmora::store::testing
