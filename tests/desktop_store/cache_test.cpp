/*
 * Tests the desktop store's encrypted cache. cache_put seals a payload under its namespace's scope
 * hash, and cache_get opens it again while hiding items whose expiry has passed on the fixture
 * clock. cache_clear_scope removes a namespace's cache, outbox and offline-account rows and its
 * unlock credential. Each test drives the store through its public calls, then inspects or tampers
 * with the same SQLite file over a second connection from raw(). That connection's dump() compares
 * whole-database state before and after a refused or failed call.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "desktop_store/scope.hpp"
#include "platform/base64.hpp"
#include "store_fixture.hpp"

namespace velmora::store::testing {
namespace {

// Expected verbatim whenever a namespace or key fails validation, whichever call received it.
constexpr const char* kBadScope = "ongeldige desktop cachenscope";
// Expected verbatim when a stored row's nonce has the right size but its ciphertext does not open
// under the store's payload key.
constexpr const char* kOpenFailed = "desktop payload kon niet worden ontsleuteld";

using CacheTest = StoreTest;

// Rows that only count and trim: k000, k001, ... with updated_at = first + i. Rows
// from index `expired_from` on carry an expiry in the past.
void fill_cache(RawDb& raw, std::string_view ns, int rows, std::int64_t first, int expired_from) {
  // The recursive CTE yields i from 0 to rows-1, so rows must be at least 1. With rows=250,
  // first=1000 and expired_from=25, it writes k000..k249 with updated_at 1000..1249, and k025
  // onward get expires_at 1. The zeroed 12-byte nonce and 16-byte ciphertext match the stored
  // sizes but never open; the trim tests only count these rows.
  raw.exec("with recursive seq(i) as (select 0 union all select i+1 from seq where i<" + std::to_string(rows - 1) +
           ") insert into cache_items(namespace,cache_key,nonce,ciphertext,updated_at,expires_at) select '" +
           scope_hash(ns) + "',printf('k%03d',i),zeroblob(12),zeroblob(16)," + std::to_string(first) +
           "+i,case when i>=" + std::to_string(expired_from) + " then 1 else null end from seq");
}

// Builds the same k%03d name that fill_cache's printf writes, so 7 gives "k007". The buffer fits
// every index the tests use (0 to 249).
std::string key_name(int i) {
  char name[8];
  std::snprintf(name, sizeof name, "k%03d", i);
  return name;
}

// The table stores the scope hash rather than the namespace text, so the filter compares against
// scope_hash(ns).
std::int64_t rows_of(RawDb& raw, std::string_view ns) {
  return raw.count("select count(*) from cache_items where namespace='" + scope_hash(ns) + "'");
}

// The payload mixes accented letters, a euro sign and an emoji, so multibyte UTF-8 must survive
// sealing. updated_at is the clock at the put and expires_at is stored as given.
TEST_F(CacheTest, PutThenGetReturnsTheItemSealedUnderTheScopeHash) {
  ASSERT_TRUE(store_->cache_put(kNsA, "planner/week:12", "{\"tekst\":\"één € 😀\"}", kStartTime + 60));
  auto item = store_->cache_get(kNsA, "planner/week:12");
  ASSERT_TRUE(item) << item.error().message;
  ASSERT_TRUE(item->has_value());
  EXPECT_EQ(**item, (CacheItem{"{\"tekst\":\"één € 😀\"}", kStartTime, kStartTime + 60}));

  // These raw checks show three things: the namespace column holds the hash, the nonce is 12
  // bytes, and the plaintext word does not appear anywhere in the ciphertext (instr gives 0).
  auto raw_db = raw();
  EXPECT_EQ(raw_db.text("select namespace from cache_items"), scope_hash(kNsA));
  EXPECT_EQ(raw_db.count("select length(nonce) from cache_items"), 12);
  EXPECT_EQ(raw_db.count("select instr(ciphertext, cast('tekst' as blob)) from cache_items"), 0);
  // Namespaces that differ in letter case are different scopes; keys compare byte for byte.
  EXPECT_EQ(store_->cache_get(kNsUpperA, "planner/week:12").value(), std::nullopt);
  EXPECT_EQ(store_->cache_get(kNsA, "PLANNER/week:12").value(), std::nullopt);
  // A namespace with no rows yields an empty optional, not an error.
  EXPECT_EQ(store_->cache_get(kNsB, "missing").value(), std::nullopt);
}

TEST_F(CacheTest, PayloadsOfEveryLengthRoundTrip) {
  ASSERT_TRUE(store_->cache_put(kNsA, "empty", "", std::nullopt));
  // An empty payload still stores 16 ciphertext bytes, so the ciphertext is never empty.
  EXPECT_EQ(raw().count("select length(ciphertext) from cache_items where cache_key='empty'"), 16);
  EXPECT_EQ(store_->cache_get(kNsA, "empty").value(), (CacheItem{"", kStartTime, std::nullopt}));
  // Around the sizes where a string leaves its inline buffer.
  for (std::size_t n : {1, 11, 12, 15, 16, 17, 23, 29, 30, 31, 32, 33, 64, 4096}) {
    SCOPED_TRACE(n);
    // The fill letter changes with n, so each put of "sized" differs from the last; n=16 gives
    // 'q'.
    const std::string payload(n, static_cast<char>('a' + n % 26));
    ASSERT_TRUE(store_->cache_put(kNsA, "sized", payload, std::nullopt));
    auto item = store_->cache_get(kNsA, "sized");
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->value().payload, payload);
  }

  // The payload is exactly MAX_PAYLOAD_BYTES bytes and ends in a four-byte emoji. The limit is
  // therefore counted in bytes and is inclusive.
  std::string largest(MAX_PAYLOAD_BYTES, 'x');
  largest.replace(largest.size() - 4, 4, "😀");
  ASSERT_TRUE(store_->cache_put(kNsA, "largest", largest, std::nullopt));
  auto item = store_->cache_get(kNsA, "largest");
  ASSERT_TRUE(item && item->has_value());
  EXPECT_TRUE((*item)->payload == largest);

  // Every seal draws a new nonce: an unchanged nonce means an unchanged row.
  const std::string nonce_sql = "select hex(nonce) from cache_items where cache_key='largest'";
  const std::string before = raw().text(nonce_sql);
  // One byte over the limit is refused with the size message. The unchanged nonce then shows the
  // existing row was not rewritten.
  auto too_large = store_->cache_put(kNsA, "largest", largest + "x", std::nullopt);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message, "desktop payload is te groot");
  EXPECT_EQ(raw().text(nonce_sql), before);
}

// An item is visible only while now < expires_at: an expiry equal to now already hides it. The
// extreme values check that neither end of the int64 range misbehaves. Each put replaces the same
// row, and a hidden item is not deleted on read, so the table keeps exactly one row.
TEST_F(CacheTest, ExpiryHidesTheItemFromItsSecondOnButKeepsTheRow) {
  struct Case {
    std::optional<std::int64_t> expires_at;
    bool visible;
  };
  const std::int64_t now = kStartTime;
  const Case cases[] = {
      {std::nullopt, true},
      {now + 1, true},
      {std::numeric_limits<std::int64_t>::max(), true},
      {now, false},
      {now - 1, false},
      {0, false},
      {-5, false},
      {std::numeric_limits<std::int64_t>::min(), false},
  };
  for (const auto& c : cases) {
    // Labels each case by its expiry, or "none" when there is no expiry.
    SCOPED_TRACE(c.expires_at ? std::to_string(*c.expires_at) : "none");
    ASSERT_TRUE(store_->cache_put(kNsA, "item", "payload", c.expires_at));
    auto item = store_->cache_get(kNsA, "item");
    ASSERT_TRUE(item) << item.error().message;
    EXPECT_EQ(item->has_value(), c.visible);
    if (item->has_value()) {
      EXPECT_EQ((*item)->expires_at, c.expires_at);
    }
    EXPECT_EQ(raw().count("select count(*) from cache_items"), 1);
  }

  // Visible during its last second, hidden from the next.
  ASSERT_TRUE(store_->cache_put(kNsA, "item", "payload", now + 1));
  // Now equals the expiry, so the item reads as none while its row and stored expiry stay intact.
  clock_.advance(1);
  EXPECT_EQ(store_->cache_get(kNsA, "item").value(), std::nullopt);
  EXPECT_EQ(raw().text("select expires_at from cache_items"), std::to_string(now + 1));
}

TEST_F(CacheTest, APutReplacesPayloadTimeAndExpiry) {
  ASSERT_TRUE(store_->cache_put(kNsA, "item", "first", kStartTime + 10));
  // After 5 seconds, the second put stamps kStartTime+5 and drops the expiry. The raw text of a
  // NULL column reads "NULL".
  clock_.advance(5);
  ASSERT_TRUE(store_->cache_put(kNsA, "item", "second", std::nullopt));
  EXPECT_EQ(store_->cache_get(kNsA, "item").value(), (CacheItem{"second", kStartTime + 5, std::nullopt}));
  EXPECT_EQ(raw().text("select expires_at from cache_items"), "NULL");

  // An expired key written again with a future expiry is readable again.
  ASSERT_TRUE(store_->cache_put(kNsA, "item", "third", kStartTime + 6));
  // The clock reaches kStartTime+15, past the expiry at +6. The rewrite then stamps +15 and
  // becomes visible again.
  clock_.advance(10);
  EXPECT_EQ(store_->cache_get(kNsA, "item").value(), std::nullopt);
  ASSERT_TRUE(store_->cache_put(kNsA, "item", "fourth", kStartTime + 100));
  EXPECT_EQ(store_->cache_get(kNsA, "item").value(), (CacheItem{"fourth", kStartTime + 15, kStartTime + 100}));
}

// By the cases, a namespace needs a first part of exactly 36 characters from a set without 'g',
// then a colon at index 36, with no trailing line break or non-ASCII byte. A key needs 1 to
// MAX_CACHE_KEY_LEN bytes and no space, plus sign or non-ASCII byte.
TEST_F(CacheTest, BadArgumentsAreRefusedBeforeAnyOtherWork) {
  struct Case {
    std::string name, ns, key;
  };
  const Case cases[] = {
      {"empty namespace", "", "key"},
      {"no colon", kNsA.substr(0, 36) + kNsA.substr(37), "key"},
      {"part of 35", kNsA.substr(1), "key"},
      {"part of 37", "0" + kNsA, "key"},
      {"letter g", "g" + kNsA.substr(1), "key"},
      {"trailing line break", kNsA + "\n", "key"},
      {"non-ASCII", "\xc3\xa9" + kNsA.substr(2), "key"},
      {"empty key", kNsA, ""},
      {"key of 257 bytes", kNsA, std::string(257, 'k')},
      {"key with a space", kNsA, "a b"},
      {"key with a plus", kNsA, "a+b"},
      {"key with a non-ASCII letter", kNsA, "\xc3\xa4"},
  };
  // A row kept from before lets dump() prove that no refused call wrote anything.
  ASSERT_TRUE(store_->cache_put(kNsA, "key", "kept", std::nullopt));
  const std::string before = raw().dump();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto get = store_->cache_get(c.ns, c.key);
    ASSERT_FALSE(get);
    EXPECT_EQ(get.error().message, kBadScope);
    // The oversized payload is never looked at.
    auto put = store_->cache_put(c.ns, c.key, std::string(MAX_PAYLOAD_BYTES + 1, 'x'), std::nullopt);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message, kBadScope);
    // Clearing takes no key, so key-only cases have a valid namespace and would clear it; those
    // are skipped.
    if (c.ns != kNsA) {
      auto clear = store_->cache_clear_scope(c.ns);
      ASSERT_FALSE(clear);
      EXPECT_EQ(clear.error().message, kBadScope);
    }
    EXPECT_EQ(raw().dump(), before);
  }

  // A key of exactly MAX_CACHE_KEY_LEN bytes and the key "/" are both accepted, so the length
  // limit is inclusive and a slash is allowed.
  const std::string longest(MAX_CACHE_KEY_LEN, 'k');
  ASSERT_TRUE(store_->cache_put(kNsA, longest, "p", std::nullopt));
  EXPECT_TRUE(store_->cache_get(kNsA, longest).value().has_value());
  ASSERT_TRUE(store_->cache_put(kNsA, "/", "p", std::nullopt));
  EXPECT_TRUE(store_->cache_get(kNsA, "/").value().has_value());
}

// Before a write, a namespace holding 250 or more rows loses its 25 rows with the oldest
// updated_at. Traces: 249+1=250; 250-25+1=226; replacing survivor k100 gives 225; k010 is trimmed
// and then written again, giving 226; 300-25+1=276.
TEST_F(CacheTest, AFullNamespaceTrimsItsTwentyFiveOldestRowsBeforeTheWrite) {
  struct Case {
    std::string name;
    int rows;
    std::string key;  // new, or one of the filled k000...
    std::int64_t rows_after;
  };
  const Case cases[] = {
      {"249 rows and a new key", 249, "new", 250},
      {"250 rows and a new key", 250, "new", 226},
      {"250 rows, replacing a survivor", 250, "k100", 225},
      {"250 rows, replacing one of the 25 oldest", 250, "k010", 226},
      // Rows left by another writer: the trim still removes 25, not down to 250.
      {"300 rows and a new key", 300, "new", 276},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->cache_clear_scope(kNsA));
    ASSERT_TRUE(store_->cache_clear_scope(kNsB));
    auto raw_db = raw();
    // The 25 oldest are live, every newer row has expired: the trim goes by age alone.
    fill_cache(raw_db, kNsA, c.rows, 1000, 25);
    // kNsB's rows have updated_at 1..10, older than any kNsA row. A trim that ignored the
    // namespace would take these first, and the count of 10 would drop.
    fill_cache(raw_db, kNsB, 10, 1, 25);

    ASSERT_TRUE(store_->cache_put(kNsA, c.key, "payload", std::nullopt));
    EXPECT_EQ(rows_of(raw_db, kNsA), c.rows_after);
    EXPECT_EQ(rows_of(raw_db, kNsB), 10);
    const bool trimmed = c.rows >= 250;
    const std::string scope = scope_hash(kNsA);
    // Counts surviving k000..k024 other than the written key. After a trim all 25 must be gone;
    // without one all 25 remain.
    EXPECT_EQ(raw_db.count("select count(*) from cache_items where namespace='" + scope +
                           "' and cache_key<'k025' and cache_key<>'" + c.key + "'"),
              trimmed ? 0 : 25);
    // k025, the oldest row not trimmed, must remain, so exactly 25 rows were removed and not 26.
    EXPECT_EQ(raw_db.count("select count(*) from cache_items where namespace='" + scope + "' and cache_key='k025'"),
              1);
    // The written key reads back with kStartTime even when it was one of the trimmed rows.
    EXPECT_EQ(store_->cache_get(kNsA, c.key).value(), (CacheItem{"payload", kStartTime, std::nullopt}));
  }
}

// Key order and age order differ here, so a trim that fell back on the table's key
// order would remove other rows.
TEST_F(CacheTest, TheTrimRemovesTheOldestRowsWhateverTheirKeys) {
  struct Case {
    std::string name;
    std::function<std::int64_t(int)> age;  // of key k<i>, i from 0 to 249
  };
  // 37 and 250 share no factor, so i*37%250 is a permutation of 0..249. For example, k001 gets 37
  // and k007 gets 259%250=9.
  const auto shuffled = [](int i) { return std::int64_t{i} * 37 % 250; };
  const Case cases[] = {
      {"ages against key order", [](int i) { return std::int64_t{249 - i}; }},
      {"ages shuffled", shuffled},
      // 20 rows of the oldest second, then 10 of the next: 5 of those 10 go.
      {"ties across the boundary",
       [&](int i) { return shuffled(i) < 20 ? std::int64_t{0} : shuffled(i) < 30 ? std::int64_t{1} : shuffled(i); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->cache_clear_scope(kNsA));
    std::string values;
    std::vector<std::int64_t> ages;
    for (int i = 0; i < 250; ++i) {
      ages.push_back(c.age(i));
      // One multi-row insert with updated_at = 1000 + age and no expiry. Only the relative ages
      // decide the trim.
      values += std::string(i ? "," : "") + "('" + scope_hash(kNsA) + "','" + key_name(i) +
                "',zeroblob(12),zeroblob(16)," + std::to_string(1000 + ages.back()) + ",null)";
    }
    auto raw_db = raw();
    raw_db.exec("insert into cache_items(namespace,cache_key,nonce,ciphertext,updated_at,expires_at) values" + values);

    ASSERT_TRUE(store_->cache_put(kNsA, "new", "payload", std::nullopt));
    std::vector<std::int64_t> sorted = ages;
    std::sort(sorted.begin(), sorted.end());
    // sorted[24] is the 25th smallest age. Rows strictly older must all go and rows strictly newer
    // must all stay. Among rows tied at the boundary, any subset may go if the total is 25. With
    // the ties case, the boundary is 1, older is 20, and 5 of the ten age-1 rows go.
    const std::int64_t boundary = sorted[24];
    int gone_at_boundary = 0, older = 0;
    for (int i = 0; i < 250; ++i) {
      const bool kept =
          raw_db.count("select count(*) from cache_items where cache_key='" + key_name(i) + "'") == 1;
      if (ages[i] < boundary) {
        ++older;
        EXPECT_FALSE(kept) << key_name(i);
      } else if (ages[i] > boundary) {
        EXPECT_TRUE(kept) << key_name(i);
      } else if (!kept) {
        ++gone_at_boundary;
      }
    }
    EXPECT_EQ(older + gone_at_boundary, 25);
    // 250 seeded rows, minus 25 trimmed, plus "new".
    EXPECT_EQ(rows_of(raw_db, kNsA), 226);
  }
}

// Each case damages only "target" and expects that key's read to fail with the case's message. The
// dump must be unchanged, so a failed read neither deletes nor repairs the row, and "other" must
// still open.
TEST_F(CacheTest, ARowThatNoLongerOpensFailsOnlyItsOwnReads) {
  // The store's own key, to forge a row with a valid tag around bytes that are not UTF-8.
  auto key = platform::base64_decode(*credentials_.peek(APP_IDENTIFIER, PAYLOAD_KEY_USER));
  ASSERT_TRUE(key);
  auto not_utf8 = encrypt_payload(*key, cache_aad(kNsA, "target"), "\xff\xfe");
  ASSERT_TRUE(not_utf8);
  // Hex forms are spliced into the x'..' blob literals of the tampering SQL below.
  const std::string forged_hex = hex(not_utf8->ciphertext());
  const std::string nonce_hex = hex(not_utf8->nonce);

  struct Case {
    std::string name, tamper, message;
  };
  const Case cases[] = {
      {"changed ciphertext byte",
       "update cache_items set ciphertext=cast((case when substr(ciphertext,1,1)=x'00' then x'01' else x'00' end)||"
       "substr(ciphertext,2) as blob) where cache_key='target'",
       kOpenFailed},
      {"changed tag", "update cache_items set ciphertext=cast(substr(ciphertext,1,length(ciphertext)-1)||(case when "
       "substr(ciphertext,-1)=x'00' then x'01' else x'00' end) as blob) where cache_key='target'",
       kOpenFailed},
      {"new nonce", "update cache_items set nonce=randomblob(12) where cache_key='target'", kOpenFailed},
      {"ciphertext of 15 bytes", "update cache_items set ciphertext=zeroblob(15) where cache_key='target'",
       kOpenFailed},
      {"nonce of 11 bytes", "update cache_items set nonce=zeroblob(11),ciphertext=x'' where cache_key='target'",
       "ongeldige desktop nonce"},
      {"nonce of 13 bytes", "update cache_items set nonce=zeroblob(13) where cache_key='target'",
       "ongeldige desktop nonce"},
      {"row of another key", "update cache_items set ciphertext=(select ciphertext from cache_items where "
                             "cache_key='other'),nonce=(select nonce from cache_items where cache_key='other') "
                             "where cache_key='target'",
       kOpenFailed},
      {"opens to bytes that are not UTF-8",
       "update cache_items set nonce=x'" + nonce_hex + "',ciphertext=x'" + forged_hex + "' where cache_key='target'",
       "ongeldige desktop payload"},
      {"nonce stored as text", "update cache_items set nonce='abcdefghijkl' where cache_key='target'",
       "Invalid column type Text at index: 0, name: nonce"},
      {"time stored as text", "update cache_items set updated_at='soon' where cache_key='target'",
       "Invalid column type Text at index: 2, name: updated_at"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both puts reseal their rows every iteration, so each case starts from freshly sealed data
    // after the previous tamper.
    ASSERT_TRUE(store_->cache_put(kNsA, "target", "secret", std::nullopt));
    ASSERT_TRUE(store_->cache_put(kNsA, "other", "fine", std::nullopt));
    raw().exec(c.tamper);
    const std::string before = raw().dump();
    auto item = store_->cache_get(kNsA, "target");
    ASSERT_FALSE(item);
    EXPECT_EQ(item.error().message, c.message);
    EXPECT_EQ(raw().dump(), before);
    EXPECT_EQ(store_->cache_get(kNsA, "other").value()->payload, "fine");
  }

  // The expiry test comes first: a damaged row that has expired reads as none.
  ASSERT_TRUE(store_->cache_put(kNsA, "target", "secret", kStartTime + 1));
  // Sixteen zero bytes would not open, but with the clock at the expiry the read returns none
  // before opening.
  raw().exec("update cache_items set ciphertext=zeroblob(16) where cache_key='target'");
  clock_.advance(1);
  EXPECT_EQ(store_->cache_get(kNsA, "target").value(), std::nullopt);
}

// Erasing the payload key credential and reopening the same directory still succeeds. The old row
// then fails to open, and a put of the same key replaces it.
TEST_F(CacheTest, RowsOfALostPayloadKeyNoLongerOpen) {
  ASSERT_TRUE(store_->cache_put(kNsA, "item", "payload", std::nullopt));
  store_.reset();
  credentials_.erase(APP_IDENTIFIER, PAYLOAD_KEY_USER);
  auto reopened = DesktopStore::open(dir_.path(), credentials_, clock_);
  ASSERT_TRUE(reopened);
  auto item = (*reopened)->cache_get(kNsA, "item");
  ASSERT_FALSE(item);
  EXPECT_EQ(item.error().message, kOpenFailed);
  // A put of the same key replaces the row.
  ASSERT_TRUE((*reopened)->cache_put(kNsA, "item", "new", std::nullopt));
  EXPECT_EQ((*reopened)->cache_get(kNsA, "item").value()->payload, "new");
}

class CacheClearTest : public StoreTest {
 protected:
  // Each namespace gets a live item, an expired item, one outbox action, one raw offline account
  // and an unlock credential. That makes four scope rows per namespace.
  void SetUp() override {
    StoreTest::SetUp();
    for (const auto& ns : {kNsA, kNsB}) {
      ASSERT_TRUE(store_->cache_put(ns, "one", "1", std::nullopt));
      // Already expired at the put, yet it still counts as a row for scope_rows and the clear.
      ASSERT_TRUE(store_->cache_put(ns, "two", "2", kStartTime - 1));
      // The action id takes the namespace's first two characters, so the two namespaces get
      // distinct ids.
      ASSERT_TRUE(store_->outbox_enqueue(ns, "action-" + ns.substr(0, 2), "type", "{}"));
      // Only scope_key matters to these tests; the zeroed nonce and ciphertext are never opened.
      raw().exec("insert into offline_accounts values('" + scope_hash(ns) + "',zeroblob(12),zeroblob(16),'label'," +
                 std::to_string(kStartTime) + ")");
      credentials_.put(APP_IDENTIFIER, unlock_credential_user(ns), "$argon2id$stand-in");
    }
  }

  // Sums the namespace's rows across all three tables; 2 cache + 1 outbox + 1 account gives 4
  // after SetUp.
  std::int64_t scope_rows(std::string_view ns) {
    const std::string h = scope_hash(ns);
    auto raw_db = raw();
    return raw_db.count("select count(*) from cache_items where namespace='" + h + "'") +
           raw_db.count("select count(*) from mutation_outbox where namespace='" + h + "'") +
           raw_db.count("select count(*) from offline_accounts where scope_key='" + h + "'");
  }
  bool has_password(std::string_view ns) {
    return credentials_.peek(APP_IDENTIFIER, unlock_credential_user(ns)).has_value();
  }
};

// Clearing kNsA removes its rows, outbox entries and credential. kNsB's rows, kNsB's credential
// and the shared payload key credential all stay.
TEST_F(CacheClearTest, ClearForgetsTheNamespaceEverywhereAndOnlyIt) {
  ASSERT_EQ(scope_rows(kNsA), 4);
  ASSERT_TRUE(store_->cache_clear_scope(kNsA));
  EXPECT_EQ(scope_rows(kNsA), 0);
  EXPECT_FALSE(has_password(kNsA));
  EXPECT_EQ(store_->outbox_pending(kNsA).value().size(), 0u);

  EXPECT_EQ(scope_rows(kNsB), 4);
  EXPECT_TRUE(has_password(kNsB));
  EXPECT_TRUE(credentials_.peek(APP_IDENTIFIER, PAYLOAD_KEY_USER).has_value());
  EXPECT_EQ(store_->cache_get(kNsB, "one").value()->payload, "1");

  // Clearing it again finds nothing to delete and no password, and still succeeds.
  EXPECT_TRUE(store_->cache_clear_scope(kNsA));
}

// The clear forgets a namespace whatever state its rows are in: no outbox row is kept
// for being undelivered, failed or not yet due, no cache row for being expired or live.
TEST_F(CacheTest, ClearRemovesEveryRowOfTheNamespaceWhateverItsStateAndOnlyThose) {
  constexpr std::int64_t now = kStartTime;
  struct Row {
    const char* state;
    const char* table;  // cache_items keyed by cache_key, mutation_outbox by action_id
    std::string key;
    std::optional<std::int64_t> expires_at;  // cache rows
    std::int64_t attempts = 0;               // outbox rows
    std::int64_t next_attempt_at = 0;
  };
  // Covers each expiry and retry state, so no state keeps a row out of the clear.
  const Row rows[] = {
      {"live, no expiry", "cache_items", "live", std::nullopt},
      {"live until later", "cache_items", "later", now + 100},
      {"expired this second", "cache_items", "expiring", now},
      {"expired long ago", "cache_items", "expired", 1},
      {"expired before 1970", "cache_items", "negative", -5},
      {"never tried", "mutation_outbox", "fresh", {}, 0, 0},
      {"failed once, held back", "mutation_outbox", "failed-once", {}, 1, now + 15},
      {"failed many times, due again", "mutation_outbox", "failed-many", {}, 40, now - 1},
      {"not yet due", "mutation_outbox", "later", {}, 2, now + 86'400},
      {"due far ahead, never tried", "mutation_outbox", "scheduled", {}, 0, std::numeric_limits<std::int64_t>::max()},
  };
  auto raw_db = raw();
  // Action identifiers are unique across namespaces, so each carries its namespace's tag.
  auto key_in = [](const Row& row, std::string_view tag) {
    // Cache keys may repeat across namespaces, while outbox ids get an "a-" or "b-" prefix.
    return std::string_view(row.table) == "cache_items" ? row.key : std::string(tag) + "-" + row.key;
  };
  for (const auto& [ns, tag] : {std::pair{kNsA, "a"}, std::pair{kNsB, "b"}}) {
    for (const auto& row : rows) {
      const std::string key = key_in(row, tag);
      if (std::string_view(row.table) == "cache_items") {
        ASSERT_TRUE(store_->cache_put(ns, key, "payload", row.expires_at));
      } else {
        ASSERT_TRUE(store_->outbox_enqueue(ns, key, "task.update", "{}"));
        // Sets attempts and next_attempt_at directly. last_error becomes 'offline' when attempts >
        // 0, and NULL otherwise because the case has no else.
        raw_db.exec("update mutation_outbox set attempts=" + std::to_string(row.attempts) + ",last_error=case when " +
                    std::to_string(row.attempts) + ">0 then 'offline' end,next_attempt_at=" +
                    std::to_string(row.next_attempt_at) + " where action_id='" + key + "'");
      }
    }
  }
  // Joins every kNsB row, nonces and ciphertexts included, into one ordered text. Equal text
  // before and after shows the clear left kNsB byte for byte unchanged.
  const std::string b_rows_sql =
      "select group_concat(r, char(10)) from (select * from (select 'c|'||cache_key||'|'||hex(nonce)||hex(ciphertext)||"
      "'|'||updated_at||'|'||quote(expires_at) as r from cache_items where namespace='" +
      scope_hash(kNsB) +
      "' order by cache_key) union all select * from (select 'o|'||action_id||'|'||hex(nonce)||hex(ciphertext)||'|'||"
      "attempts||'|'||quote(last_error)||'|'||next_attempt_at||'|'||created_at from mutation_outbox where namespace='" +
      scope_hash(kNsB) + "' order by action_id))";
  const std::string b_before = raw_db.text(b_rows_sql);

  ASSERT_TRUE(store_->cache_clear_scope(kNsA));

  // Each listed row must be gone from kNsA (count 0) and still present in kNsB (count 1).
  for (const auto& [ns, tag, kept] : {std::tuple{kNsA, "a", 0}, std::tuple{kNsB, "b", 1}}) {
    for (const auto& row : rows) {
      SCOPED_TRACE(std::string(tag) + ": " + row.state);
      const std::string key_column = std::string_view(row.table) == "cache_items" ? "cache_key" : "action_id";
      EXPECT_EQ(raw_db.count("select count(*) from " + std::string(row.table) + " where namespace='" + scope_hash(ns) +
                             "' and " + key_column + "='" + key_in(row, tag) + "'"),
                kept);
    }
  }
  EXPECT_EQ(raw_db.count("select count(*) from cache_items where namespace='" + scope_hash(kNsA) + "'"), 0);
  EXPECT_EQ(raw_db.count("select count(*) from mutation_outbox where namespace='" + scope_hash(kNsA) + "'"), 0);
  EXPECT_EQ(raw_db.text(b_rows_sql), b_before);
}

// Credential store failures on open or remove do not fail the clear: the rows are deleted and only
// the password remains.
TEST_F(CacheClearTest, CredentialStoreFailuresAreIgnoredAfterTheCommit) {
  using Op = platform::MemoryCredentialStore::Op;
  for (Op op : {Op::open, Op::remove}) {
    SCOPED_TRACE(static_cast<int>(op));
    credentials_.fail_on(op, "Platform secure storage failure: Windows error code 5");
    ASSERT_TRUE(store_->cache_clear_scope(kNsA));
    EXPECT_EQ(scope_rows(kNsA), 0);
    EXPECT_TRUE(has_password(kNsA));
    // Drops the injected failure so the next iteration starts with only its own.
    credentials_.clear_failures();
  }
}

// Each sabotage makes one delete or table lookup fail. The database error message is returned and
// the password is kept. After repair all 4 kNsA rows are back, so deletes that had already run
// were rolled back as well.
TEST_F(CacheClearTest, AFailingDeleteRollsTheWholeClearBack) {
  struct Case {
    std::string name, sabotage, repair, message;
  };
  const Case cases[] = {
      {"third delete raises", "create trigger keep before delete on offline_accounts begin select raise(abort,'kept'); end",
       "drop trigger keep", "kept"},
      {"second delete raises",
       "create trigger keep before delete on mutation_outbox begin select raise(abort,'kept'); end",
       "drop trigger keep", "kept"},
      {"third table dropped", "alter table offline_accounts rename to accounts_aside",
       "alter table accounts_aside rename to offline_accounts", "no such table: offline_accounts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    raw().exec(c.sabotage);
    auto cleared = store_->cache_clear_scope(kNsA);
    ASSERT_FALSE(cleared);
    EXPECT_EQ(cleared.error().message, c.message);
    EXPECT_TRUE(has_password(kNsA));
    // The repair comes before counting, because scope_rows reads offline_accounts, which one case
    // has renamed.
    raw().exec(c.repair);
    EXPECT_EQ(scope_rows(kNsA), 4);
    EXPECT_EQ(scope_rows(kNsB), 4);
  }
  // No transaction was left open: a later write is seen by another connection at once.
  ASSERT_TRUE(store_->cache_put(kNsA, "three", "3", std::nullopt));
  // The four seeded rows plus "three".
  EXPECT_EQ(scope_rows(kNsA), 5);
  ASSERT_TRUE(store_->cache_clear_scope(kNsA));
  EXPECT_EQ(scope_rows(kNsA), 0);
}

// A deferred foreign key of another writer makes the COMMIT itself fail, and SQLite
// then keeps the transaction open.
TEST_F(CacheClearTest, AFailingCommitRollsTheClearBack) {
  // A deferred foreign key is checked only at COMMIT. Every delete of kNsA therefore succeeds, and
  // the reference to the deleted "one" row makes the commit itself fail.
  raw().exec(
      "create table pin(ns text,cache_key text,foreign key(ns,cache_key) references "
      "cache_items(namespace,cache_key) deferrable initially deferred)");
  raw().exec("insert into pin values('" + scope_hash(kNsA) + "','one')");
  const std::string before = raw().dump();

  auto cleared = store_->cache_clear_scope(kNsA);
  ASSERT_FALSE(cleared);
  EXPECT_EQ(cleared.error().message, "FOREIGN KEY constraint failed");
  // The database is as before and the password remains, so the credential is removed only after a
  // successful commit.
  EXPECT_EQ(raw().dump(), before);
  EXPECT_TRUE(has_password(kNsA));

  // Rolled back, not left open: a later write is seen by another connection at once.
  ASSERT_TRUE(store_->cache_put(kNsA, "three", "3", std::nullopt));
  EXPECT_EQ(scope_rows(kNsA), 5);
  // Without pin the commit succeeds, and only then is the password removed.
  raw().exec("drop table pin");
  ASSERT_TRUE(store_->cache_clear_scope(kNsA));
  EXPECT_EQ(scope_rows(kNsA), 0);
  EXPECT_FALSE(has_password(kNsA));
}

// Namespace, key and payload-size checks run before the lock is taken. Invalid arguments therefore
// still get their own messages, while valid calls get the locked message.
TEST_F(CacheTest, APoisonedLockFailsEveryOperationAfterItsArgumentChecks) {
  ASSERT_TRUE(store_->cache_put(kNsA, "item", "payload", std::nullopt));
  store_->poison_database_lock_for_testing();
  const std::string locked = "desktopcache is vergrendeld";
  EXPECT_EQ(store_->cache_get(kNsA, "item").error().message, locked);
  EXPECT_EQ(store_->cache_put(kNsA, "item", "new", std::nullopt).error().message, locked);
  EXPECT_EQ(store_->cache_clear_scope(kNsA).error().message, locked);
  EXPECT_EQ(store_->cache_get("bad", "item").error().message, kBadScope);
  EXPECT_EQ(store_->cache_put(kNsA, "item", std::string(MAX_PAYLOAD_BYTES + 1, 'x'), std::nullopt).error().message,
            "desktop payload is te groot");
  // The put refused by the poisoned lock wrote nothing, so the single earlier row remains.
  EXPECT_EQ(raw().count("select count(*) from cache_items"), 1);
}

}  // namespace
}  // namespace velmora::store::testing
