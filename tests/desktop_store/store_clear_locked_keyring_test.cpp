// A clear against the real Secret Service with the collection locked; runs in a keyring
// session of its own (see CMakeLists.txt).
#include <gtest/gtest.h>

#include "desktop_store/desktop_store.hpp"
#include "desktop_store/scope.hpp"
#include "platform/secret_service_fixture.hpp"
#include "support/temp_dir.hpp"

namespace velmora::store {
namespace {

using platform::CredentialError;
using platform::CredentialStore;
using namespace velmora::testing;

const std::string kNs = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

TEST_F(SecretServiceTest, AClearUnlocksTheCollectionToDeleteTheOfflinePassword) {
  TempDir dir;
  auto store = DesktopStore::open(dir.path());
  ASSERT_TRUE(store) << store.error().message;
  ASSERT_TRUE((*store)->offline_configure(kNs, "Werk", "correct horse"));
  // offline_configure has left a password under unlock_credential_user(kNs) that the system
  // credential store can read.
  auto password = CredentialStore::system().open(APP_IDENTIFIER, unlock_credential_user(kNs));
  ASSERT_TRUE((*password)->get_password());

  // With the collection locked, the clear has to get it unlocked through the prompter before the
  // password can be deleted.
  lock_default_collection();
  {
    PasswordPrompter prompter;
    ASSERT_TRUE(prompter.ready());
    ASSERT_TRUE((*store)->cache_clear_scope(kNs));
  }
  auto read = (*password)->get_password();
  ASSERT_FALSE(read);
  // The clear removed the entry, and offline_unlock then reports the keyring's no-entry message.
  EXPECT_EQ(read.error().kind, CredentialError::Kind::no_entry);
  EXPECT_EQ((*store)->offline_unlock(kNs, "correct horse").error().message,
            "No matching entry found in secure storage");
}

}  // namespace
}  // namespace velmora::store
