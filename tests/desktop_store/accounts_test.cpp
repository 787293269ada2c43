#include "desktop_store/accounts.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "desktop_store/scope.hpp"
#include "desktop_store/store_fixture.hpp"
#include "platform/password_hash.hpp"

namespace velmora::store {

inline void PrintTo(const OfflineAccount& a, std::ostream* os) { *os << "{" << a.ns << ", \"" << a.label << "\"}"; }
inline void PrintTo(const UnlockAttempt& a, std::ostream* os) {
  *os << "{failures " << a.failures << ", blockedUntil " << a.blocked_until << "}";
}

namespace testing {
namespace {

constexpr std::string_view kPassword = "correct horse";
constexpr std::string_view kNoEntry = "No matching entry found in secure storage";
constexpr std::string_view kSealBroken = "desktop payload kon niet worden ontsleuteld";

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- Pure rules ----

TEST(TrimWhiteSpace, RemovesEveryWhiteSpaceCharacterAtBothEndsOnly) {
  // Every character with the Unicode White_Space property.
  const std::string_view white[] = {"\t", "\n", "\v", "\f", "\r", " ", "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80",
                                    "\xe2\x80\x80", "\xe2\x80\x85", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
                                    "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  for (auto w : white) {
    std::string label = std::string(w) + "Planner" + std::string(w) + "A" + std::string(w);
    EXPECT_EQ(trim_white_space(label), std::string("Planner") + std::string(w) + "A") << label;
    EXPECT_EQ(trim_white_space(std::string(w) + std::string(w)), "") << label;
  }
  // Look-alikes without the property stay: zero-width space, byte-order mark,
  // Mongolian vowel separator, and a multi-byte letter at the edge.
  for (std::string_view kept : {"\xe2\x80\x8b", "\xef\xbb\xbf", "\xe1\xa0\x8e", "\xc3\xa9"}) {
    std::string label = std::string(kept) + "x" + std::string(kept);
    EXPECT_EQ(trim_white_space(" " + label + "\t"), label);
  }
}

TEST(UnlockWait, FollowsTheLockOutTable) {
  const std::pair<std::uint32_t, std::int64_t> table[] = {
      {1, 0}, {2, 0}, {3, 2}, {4, 4}, {5, 8}, {6, 16}, {7, 32}, {8, 64}, {9, 64}, {1000, 64},
      {std::numeric_limits<std::uint32_t>::max(), 64},
  };
  for (auto [failures, wait] : table) EXPECT_EQ(unlock_wait_secs(failures), wait) << failures;
}

TEST(UnlockWait, CountingSaturatesInsteadOfWrapping) {
  constexpr auto kMaxCount = std::numeric_limits<std::uint32_t>::max();
  constexpr auto kMaxTime = std::numeric_limits<std::int64_t>::max();
  EXPECT_EQ(count_unlock_failure(std::nullopt, 100), (UnlockAttempt{1, 100}));
  EXPECT_EQ(count_unlock_failure(UnlockAttempt{2, 100}, 150), (UnlockAttempt{3, 152}));
  EXPECT_EQ(count_unlock_failure(UnlockAttempt{kMaxCount - 1, 0}, 150), (UnlockAttempt{kMaxCount, 214}));
  EXPECT_EQ(count_unlock_failure(UnlockAttempt{kMaxCount, 0}, 150), (UnlockAttempt{kMaxCount, 214}));
  EXPECT_EQ(count_unlock_failure(UnlockAttempt{7, 0}, kMaxTime - 1), (UnlockAttempt{8, kMaxTime}));
}

// ---- Configure ----

class AccountsTest : public StoreTest {
 protected:
  std::optional<std::string> stored_hash(std::string_view ns) {
    return credentials_.peek(APP_IDENTIFIER, unlock_credential_user(ns));
  }
  std::vector<OfflineAccount> listing() {
    auto list = store_->list_offline_accounts();
    EXPECT_TRUE(list) << list.error().message;
    return list ? *list : std::vector<OfflineAccount>{};
  }
  std::string unlock_error(std::string_view ns, std::string_view password) {
    auto r = store_->offline_unlock(ns, password);
    return r ? "succeeded" : r.error().message;
  }
  std::optional<UnlockAttempt> attempt(std::string_view ns) { return store_->unlock_attempt_for_testing(ns); }
};

TEST_F(AccountsTest, ConfigureStoresTheHashAndASealedRow) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "  Team\tplanner \xe3\x80\x80", kPassword));

