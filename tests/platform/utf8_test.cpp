/*
 * Checks three UTF-8 helpers. is_valid_utf8 is tried on well-formed, truncated, overlong,
 * surrogate, out-of-range and stray bytes. utf8_prefix counts scalar values rather than bytes.
 * quoted keeps a text of up to kMaxQuotedBytes whole; beyond that it keeps the longest head of
 * whole characters within the bound, followed by the ellipsis string.
 */
#include <gtest/gtest.h>

#include "platform/utf8.hpp"

using velmora::platform::is_valid_utf8;
using velmora::platform::utf8_prefix;

TEST(Utf8, Validity) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},
      {"plain ascii \x7f", true},
      {"\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80", true},  // ä € 😀
      {"\xc3", false},                                 // truncated
      {"\xc0\xaf", false},                             // overlong
      {"\xe0\x80\xaf", false},                         // overlong
      {"\xed\xa0\x80", false},                         // surrogate
      {"\xf4\x90\x80\x80", false},                     // above U+10FFFF
      {"\x80", false},                                 // stray continuation
      {"abcdefghijklmnop\xff", false},                 // after the ASCII fast path
      {std::string("a\0b", 3), true},
  };
  for (const auto& [text, valid] : cases) EXPECT_EQ(is_valid_utf8(text), valid) << text;
}

TEST(Utf8, PrefixCountsScalarValuesNeverCutsACharacter) {
  EXPECT_EQ(utf8_prefix("abc", 5), "abc");
  EXPECT_EQ(utf8_prefix("abc", 2), "ab");
  EXPECT_EQ(utf8_prefix("\xc3\xa4\xc3\xa4\xc3\xa4", 2), "\xc3\xa4\xc3\xa4");
  // The literal is split after the emoji so that b is not read as one more hex digit of the \x80
  // escape; the expected 5 bytes are the a plus the four-byte character.
  EXPECT_EQ(utf8_prefix("a\xf0\x9f\x98\x80" "b", 2), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_prefix("\xe2\x82\xac", 0), "");
}

// A name from a page is quoted whole up to the bound, by its head beyond it.
TEST(Utf8, QuotedIsWholeUpToTheBoundThenItsHead) {
  using velmora::platform::kMaxQuotedBytes;
  const std::string at_bound(kMaxQuotedBytes, 'x');
  const std::string euro = "\xe2\x82\xac";
  const std::string ellipsis = "\xe2\x80\xa6";
  struct Case {
    const char* what;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty", "", ""},
      {"NUL kept", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"exactly the bound", at_bound, at_bound},
      {"one byte over", at_bound + "y", at_bound + ellipsis},
      // A character that straddles the bound is left out whole.
      {"character across the bound", std::string(kMaxQuotedBytes - 1, 'x') + euro + "tail",
       std::string(kMaxQuotedBytes - 1, 'x') + ellipsis},
      {"character ending at the bound", std::string(kMaxQuotedBytes - 3, 'x') + euro + "tail",
       std::string(kMaxQuotedBytes - 3, 'x') + euro + ellipsis},
      {"four-byte character across it", std::string(kMaxQuotedBytes - 2, 'x') + "\xf0\x9f\x98\x80",
       std::string(kMaxQuotedBytes - 2, 'x') + ellipsis},
  };
  // Traced: with the euro sign starting at byte kMaxQuotedBytes - 1, its three bytes would end two
  // past the bound, so it is dropped; started three bytes earlier, it ends exactly at the bound
  // and stays. The ellipsis is appended after the kept bytes rather than counted within the bound.
  for (const auto& c : cases) EXPECT_EQ(velmora::platform::quoted(c.text), c.want) << c.what;
}
