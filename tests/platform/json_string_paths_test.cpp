// The reader's and writer's string paths (64-byte blocks, SSE2 runs, bytes) against a
// plain one-byte-at-a-time reference: the string code as it stood before the block
// paths, kept here unchanged. Every escape, error and special byte is placed at every
// offset around the block widths, in sparse and in dense surroundings, with the block
// paths on and off: the decoded text or the error message (with its line and column)
// and every written byte must be the same.
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/json_block_paths.hpp"

namespace json = velmora::platform::json;

namespace {

// ---- reference: one JSON string literal, then white space --------------------------

struct Reference {
  const char* begin;
  const char* p;
  const char* end;
  const char* error = nullptr;

  explicit Reference(std::string_view text) : begin(text.data()), p(text.data()), end(text.data() + text.size()) {}

  bool fail(const char* what) {
    if (!error) error = what;
    return false;
  }

  std::string message() const {
    std::size_t line = 1, column = 1;
    for (const char* q = begin; q < p; ++q) {
      if (*q == '\n') {
        ++line;
        column = 1;
      } else {
        ++column;
      }
    }
    return "invalid JSON: " + std::string(error) + " at line " + std::to_string(line) + " column " +
           std::to_string(column);
  }

  void skip_ws() {
    while (p < end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
  }

  // The document: the string (`p` on its opening quote), then nothing but white space.
  std::pair<bool, std::string> document() {
    std::string out;
    if (!string(out)) return {false, message()};
    skip_ws();
    if (p != end) {
      fail("trailing characters");
      return {false, message()};
    }
    return {true, out};
  }

  std::size_t utf8_sequence_length(const char* q) const {
    auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(q[i]); };
    auto cont = [&](std::ptrdiff_t i) { return q + i < end && (b(i) & 0xC0) == 0x80; };
    unsigned char c = b(0);
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
      if (!cont(1) || !cont(2)) return 0;
      if (c == 0xE0 && b(1) < 0xA0) return 0;
      if (c == 0xED && b(1) >= 0xA0) return 0;
      return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
      if (!cont(1) || !cont(2) || !cont(3)) return 0;
      if (c == 0xF0 && b(1) < 0x90) return 0;
      if (c == 0xF4 && b(1) >= 0x90) return 0;
      return 4;
    }
    return 0;
  }

  static void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  static bool special(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

  bool string(std::string& out) {
    const char* start = ++p;
    for (;;) {
      while (p < end && !special(static_cast<unsigned char>(*p))) ++p;
      if (p == end) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        out.assign(start, p);
        ++p;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      std::size_t n = utf8_sequence_length(p);
      if (n == 0) return fail("invalid UTF-8 in string");
      p += n;
    }
    // The whole string must be closed before anything in it after the first backslash
    // is judged.
    for (const char* q = p;;) {
      while (q < end && *q != '"' && *q != '\\') ++q;
      if (q == end || (*q == '\\' && q + 2 > end)) {
        p = end;
        return fail("EOF while parsing a string");
      }
      if (*q == '"') break;
      q += 2;
    }
    out.assign(start, p);
    for (;;) {
      while (p < end && !special(static_cast<unsigned char>(*p))) out += *p++;
      if (p == end) return fail("EOF while parsing a string");
      auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        ++p;
        return true;
      }
      if (c >= 0x80) {
        std::size_t n = utf8_sequence_length(p);
        if (n == 0) return fail("invalid UTF-8 in string");
        out.append(p, n);
        p += n;
        continue;
      }
      if (c < 0x20) return fail("control character (\\u0000-\\u001F) found while parsing a string");
      if (!escape(out)) return false;
    }
  }

  bool hex4(std::uint32_t& cp) {
    if (end - p < 4) return fail("EOF while parsing a string");
    cp = 0;
    for (int i = 0; i < 4; ++i, ++p) {
      char c = *p;
      cp <<= 4;
      if (c >= '0' && c <= '9') cp |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') cp |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') cp |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return fail("invalid escape");
    }
    return true;
  }

  bool escape(std::string& out) {
    ++p;
    if (p == end) return fail("EOF while parsing a string");
    switch (*p++) {
      case '"': out += '"'; return true;
      case '\\': out += '\\'; return true;
      case '/': out += '/'; return true;
      case 'b': out += '\b'; return true;
      case 'f': out += '\f'; return true;
      case 'n': out += '\n'; return true;
      case 'r': out += '\r'; return true;
      case 't': out += '\t'; return true;
      case 'u': break;
      default:
        --p;
        return fail("invalid escape");
    }
    std::uint32_t cp = 0;
    if (!hex4(cp)) return false;
    if (cp >= 0xDC00 && cp <= 0xDFFF) return fail("lone trailing surrogate in hex escape");
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (end - p < 2 || p[0] != '\\' || p[1] != 'u') return fail("lone leading surrogate in hex escape");
      p += 2;
      std::uint32_t low = 0;
      if (!hex4(low)) return false;
      if (low < 0xDC00 || low > 0xDFFF) return fail("lone leading surrogate in hex escape");
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, cp);
    return true;
  }
};