  auto phc = stored_hash(kNsA);
  ASSERT_TRUE(phc);
  EXPECT_EQ(phc->size(), 97u);
  EXPECT_TRUE(phc->starts_with("$argon2id$v=19$m=19456,t=2,p=1$")) << *phc;

  auto db = raw();
  EXPECT_EQ(db.count("select count(*) from offline_accounts"), 1);
  EXPECT_EQ(db.text("select scope_key from offline_accounts"), scope_hash(kNsA));
  EXPECT_EQ(db.text("select label from offline_accounts"), "Team\tplanner");
  EXPECT_EQ(db.count("select updated_at from offline_accounts"), kStartTime);
  EXPECT_EQ(db.count("select length(nonce) from offline_accounts"), 12);
  EXPECT_EQ(db.count("select length(ciphertext) from offline_accounts"), 73 + 16);
  // The namespace is nowhere in clear.
  EXPECT_EQ(db.count("select count(*) from offline_accounts where instr(cast(ciphertext as text),'" +
                     kNsA.substr(0, 8) + "')>0 or instr(label,'" + kNsA.substr(0, 8) + "')>0"),
            0);

  EXPECT_EQ(listing(), (std::vector<OfflineAccount>{{kNsA, "Team\tplanner"}}));
}

TEST_F(AccountsTest, ConfigureRefusesBadNamespacesAndLabelsBeforeAnyWork) {
  const std::string ok_label = "Planner";
  struct Case {
    std::string name, ns, label;
  };
  const Case cases[] = {
      {"namespace with a blank before it", " " + kNsA, ok_label},
      {"namespace with a line break after it", kNsA + "\n", ok_label},
      {"namespace of three parts", kNsA + ":" + kNsA.substr(0, 36), ok_label},
      {"empty label", kNsA, ""},
      {"blanks, tabs and line breaks", kNsA, " \t\r\n "},
      {"other Unicode white space", kNsA, "\xc2\xa0\xe3\x80\x80\xe2\x80\xa8\xc2\x85"},
      {"121 bytes", kNsA, std::string(121, 'a')},
      {"121 bytes that trim to 119", kNsA, " " + std::string(119, 'a') + " "},
      {"41 three-byte characters (123 bytes)", kNsA, repeat("\xe2\x82\xac", 41)},
      {"not UTF-8", kNsA, "Plan\xffner"},
      {"invalid password too", "x", ""},
  };
  for (const auto& c : cases) {
    auto r = store_->offline_configure(c.ns, c.label, c.name == "invalid password too" ? "short" : kPassword);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "ongeldig offline account") << c.name;
  }
  EXPECT_EQ(credentials_.size(), 1u);  // the payload key alone
  EXPECT_EQ(raw().count("select count(*) from offline_accounts"), 0);
}

TEST_F(AccountsTest, LabelLimitIs120BytesAsReceived) {
  const std::string exact = std::string(119, 'a') + "z";
  const std::string euros = repeat("\xe2\x82\xac", 40);  // 40 characters, 120 bytes
  const std::string inner = "a \t\xe2\x80\x8b b";          // white space inside stays, as does U+200B
  ASSERT_TRUE(store_->offline_configure(kNsA, exact, kPassword));
  clock_.advance(1);
  ASSERT_TRUE(store_->offline_configure(kNsB, euros, kPassword));
  clock_.advance(1);
  ASSERT_TRUE(store_->offline_configure(kNsUpperA, "\n" + inner + "\xe2\x80\x8a", kPassword));
  EXPECT_EQ(listing(), (std::vector<OfflineAccount>{{kNsUpperA, inner}, {kNsB, euros}, {kNsA, exact}}));
}

