// The Credential Manager client against the real CredReadW/CredWriteW/CredDeleteW:
// every entry is checked through the raw API, not only through the client itself.
#include <windows.h>
#include <wincred.h>

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/credential_store.hpp"
#include "platform/credential_store_windows.hpp"

namespace {

using velmora::platform::CredentialError;
using velmora::platform::CredentialStore;
namespace win = velmora::platform::windows;

// The service half of every target name; the test user from SetUp forms the other half.
constexpr std::string_view kService = "app.velmora.planner";

std::wstring widen_ascii(std::string_view s) { return std::wstring(s.begin(), s.end()); }

// Emits each UTF-16 code unit low byte first, which is the byte layout expected in CredentialBlob.
std::vector<std::uint8_t> utf16le(std::u16string_view units) {
  std::vector<std::uint8_t> bytes;
  for (char16_t u : units) {
    bytes.push_back(static_cast<std::uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  return bytes;
}

// Owns the buffer that CredReadW allocates and returns it with CredFree, including when an ASSERT
// leaves the test early.
struct RawCredential {
  PCREDENTIALW cred = nullptr;
  ~RawCredential() {
    if (cred) CredFree(cred);
  }
};

// Each test gets a random user, so reruns and parallel runs never touch one another's entries.
// TearDown deletes the target without checking the result, because some tests leave nothing
// behind.
class WindowsCredentialStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    user_ = "velmora-test-" + std::to_string(rd()) + "-" + std::to_string(rd());
    target_ = widen_ascii(user_) + L"." + widen_ascii(kService);
  }
  void TearDown() override { CredDeleteW(target_.c_str(), CRED_TYPE_GENERIC, 0); }

  // EXPECT rather than ASSERT, because gtest's ASSERT needs a void function. A failed open yields
  // nullptr.
  std::unique_ptr<velmora::platform::CredentialEntry> entry() {
    auto opened = CredentialStore::system().open(kService, user_);
    EXPECT_TRUE(opened.has_value()) << opened.error().message;
    return opened ? std::move(*opened) : nullptr;
  }

  // Writes a credential straight through the API, bypassing the client.
  void write_raw(std::vector<std::uint8_t> blob) {
    // The local user string must outlive CredWriteW because cred only points into it. A
    // zero-length blob is passed as nullptr.
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target_.data();
    std::wstring user = widen_ascii(user_);
    cred.UserName = user.data();
    cred.CredentialBlobSize = static_cast<DWORD>(blob.size());
    cred.CredentialBlob = blob.empty() ? nullptr : blob.data();
    // This is a different persistence from the client's enterprise setting, which shows that the
    // client reads entries whatever their persistence.
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    ASSERT_TRUE(CredWriteW(&cred, 0)) << GetLastError();
  }

  std::string user_;
  std::wstring target_;
};

TEST_F(WindowsCredentialStoreTest, WritesTheCredentialFieldsExactly) {
  // The payload-key form: 44 characters of base64.
  const std::string secret = "q88iJwOTiPo63dWmSUmIg02gJuZKqCy03aNtPJtZf94=";
  // 44 ASCII characters become 44 UTF-16 units, which gives the 88 bytes checked below.
  ASSERT_TRUE(entry()->set_password(secret).has_value());

  RawCredential raw;
  ASSERT_TRUE(CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw.cred)) << GetLastError();
  const CREDENTIALW& c = *raw.cred;
  EXPECT_EQ(c.Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
  EXPECT_EQ(std::wstring(c.TargetName), target_);
  EXPECT_EQ(std::wstring(c.UserName), widen_ascii(user_));
  EXPECT_EQ(c.Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
  EXPECT_EQ(c.Flags, 0u);
  EXPECT_EQ(c.AttributeCount, 0u);
  EXPECT_TRUE(c.TargetAlias == nullptr || c.TargetAlias[0] == L'\0');
  ASSERT_NE(c.Comment, nullptr);
  EXPECT_NE(std::wstring(c.Comment).find(L"velmora"), std::wstring::npos);
  // UTF-16LE, two bytes per character, no terminator.
  ASSERT_EQ(c.CredentialBlobSize, 88u);
  std::vector<std::uint8_t> blob(c.CredentialBlob, c.CredentialBlob + c.CredentialBlobSize);
  // Widening char by char is only correct because the secret is ASCII.
  EXPECT_EQ(blob, utf16le(std::u16string(secret.begin(), secret.end())));

  auto read = entry()->get_password();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, secret);
}

TEST(WindowsCredentialTarget, IsUserDotService) {
  EXPECT_EQ(win::credential_target("app.velmora.planner", "desktop-cache-v1"),
            "desktop-cache-v1.app.velmora.planner");
}

TEST_F(WindowsCredentialStoreTest, NonAsciiSecretTravelsAsUtf16Units) {
  // a, U+00E4, U+20AC, U+1F600 (a surrogate pair).
  const std::string secret = "a\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80";
  ASSERT_TRUE(entry()->set_password(secret).has_value());
  RawCredential raw;
  ASSERT_TRUE(CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw.cred));
  std::vector<std::uint8_t> blob(raw.cred->CredentialBlob, raw.cred->CredentialBlob + raw.cred->CredentialBlobSize);
  EXPECT_EQ(blob, utf16le(u"a\u00e4\u20ac\U0001F600"));
  auto read = entry()->get_password();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, secret);
}

