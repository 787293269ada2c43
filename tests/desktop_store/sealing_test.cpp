/*
 * Exercises payload sealing: encrypt_payload seals text with a fresh 12-byte nonce and a 16-byte
 * tag, bound to associated data from cache_aad, outbox_aad or account_aad. decrypt_payload must
 * give back the exact text or a fixed message. The tests pin the stored size, the order of the
 * size and key checks, nonce freshness, what the associated data binds, and the order of checks on
 * opening.
 */
#include <gtest/gtest.h>

#include "desktop_store/sealing.hpp"
#include "platform/crypto.hpp"

using namespace velmora::store;

namespace {

const std::string kNs = "01234567-89ab-cdef-0123-456789abcdef:fedcba98-7654-3210-fedc-ba9876543210";

PayloadKey key_of(std::uint8_t fill) {
  PayloadKey k;
  k.fill(fill);
  return k;
}

// Collapses the result into the plaintext or an "ERROR: "-prefixed message, so each test compares
// a single string.
std::string open(const PayloadKey& key, std::string_view aad, const SealedPayload& s) {
  auto r = decrypt_payload(key, aad, s.nonce, s.ciphertext());
  return r ? *r : "ERROR: " + r.error().message;
}

TEST(Sealing, RoundTripAndStoredForm) {
  auto key = key_of(1);
  auto aad = cache_aad(kNs, "k");
  // The third case is four bytes with a NUL inside, built with an explicit length so it is not cut
  // short at the NUL.
  for (std::string text : {std::string(), std::string("hello"), std::string("\xc3\xa4\0x", 4)}) {
    auto sealed = encrypt_payload(key, aad, text);
    ASSERT_TRUE(sealed);
    // The stored size is the plaintext plus the 16-byte tag, with the nonce held apart; for
    // example, "hello" gives 21.
    EXPECT_EQ(sealed->size, text.size() + 16);
    EXPECT_EQ(open(key, aad, *sealed), text);
  }
}

TEST(Sealing, SizeLimitIsExactAndChecksBeforeAnything) {
  auto key = key_of(1);
  std::string max(MAX_PAYLOAD_BYTES, 'x');
  EXPECT_TRUE(encrypt_payload(key, "a", max));
  max.push_back('x');
  EXPECT_EQ(encrypt_payload(key, "a", max).error().message, "desktop payload is te groot");
  std::uint8_t short_key[31] = {};
  // The size check runs before the key check: a 31-byte key with an oversize payload still gets
  // the size message, and only a small payload reaches the key error.
  EXPECT_EQ(encrypt_payload(short_key, "a", max).error().message, "desktop payload is te groot");
  EXPECT_EQ(encrypt_payload(short_key, "a", "x").error().message, "ongeldige cachesleutel");
}

TEST(Sealing, FreshNonceEverySeal) {
  auto key = key_of(1);
  auto a = encrypt_payload(key, "aad", "same");
  auto b = encrypt_payload(key, "aad", "same");
  // Two seals of identical input under the same key differ in nonce and ciphertext, so the nonce
  // is not derived from the content.
  EXPECT_NE(a->nonce, b->nonce);
  EXPECT_NE(std::vector(a->ciphertext().begin(), a->ciphertext().end()),
            std::vector(b->ciphertext().begin(), b->ciphertext().end()));
}

TEST(Sealing, AssociatedDataBindsKindAndRecord) {
  auto key = key_of(1);
  std::string upper = kNs;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(cache_aad(kNs, "k"), "cache:" + kNs + ":k");
  EXPECT_EQ(outbox_aad(kNs, "a", "t"), "outbox:" + kNs + ":a:t");
  EXPECT_EQ(account_aad("ab"), "account:ab");

  auto sealed = encrypt_payload(key, cache_aad(kNs, "k"), "secret");
  // Each wrong binding changes one thing: the record key, the namespace letter case, or the kind
  // while keeping the other fields.
  const std::string wrong[] = {cache_aad(kNs, "k2"), cache_aad(upper, "k"), outbox_aad(kNs, "k", "t"),
                               account_aad(kNs)};
  for (const auto& aad : wrong)
    EXPECT_EQ(open(key, aad, *sealed), "ERROR: desktop payload kon niet worden ontsleuteld") << aad;
  // A different key fails with the same message as tampering, so callers cannot tell the two
  // apart.
  EXPECT_EQ(open(key_of(2), cache_aad(kNs, "k"), *sealed), "ERROR: desktop payload kon niet worden ontsleuteld");
}

TEST(Sealing, OpeningChecksInOrder) {
  auto key = key_of(1);
  auto sealed = encrypt_payload(key, "aad", "text");
  std::vector<std::uint8_t> ct(sealed->ciphertext().begin(), sealed->ciphertext().end());
  std::vector<std::uint8_t> nonce(sealed->nonce.begin(), sealed->nonce.end());

  auto message = [&](std::span<const std::uint8_t> n, std::span<const std::uint8_t> c) {
    auto r = decrypt_payload(key, "aad", n, c);
    return r ? std::string("ok") : r.error().message;
  };
  // A wrong nonce length is reported first, even with a damaged ciphertext.
  std::vector<std::uint8_t> n11(11), n13(13);
  std::vector<std::uint8_t> stub(3);
  EXPECT_EQ(message(n11, stub), "ongeldige desktop nonce");
  EXPECT_EQ(message(n13, ct), "ongeldige desktop nonce");
  // Prefixes shorter than the 16-byte tag get the generic decryption message rather than a
  // distinct length error; ct is 20 bytes here, so every length is used as is.
  for (std::size_t len = 0; len < 16; ++len)
    EXPECT_EQ(message(nonce, std::span(ct).first(std::min(len, ct.size()))), "desktop payload kon niet worden ontsleuteld");
  // Flipping the low bit of any single byte, tag bytes included, must break authentication.
  for (std::size_t i = 0; i < ct.size(); ++i) {
    auto damaged = ct;
    damaged[i] ^= 0x01;
    EXPECT_EQ(message(nonce, damaged), "desktop payload kon niet worden ontsleuteld") << i;
  }
  auto other_nonce = nonce;
  other_nonce[0] ^= 0x80;
  EXPECT_EQ(message(other_nonce, ct), "desktop payload kon niet worden ontsleuteld");
  EXPECT_EQ(message(nonce, ct), "ok");
}

TEST(Sealing, ValidTagOverBytesThatAreNotUtf8) {
  // Only another writer holding the key could make such a row: seal raw bytes directly.
  auto key = key_of(1);
  std::uint8_t nonce[12] = {7};
  const std::uint8_t bad[] = {0xff, 0xfe, 'x'};
  std::vector<std::uint8_t> sealed(sizeof bad + 16);
  std::string_view aad = "aad";
  ASSERT_EQ(velmora::platform::aes256gcm_seal(key, nonce, {reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()},
                                              bad, sealed.data()),
            velmora::platform::GcmStatus::ok);
  // The tag verifies, so this failure comes from a text check after decryption and carries its own
  // message.
  EXPECT_EQ(decrypt_payload(key, aad, nonce, sealed).error().message, "ongeldige desktop payload");
}

}  // namespace
