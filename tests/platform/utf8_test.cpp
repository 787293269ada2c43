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
  EXPECT_EQ(utf8_prefix("a\xf0\x9f\x98\x80" "b", 2), "a\xf0\x9f\x98\x80");
  EXPECT_EQ(utf8_prefix("\xe2\x82\xac", 0), "");
}
