// Offline accounts and unlock. The password hash lives in the credential store, the
// label and the sealed namespace in offline_accounts; the lock-out lives in memory.
#include "desktop_store/accounts.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <tuple>

#include "desktop_store/desktop_store.hpp"
#include "desktop_store/scope.hpp"
#include "platform/password_hash.hpp"
#include "platform/random.hpp"
#include "platform/utf8.hpp"

namespace velmora::store {
namespace {

// Upserts by scope_key, so configuring a namespace again replaces the nonce, ciphertext, label and
// updated_at of its one row instead of adding a second row.
constexpr std::string_view kConfigureSql =
    "insert into offline_accounts(scope_key,nonce,ciphertext,label,updated_at) values(?1,?2,?3,?4,?5) on "
    "conflict(scope_key) do update set nonce=excluded.nonce,ciphertext=excluded.ciphertext,label=excluded.label,"
    "updated_at=excluded.updated_at";
constexpr std::string_view kListSql = "select scope_key,nonce,ciphertext,label from offline_accounts order by "
                                      "updated_at desc";

StoreError from(const platform::CredentialError& e) { return StoreError{e.message}; }

// A row of kListSql, as views into its statement.
struct AccountRow {
  std::string_view scope_key;
  platform::Blob nonce;
  platform::Blob sealed;
  std::string_view label;