std::string reference_write(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

// ---- cases ---------------------------------------------------------------------------

// Body pieces of a JSON string literal: escapes, malformed escapes, raw special bytes.
const std::vector<std::string> kBodyPieces = {
    "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0041", "\\u00e9", "\\u20AC", "\\ud83d\\ude00",
    "\\u0000", "\\\\\\\\", "\\\\\\\"", "\\\\\\\\\\\\",
    // malformed
    "\\x", "\\u12g4", "\\ud800", "\\udc00", "\\ud800\\u0041", "\\ud800x", std::string("\\\x01", 2), "\\\xc3\xa9",
    "\\U0041", "\\", std::string(1, '\x01'), "\x1f", "\n",
    // raw bytes: non-ASCII (well-formed and not), an early end of the string
    "\xc3\xa9", "\xf0\x9f\x98\x80", "\x7f", "\xff", "\xe2\x82", "\xed\xa0\x80", "\"", "\" ", "\"x"};

// Text pieces for the writer: every byte it escapes, and bytes it does not.
std::vector<std::string> writer_pieces() {
  std::vector<std::string> pieces = {"\"", "\\", "/", "\x7f", "\xc3\xa9", "\xf0\x9f\x98\x80", "a"};
  for (int c = 0; c < 0x20; ++c) pieces.emplace_back(1, static_cast<char>(c));
  return pieces;
}

// Each body is read as a whole document, closed or not, and with room after it for
// the 64-byte paths to reach its end.
void expect_reads_as_reference(const std::string& body) {
  for (const char* after : {"\"", "", "\"   ", "\"" "                                                                  "
                                               "  ",
                            "   "}) {
    const std::string doc = "\"" + body + after;
    auto [ok, expected] = Reference(doc).document();
    auto got = json::parse(doc);
    if (ok) {
      ASSERT_TRUE(got) << testing::PrintToString(doc) << ": " << got.error().message;
      ASSERT_EQ(got->as_string(), expected) << testing::PrintToString(doc);
    } else {
      ASSERT_FALSE(got) << testing::PrintToString(doc) << " read as " << testing::PrintToString(got->as_string());
      ASSERT_EQ(got.error().message, expected) << testing::PrintToString(doc);
    }
  }
}

void expect_writes_as_reference(const std::string& text) {
  std::string out = "[";  // something before it, as in a record
  json::write_string(out, text);
  ASSERT_EQ(out, "[" + reference_write(text)) << testing::PrintToString(text);
}

// Runs `check` on every width of paths this processor has, the widest first.
template <class Check>
void on_every_path(Check check) {
  const int widest = json::detail::widest_block_paths();
  for (int width = widest; width >= 0; --width) {
    SCOPED_TRACE("block paths up to width " + std::to_string(width));
    json::detail::use_block_paths(width);
    check();
    json::detail::use_block_paths(widest);
    if (testing::Test::HasFatalFailure()) return;
  }
}

// Plain surroundings and dense ones (an escape every other byte), so that a chunk holds
// one escape or many.
const std::string kFills[] = {"x", "\\\"a"};

TEST(JsonStringPaths, EveryPieceAtEveryOffsetReadsAsBefore) {
  on_every_path([] {
    for (const std::string& fill : kFills) {
      for (const std::string& piece : kBodyPieces) {
        // The first escape (where the reader leaves its plain scan) and the piece both
        // move across two 64-byte chunks.
        for (std::size_t first : {std::size_t{0}, std::size_t{1}, std::size_t{15}, std::size_t{17},
                                  std::size_t{63}, std::size_t{64}}) {
          for (std::size_t at = 0; at < 140; ++at) {
            std::string body;
            while (body.size() < at) body += body.size() == first ? std::string("\\n") : fill;
            body += piece;
            while (body.size() < 150) body += fill;
            expect_reads_as_reference(body);
            if (testing::Test::HasFatalFailure()) return;
          }
        }
      }
    }
  });
}

TEST(JsonStringPaths, RandomMixesReadAsBefore) {
  on_every_path([] {
    std::mt19937 rng(16);
    for (int round = 0; round < 4000; ++round) {
      std::string body;
      const int count = static_cast<int>(rng() % 120);
      for (int i = 0; i < count; ++i) {
        // Mostly well-formed, so that most bodies get far before an error stops them.
        const bool wellformed = rng() % 8 != 0;
        const std::size_t pick = wellformed ? rng() % 16 : rng() % kBodyPieces.size();
        body += rng() % 3 == 0 ? std::string(rng() % 70, 'y') : kBodyPieces[pick];
      }
      expect_reads_as_reference(body);
      if (testing::Test::HasFatalFailure()) return;
    }
  });
}

TEST(JsonStringPaths, EveryByteAtEveryOffsetWritesAsBefore) {
  const std::vector<std::string> pieces = writer_pieces();
  on_every_path([&] {
    for (const std::string& fill : {std::string("x"), std::string("\"a")}) {
      for (const std::string& piece : pieces) {
        for (std::size_t at = 0; at < 140; ++at) {
          std::string text;
          while (text.size() < at) text += fill;
          text += piece;
          while (text.size() < 150) text += fill;
          expect_writes_as_reference(text);
          if (testing::Test::HasFatalFailure()) return;
        }
      }
    }
    std::mt19937 rng(61);
    for (int round = 0; round < 4000; ++round) {
      std::string text;
      const int count = static_cast<int>(rng() % 200);
      for (int i = 0; i < count; ++i) text += pieces[rng() % pieces.size()];
      expect_writes_as_reference(text);
      if (testing::Test::HasFatalFailure()) return;
    }
  });
}

}  // namespace
