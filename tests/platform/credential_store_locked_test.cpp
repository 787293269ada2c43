// Runs in a keyring session of its own (see CMakeLists.txt): it locks the collection.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "platform/credential_store.hpp"
#include "platform/secret_service_fixture.hpp"

using velmora::platform::CredentialEntry;
using velmora::platform::CredentialError;
using velmora::platform::CredentialStore;

namespace {

using namespace velmora::testing;

template <class T>
std::optional<CredentialError> failure_of(const velmora::platform::CredentialResult<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

class LockedCollectionTest : public SecretServiceTest {
 protected:
  void TearDown() override {
    if (!IsSkipped()) unlock_default_collection();
  }
};

// A locked collection must never look like a missing entry: a read would then mint a
// new payload key and orphan every stored row, a clear would leave the password behind.
// Nobody unlocks the collection here (the prompt fails without a display).
TEST_F(LockedCollectionTest, AnEntryInACollectionThatStaysLockedIsAFailureNotMissing) {
  using Operation = std::function<std::optional<CredentialError>(CredentialEntry&)>;
  const std::pair<const char*, Operation> operations[] = {
      {"read", [](CredentialEntry& e) { return failure_of(e.get_password()); }},
      {"delete", [](CredentialEntry& e) { return failure_of(e.delete_credential()); }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    auto entry = CredentialStore::system().open(service_, "desktop-cache-v1");
    ASSERT_TRUE((*entry)->set_password("kept"));
    lock_default_collection();
    auto failure = operation(**entry);
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, CredentialError::Kind::other);
    EXPECT_NE(failure->message.find("secure storage"), std::string::npos) << failure->message;
    unlock_default_collection();
    EXPECT_EQ((*entry)->get_password().value(), "kept");
  }
}

TEST_F(LockedCollectionTest, DeletingUnlocksTheCollectionFirst) {
  auto entry = CredentialStore::system().open(service_, "offline-unlock-x");
  ASSERT_TRUE((*entry)->set_password("gone"));
  lock_default_collection();
  {
    PasswordPrompter prompter;
    ASSERT_TRUE(prompter.ready());
    auto removed = (*entry)->delete_credential();
    EXPECT_TRUE(removed) << removed.error().message;
  }
  auto read = (*entry)->get_password();
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, CredentialError::Kind::no_entry);
}

}  // namespace