  auto columns() { return std::tie(scope_key, nonce, sealed, label); }
};

// Clamps a clock that reports a time before the epoch to 0, so stored times and lock-out deadlines
// are never negative.
std::int64_t now_of(const platform::Clock& clock) { return std::max<std::int64_t>(0, clock.now_secs()); }

// Code points with the Unicode White_Space property, from the ASCII controls tab through carriage
// return up to the ideographic space U+3000.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point that starts at `s[i]`, and its length in bytes. REQUIRES: valid UTF-8.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  char32_t c = b(0);
  // The lead byte alone sets the length: below 0xE0 means two bytes, below 0xF0 three, otherwise
  // four. For example, 0xC3 0xA9 gives (0x03<<6)|0x29 = 0xE9. Continuation bytes are not checked,
  // which rests on the precondition.
  if (c < 0x80) return {c, 1};
  if (c < 0xE0) return {((c & 0x1F) << 6) | (b(1) & 0x3F), 2};
  if (c < 0xF0) return {((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F), 3};
  return {((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F), 4};
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    // Steps forward one whole code point at a time, so a multibyte space such as U+3000 is removed
    // as all three of its bytes together.
    auto [c, len] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Each step from the end backs over continuation bytes (10xxxxxx) to the lead byte of the last
  // code point and drops that code point if it is white space; start never goes below begin, so
  // the two scans cannot cross.
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    if (!is_white_space(decode_at(text, start).first)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::int64_t unlock_wait_secs(std::uint32_t failures) {
  if (failures <= FREE_UNLOCK_FAILURES) return 0;
  // Failures 1 and 2 cost nothing. From 3 on, the wait is 2^(failures-2): 3 gives 2 s, 4 gives 4
  // s, 7 gives 32 s, and 8 or more gives 64 s. failures is at least 3 here, so the subtraction
  // cannot wrap.
  std::uint32_t exponent = std::min<std::uint32_t>(failures, 8) - 2;
  return std::min<std::int64_t>(std::int64_t{1} << exponent, MAX_UNLOCK_DELAY_SECS);
}

UnlockAttempt count_unlock_failure(const std::optional<UnlockAttempt>& before, std::int64_t now) {
  std::uint32_t failures = 1;
  // The count stops at the uint32 maximum rather than wrapping to 0, which would give no wait; the
  // deadline likewise saturates at the int64 maximum.
  if (before) {
    failures = before->failures == std::numeric_limits<std::uint32_t>::max() ? before->failures
                                                                            : before->failures + 1;
  }
  std::int64_t wait = unlock_wait_secs(failures);
  std::int64_t until = now > std::numeric_limits<std::int64_t>::max() - wait ? std::numeric_limits<std::int64_t>::max()
                                                                             : now + wait;
  return {failures, until};
}

StoreResult<void> DesktopStore::offline_configure(std::string_view ns, std::string_view label,
                                                  std::string_view password) {
  // A label that is not UTF-8 could not be listed back as text; it is refused like an
  // empty one.
  if (!is_valid_scope(ns) || label.size() > MAX_LABEL_BYTES || !platform::is_valid_utf8(label) ||
      trim_white_space(label).empty())
    return store_fail(std::string(INVALID_ACCOUNT));
  // Both limits count bytes of the UTF-8 text, not characters.
  if (password.size() < MIN_PASSWORD_BYTES || password.size() > MAX_PASSWORD_BYTES)
    return store_fail(std::string(INVALID_PASSWORD_LENGTH));

  // A fresh random salt on every configure, so setting the same password again still stores a
  // different hash.
  std::array<std::uint8_t, platform::kOfflinePasswordSaltBytes> salt{};
  platform::random_bytes(salt);
  auto phc = platform::hash_password_phc(password, salt, platform::kOfflinePasswordSettings);
  if (!phc) return store_fail(phc.error());

  // The credential goes first: a failure after it leaves the new password in force and
  // the row as it was, never a row without its password.
  auto entry = credentials_.open(APP_IDENTIFIER, unlock_credential_user(ns));
  if (!entry) return std::unexpected(from(entry.error()));
  if (auto written = (*entry)->set_password(*phc); !written) return std::unexpected(from(written.error()));

  // The row is keyed by the namespace's hash; the namespace itself is stored only in sealed form,
  // with associated data built from that hash, and the listing opens it with the same associated
  // data.
  const std::string scope = scope_hash(ns);
  auto sealed = encrypt_payload(key(), account_aad(scope), ns);
  if (!sealed) return std::unexpected(sealed.error());

  auto db = db_.lock();
  if (!db) return std::unexpected(db.error());
  // The label is checked against MAX_LABEL_BYTES before trimming but stored trimmed, so
  // surrounding white space is never listed back.
  const std::string_view trimmed = trim_white_space(label);
  const std::int64_t now = now_of(clock_);
  return store_result((*db)->run(kConfigureSql, scope, sealed->nonce, sealed->ciphertext(), trimmed, now));
}

StoreResult<std::vector<OfflineAccount>> DesktopStore::list_offline_accounts() {
  auto db = db_.lock();
  if (!db) return std::unexpected(db.error());
  auto st = (*db)->prepare(kListSql);
  if (!st) return store_fail(st.error());
  std::vector<OfflineAccount> accounts;
  // One row that cannot be read or opened ends the whole listing.
  for (;;) {
    // AccountRow's fields view the statement's current row, so the label is copied into a
    // std::string before the next step.
    auto row = st->next<AccountRow>();
    if (!row) return store_fail(row.error());
    if (!*row) break;
    const AccountRow& account = **row;
    auto opened = decrypt_payload(key(), account_aad(account.scope_key), account.nonce, account.sealed);
    if (!opened) return std::unexpected(opened.error());
    accounts.push_back({std::move(*opened), std::string(account.label)});
  }
  return accounts;
}

StoreResult<std::optional<CacheItem>> DesktopStore::offline_unlock(std::string_view ns, std::string_view password) {
  if (!is_valid_scope(ns)) return store_fail(std::string(INVALID_UNLOCK_ACCOUNT));
  const std::string scope = scope_hash(ns);

  {
    // The lock-out is checked before any credential read or hashing, so a refused call costs no
    // hashing and adds no failure. A record whose deadline has passed is kept, so the next failure
    // keeps counting up from it.
    auto attempts = unlock_attempts_.lock();
    if (!attempts) return std::unexpected(attempts.error());
    auto it = (*attempts)->find(scope);
    if (it != (*attempts)->end() && now_of(clock_) < it->second.blocked_until)
      return store_fail(std::string(UNLOCK_LOCKED_OUT));
  }

  // No lock is held for the credential read and the hashing, the slow part.
  auto entry = credentials_.open(APP_IDENTIFIER, unlock_credential_user(ns));
  // A missing or unreadable credential, or a stored hash that does not parse, returns an error
  // without counting a failure.
  if (!entry) return std::unexpected(from(entry.error()));
  auto stored = (*entry)->get_password();
  if (!stored) return std::unexpected(from(stored.error()));
  auto parsed = platform::parse_phc(*stored);
  if (!parsed) return store_fail(parsed.error());
  const bool verified = platform::verify_password(password, *parsed).has_value();

  {
    auto attempts = unlock_attempts_.lock();
    if (!attempts) return std::unexpected(attempts.error());
    auto& table = **attempts;
    auto it = table.find(scope);
    // Success removes the record entirely, so the next failure starts again at 1.
    if (verified) {
      if (it != table.end()) table.erase(it);
    } else {
      std::optional<UnlockAttempt> before;
      if (it != table.end()) before = it->second;
      table.insert_or_assign(scope, count_unlock_failure(before, now_of(clock_)));
    }
  }
  if (!verified) return store_fail(std::string(WRONG_PASSWORD));
  // Read through cache_get, so an expired or absent bootstrap item gives an empty optional even
  // after a correct password.
  return cache_get(ns, BOOTSTRAP_CACHE_KEY);
}

}  // namespace velmora::store