TEST_F(AccountsTest, PasswordLengthIsCountedInBytesAndNeverTrimmed) {
  struct Case {
    std::string name, password;
    bool accepted;
  };
  const Case cases[] = {
      {"7 one-byte letters", "abcdefg", false},
      {"4 two-byte letters (8 bytes)", repeat("\xc3\xa9", 4), true},
      {"8 bytes of which 7 are blanks", "       x", true},
      {"256 bytes", std::string(256, 'p'), true},
      {"257 bytes", std::string(257, 'p'), false},
      {"86 three-byte characters (258 bytes)", repeat("\xe2\x82\xac", 86), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    auto r = store_->offline_configure(kNsA, "Planner", c.password);
    EXPECT_EQ(r.has_value(), c.accepted) << c.name;
    if (!c.accepted && !r) {
      EXPECT_EQ(r.error().message, "wachtwoordlengte is ongeldig") << c.name;
    }
    if (c.accepted && r) {
      ASSERT_TRUE(store_->offline_unlock(kNsA, c.password)) << c.name;
    }
  }
  // A padded password is in force as given, not trimmed.
  ASSERT_TRUE(store_->offline_configure(kNsA, "Planner", "       x"));
  EXPECT_EQ(unlock_error(kNsA, "x"), "Wachtwoord is onjuist.");
}

TEST_F(AccountsTest, ReconfiguringReplacesHashSealLabelAndOrder) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "First", kPassword));
  auto first_hash = stored_hash(kNsA);
  auto first_seal = raw().text("select hex(nonce)||hex(ciphertext) from offline_accounts");
  clock_.advance(5);
  ASSERT_TRUE(store_->offline_configure(kNsB, "Other", "other password"));
  EXPECT_EQ(listing(), (std::vector<OfflineAccount>{{kNsB, "Other"}, {kNsA, "First"}}));

  clock_.advance(5);
  ASSERT_TRUE(store_->offline_configure(kNsA, "Second", kPassword));
  EXPECT_NE(stored_hash(kNsA), first_hash);  // a fresh salt
  EXPECT_NE(raw().text("select hex(nonce)||hex(ciphertext) from offline_accounts where scope_key='" +
                       scope_hash(kNsA) + "'"),
            first_seal);
  EXPECT_EQ(raw().count("select updated_at from offline_accounts where scope_key='" + scope_hash(kNsA) + "'"),
            kStartTime + 10);
  EXPECT_EQ(listing(), (std::vector<OfflineAccount>{{kNsA, "Second"}, {kNsB, "Other"}}));
  EXPECT_TRUE(store_->offline_unlock(kNsA, kPassword));
}

TEST_F(AccountsTest, CredentialFailuresLeaveTheRowAlone) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "Before", kPassword));
  const std::string before = raw().dump();
  const auto hash_before = stored_hash(kNsA);
  for (auto op : {platform::MemoryCredentialStore::Op::open, platform::MemoryCredentialStore::Op::set}) {
    credentials_.fail_on(op, "Platform secure storage failure: injected");
    clock_.advance(1);
    auto r = store_->offline_configure(kNsA, "After", "new password");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Platform secure storage failure: injected");
    credentials_.clear_failures();
    EXPECT_EQ(raw().dump(), before);
    EXPECT_EQ(stored_hash(kNsA), hash_before);
  }
  // Nothing for a namespace that had no account either.
  credentials_.fail_on(platform::MemoryCredentialStore::Op::set, "Platform secure storage failure: injected");
  EXPECT_FALSE(store_->offline_configure(kNsB, "New", kPassword));
  credentials_.clear_failures();
  EXPECT_EQ(raw().dump(), before);
  EXPECT_FALSE(stored_hash(kNsB));
}

TEST_F(AccountsTest, AFailedRowWriteLeavesTheNewPasswordInForce) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "Before", kPassword));
  raw().exec("create trigger keep before update on offline_accounts begin select raise(abort,'row kept'); end");
  const std::string before = raw().dump();
  clock_.advance(1);
  auto r = store_->offline_configure(kNsA, "After", "new password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "row kept");
  EXPECT_EQ(raw().dump(), before);
  EXPECT_EQ(unlock_error(kNsA, kPassword), "Wachtwoord is onjuist.");
  EXPECT_TRUE(store_->offline_unlock(kNsA, "new password"));

  // A poisoned database lock: the same, with the lock's message.
  store_->poison_database_lock_for_testing();
  r = store_->offline_configure(kNsA, "Later", "newer password");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "desktopcache is vergrendeld");
  EXPECT_EQ(raw().dump(), before);
  EXPECT_EQ(unlock_error(kNsA, "new password"), "Wachtwoord is onjuist.");
}

// ---- Listing ----

