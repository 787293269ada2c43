// Against a real Secret Service: scripts/with-keyring provides a private session.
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

TEST_F(SecretServiceTest, WriteReadReplaceDelete) {
  auto entry = CredentialStore::system().open(service_, "desktop-cache-v1");
  ASSERT_TRUE(entry);
  // Before any write, reading fails with kind no_entry and this message instead of returning an
  // empty value.
  auto missing = (*entry)->get_password();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, CredentialError::Kind::no_entry);
  EXPECT_EQ(missing.error().message, "No matching entry found in secure storage");

  ASSERT_TRUE((*entry)->set_password("first secret"));
  EXPECT_EQ((*entry)->get_password().value(), "first secret");
  // A second set replaces the first secret instead of adding an entry, and the non-ASCII bytes
  // come back unchanged.
  ASSERT_TRUE((*entry)->set_password("zweites Geheimnis \xc3\xa4"));
  EXPECT_EQ((*entry)->get_password().value(), "zweites Geheimnis \xc3\xa4");

  // One entry per (service, user): another user name is another entry.
  auto other = CredentialStore::system().open(service_, "offline-unlock-x");
  ASSERT_TRUE(other);
  EXPECT_FALSE((*other)->get_password());

  ASSERT_TRUE((*entry)->delete_credential());
  EXPECT_EQ((*entry)->get_password().error().kind, CredentialError::Kind::no_entry);
  // A second delete finds nothing and fails with no_entry instead of succeeding.
  auto again = (*entry)->delete_credential();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, CredentialError::Kind::no_entry);
}

TEST_F(SecretServiceTest, EmptySecretIsAnEntryNotAMissingOne) {
  auto entry = CredentialStore::system().open(service_, "empty");
  // An empty password is stored and read back as "", so only the error kind marks a missing entry.
  ASSERT_TRUE((*entry)->set_password(""));
  auto read = (*entry)->get_password();
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, "");
  (*entry)->delete_credential();
}

}  // namespace
