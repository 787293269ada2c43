// DesktopStore::open against the real Secret Service of scripts/with-keyring.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop_store/desktop_store.hpp"
#include "support/temp_dir.hpp"

using namespace velmora::store;
using velmora::platform::CredentialStore;

// Runs only when VELMORA_KEYRING_SESSION is "ready". It uses the real system entry and deletes it
// first, so the first open has to create the key; it deletes it again at the end.
TEST(StoreOpenKeyring, CreatesThePayloadKeyEntryOnceAndReusesIt) {
  const char* session = std::getenv("VELMORA_KEYRING_SESSION");
  if (!session || std::string(session) != "ready") GTEST_SKIP() << "needs scripts/with-keyring";

  auto entry = CredentialStore::system().open("app.velmora.planner", "desktop-cache-v1");
  ASSERT_TRUE(entry);
  (void)(*entry)->delete_credential();

  velmora::testing::TempDir tmp;
  auto first = DesktopStore::open(tmp.path() / "store");
  ASSERT_TRUE(first) << first.error().message;
  auto key = (*entry)->get_password();
  ASSERT_TRUE(key) << key.error().message;
  // 44 characters is the base64 length of a 32-byte key: 32 bytes make ceil(32/3) = 11 groups of 4
  // characters.
  EXPECT_EQ(key->size(), 44u);
  // Closes the first store before the same directory is opened again, so the second open finds an
  // existing database and an existing key entry, and must reuse both.
  first->reset();

  auto second = DesktopStore::open(tmp.path() / "store");
  ASSERT_TRUE(second) << second.error().message;
  // The entry must be unchanged, so the second open read the key and did not make a new one.
  EXPECT_EQ((*entry)->get_password().value(), *key);

  // A wrong entry stops the opening and stays as it was.
  ASSERT_TRUE((*entry)->set_password("c2hvcnQ="));
  auto refused = DesktopStore::open(tmp.path() / "store");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "ongeldige desktop cachesleutel");
  EXPECT_EQ((*entry)->get_password().value(), "c2hvcnQ=");
  (void)(*entry)->delete_credential();
}