TEST_F(AccountsTest, ListingComesMostRecentFirstAndPre1970Last) {
  EXPECT_TRUE(listing().empty());
  clock_.set(-3600);  // reads as 0
  ASSERT_TRUE(store_->offline_configure(kNsUpperA, "Old clock", kPassword));
  clock_.set(kStartTime);
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  clock_.advance(1);
  ASSERT_TRUE(store_->offline_configure(kNsB, "B", kPassword));
  EXPECT_EQ(raw().count("select updated_at from offline_accounts where label='Old clock'"), 0);
  EXPECT_EQ(listing(), (std::vector<OfflineAccount>{{kNsB, "B"}, {kNsA, "A"}, {kNsUpperA, "Old clock"}}));
}

TEST_F(AccountsTest, ATamperedRowFailsTheWholeListing) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  clock_.advance(1);
  ASSERT_TRUE(store_->offline_configure(kNsB, "B", kPassword));
  const std::string a = scope_hash(kNsA), b = scope_hash(kNsB), other = scope_hash("other");

  // A changed label is not part of the seal.
  raw().exec("update offline_accounts set label='Changed' where scope_key='" + a + "'");
  EXPECT_EQ(listing(), (std::vector<OfflineAccount>{{kNsB, "B"}, {kNsA, "Changed"}}));

  struct Case {
    std::string name, tamper, undo, message;
  };
  const Case cases[] = {
      {"scope_key changed", "update offline_accounts set scope_key='" + other + "' where scope_key='" + a + "'",
       "update offline_accounts set scope_key='" + a + "' where scope_key='" + other + "'", std::string(kSealBroken)},
      {"seal of another row",
       "update offline_accounts set (nonce,ciphertext)=(select nonce,ciphertext from offline_accounts where "
       "scope_key='" + b + "') where scope_key='" + a + "'",
       "", std::string(kSealBroken)},
      {"nonce not 12 bytes", "update offline_accounts set nonce=zeroblob(11) where scope_key='" + b + "'", "",
       "ongeldige desktop nonce"},
  };
  for (const auto& c : cases) {
    raw().exec(c.tamper);
    auto list = store_->list_offline_accounts();
    ASSERT_FALSE(list) << c.name;
    EXPECT_EQ(list.error().message, c.message) << c.name;
    if (!c.undo.empty()) raw().exec(c.undo);
  }
  // A column of the wrong type is the database layer's failure, also for the whole list.
  raw().exec("delete from offline_accounts where scope_key='" + b + "'");
  raw().exec("update offline_accounts set nonce='text' where scope_key='" + a + "'");
  EXPECT_FALSE(store_->list_offline_accounts());
}

// A column that cannot be read as its kind, written by another program, fails the
// whole listing with the database layer's message; the row listed before it is dropped.
TEST_F(AccountsTest, AnUnreadableColumnFailsTheWholeListing) {
  struct Case {
    std::string name, value, message;  // value: what the older row's column is set to
    std::string column = "label";
  };
  const Case cases[] = {
      {"label not UTF-8", "cast(x'41ff' as text)", "Invalid UTF-8 text at index: 3, name: label"},
      {"label with a surrogate", "cast(x'eda080' as text)", "Invalid UTF-8 text at index: 3, name: label"},
      {"label overlong", "cast(x'c0af' as text)", "Invalid UTF-8 text at index: 3, name: label"},
      {"label as a blob", "x'41'", "Invalid column type Blob at index: 3, name: label"},
      {"scope_key not UTF-8", "cast(x'ff' as text)", "Invalid UTF-8 text at index: 0, name: scope_key", "scope_key"},
      {"nonce as text", "'abcdefghijkl'", "Invalid column type Text at index: 1, name: nonce", "nonce"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
    clock_.advance(1);
    ASSERT_TRUE(store_->offline_configure(kNsB, "B", kPassword));
    raw().exec("update offline_accounts set " + c.column + "=" + c.value + " where scope_key='" + scope_hash(kNsA) +
               "'");
    const std::string before = raw().dump();
    auto list = store_->list_offline_accounts();
    ASSERT_FALSE(list);
    EXPECT_EQ(list.error().message, c.message);
    EXPECT_EQ(raw().dump(), before);
    raw().exec("delete from offline_accounts");
  }
}

TEST_F(AccountsTest, APoisonedDatabaseLockFailsTheListing) {
  store_->poison_database_lock_for_testing();
  auto list = store_->list_offline_accounts();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().message, "desktopcache is vergrendeld");
}

// ---- Unlock ----

