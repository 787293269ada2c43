// The store's result records. Their JSON forms belong to the command handler.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace velmora::store {

struct CacheItem {
  std::string payload;
  std::int64_t updated_at = 0;
  std::optional<std::int64_t> expires_at;

  bool operator==(const CacheItem&) const = default;
};

struct OutboxItem {
  std::string action_id;
  std::string mutation_type;
  std::string payload;
  std::int64_t attempts = 0;
  std::int64_t created_at = 0;

  bool operator==(const OutboxItem&) const = default;
};

struct OfflineAccount {
  std::string ns;  // the namespace
  std::string label;

  bool operator==(const OfflineAccount&) const = default;
};

// Failed offline unlocks of one namespace; in memory only.
struct UnlockAttempt {
  std::uint32_t failures = 0;
  std::int64_t blocked_until = 0;

  bool operator==(const UnlockAttempt&) const = default;
};

}  // namespace velmora::store
