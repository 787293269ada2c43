// DesktopStore: the one object through which every desktop_* command reaches persisted
// state: the payload key, the SQLite connection behind the database lock, and the
// table of failed offline unlocks behind the unlock-attempt lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop_store/poison_lock.hpp"
#include "desktop_store/records.hpp"
#include "desktop_store/sealing.hpp"
#include "desktop_store/store_error.hpp"
#include "platform/clock.hpp"
#include "platform/credential_store.hpp"
#include "platform/sqlite.hpp"

namespace velmora::store {

// The application identifier: service name of every credential entry.
inline constexpr std::string_view APP_IDENTIFIER = "app.velmora.planner";
inline constexpr std::string_view DATABASE_FILE_NAME = "planner-cache-v1.sqlite3";
inline constexpr std::string_view PAYLOAD_KEY_USER = "desktop-cache-v1";

inline constexpr std::string_view DB_LOCK_POISONED = "desktopcache is vergrendeld";
inline constexpr std::string_view UNLOCK_LOCK_POISONED = "unlockstatus is vergrendeld";
// A namespace or cache key refused by the cache operations and the outbox listing.
inline constexpr std::string_view INVALID_CACHE_SCOPE = "ongeldige desktop cachenscope";

class DesktopStore {
 public:
  // Opens the store in `directory` (created with its parents when missing): the
  // database with its schema, and the payload key from `credentials` (created when
  // missing, never replaced). Runs on the thread that will own the store's start-up.
  // `credentials` and `clock` must outlive the store.
  static StoreResult<std::unique_ptr<DesktopStore>> open(
      const std::filesystem::path& directory,
      platform::CredentialStore& credentials = platform::CredentialStore::system(),
      const platform::Clock& clock = platform::Clock::system());

  DesktopStore(const DesktopStore&) = delete;
  DesktopStore& operator=(const DesktopStore&) = delete;
  ~DesktopStore();

  // Offline cache. Thread-safe.
  StoreResult<std::optional<CacheItem>> cache_get(std::string_view ns, std::string_view cache_key);
  StoreResult<void> cache_put(std::string_view ns, std::string_view cache_key, std::string_view payload,
                              std::optional<std::int64_t> expires_at);
  StoreResult<void> cache_clear_scope(std::string_view ns);

  // Mutation outbox. Thread-safe.
  StoreResult<void> outbox_enqueue(std::string_view ns, std::string_view action_id, std::string_view mutation_type,
                                   std::string_view payload);
  StoreResult<std::vector<OutboxItem>> outbox_pending(std::string_view ns);
  StoreResult<void> outbox_succeeded(std::string_view ns, std::string_view action_id);
  StoreResult<void> outbox_failed(std::string_view ns, std::string_view action_id, std::string_view message);

  // Offline accounts. Thread-safe.
  StoreResult<void> offline_configure(std::string_view ns, std::string_view label, std::string_view password);
  StoreResult<std::vector<OfflineAccount>> list_offline_accounts();
  StoreResult<std::optional<CacheItem>> offline_unlock(std::string_view ns, std::string_view password);

  // Test hooks: poison a lock as a failing holder would; read an unlock record.
  void poison_database_lock_for_testing();
  void poison_unlock_lock_for_testing();
  std::optional<UnlockAttempt> unlock_attempt_for_testing(std::string_view ns);

 private:
  DesktopStore(const PayloadKey& key, platform::Database db, platform::CredentialStore& credentials,
               const platform::Clock& clock);

  std::span<const std::uint8_t> key() const { return payload_key_; }

  PayloadKey payload_key_;
  PoisonLock<platform::Database> db_;
  PoisonLock<std::map<std::string, UnlockAttempt>> unlock_attempts_;
  platform::CredentialStore& credentials_;
  const platform::Clock& clock_;
};

}  // namespace velmora::store