TEST_F(AccountsTest, ACorrectPasswordReleasesTheBootstrapItem) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  auto none = store_->offline_unlock(kNsA, kPassword);
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_FALSE(*none);

  ASSERT_TRUE(store_->cache_put(kNsA, BOOTSTRAP_CACHE_KEY, "{\"boot\":1}", kStartTime + 10));
  ASSERT_TRUE(store_->cache_put(kNsA, "other-key", "other", std::nullopt));
  auto item = store_->offline_unlock(kNsA, kPassword);
  ASSERT_TRUE(item) << item.error().message;
  EXPECT_EQ(*item, (CacheItem{"{\"boot\":1}", kStartTime, kStartTime + 10}));

  clock_.advance(10);
  auto expired = store_->offline_unlock(kNsA, kPassword);
  ASSERT_TRUE(expired) << expired.error().message;
  EXPECT_FALSE(*expired);
}

TEST_F(AccountsTest, InvalidNamespacesAreRefusedWithoutCounting) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  for (const std::string& ns : {" " + kNsA, kNsA + " ", std::string(), kNsA.substr(1)}) {
    EXPECT_EQ(unlock_error(ns, kPassword), "Ongeldig offline account.");
    EXPECT_FALSE(attempt(ns));
  }
}

TEST_F(AccountsTest, ANeverConfiguredNamespaceIsNeverLockedOut) {
  for (int i = 0; i < 6; ++i) EXPECT_EQ(unlock_error(kNsB, "whatever"), kNoEntry);
  EXPECT_FALSE(attempt(kNsB));
}

TEST_F(AccountsTest, AnyPasswordIsVerifiedAtUnlockAndCounted) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  EXPECT_EQ(unlock_error(kNsA, ""), "Wachtwoord is onjuist.");
  EXPECT_EQ(unlock_error(kNsA, std::string(300, 'x')), "Wachtwoord is onjuist.");
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{2, kStartTime}));
}

TEST_F(AccountsTest, RepeatedFailuresLockOutForGrowingTimes) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wachtwoord is onjuist.");
  EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wachtwoord is onjuist.");
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{2, kStartTime}));  // no wait yet
  EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wachtwoord is onjuist.");
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{3, kStartTime + 2}));

  // Within the wait even the right password is refused, and not counted.
  EXPECT_EQ(unlock_error(kNsA, kPassword), "Wacht even voordat je het opnieuw probeert.");
  clock_.advance(1);
  EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wacht even voordat je het opnieuw probeert.");
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{3, kStartTime + 2}));

  // From blocked_until on, attempts are verified; failures 4 to 10 wait 4 ... 64.
  std::int64_t now = kStartTime + 2;
  const std::int64_t waits[] = {4, 8, 16, 32, 64, 64, 64};
  for (std::uint32_t i = 0; i < std::size(waits); ++i) {
    clock_.set(now - 1);
    EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wacht even voordat je het opnieuw probeert.");
    clock_.set(now);
    EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wachtwoord is onjuist.");
    EXPECT_EQ(attempt(kNsA), (UnlockAttempt{4 + i, now + waits[i]}));
    now += waits[i];
  }

  // A correct password once the wait is over removes the record: the count restarts.
  clock_.set(now);
  EXPECT_TRUE(store_->offline_unlock(kNsA, kPassword));
  EXPECT_FALSE(attempt(kNsA));
  EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wachtwoord is onjuist.");
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{1, now}));
}

TEST_F(AccountsTest, ConfigureAndClearLeaveALockOutAlone) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  for (int i = 0; i < 3; ++i) (void)store_->offline_unlock(kNsA, "wrong");
  const UnlockAttempt locked{3, kStartTime + 2};
  ASSERT_EQ(attempt(kNsA), locked);

  ASSERT_TRUE(store_->offline_configure(kNsA, "A", "new password"));
  EXPECT_EQ(attempt(kNsA), locked);
  EXPECT_EQ(unlock_error(kNsA, "new password"), "Wacht even voordat je het opnieuw probeert.");

  ASSERT_TRUE(store_->cache_clear_scope(kNsA));
  EXPECT_EQ(attempt(kNsA), locked);
  EXPECT_TRUE(listing().empty());
  clock_.set(kStartTime + 2);
  EXPECT_EQ(unlock_error(kNsA, "new password"), kNoEntry);
  EXPECT_EQ(attempt(kNsA), locked);
}

