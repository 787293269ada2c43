// The keyring daemon gone while the store runs: credential operations fail with the
// client's message, the cache and the outbox keep working. Runs in a keyring session
// of its own (see CMakeLists.txt): it kills that session's daemon.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "desktop_store/store_fixture.hpp"

namespace velmora::store::testing {
namespace {

bool is_client_failure(const std::string& message) {
  return message.starts_with(platform::kNoAccessPrefix) || message.starts_with(platform::kPlatformFailurePrefix);
}

TEST(KeyringGone, CredentialsFailWithTheClientsMessageWhileCacheAndOutboxWork) {
  const char* session = std::getenv("VELMORA_KEYRING_SESSION");
  const char* daemon = std::getenv("VELMORA_KEYRING_PID");
  if (!session || std::string(session) != "ready" || !daemon)
    GTEST_SKIP() << "needs a private keyring session of scripts/with-keyring";

  TempDir dir;
  auto opened = DesktopStore::open(dir.path(), platform::CredentialStore::system());
  ASSERT_TRUE(opened) << opened.error().message;
  auto& store = *opened;
  ASSERT_TRUE(store->offline_configure(kNsA, "Thuis", "geheim-wachtwoord"));
  ASSERT_TRUE(store->cache_put(kNsA, "planner-bootstrap-v1", "start", std::nullopt));
  ASSERT_EQ(store->offline_unlock(kNsA, "geheim-wachtwoord").value()->payload, "start");

  const pid_t pid = static_cast<pid_t>(std::atoi(daemon));
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  // The daemon is the session script's child; wait until it is really gone.
  for (int i = 0; i < 100 && ::kill(pid, 0) == 0; ++i) ::usleep(50'000);

  auto configure = store->offline_configure(kNsB, "Werk", "ander-wachtwoord");
  ASSERT_FALSE(configure);
  EXPECT_TRUE(is_client_failure(configure.error().message)) << configure.error().message;
  auto unlock = store->offline_unlock(kNsA, "geheim-wachtwoord");
  ASSERT_FALSE(unlock);
  EXPECT_TRUE(is_client_failure(unlock.error().message)) << unlock.error().message;
  EXPECT_FALSE(store->unlock_attempt_for_testing(kNsA)) << "a keyring failure was counted";

  ASSERT_TRUE(store->cache_put(kNsB, "item", "payload", std::nullopt));
  EXPECT_EQ(store->cache_get(kNsB, "item").value()->payload, "payload");
  ASSERT_TRUE(store->outbox_enqueue(kNsB, "action", "t", "body"));
  EXPECT_EQ(store->outbox_pending(kNsB).value().size(), 1u);
  ASSERT_TRUE(store->outbox_succeeded(kNsB, "action"));
  auto accounts = store->list_offline_accounts();
  ASSERT_TRUE(accounts) << accounts.error().message;
  EXPECT_EQ(accounts->size(), 1u);
  // The clear ignores the credential it cannot delete.
  ASSERT_TRUE(store->cache_clear_scope(kNsA));
  EXPECT_EQ(store->cache_get(kNsA, "planner-bootstrap-v1").value(), std::nullopt);
}

}  // namespace
}  // namespace velmora::store::testing
