/*
 * Opens the store. It makes the directory, opens the database file and applies the schema, then
 * fetches the payload key from the credential store, creating and saving a random one when none
 * exists. The key is kept there as base64 text and decoded to the fixed PayloadKey size; each
 * temporary copy is wiped once used, and the destructor wipes the store's own copy. The
 * constructor places the database and the table of unlock attempts behind separate locks, each
 * built with its own poisoned-lock message; the testing helpers throw while holding one of those
 * locks, or read one attempt record.
 */
#include "desktop_store/desktop_store.hpp"

#include <stdexcept>
#include <system_error>

#include "desktop_store/scope.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"
#include "platform/random.hpp"

namespace velmora::store {
namespace {

constexpr const char* kBadKeyLength = "ongeldige desktop cachesleutel";

// Run on every opening, each statement on its own in autocommit; there is no schema
// version and no migration.
constexpr std::string_view kSchema[] = {
    "pragma journal_mode = wal",
    "pragma foreign_keys = on",
    "create table if not exists cache_items(namespace text not null,cache_key text not null,nonce blob not null,"
    "ciphertext blob not null,updated_at integer not null,expires_at integer,primary key(namespace,cache_key))",
    "create index if not exists cache_items_expiry_idx on cache_items(expires_at) where expires_at is not null",
    "create table if not exists mutation_outbox(action_id text primary key,namespace text not null,"
    "mutation_type text not null,nonce blob not null,ciphertext blob not null,attempts integer not null default 0,"
    "last_error text,next_attempt_at integer not null default 0,created_at integer not null)",
    "create index if not exists mutation_outbox_pending_idx on mutation_outbox(namespace,next_attempt_at,created_at)",
    "create table if not exists offline_accounts(scope_key text primary key,nonce blob not null,"
    "ciphertext blob not null,label text not null,updated_at integer not null)",
};

StoreError from(const platform::Error& e) { return StoreError{e.message}; }
StoreError from(const platform::CredentialError& e) { return StoreError{e.message}; }

}  // namespace

StoreResult<std::unique_ptr<DesktopStore>> DesktopStore::open(const std::filesystem::path& directory,
                                                              platform::CredentialStore& credentials,
                                                              const platform::Clock& clock) {
  std::error_code ec;
  std::filesystem::create_directories(directory, ec);
  // The path must end up a directory. If creating reports no error but is_directory says false,
  // the error becomes not_a_directory; an error from is_directory itself is reported as it is.
  if (!ec && !std::filesystem::is_directory(directory, ec) && !ec)
    ec = std::make_error_code(std::errc::not_a_directory);
  if (ec) return store_fail(ec.message());

  auto db = platform::Database::open((directory / DATABASE_FILE_NAME).string());
  if (!db) return std::unexpected(from(db.error()));
  // Every statement runs on every open; the "if not exists" forms leave existing tables and
  // indexes as they are.
  for (auto sql : kSchema) {
    if (auto done = db->exec(sql); !done) return std::unexpected(from(done.error()));
  }

  auto entry = credentials.open(APP_IDENTIFIER, PAYLOAD_KEY_USER);
  if (!entry) return std::unexpected(from(entry.error()));
  auto secret = (*entry)->get_password();
  if (!secret) {
    // Only a missing entry leads to a new key; any other read error stops the open, so an
    // unreadable key is never replaced.
    if (secret.error().kind != platform::CredentialError::Kind::no_entry) return std::unexpected(from(secret.error()));
    PayloadKey fresh{};
    platform::random_bytes(fresh);
    std::string text = platform::base64_encode(fresh);
    platform::secure_wipe(fresh.data(), fresh.size());
    // The new key is saved before it is used, so the store never runs with a key that was not
    // stored.
    auto written = (*entry)->set_password(text);
    if (!written) {
      platform::secure_wipe(text.data(), text.size());
      return std::unexpected(from(written.error()));
    }
    secret = std::move(text);
  }

  // The stored text is wiped as soon as it has been decoded, whether or not decoding worked.
  auto decoded = platform::base64_decode(*secret);
  platform::secure_wipe(secret->data(), secret->size());
  if (!decoded) return std::unexpected(from(decoded.error()));
  // A stored key of the wrong length stops the open; it is not replaced.
  if (decoded->size() != PayloadKey{}.size()) {
    platform::secure_wipe(decoded->data(), decoded->size());
    return store_fail(kBadKeyLength);
  }
  PayloadKey key{};
  std::copy(decoded->begin(), decoded->end(), key.begin());
  platform::secure_wipe(decoded->data(), decoded->size());
  std::unique_ptr<DesktopStore> store(new DesktopStore(key, std::move(*db), credentials, clock));
  platform::secure_wipe(key.data(), key.size());
  return store;
}

DesktopStore::DesktopStore(const PayloadKey& key, platform::Database db, platform::CredentialStore& credentials,
                           const platform::Clock& clock)
    : payload_key_(key),
      db_(std::move(db), DB_LOCK_POISONED),
      unlock_attempts_({}, UNLOCK_LOCK_POISONED),
      credentials_(credentials),
      clock_(clock) {}

DesktopStore::~DesktopStore() { platform::secure_wipe(payload_key_.data(), payload_key_.size()); }

// Throws while the database guard is alive, so the guard is destroyed during unwinding; the
// exception is then caught here.
void DesktopStore::poison_database_lock_for_testing() {
  try {
    auto guard = db_.lock();
    throw std::runtime_error("poisoned for testing");
  } catch (const std::runtime_error&) {
  }
}

void DesktopStore::poison_unlock_lock_for_testing() {
  try {
    auto guard = unlock_attempts_.lock();
    throw std::runtime_error("poisoned for testing");
  } catch (const std::runtime_error&) {
  }
}

// Looks up by scope_hash(ns), as offline_unlock does; a failed lock and a missing record both give
// nullopt.
std::optional<UnlockAttempt> DesktopStore::unlock_attempt_for_testing(std::string_view ns) {
  auto guard = unlock_attempts_.lock();
  if (!guard) return std::nullopt;
  auto it = (*guard)->find(scope_hash(ns));
  if (it == (*guard)->end()) return std::nullopt;
  return it->second;
}

}  // namespace velmora::store
