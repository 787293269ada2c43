/*
 * Checks the scope helpers. is_valid_scope accepts only two 36-byte parts of hex digits or hyphens
 * joined by one colon, and is_valid_token bounds length and character set. scope_hash yields the
 * lowercase hex SHA-256 of the exact bytes, which unlock_credential_user prefixes.
 */
#include <gtest/gtest.h>

#include "desktop_store/scope.hpp"

using namespace velmora::store;

namespace {

// Mixed-case hex digits, so that validity is shown not to depend on letter case.
const std::string kHex36 = "0123456789abcdefABCDEF0123456789abcd";
// A part made only of hyphens passes, so each byte is checked on its own rather than against fixed
// hyphen positions.
const std::string kHyphens36(36, '-');

TEST(Scope, AcceptsTwoPartsOfThirtySixHexOrHyphen) {
  EXPECT_TRUE(is_valid_scope(kHyphens36 + ":" + kHyphens36));
  EXPECT_TRUE(is_valid_scope(kHex36 + ":" + kHex36));
  EXPECT_TRUE(is_valid_scope("01234567-89ab-cdef-0123-456789abcdef:FEDCBA98-7654-3210-FEDC-BA9876543210"));
}

TEST(Scope, RefusesEverythingElse) {
  const std::string bad[] = {
      "",
      kHex36,                                            // no colon
      kHex36.substr(1) + ":" + kHex36,                   // 35 bytes
      kHex36 + "a:" + kHex36,                            // 37 bytes
      kHex36 + ":" + kHex36 + ":" + kHex36,              // three parts
      "g" + kHex36.substr(1) + ":" + kHex36,             // not hex
      " " + kHex36.substr(1) + ":" + kHex36,             // blank
      kHex36 + ":" + kHex36 + "\n",                      // trailing line break
      kHex36 + ":" + kHex36.substr(2) + "\xc3\xa4",      // 36 bytes holding a non-ASCII letter
      kHex36 + "::" + kHex36.substr(1),                  // colon inside a part
  };
  for (const auto& text : bad) EXPECT_FALSE(is_valid_scope(text)) << text;
}

TEST(Scope, TokenLimitsAndCharacters) {
  // MAX_CACHE_KEY_LEN admits 256 bytes and refuses 257, so the limit is inclusive; an empty token
  // fails.
  EXPECT_TRUE(is_valid_token(std::string(256, 'k'), MAX_CACHE_KEY_LEN));
  EXPECT_FALSE(is_valid_token(std::string(257, 'k'), MAX_CACHE_KEY_LEN));
  EXPECT_FALSE(is_valid_token("", MAX_CACHE_KEY_LEN));
  EXPECT_FALSE(is_valid_token(std::string(65, 'a'), MAX_ACTION_ID_LEN));
  EXPECT_TRUE(is_valid_token(std::string(80, 'm'), MAX_MUTATION_TYPE_LEN));
  for (const char* ok : {"/", "::", "-_.:/", "planner-bootstrap-v1", "Az09"}) EXPECT_TRUE(is_valid_token(ok, 64)) << ok;
  for (const char* no : {"a b", "a+b", "\xc3\xa4", "\xd9\xa3" /* Arabic-Indic three */, "a\n", "a\\b"})
    EXPECT_FALSE(is_valid_token(no, 10)) << no;
}

TEST(Scope, HashIsLowerHexSha256OfTheExactBytes) {
  const std::string lower = kHex36 + ":" + kHex36;
  std::string upper = lower;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Hashing is byte-exact: the uppercase form of the same scope gives a different hash.
  EXPECT_NE(scope_hash(lower), scope_hash(upper));
  // SHA-256 of "abc".
  EXPECT_EQ(scope_hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  auto h = scope_hash(lower);
  EXPECT_EQ(h.size(), 64u);
  EXPECT_EQ(h.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(unlock_credential_user(lower), "offline-unlock-" + h);
  // 79 is the 15 bytes of "offline-unlock-" plus the 64 hex digits of the hash.
  EXPECT_EQ(unlock_credential_user(lower).size(), 79u);
}

}  // namespace
