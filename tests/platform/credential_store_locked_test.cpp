// Runs in a keyring session of its own (see CMakeLists.txt): it locks the collection.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "platform/credential_store.hpp"

using velmora::platform::CredentialError;
using velmora::platform::CredentialStore;

namespace {

class SecretServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* session = std::getenv("VELMORA_KEYRING_SESSION");
    if (!session || std::string(session) != "ready")
      GTEST_SKIP() << "needs the private keyring session of scripts/with-keyring";
    std::random_device rd;
    service_ = "velmora.test." + std::to_string(rd());
  }
  std::string service_;
};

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
