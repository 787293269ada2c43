/*
 * Tests the JSON reader and writer: the kind each number gets and how it is written back, refusal
 * of malformed text with a located error message, escapes in both directions, compact output in
 * document order, and key lookup. The round-trip tests feed write_string output back through
 * parse, so the writer and the reader are checked against each other. The deferred tests run
 * parse_deferred and parse on the same texts and compare their results. They cover lookups, edits
 * to found members, and how long the source text stays alive through the owner that is passed in.
 */
#include "platform/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace json = velmora::platform::json;
using Kind = json::Value::Kind;

namespace {

// Records a test failure with the reader's message when parsing fails, and then returns a default
// Value so the calling test can carry on.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text << ": " << v.error().message;
  return v ? std::move(*v) : json::Value();
}

TEST(JsonNumbers, KeepTheirKind) {
  struct Case {
    const char* text;
    Kind kind;
    const char* written;  // the value written back
  };
  // Integers keep an integer kind while they fit: unsigned up to 18446744073709551615 and signed
  // down to -9223372036854775808. One step past either limit turns floating, so
  // -9223372036854775809 prints as -9223372036854775808.0, the nearest double. A fraction, an
  // exponent or -0 always gives a floating value, written with .0 when whole. 1e-400 underflows to
  // 0.0 and is accepted, while 1e400 is refused.
  const Case cases[] = {
      {"0", Kind::unsigned_integer, "0"},
      {"9223372036854775808", Kind::unsigned_integer, "9223372036854775808"},
      {"18446744073709551615", Kind::unsigned_integer, "18446744073709551615"},
      {"18446744073709551616", Kind::floating, "18446744073709551616.0"},
      {"-1", Kind::signed_integer, "-1"},
      {"-9223372036854775808", Kind::signed_integer, "-9223372036854775808"},
      {"-9223372036854775809", Kind::floating, "-9223372036854775808.0"},
      {"-0", Kind::floating, "-0.0"},
      {"1.0", Kind::floating, "1.0"},
      {"1e3", Kind::floating, "1000.0"},
      {"1E+2", Kind::floating, "100.0"},
      {"-2.5e-1", Kind::floating, "-0.25"},
      {"1.5", Kind::floating, "1.5"},
      {"1e300", Kind::floating, "1e+300"},
      {"1e-400", Kind::floating, "0.0"},
      {"-0.0001e-400", Kind::floating, "-0.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto v = parsed(c.text);
    EXPECT_EQ(v.kind(), c.kind);
    EXPECT_EQ(json::to_string(v), c.written);
  }
  // -0 is stored as floating because an integer kind could not keep its sign bit.
  EXPECT_TRUE(std::signbit(parsed("-0").as_double()));
  EXPECT_EQ(parsed("-9223372036854775808").as_signed(), std::numeric_limits<std::int64_t>::min());
}

TEST(JsonParse, RejectsMalformedText) {
  // One bracket past the 128 levels that NestingUpToTheLimit accepts.
  const std::string deep(129, '[');
  // Refused: leading zeros, a bare or trailing dot, a plus sign, an empty exponent, overflow to
  // infinity, and trailing or missing tokens. Also refused are trailing commas, unquoted keys, raw
  // control bytes and bad escapes in strings, surrogates without their partner, bytes not taken as
  // UTF-8, and bytes in front of the value.
  const std::string cases[] = {
      "",
      " ",
      "01",
      "1.",
      ".5",
      "+1",
      "1e",
      "-",
      "1e400",
      "-1e400",
      "nul",
      "true false",
      "[1,]",
      "[1 2]",
      "{\"a\":1,}",
      "{a:1}",
      "{\"a\" 1}",
      "\"abc",
      "\"a\x01\"",
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\xff\"",
      "\"\xc0\xaf\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe2\x82\"",
      "\xef\xbb\xbf{}",
      deep,
  };
  for (const auto& text : cases) {
    auto v = json::parse(text);
    EXPECT_FALSE(v) << "accepted: " << text;
  }
  // Columns count from 1 and point at the start of the bad value. Two spaces, the quoted key, the
  // colon and one space fill columns 1 to 7, so tru begins at column 8.
  auto v = json::parse("{\n  \"a\": tru\n}");
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, "invalid JSON: expected value at line 2 column 8");
}

