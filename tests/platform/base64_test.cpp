/*
 * Checks the base64 encoder and decoder: round trips for lengths 0 to 69, known vectors using the
 * standard alphabet with '=' padding, and the decoder's exact error messages. These come in four
 * kinds: an invalid symbol with its value and offset, a final group of one symbol, missing
 * padding, and unused bits set in the last symbol.
 */
#include <gtest/gtest.h>

#include "platform/base64.hpp"

using velmora::platform::base64_decode;
using velmora::platform::base64_encode;

namespace {

std::vector<std::uint8_t> bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, RoundTripsEveryLengthAndByte) {
  std::vector<std::uint8_t> data;
  for (int n = 0; n < 70; ++n) {
    auto text = base64_encode(data);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, data);
    // Bytes follow n * 37 + 11, wrapping at 256, so successive lengths mix many byte values.
    data.push_back(static_cast<std::uint8_t>(n * 37 + 11));
  }
}

TEST(Base64, KnownVectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="}, {"\xff\xfe", "//4="},
  };
  for (auto [plain, text] : vectors) {
    EXPECT_EQ(base64_encode(bytes(plain)), text);
    EXPECT_EQ(*base64_decode(text), bytes(plain)) << text;
  }
}

TEST(Base64, RejectsWithItsFourMessages) {
  // A '=' where data must stand, or padding beyond what is needed, is an invalid symbol at its
  // offset. So "Zg==Zg==" fails at 2, and "Zg===" fails at 4.
  const std::pair<std::string, std::string> cases[] = {
      // symbols outside the alphabet, "=" where data must stand
      {"Zm9v\n", "Invalid symbol 10, offset 4."},
      {"Zm 9v", "Invalid symbol 32, offset 2."},
      {"Zm9-", "Invalid symbol 45, offset 3."},
      {"=m9v", "Invalid symbol 61, offset 0."},
      {"Z===", "Invalid symbol 61, offset 1."},
      {"Zg=a", "Invalid symbol 61, offset 2."},
      {"Zg==Zg==", "Invalid symbol 61, offset 2."},
      {"Zm9vY===", "Invalid symbol 61, offset 5."},
      {"Zg===", "Invalid symbol 61, offset 4."},
      {std::string("Zm\0v", 4), "Invalid symbol 0, offset 2."},
      {"Zm9v\xc3\xa4", "Invalid symbol 195, offset 4."},
      // a final group of one symbol
      {"Zm9vY", "Invalid input length: 5"},
      {"Z", "Invalid input length: 1"},
      // missing padding
      {"Zg", "Invalid padding"},
      {"Zm8", "Invalid padding"},
      {"Zg=", "Invalid padding"},
      // unused bits set in the last symbol
      {"Zh==", "Invalid last symbol 104, offset 1."},
      {"Zm9=", "Invalid last symbol 57, offset 2."},
  };
  for (const auto& [text, message] : cases) {
    auto result = base64_decode(text);
    ASSERT_FALSE(result) << text;
    EXPECT_EQ(result.error().message, message) << text;
  }
}

TEST(Base64, PayloadKeyEntryWithoutPaddingIsAPaddingError) {
  std::vector<std::uint8_t> key(32, 0xA5);
  auto text = base64_encode(key);
  // 32 bytes are ten groups of 3 plus 2 bytes, giving 44 characters ending in a single '='.
  // Dropping it leaves 43, a final group of three symbols, which is a padding error rather than a
  // length error.
  ASSERT_EQ(text.size(), 44u);
  ASSERT_EQ(text.back(), '=');
  text.pop_back();
  EXPECT_EQ(base64_decode(text).error().message, "Invalid padding");
}

}  // namespace
