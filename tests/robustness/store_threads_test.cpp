// The store's operations from several threads at once. The window serialises calls,
// but the store promises correctness under its two locks alone; run under
// ThreadSanitizer by scripts/stages/30-tsan.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

// Eight threads run 100 rounds each; with 20 own keys, every key is rewritten five times, by
// rounds k, k+20, up to k+80.
constexpr int kThreads = 8;
constexpr int kRounds = 100;
constexpr int kOwnKeys = 20;
constexpr const char* kPassword = "geheim-wachtwoord";

// Each thread gets a namespace of its own, with its number printed in hex into the first and last
// groups.
std::string own_namespace(int thread) {
  char buf[80];
  std::snprintf(buf, sizeof buf, "%08x-1111-1111-1111-111111111111:22222222-2222-2222-2222-%012x", thread, thread);
  return buf;
}

// The payload names thread and round, so the final check can tell which write of a key survived.
std::string payload(int thread, int round) { return std::to_string(thread) + "-" + std::to_string(round); }

using StoreThreadsTest = StoreTest;

TEST_F(StoreThreadsTest, OperationsFromManyThreadsStayCorrect) {
  // Only kNsB is configured, so the accounts listing must show one account and unlocks of the own
  // namespaces find no entry.
  ASSERT_TRUE(store_->offline_configure(kNsB, "Gedeeld", kPassword));
  const std::string shared = kNsA;
  std::atomic<int> wrong_passwords{0};
  // One slot per thread, written only by that thread and read after the joins, so no lock is
  // needed; check keeps just the first failure.
  std::vector<std::string> failures(kThreads);

  auto worker = [&](int t) {
    std::string& failure = failures[t];
    auto check = [&](bool ok, const std::string& what) {
      if (!ok && failure.empty()) failure = what;
      return ok;
    };
    const std::string own = own_namespace(t);
    // Shared-namespace checks do not break; a recorded failure ends the loop at the next round
    // instead.
    for (int r = 0; r < kRounds && failure.empty(); ++r) {
      // Own namespace: every write reads back at once.
      const std::string key = "own-" + std::to_string(r % kOwnKeys);
      auto put = store_->cache_put(own, key, payload(t, r), std::nullopt);
      if (!check(put.has_value(), "own put: " + (put ? "" : put.error().message))) break;
      auto got = store_->cache_get(own, key);
      if (!check(got && got->has_value() && (*got)->payload == payload(t, r), "own get of " + key)) break;
      const std::string action = "t" + std::to_string(t) + "-" + std::to_string(r);
      check(store_->outbox_enqueue(own, action, "task.update", payload(t, r)).has_value(), "own enqueue");
      auto due = store_->outbox_pending(own);
      // The previous round's action was marked succeeded, so exactly this round's action must be
      // pending.
      if (!check(due && due->size() == 1 && due->front().action_id == action, "own pending")) break;
      check(store_->outbox_succeeded(own, action).has_value(), "own succeeded");

      // Shared namespace: writes race; every row read must open whole.
      const std::string shared_key = "shared-" + std::to_string(r % 7);
      // Odd rounds write items that expired long ago.
      const auto expiry = r % 2 ? std::optional<std::int64_t>(r) : std::nullopt;
      check(store_->cache_put(shared, shared_key, payload(t, r), expiry).has_value(), "shared put");
      auto seen = store_->cache_get(shared, shared_key);
      // Only the call's success is checked: another thread's write, an expired item or thread 0's
      // clear may leave a different row or none.
      check(seen.has_value(), "shared get: " + (seen ? "" : seen.error().message));
      const std::string shared_action = "s" + std::to_string(t) + "-" + std::to_string(r);
      check(store_->outbox_enqueue(shared, shared_action, "t", "x").has_value(), "shared enqueue");
      check(store_->outbox_failed(shared, shared_action, "netwerk weg").has_value(), "shared failed");
      auto listed = store_->outbox_pending(shared);
      check(listed.has_value(), "shared pending: " + (listed ? "" : listed.error().message));
      // Thread 0 clears the shared namespace in rounds 24, 49, 74 and 99 while the others keep
      // writing into it.
      if (t == 0 && r % 25 == 24) check(store_->cache_clear_scope(shared).has_value(), "shared clear");
      auto accounts = store_->list_offline_accounts();
      check(accounts && accounts->size() == 1, "accounts listing");

      // Unlocks: a few wrong passwords from several threads; each counted failure must
      // show in the record, and a lock-out may refuse the later ones.
      if (t < 4 && r < 2) {
        // Threads 0 to 3 in rounds 0 and 1 make eight wrong attempts in all; each must be answered
        // either as a wrong password or as a lock-out.
        auto unlock = store_->offline_unlock(kNsB, "verkeerd-wachtwoord");
        if (!unlock && unlock.error().message == "Wachtwoord is onjuist.") {
          ++wrong_passwords;
        } else {
          check(!unlock && unlock.error().message == "Wacht even voordat je het opnieuw probeert.",
                "wrong unlock: " + (unlock ? std::string("succeeded") : unlock.error().message));
        }
      }
      auto never = store_->offline_unlock(own, kPassword);
      check(!never && never.error().message == platform::kNoEntryMessage, "unconfigured unlock");
    }
  };

  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) threads.emplace_back(worker, t);
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], "") << "thread " << t;

  auto record = store_->unlock_attempt_for_testing(kNsB);
  ASSERT_TRUE(record);
  EXPECT_GE(wrong_passwords.load(), 3);
  // The record must hold exactly as many failures as attempts answered as wrong passwords, so
  // concurrent failures are neither lost nor counted twice, and refusals are not counted.
  EXPECT_EQ(record->failures, static_cast<std::uint32_t>(wrong_passwords.load()));

  auto db = raw();
  EXPECT_EQ(db.text("pragma integrity_check"), "ok");
  for (int t = 0; t < kThreads; ++t) {
    const std::string own = own_namespace(t);
    for (int k = 0; k < kOwnKeys; ++k) {
      // The last round that wrote key k.
      int last = kRounds - 1;
      while (last % kOwnKeys != k) --last;
      // last is the largest round below kRounds with last % kOwnKeys == k, e.g. 85 for key 5 and
      // 99 for key 19; that round's payload must be the one read back.
      auto item = store_->cache_get(own, "own-" + std::to_string(k));
      ASSERT_TRUE(item && item->has_value()) << t << "/" << k;
      EXPECT_EQ((*item)->payload, payload(t, last));
    }
    // Every own action was marked succeeded in its round, so nothing may stay pending.
    EXPECT_EQ(store_->outbox_pending(own).value().size(), 0u);
  }
}

}  // namespace
}  // namespace velmora::store::testing