TEST(JsonParse, NestingUpToTheLimit) {
  // 128 nested arrays is the deepest accepted.
  std::string text = std::string(128, '[') + std::string(128, ']');
  EXPECT_TRUE(json::parse(text));
}

TEST(JsonParse, DecodesEscapes) {
  struct Case {
    const char* text;
    std::string decoded;
  };
  const Case cases[] = {
      {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
      {R"("\u0000x")", std::string("\0x", 2)},
      {R"("\u00e9\u00C9")", "\xc3\xa9\xc3\x89"},
      {R"("\u20ac")", "\xe2\x82\xac"},
      {R"("\ud83d\ude00")", "\xf0\x9f\x98\x80"},
      {"\"\x7f h\xc3\xa9 \xf0\x9f\x98\x80\"", "\x7f h\xc3\xa9 \xf0\x9f\x98\x80"},
      {R"("")", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parsed(c.text).as_string(), c.decoded);
  }
}

TEST(JsonWrite, EscapesExactly) {
  struct Case {
    std::string text;
    const char* written;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
  };
  for (const auto& c : cases) {
    std::string out;
    json::write_string(out, c.text);
    EXPECT_EQ(out, c.written);
  }
}

// Specials at every position around the 16-byte blocks of the fast scanners.
TEST(JsonRoundTrip, SpecialsAtEveryPosition) {
  const std::string specials[] = {"\"", "\\", "\n", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9",
                                  "\xf0\x9f\x98\x80"};
  for (const auto& special : specials) {
    // Lengths up to 39 put the inserted piece before, on and after both the 16-byte and 32-byte
    // boundaries, as well as at either end of the string.
    for (std::size_t len = 0; len < 40; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        std::string text(len, 'x');
        text.insert(at, special);
        std::string out;
        json::write_string(out, text);
        auto back = json::parse(out);
        ASSERT_TRUE(back) << back.error().message;
        ASSERT_EQ(back->as_string(), text) << "length " << len << " at " << at;
      }
    }
  }
}

// Dense mixes of escapes, controls, non-ASCII and plain runs, as one string and as a
// member among others: what is written reads back byte for byte.
TEST(JsonRoundTrip, DenseMixes) {
  const std::string pieces[] = {"\"", "\\", "\n", "\t", std::string(1, '\0'), "\x1f", "\x7f", "\xc3\xa9",
                                "\xe2\x82\xac", "\xf0\x9f\x98\x80", "a", "bcdefgh", std::string(17, 'z'), "/"};
  // The fixed seed gives the same mixes on every run, so a failure can be reproduced.
  std::mt19937 rng(7);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    int count = static_cast<int>(rng() % 40);
    // Every other round without control characters, which the writer's widest blocks need.
    for (int i = 0; i < count; ++i) {
      const std::string& piece = pieces[rng() % std::size(pieces)];
      if (round % 2 == 0 || static_cast<unsigned char>(piece[0]) >= 0x20) text += piece;
    }
    // The same text is written twice, once as an array element after a comma and once as a member
    // after a colon. Each copy is then followed by a different closing bracket.
    std::string doc = "[1,";
    json::write_string(doc, text);
    doc += ",{\"k\":";
    json::write_string(doc, text);
    doc += "}]";
    auto back = json::parse(doc);
    ASSERT_TRUE(back) << back.error().message;
    ASSERT_EQ(back->as_array()[1].as_string(), text);
    ASSERT_EQ(back->as_array()[2].find("k")->as_string(), text);
    // Writing the parsed document again must give back the built text byte for byte, so the writer
    // adds nothing and reorders nothing.
    ASSERT_EQ(json::to_string(*back), doc);
  }
}

