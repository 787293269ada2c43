/*
 * Tests the minisign check against signatures made by the minisign tool itself. Each test's
 * fixture writes a data file and generates a second key pair. It signs with the committed test key
 * or that second key, in the default prehashed mode or the legacy mode. verify_base64 takes the
 * public key and signature files as base64 of their text, which b64 produces. The tests check that
 * both modes verify, and that altered data, an altered trusted comment, a foreign key, a swapped
 * key identifier and malformed input are each refused with their own message.
 */
#include <gtest/gtest.h>

#include "platform/base64.hpp"
#include "test_support.hpp"
#include "updater/minisign.hpp"

namespace velmora::updater {
namespace {

using test::quote;
using test::read_file;
using test::run;

std::string b64(std::string_view text) {
  return platform::base64_encode({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

// The span views the string's bytes and is valid only while that string lives.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Signs with the real minisign tool, with the committed test key or a fresh one.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = std::filesystem::path(VELMORA_TEST_FIXTURES) / "update-key";
    data_ = "a small update\n" + std::string(1000, 'x');
    test::write_file(dir_ / "update.bin", data_);
    // -W leaves the new secret key without a password, so later signing never prompts.
    ASSERT_TRUE(run("minisign -G -W -p " + quote(dir_ / "other.pub") + " -s " + quote(dir_ / "other.key")));
  }

  std::string sign(const std::filesystem::path& secret_key, bool legacy, const std::string& comment = "ok") {
    auto sig = dir_ / "update.bin.minisig";
    // The old signature is removed first, so a failed signing run cannot return the previous
    // call's file.
    std::filesystem::remove(sig);
    EXPECT_TRUE(run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + quote(secret_key) + " -t " +
                    quote(comment) + " -m " + quote(dir_ / "update.bin")));
    return read_file(sig);
  }

  std::string public_key() const { return read_file(key_ / "test.pub"); }

  test::TempDir dir_;
  std::filesystem::path key_;
  std::string data_;
};

TEST_F(MinisignTest, AcceptsPrehashedAndLegacySignaturesOfTheTool) {
  for (bool legacy : {false, true}) {
    std::string sig = sign(key_ / "test.key", legacy);
    auto parsed = parse_signature(sig);
    ASSERT_TRUE(parsed) << parsed.error().message;
    EXPECT_EQ(parsed->prehashed, !legacy);
    EXPECT_EQ(parsed->trusted_comment, "ok");
    auto r = verify_base64(b64(public_key()), b64(sig), bytes_of(data_));
    EXPECT_TRUE(r) << (legacy ? "legacy: " : "prehashed: ") << r.error().message;
  }
}

TEST_F(MinisignTest, RefusesTamperedDataCommentAndOtherKeys) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    std::string sig = sign(key_ / "test.key", legacy);
    std::string pub = public_key();

    std::string tampered = data_;
    tampered[3] ^= 1;
    auto r = verify_base64(b64(pub), b64(sig), bytes_of(tampered));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "signature verification failed");

    std::string comment = sig;
    // 19 is the length of "trusted comment: ok". Only the case changes, so the signature line
    // stays intact and only the check over the comment can fail.
    comment.replace(comment.find("trusted comment: ok"), 19, "trusted comment: OK");
    r = verify_base64(b64(pub), b64(comment), bytes_of(data_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "trusted comment verification failed");

    // Signed with another key: the key identifiers differ.
    std::string other_sig = sign(dir_ / "other.key", legacy);
    r = verify_base64(b64(pub), b64(other_sig), bytes_of(data_));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "the signature was made with another key");

    // Another key's material under our key identifier: the identifiers match, the
    // signature does not verify.
    auto ours = parse_public_key(pub);
    auto theirs = parse_signature(other_sig);
    ASSERT_TRUE(ours && theirs);
    // With matching identifiers the identifier check passes, so only the signature check itself
    // can refuse this.
    theirs->key_id = ours->key_id;
    auto v = verify(*ours, *theirs, bytes_of(data_));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "signature verification failed");

    // Our signature under a key whose identifier was changed.
    auto changed = *ours;
    // Flipping one bit of the identifier makes the identifier check fail before any signature is
    // checked.
    changed.key_id[0] ^= 1;
    auto mine = parse_signature(sig);
    ASSERT_TRUE(mine);
    v = verify(changed, *mine, bytes_of(data_));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message, "the signature was made with another key");
  }
}

TEST_F(MinisignTest, EmptyOrUndecodableKeyOrSignatureFails) {
  std::string sig = sign(key_ / "test.key", false);
  std::string pub = public_key();
  struct Case {
    std::string name, key, signature;
  };
  // The key cases are: empty, not base64, decoding to invalid UTF-8, only the first line, or a
  // first line that is not a comment. The signature cases are: not base64, raw text not encoded, a
  // file with its last line dropped, or two public keys in place of a signature.
  const Case cases[] = {
      {"empty key", "", b64(sig)},
      {"key not base64", "not base64!", b64(sig)},
      {"key not UTF-8", b64("\xff\xfe"), b64(sig)},
      {"key one line", b64(pub.substr(0, pub.find('\n'))), b64(sig)},
      {"key without comment", b64("x\n" + pub.substr(pub.find('\n') + 1)), b64(sig)},
      {"signature not base64", b64(pub), "%%%"},
      {"signature raw text", b64(pub), sig},
      {"signature three lines", b64(pub), b64(sig.substr(0, sig.rfind('\n', sig.size() - 2) + 1))},
      {"signature key line instead", b64(pub), b64(pub + pub)},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(verify_base64(c.key, c.signature, bytes_of(data_))) << c.name;
  }
}

}  // namespace
}  // namespace velmora::updater
