// The mutation outbox: sealed mutations that the page has not yet delivered, listed
// when due, forgotten when delivered, held back for a fixed delay when they fail.
#include <tuple>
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

using platform::Blob;
using platform::Database;

// A row of kDue, as views into its statement.
struct DueRow {
  std::string_view action_id;
  std::string_view mutation_type;
  Blob nonce;
  Blob sealed;
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;

  auto columns() { return std::tie(action_id, mutation_type, nonce, sealed, attempts, created_at); }
};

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
  auto count = db.query_value<std::int64_t>(kCount, scope);
  if (!count) return store_fail(count.error());
  if (count->value_or(0) >= MAX_OUTBOX_ITEMS) return store_fail(std::string(kOutboxFull));
  // An action identifier already queued, here or in another namespace, is kept as it is.
  return store_result(
      db.run(kInsert, action_id, scope, mutation_type, sealed->nonce, sealed->ciphertext(), clock_.now_secs()));
}

StoreResult<std::vector<OutboxItem>> DesktopStore::outbox_pending(std::string_view ns) {
  if (!is_valid_scope(ns)) return store_fail(std::string(INVALID_CACHE_SCOPE));
  const std::string scope = scope_hash(ns);

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  auto st = (*guard)->prepare(kDue, scope, clock_.now_secs());
  if (!st) return store_fail(st.error());
  std::vector<OutboxItem> items;
  // One row that cannot be read or opened ends the whole listing.
  for (;;) {
    auto row = st->next<DueRow>();
    if (!row) return store_fail(row.error());
    if (!*row) break;
    const DueRow& due = **row;
    auto payload = decrypt_payload(key(), outbox_aad(ns, due.action_id, due.mutation_type), due.nonce, due.sealed);
    if (!payload) return std::unexpected(payload.error());
    if (items.empty()) items.reserve(OUTBOX_BATCH_LIMIT);
    items.push_back({std::string(due.action_id), std::string(due.mutation_type), std::move(*payload), due.attempts,
                     due.created_at});
  }
  return items;
}

StoreResult<void> DesktopStore::outbox_succeeded(std::string_view ns, std::string_view action_id) {
  if (!is_valid_scope(ns) || !is_valid_token(action_id, MAX_ACTION_ID_LEN))
    return store_fail(std::string(kInvalidAction));
  const std::string scope = scope_hash(ns);

  auto guard = db_.lock();
  if (!guard) return std::unexpected(guard.error());
  return store_result((*guard)->run(kDelete, scope, action_id));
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
  return store_result((*guard)->run(kFailure, scope, action_id, last_error, next_attempt_at));
}

}  // namespace velmora::store
