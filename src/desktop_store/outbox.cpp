// The mutation outbox: sealed mutations that the page has not yet delivered, listed
// when due, forgotten when delivered, held back for a fixed delay when they fail.
#include <utility>

#include "desktop_store/desktop_store.hpp"
#include "desktop_store/scope.hpp"
#include "platform/sqlite.hpp"
#include "platform/utf8.hpp"

namespace velmora::store {
namespace {

constexpr std::string_view kInvalidAction = "ongeldige desktop outboxactie";
constexpr std::string_view kOutboxFull = "desktop outboxlimiet bereikt";

// Rows of one namespace, due or not, at which an enqueue refuses.
constexpr std::int64_t MAX_OUTBOX_ITEMS = 1000;
constexpr std::int64_t OUTBOX_RETRY_DELAY_SECS = 15;
constexpr std::size_t MAX_LAST_ERROR_CHARS = 500;
// Written into kDue.
constexpr std::size_t OUTBOX_BATCH_LIMIT = 100;

constexpr std::string_view kCount = "select count(*) from mutation_outbox where namespace=?1";
constexpr std::string_view kInsert =
    "insert or ignore into mutation_outbox(action_id,namespace,mutation_type,nonce,ciphertext,created_at) "
    "values(?1,?2,?3,?4,?5,?6)";
constexpr std::string_view kDue =
    "select action_id,mutation_type,nonce,ciphertext,attempts,created_at from mutation_outbox where namespace=?1 "
    "and next_attempt_at<=?2 order by created_at limit 100";
constexpr std::string_view kDelete = "delete from mutation_outbox where namespace=?1 and action_id=?2";
constexpr std::string_view kFailure =
    "update mutation_outbox set attempts=attempts+1,last_error=?3,next_attempt_at=?4 where namespace=?1 and "
    "action_id=?2";

using platform::Database;
using platform::Result;
using platform::Statement;

std::unexpected<StoreError> db_fail(const platform::Error& e) { return store_fail(e.message); }

Result<std::int64_t> count_rows(const Database& db, std::string_view scope) {
  auto st = Statement::prepare(db, kCount);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, scope); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return 0;
  return st->column_int64(0);
}

Result<void> insert_row(const Database& db, std::string_view action_id, std::string_view scope,
                        std::string_view mutation_type, const SealedPayload& sealed, std::int64_t now) {
  auto st = Statement::prepare(db, kInsert);
  if (!st) return std::unexpected(st.error());
  if (auto r = st->bind_text(1, action_id); !r) return std::unexpected(r.error());
  if (auto r = st->bind_text(2, scope); !r) return std::unexpected(r.error());
  if (auto r = st->bind_text(3, mutation_type); !r) return std::unexpected(r.error());
  if (auto r = st->bind_blob(4, sealed.nonce); !r) return std::unexpected(r.error());
  if (auto r = st->bind_blob(5, sealed.ciphertext()); !r) return std::unexpected(r.error());
  if (auto r = st->bind_int64(6, now); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  return {};
}

// One due row, opened. Any failure ends the whole listing.
StoreResult<OutboxItem> open_row(const Statement& st, std::span<const std::uint8_t> key, std::string_view ns) {
  auto action_id = st.column_text(0);
  if (!action_id) return db_fail(action_id.error());
  auto mutation_type = st.column_text(1);
  if (!mutation_type) return db_fail(mutation_type.error());
  auto nonce = st.column_blob(2);
  if (!nonce) return db_fail(nonce.error());
  auto sealed = st.column_blob(3);
  if (!sealed) return db_fail(sealed.error());
  auto attempts = st.column_int64(4);
  if (!attempts) return db_fail(attempts.error());
  auto created_at = st.column_int64(5);
  if (!created_at) return db_fail(created_at.error());
  auto payload = decrypt_payload(key, outbox_aad(ns, *action_id, *mutation_type), *nonce, *sealed);
  if (!payload) return std::unexpected(payload.error());
  return OutboxItem{std::string(*action_id), std::string(*mutation_type), std::move(*payload), *attempts, *created_at};
}

}  // namespace

StoreResult<void> DesktopStore::outbox_enqueue(std::string_view ns, std::string_view action_id,
                                               std::string_view mutation_type, std::string_view payload) {
  if (!is_valid_scope(ns) || !is_valid_token(action_id, MAX_ACTION_ID_LEN) ||
      !is_valid_token(mutation_type, MAX_MUTATION_TYPE_LEN))
    return store_fail(std::string(kInvalidAction));
  const std::string scope = scope_hash(ns);
  auto sealed = encrypt_payload(key(), outbox_aad(ns, action_id, mutation_type), payload);
  if (!sealed) return std::unexpected(sealed.error());

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  const Database& db = **guard;
  // Tested before the insert: a full namespace refuses even an action it already holds.
  auto count = count_rows(db, scope);
  if (!count) return db_fail(count.error());
  if (*count >= MAX_OUTBOX_ITEMS) return store_fail(std::string(kOutboxFull));
  // An action identifier already queued, here or in another namespace, is kept as it is.
  if (auto r = insert_row(db, action_id, scope, mutation_type, *sealed, clock_.now_secs()); !r)
    return db_fail(r.error());
  return {};
}

StoreResult<std::vector<OutboxItem>> DesktopStore::outbox_pending(std::string_view ns) {
  if (!is_valid_scope(ns)) return store_fail(std::string(INVALID_CACHE_SCOPE));
  const std::string scope = scope_hash(ns);

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  auto st = Statement::prepare(**guard, kDue);
  if (!st) return db_fail(st.error());
  if (auto r = st->bind_text(1, scope); !r) return db_fail(r.error());
  if (auto r = st->bind_int64(2, clock_.now_secs()); !r) return db_fail(r.error());
  std::vector<OutboxItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return db_fail(row.error());
    if (!*row) break;
    auto item = open_row(*st, key(), ns);
    if (!item) return std::unexpected(item.error());
    if (items.empty()) items.reserve(OUTBOX_BATCH_LIMIT);
    items.push_back(std::move(*item));
  }
  return items;
}

