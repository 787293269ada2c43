// Runs in a keyring session of its own (see CMakeLists.txt): it locks the collection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "platform/credential_store.hpp"
#include "platform/secret_service_fixture.hpp"

using velmora::platform::CredentialError;
using velmora::platform::CredentialStore;

namespace {

using velmora::testing::SecretServiceTest;

}  // namespace

namespace {

// A locked collection must never read as a missing entry: the store would then mint a
// new payload key and orphan every stored row.
TEST_F(SecretServiceTest, EntryInALockedCollectionIsAFailureNotMissing) {
  auto entry = CredentialStore::system().open(service_, "desktop-cache-v1");
  ASSERT_TRUE((*entry)->set_password("kept"));
  ASSERT_EQ(std::system("gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets "
                        "--method org.freedesktop.Secret.Service.Lock "
                        "\"['/org/freedesktop/secrets/aliases/default']\" >/dev/null"),
            0);
  auto read = (*entry)->get_password();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialError::Kind::other);
  EXPECT_NE(read.error().message.find("secure storage"), std::string::npos) << read.error().message;
}

}  // namespace
