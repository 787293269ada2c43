// The offline cache: sealed items per namespace and cache key, hidden (never deleted)
// once expired, at most MAX_CACHE_ITEMS rows per namespace.
#include <tuple>
#include <utility>

#include "desktop_store/desktop_store.hpp"
#include "desktop_store/scope.hpp"
#include "platform/sqlite.hpp"

namespace velmora::store {
namespace {

// At or above MAX_CACHE_ITEMS rows a put first trims; the trim's 25 rows are written
// into its statement.
constexpr std::int64_t MAX_CACHE_ITEMS = 250;

constexpr std::string_view kRead =
    "select nonce,ciphertext,updated_at,expires_at from cache_items where namespace=?1 and cache_key=?2";
constexpr std::string_view kCount = "select count(*) from cache_items where namespace=?1";
constexpr std::string_view kTrim =
    "delete from cache_items where namespace=?1 and cache_key in (select cache_key from cache_items where "
    "namespace=?1 order by updated_at limit 25)";
constexpr std::string_view kUpsert =
    "insert into cache_items(namespace,cache_key,nonce,ciphertext,updated_at,expires_at) "
    "values(?1,?2,?3,?4,?5,?6) on conflict(namespace,cache_key) do update set nonce=excluded.nonce,"
    "ciphertext=excluded.ciphertext,updated_at=excluded.updated_at,expires_at=excluded.expires_at";
constexpr std::string_view kBegin = "BEGIN DEFERRED";
constexpr std::string_view kClearItems = "delete from cache_items where namespace=?1";
constexpr std::string_view kClearOutbox = "delete from mutation_outbox where namespace=?1";
constexpr std::string_view kClearAccount = "delete from offline_accounts where scope_key=?1";
constexpr std::string_view kCommit = "COMMIT";
constexpr std::string_view kRollback = "ROLLBACK";

using platform::Blob;
using platform::Database;
using platform::Result;

// A row of kRead, as views into its statement.
struct ItemRow {
  Blob nonce;
  Blob sealed;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;

  auto columns() { return std::tie(nonce, sealed, updated_at, expires_at); }
};

// A row copied out of the statement, so that it can be opened after the lock is gone.
struct StoredItem {
  std::string nonce;
  std::string sealed;  // ciphertext with its tag; opened in place
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;
};

std::string copy_of(Blob bytes) { return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size()); }

Result<std::optional<StoredItem>> read_item(const Database& db, std::string_view scope, std::string_view cache_key) {
  auto st = db.prepare(kRead, scope, cache_key);
  if (!st) return std::unexpected(st.error());
  auto row = st->next<ItemRow>();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  return StoredItem{copy_of((*row)->nonce), copy_of((*row)->sealed), (*row)->updated_at, (*row)->expires_at};
}

// The three deletes, then the commit; the first failure stops the sequence.
Result<void> delete_scope_rows(Database& db, std::string_view scope) {
  for (auto sql : {kClearItems, kClearOutbox, kClearAccount}) {
    if (auto r = db.run(sql, scope); !r) return r;
  }
  return db.exec(kCommit);
}

}  // namespace

StoreResult<std::optional<CacheItem>> DesktopStore::cache_get(std::string_view ns, std::string_view cache_key) {
  if (!is_valid_scope(ns) || !is_valid_token(cache_key, MAX_CACHE_KEY_LEN))
    return store_fail(std::string(INVALID_CACHE_SCOPE));
  const std::string scope = scope_hash(ns);

  Result<std::optional<StoredItem>> row;
  {
    auto guard = db_.lock();
    if (!guard) return std::unexpected(guard.error());
    row = read_item(**guard, scope, cache_key);
  }
  if (!row) return store_fail(row.error());
  if (!*row) return std::nullopt;
  StoredItem& item = **row;
  if (item.expires_at && *item.expires_at <= clock_.now_secs()) return std::nullopt;

  auto payload = decrypt_payload_in_place(key(), cache_aad(ns, cache_key),
                                          {reinterpret_cast<const std::uint8_t*>(item.nonce.data()), item.nonce.size()},
                                          std::move(item.sealed));
  if (!payload) return std::unexpected(payload.error());
  return CacheItem{std::move(*payload), item.updated_at, item.expires_at};
}

StoreResult<void> DesktopStore::cache_put(std::string_view ns, std::string_view cache_key, std::string_view payload,
                                          std::optional<std::int64_t> expires_at) {
  if (!is_valid_scope(ns) || !is_valid_token(cache_key, MAX_CACHE_KEY_LEN))
    return store_fail(std::string(INVALID_CACHE_SCOPE));
  const std::string scope = scope_hash(ns);
  auto sealed = encrypt_payload(key(), cache_aad(ns, cache_key), payload);
  if (!sealed) return std::unexpected(sealed.error());

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  const Database& db = **guard;
  // Expired rows and the row of this very key count too; the trim removes 25 rows
  // whatever the count, not down to a target.
  auto count = db.query_value<std::int64_t>(kCount, scope);
  if (!count) return store_fail(count.error());
  if (count->value_or(0) >= MAX_CACHE_ITEMS) {
    if (auto r = db.run(kTrim, scope); !r) return store_fail(r.error());
  }
  const std::int64_t now = clock_.now_secs();
  return store_result(db.run(kUpsert, scope, cache_key, sealed->nonce, sealed->ciphertext(), now, expires_at));
}

StoreResult<void> DesktopStore::cache_clear_scope(std::string_view ns) {
  if (!is_valid_scope(ns)) return store_fail(std::string(INVALID_CACHE_SCOPE));
  const std::string scope = scope_hash(ns);

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  Database& db = **guard;
  if (auto r = db.exec(kBegin); !r) return store_fail(r.error());
  if (auto r = delete_scope_rows(db, scope); !r) {
    // A failed COMMIT can leave the transaction open (busy) or already rolled back.
    if (db.in_transaction()) (void)db.exec(kRollback);
    return store_fail(r.error());
  }

  // The rows are gone for good; the password is best effort and never reported.
  if (auto entry = credentials_.open(APP_IDENTIFIER, unlock_credential_user(ns)))
    (void)(*entry)->delete_credential();
  return {};
}

}  // namespace velmora::store