TEST(JsonWrite, CompactInDocumentOrder) {
  // Whitespace around every token is dropped, members stay in text order rather than being sorted,
  // and 1.0 stays floating with its .0.
  auto v = parsed(R"( { "b" : [ 1 , -2 , 1.0 , true , false , null , { } , [ ] ] , "a" : "x" } )");
  EXPECT_EQ(json::to_string(v), R"({"b":[1,-2,1.0,true,false,null,{},[]],"a":"x"})");
  // A non-finite double has no JSON form and is written as null.
  EXPECT_EQ(json::to_string(json::Value::floating(std::numeric_limits<double>::infinity())), "null");
}

TEST(JsonValue, FindMatchesExactlyAndTheLastDuplicateWins) {
  // "key" occurs twice with "Key" between them. Lookup is case-sensitive and matches the whole
  // key, and the repeated key gives its last value, 3.
  auto v = parsed(R"({"key":1,"Key":2,"key":3})");
  ASSERT_NE(v.find("key"), nullptr);
  EXPECT_EQ(v.find("key")->as_unsigned(), 3u);
  EXPECT_EQ(v.find("Key")->as_unsigned(), 2u);
  EXPECT_EQ(v.find("KEY"), nullptr);
  EXPECT_EQ(v.find("ke"), nullptr);
  // find on an array or a string returns nullptr instead of failing.
  EXPECT_EQ(parsed(R"(["key"])").find("key"), nullptr);
  EXPECT_EQ(parsed(R"("key")").find("key"), nullptr);
}

// Read as far as it is used, a text gives what parse gives: the same value, the same
// members found (the last of a repeated key), the same errors.
TEST(JsonDeferred, ReadsAsParseDoes) {
  const std::string deep(129, '[');
  const std::string texts[] = {
      // values
      "0", "-0", "\"s\"", "null", " [ ] ", "{}", R"( {"a" : 1 , "b":[1,{"c":"d"}] , "a":-2.5e3 } )",
      R"({"k":18446744073709551615,"n":-9223372036854775808,"f":1.0,"t":true,"z":null})",
      R"({"":0,"":1,"x":"\"\\\/\b\f\n\r\t\u0041\ud83d\ude00","k":2,"\u006b":"escaped key"})",
      R"({"a":{"a":{"a":[[]]}},"b":[{"x":"}"},"]\"["],"c":"{[","d":{}})",
      "[0,0,[[]],{\"\":0}]", std::string(128, '[') + std::string(128, ']'),
      // not JSON
      "", " ", "01", "1e400", "[1,]", "{\"a\":1,}", "{a:1}", "{\"a\" 1}", "\"abc", "\"a\x01\"", "\"\\ud800\"",
      "\"\xff\"", "{\"a\":1} x", "{\"a\":[1,2}", "{\"a\":\"\\x\"}", "[\"\xed\xa0\x80\"]", deep,
      "{\n  \"a\": tru\n}", "{\"\\u12\":1}",
  };
  // Each key is tried against every accepted text. "missing" occurs in none of them, and the empty
  // key is repeated in one.
  const std::string_view keys[] = {"a", "b", "c", "d", "k", "n", "f", "t", "z", "", "x", "missing"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text.substr(0, 60));
    auto whole = json::parse(text);
    // No owner is passed here because text outlives the deferred value inside this loop.
    auto deferred = json::parse_deferred(text, nullptr);
    // Both readers must agree on success. On failure, the messages must also match, even for
    // errors nested deep inside members.
    ASSERT_EQ(bool(whole), bool(deferred));
    if (!whole) {
      EXPECT_EQ(deferred.error().message, whole.error().message);
      continue;
    }
    EXPECT_EQ(deferred->kind(), whole->kind());
    for (std::string_view key : keys) {
      const json::Value* want = whole->find(key);
      const json::Value* got = deferred->find(key);
      ASSERT_EQ(got == nullptr, want == nullptr) << key;
      if (!want) continue;
      EXPECT_EQ(got->kind(), want->kind()) << key;
      EXPECT_EQ(json::to_string(*got), json::to_string(*want)) << key;
      // A second-level lookup checks that nested objects found through a deferred value read the
      // same way too.
      if (want->find("a")) {
        ASSERT_NE(got->find("a"), nullptr) << key;
        EXPECT_EQ(json::to_string(*got->find("a")), json::to_string(*want->find("a")));
      }
    }
    // Writing the whole deferred value must match what parse produces.
    EXPECT_EQ(json::to_string(*deferred), json::to_string(*whole));
  }
}

