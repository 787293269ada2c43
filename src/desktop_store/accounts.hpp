// Offline accounts: the limits of a configure, the bootstrap item an unlock releases,
// and the lock-out after failed unlocks. The operations are DesktopStore's.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "desktop_store/records.hpp"

namespace velmora::store {

inline constexpr std::size_t MAX_LABEL_BYTES = 120;
inline constexpr std::size_t MIN_PASSWORD_BYTES = 8;
inline constexpr std::size_t MAX_PASSWORD_BYTES = 256;
inline constexpr std::uint32_t FREE_UNLOCK_FAILURES = 2;
inline constexpr std::int64_t MAX_UNLOCK_DELAY_SECS = 64;
inline constexpr std::string_view BOOTSTRAP_CACHE_KEY = "planner-bootstrap-v1";

inline constexpr std::string_view INVALID_ACCOUNT = "ongeldig offline account";
inline constexpr std::string_view INVALID_PASSWORD_LENGTH = "wachtwoordlengte is ongeldig";
inline constexpr std::string_view INVALID_UNLOCK_ACCOUNT = "Ongeldig offline account.";
inline constexpr std::string_view UNLOCK_LOCKED_OUT = "Wacht even voordat je het opnieuw probeert.";
inline constexpr std::string_view WRONG_PASSWORD = "Wachtwoord is onjuist.";

// `text` without the characters of the Unicode White_Space property at either end.
// REQUIRES: `text` is valid UTF-8.
std::string_view trim_white_space(std::string_view text);

// Seconds an unlock is refused after the failure that brought the count to `failures`:
// 0 up to FREE_UNLOCK_FAILURES, then doubling from 2 up to MAX_UNLOCK_DELAY_SECS.
std::int64_t unlock_wait_secs(std::uint32_t failures);

// The record after one more counted failure at `now` (none before: the first failure).
UnlockAttempt count_unlock_failure(const std::optional<UnlockAttempt>& before, std::int64_t now);

}  // namespace velmora::store