TEST_F(AccountsTest, TheClockBefore1970ReadsAsZero) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  ASSERT_TRUE(store_->offline_configure(kNsB, "B", kPassword));
  for (int i = 0; i < 3; ++i) (void)store_->offline_unlock(kNsA, "wrong");
  ASSERT_EQ(attempt(kNsA), (UnlockAttempt{3, kStartTime + 2}));

  clock_.set(-86400);
  EXPECT_EQ(unlock_error(kNsA, kPassword), "Wacht even voordat je het opnieuw probeert.");
  for (int i = 0; i < 3; ++i) (void)store_->offline_unlock(kNsB, "wrong");
  EXPECT_EQ(attempt(kNsB), (UnlockAttempt{3, 2}));

  clock_.set(kStartTime + 2);
  EXPECT_TRUE(store_->offline_unlock(kNsA, kPassword));
}

TEST_F(AccountsTest, TheStoredStringDecidesHowThePasswordIsVerified) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  const std::string user = unlock_credential_user(kNsA);
  const std::string salt = "saltsaltsaltsalt";
  const std::span<const std::uint8_t> salt_bytes(reinterpret_cast<const std::uint8_t*>(salt.data()), salt.size());

  // Another variant, version and costs: verified with those.
  auto other = platform::hash_password_phc(kPassword, salt_bytes, {platform::Argon2Variant::argon2i, 16, 64, 3, 2, 16});
  ASSERT_TRUE(other);
  credentials_.put(APP_IDENTIFIER, user, *other);
  EXPECT_TRUE(store_->offline_unlock(kNsA, kPassword));
  EXPECT_EQ(unlock_error(kNsA, "wrong"), "Wachtwoord is onjuist.");
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{1, kStartTime}));

  // Well-formed but refused by Argon2: counted like a wrong password.
  std::string unknown_param = *other;
  unknown_param.replace(unknown_param.find("p=2"), 3, "p=2,x=1");
  credentials_.put(APP_IDENTIFIER, user, unknown_param);
  EXPECT_EQ(unlock_error(kNsA, kPassword), "Wachtwoord is onjuist.");
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{2, kStartTime}));

  // Not a PHC string at all: the parse message, not counted.
  for (std::string_view text : {"", "hunter22", "$argon2id$v=19$m=19456,t=2,p=1$salt$hash$", "$argon2id$c2FsdA$AAAAA"}) {
    credentials_.put(APP_IDENTIFIER, user, std::string(text));
    auto message = unlock_error(kNsA, kPassword);
    EXPECT_TRUE(message.starts_with("password hash is not a PHC string")) << text << ": " << message;
  }
  EXPECT_EQ(attempt(kNsA), (UnlockAttempt{2, kStartTime}));
}

TEST_F(AccountsTest, CredentialReadFailuresAreNotCounted) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  for (auto op : {platform::MemoryCredentialStore::Op::open, platform::MemoryCredentialStore::Op::get}) {
    credentials_.fail_on(op, "Couldn't access platform secure storage: injected");
    EXPECT_EQ(unlock_error(kNsA, "wrong"), "Couldn't access platform secure storage: injected");
    credentials_.clear_failures();
  }
  EXPECT_FALSE(attempt(kNsA));
}

TEST_F(AccountsTest, APoisonedUnlockLockFailsOnlyTheUnlock) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  store_->poison_unlock_lock_for_testing();
  EXPECT_EQ(unlock_error(kNsA, kPassword), "unlockstatus is vergrendeld");
  EXPECT_EQ(unlock_error(kNsA, "wrong"), "unlockstatus is vergrendeld");
  EXPECT_EQ(unlock_error(kNsB, kPassword), "unlockstatus is vergrendeld");
  EXPECT_EQ(unlock_error("bad", kPassword), "Ongeldig offline account.");
  EXPECT_TRUE(store_->offline_configure(kNsB, "B", kPassword));
  EXPECT_EQ(listing().size(), 2u);
}

TEST_F(AccountsTest, AFailingBootstrapReadStillClearsTheRecord) {
  ASSERT_TRUE(store_->offline_configure(kNsA, "A", kPassword));
  (void)store_->offline_unlock(kNsA, "wrong");
  ASSERT_TRUE(attempt(kNsA));
  store_->poison_database_lock_for_testing();
  EXPECT_EQ(unlock_error(kNsA, kPassword), "desktopcache is vergrendeld");
  EXPECT_FALSE(attempt(kNsA));
}

}  // namespace
}  // namespace testing
}  // namespace velmora::store