// Many lookups in many members, as when texts are put in their places, find what a
// scan finds: the last of a repeated key, escaped keys by what they stand for.
TEST(JsonDeferred, ManyLookupsFindTheLastMember) {
  std::string text = "{";
  // This gives keys k0 to k199, with k0 to k99 present twice. For example, k5 holds 5 and then
  // 205, and lookup must return 205.
  for (int i = 0; i < 300; ++i) text += "\"k" + std::to_string(i % 200) + "\":" + std::to_string(i) + ",";
  // The escaped key stands for k7 and comes after both plain k7 members, so looking up k7 gives
  // "escaped". The empty key and the quote key are covered too.
  text += R"("\u006b7":"escaped","":1,"\"":2})";
  auto whole = json::parse(text);
  auto deferred = json::parse_deferred(text, nullptr);
  ASSERT_TRUE(whole && deferred);
  // The second round repeats every lookup, so finding a key again on the same deferred value must
  // give the same answers as the first time.
  for (int round = 0; round < 2; ++round) {
    for (int i = -1; i <= 200; ++i) {
      // -1 stands for the quote key and 200 for the empty key.
      const std::string key = i < 0 ? "\"" : i == 200 ? "" : "k" + std::to_string(i);
      const json::Value* want = whole->find(key);
      const json::Value* got = deferred->find(key);
      ASSERT_NE(want, nullptr) << key;
      ASSERT_NE(got, nullptr) << key;
      EXPECT_EQ(json::to_string(*got), json::to_string(*want)) << key;
    }
    EXPECT_EQ(deferred->find("k200"), nullptr);
    EXPECT_EQ(deferred->find("k"), nullptr);
  }
  EXPECT_EQ(deferred->find("k7")->as_string(), "escaped");
  // Changes to the members found last when it is read whole.
  deferred->find("k7")->as_string() = "changed";
  whole->find("k7")->as_string() = "changed";
  EXPECT_EQ(json::to_string(*deferred), json::to_string(*whole));
}

// A member found and changed keeps its change when the object is read whole, and what
// the value points into stays alive with it.
TEST(JsonDeferred, ChangesToFoundMembersLast) {
  auto text = std::make_shared<std::string>(R"({"payload":"","list":[1,{"p":""}],"payload":"","n":1})");
  // The shared_ptr given as owner keeps the text alive after the local pointer is reset.
  auto v = json::parse_deferred(*text, text);
  ASSERT_TRUE(v);
  std::weak_ptr<std::string> alive = text;
  text.reset();
  EXPECT_FALSE(alive.expired());
  json::Value* payload = v->find("payload");
  ASSERT_NE(payload, nullptr);
  // Assigning through the pointer from find edits the member in place, and a later find returns
  // the same address.
  payload->as_string() = "long text";
  EXPECT_EQ(v->find("payload"), payload);
  json::Value* list = v->find("list");
  ASSERT_EQ(list->kind(), Kind::array);
  // The edit lands on the second "payload", the one find returned. Both duplicates stay as
  // separate members, so the object still has four.
  EXPECT_EQ(json::to_string(*v), R"({"payload":"","list":[1,{"p":""}],"payload":"long text","n":1})");
  EXPECT_EQ(v->as_object().size(), 4u);
  // Moving the value carries the edit and the kept text with it.
  json::Value moved = std::move(*v);
  EXPECT_EQ(moved.find("payload")->as_string(), "long text");
  // Replacing the moved value drops the last holder of the text.
  moved = json::Value();
  EXPECT_TRUE(alive.expired());
}

}  // namespace