StoreResult<void> DesktopStore::outbox_succeeded(std::string_view ns, std::string_view action_id) {
  if (!is_valid_scope(ns) || !is_valid_token(action_id, MAX_ACTION_ID_LEN))
    return store_fail(std::string(kInvalidAction));
  const std::string scope = scope_hash(ns);

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  auto st = Statement::prepare(**guard, kDelete);
  if (!st) return db_fail(st.error());
  if (auto r = st->bind_text(1, scope); !r) return db_fail(r.error());
  if (auto r = st->bind_text(2, action_id); !r) return db_fail(r.error());
  if (auto r = st->step(); !r) return db_fail(r.error());
  return {};
}

StoreResult<void> DesktopStore::outbox_failed(std::string_view ns, std::string_view action_id,
                                              std::string_view message) {
  if (!is_valid_scope(ns) || !is_valid_token(action_id, MAX_ACTION_ID_LEN))
    return store_fail(std::string(kInvalidAction));
  const std::string_view last_error = platform::utf8_prefix(message, MAX_LAST_ERROR_CHARS);
  const std::string scope = scope_hash(ns);

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  // The same delay at every report: no back-off and no attempt limit.
  const std::int64_t next_attempt_at = clock_.now_secs() + OUTBOX_RETRY_DELAY_SECS;
  auto st = Statement::prepare(**guard, kFailure);
  if (!st) return db_fail(st.error());
  if (auto r = st->bind_text(1, scope); !r) return db_fail(r.error());
  if (auto r = st->bind_text(2, action_id); !r) return db_fail(r.error());
  if (auto r = st->bind_text(3, last_error); !r) return db_fail(r.error());
  if (auto r = st->bind_int64(4, next_attempt_at); !r) return db_fail(r.error());
  if (auto r = st->step(); !r) return db_fail(r.error());
  return {};
}

}  // namespace velmora::store