TEST_F(WindowsCredentialStoreTest, WriteReplacesAndDeleteRemoves) {
  auto e = entry();
  ASSERT_TRUE(e->set_password("first").has_value());
  ASSERT_TRUE(e->set_password("second, longer than the first").has_value());
  auto read = e->get_password();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(*read, "second, longer than the first");

  // One credential of that target and type, not two.
  DWORD count = 0;
  PCREDENTIALW* all = nullptr;
  // Filtering by the exact target name means a second write that added an entry would show up here
  // as a count of 2.
  ASSERT_TRUE(CredEnumerateW(target_.c_str(), 0, &count, &all));
  EXPECT_EQ(count, 1u);
  CredFree(all);

  ASSERT_TRUE(e->delete_credential().has_value());
  RawCredential raw;
  EXPECT_FALSE(CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw.cred));
  // GetLastError is read straight after the failed CredReadW, before any other call can overwrite
  // it.
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NOT_FOUND));

  auto gone = e->get_password();
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().kind, CredentialError::Kind::no_entry);
  // Deleting an entry that is already gone reports no_entry too, not a generic failure.
  auto again = e->delete_credential();
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind, CredentialError::Kind::no_entry);
}

TEST_F(WindowsCredentialStoreTest, MissingEntryIsItsOwnOutcome) {
  auto read = entry()->get_password();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind, CredentialError::Kind::no_entry);
  EXPECT_EQ(read.error().message, "No matching entry found in secure storage");
}

TEST_F(WindowsCredentialStoreTest, EmptyBlobIsAnEmptySecret) {
  // An empty blob reads back as an empty string rather than as missing.
  write_raw({});
  auto read = entry()->get_password();
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(*read, "");
}

TEST_F(WindowsCredentialStoreTest, BlobThatIsNotUtf16IsRefused) {
  const std::vector<std::vector<std::uint8_t>> blobs = {
      {0x61},                          // odd byte count
      {0x61, 0x00, 0x62},              // odd byte count after a whole unit
      {0x3D, 0xD8},                    // high surrogate at the end
      {0x3D, 0xD8, 0x61, 0x00},        // high surrogate before a plain unit
      {0x00, 0xDE, 0x61, 0x00},        // low surrogate alone
      {0x3D, 0xD8, 0x3D, 0xD8, 0x00, 0xDE},  // two highs, then one low
  };
  // Each write replaces the previous blob under the same target. The expected message text names
  // UTF-8 even though the blob is judged as UTF-16.
  for (const auto& blob : blobs) {
    write_raw(blob);
    auto read = entry()->get_password();
    ASSERT_FALSE(read.has_value()) << ::testing::PrintToString(blob);
    EXPECT_EQ(read.error().kind, CredentialError::Kind::other);
    EXPECT_EQ(read.error().message, "Data is not UTF-8 encoded");
  }
}

TEST(WindowsCredentialErrors, CodeTextsAndMessages) {
  struct Case {
    std::uint32_t code;
    const char* code_text;
    const char* message;
  };
  // Only 1168 maps to no_entry. 1312 gets the "Couldn't access" prefix and every other code gets
  // "failure". Codes without a known name are shown as a plain number.
  const Case cases[] = {
      {1312, "Windows ERROR_NO_SUCH_LOGON_SESSION",
       "Couldn't access platform secure storage: Windows ERROR_NO_SUCH_LOGON_SESSION"},
      {1168, "Windows ERROR_NOT_FOUND", "No matching entry found in secure storage"},
      {2202, "Windows ERROR_BAD_USERNAME", "Platform secure storage failure: Windows ERROR_BAD_USERNAME"},
      {1004, "Windows ERROR_INVALID_FLAGS", "Platform secure storage failure: Windows ERROR_INVALID_FLAGS"},
      {87, "Windows ERROR_INVALID_PARAMETER", "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER"},
      {5, "Windows error code 5", "Platform secure storage failure: Windows error code 5"},
      {1783, "Windows error code 1783", "Platform secure storage failure: Windows error code 1783"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(win::windows_code_text(c.code), c.code_text);
    const CredentialError e = win::credential_error(c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.kind, c.code == 1168 ? CredentialError::Kind::no_entry : CredentialError::Kind::other);
  }
}

TEST_F(WindowsCredentialStoreTest, NamesAndSecretsWindowsCannotTakeAreRefused) {
  // An embedded NUL would cut the target name short and address another credential.
  auto nul = CredentialStore::system().open(kService, std::string("desktop\0cache", 13));
  ASSERT_FALSE(nul.has_value());
  EXPECT_EQ(nul.error().message, "Platform secure storage failure: Windows ERROR_INVALID_PARAMETER");

  // These two bytes are not valid UTF-8. The error must start with the Windows failure prefix, and
  // the final CredReadW confirms that nothing was stored.
  auto bad = entry()->set_password("\xff\xfe");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind, CredentialError::Kind::other);
  EXPECT_EQ(bad.error().message.rfind("Platform secure storage failure: Windows ", 0), 0u) << bad.error().message;
  RawCredential raw;
  EXPECT_FALSE(CredReadW(target_.c_str(), CRED_TYPE_GENERIC, 0, &raw.cred));
}

}  // namespace
