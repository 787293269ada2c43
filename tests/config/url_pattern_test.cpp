#include "config/url_pattern.hpp"

#include <gtest/gtest.h>

#include "config/glob.hpp"

namespace velmora::config {
namespace {

TEST(ParseUrl, ComponentsAfterStandardParsing) {
  struct Case {
    const char* input;
    const char* protocol;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  const Case cases[] = {
      {"https://planner.velmora.app/desktop?a=1#x", "https", "planner.velmora.app", "", "/desktop", "a=1", "x"},
      {"HTTPS://PLANNER.Velmora.app", "https", "planner.velmora.app", "", "/", "", ""},
      {"https://planner.velmora.app:443/", "https", "planner.velmora.app", "", "/", "", ""},
      {"https://planner.velmora.app:0443/", "https", "planner.velmora.app", "", "/", "", ""},
      {"https://planner.velmora.app:8443/", "https", "planner.velmora.app", "8443", "/", "", ""},
      {"http://h.example:80/", "http", "h.example", "", "/", "", ""},
      {"https:planner.velmora.app/x", "https", "planner.velmora.app", "", "/x", "", ""},
      {"https:\\\\planner.velmora.app\\x\\y", "https", "planner.velmora.app", "", "/x/y", "", ""},
      {"  https://plan\tner.velmora.app/\n ", "https", "planner.velmora.app", "", "/", "", ""},
      {"https://planner%2Evelmora.app/", "https", "planner.velmora.app", "", "/", "", ""},
      {"https://u:p@planner.velmora.app/", "https", "planner.velmora.app", "", "/", "", ""},
      {"https://a@b@planner.velmora.app/", "https", "planner.velmora.app", "", "/", "", ""},
      {"https://0x7f.1/", "https", "127.0.0.1", "", "/", "", ""},
      {"https://2130706433/", "https", "127.0.0.1", "", "/", "", ""},
      {"https://[::1]:8080/", "https", "[::1]", "8080", "/", "", ""},
      {"https://[0:0:0:0:0:0:0:1]/", "https", "[::1]", "", "/", "", ""},
      {"https://[1:0:0:2:0:0:0:3]/", "https", "[1:0:0:2::3]", "", "/", "", ""},
      {"https://[::FFFF:192.0.2.1]/", "https", "[::ffff:c000:201]", "", "/", "", ""},
      {"file://localhost/x", "file", "", "", "/x", "", ""},
      {"file://C:/x", "file", "", "", "/C:/x", "", ""},
      {"https:///x", "https", "x", "", "/", "", ""},  // extra slashes are skipped
      {"https://planner.velmora.app/#?not-search", "https", "planner.velmora.app", "", "/", "", "?not-search"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input << ": " << url.error().message;
    EXPECT_EQ(url->protocol, c.protocol) << c.input;
    EXPECT_EQ(url->hostname, c.hostname) << c.input;
    EXPECT_EQ(url->port, c.port) << c.input;
    EXPECT_EQ(url->pathname, c.pathname) << c.input;
    EXPECT_EQ(url->search, c.search) << c.input;
    EXPECT_EQ(url->hash, c.hash) << c.input;
  }
  for (const char* bad : {"", "planner.velmora.app", "//planner.velmora.app/", "1https://a/", "https://",
                          "https://a:99999/", "https://a:8x/", "https://a b/", "https://a%20b/",
                          "https://a<b/", "https://256.0.0.1.2/", "https://1.2.3.256/", "https://h\xC3\xA9.example/",
                          "https://[::1/", "https://[1:2]/", "https://u@/", "foo://u@/", "foo://:80/",
                          "file://h:80/", "file://u@h/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

// Worked out by hand from the URL Standard's parser and serialiser.
TEST(ParseUrl, SerialisationAndComponentsFollowTheStandard) {
  struct Case {
    std::string_view input;
    const char* href;
    const char* username;
    const char* password;
    const char* hostname;
    const char* port;
    const char* pathname;
    const char* search;
    const char* hash;
  };
  using namespace std::literals;
  const Case cases[] = {
      // Each percent-encode set: path, special query, fragment, user info.
      {"http://EXAMPLE.com/a b\"<>`{}^|'[]%zz%41\x01\x7f\xC3\xA9?c d\"'<>`{}^|#e f\"'<>`{}#",
       "http://example.com/a%20b%22%3C%3E%60%7B%7D%5E|'[]%zz%41%01%7F%C3%A9?c%20d%22%27%3C%3E`{}^|#e%20f%22'%3C%3E%60{}#",
       "", "", "example.com", "", "/a%20b%22%3C%3E%60%7B%7D%5E|'[]%zz%41%01%7F%C3%A9", "c%20d%22%27%3C%3E`{}^|",
       "e%20f%22'%3C%3E%60{}#"},
      {"foo://h/?a'b\"c", "foo://h/?a'b%22c", "", "", "h", "", "/", "a'b%22c", ""},
      {"http://a;b=c[d]|e^f{g}`h\xC3\xA9:p$&+,!~*'()@h.example/",
       "http://a%3Bb%3Dc%5Bd%5D%7Ce%5Ef%7Bg%7D%60h%C3%A9:p$&+,!~*'()@h.example/", "a%3Bb%3Dc%5Bd%5D%7Ce%5Ef%7Bg%7D%60h%C3%A9",
       "p$&+,!~*'()", "h.example", "", "/", "", ""},
      {"https://us er:p@ss:w@rd@h.example/", "https://us%20er:p%40ss%3Aw%40rd@h.example/", "us%20er", "p%40ss%3Aw%40rd",
       "h.example", "", "/", "", ""},
      {"http://:@h/", "http://h/", "", "", "h", "", "/", "", ""},
      {"http://user:@h/", "http://user@h/", "user", "", "h", "", "/", "", ""},
      // Opaque paths keep all but controls and non-ASCII; a space before "?" or "#" is encoded.
      {"mailto:a b\"c\x01\xC3\xA9?x", "mailto:a b\"c%01%C3%A9?x", "", "", "", "", "a b\"c%01%C3%A9", "x", ""},
      {"sc:x ?y", "sc:x%20?y", "", "", "", "", "x%20", "y", ""},
      {"sc:x #", "sc:x%20#", "", "", "", "", "x%20", "", ""},
      {"foo:", "foo:", "", "", "", "", "", "", ""},
      // Opaque hosts: case kept, only controls and non-ASCII encoded; ports of their own.
      {"foo://EX%41mple\xC3\xA9.com:80/p", "foo://EX%41mple%C3%A9.com:80/p", "", "", "EX%41mple%C3%A9.com", "80", "/p", "",
       ""},
      {"foo://", "foo://", "", "", "", "", "", "", ""},
      {"foo:////x", "foo:////x", "", "", "", "", "//x", "", ""},
      {"foo:/.//x", "foo:/.//x", "", "", "", "", "//x", "", ""},
      {"foo:/a/..//x", "foo:/.//x", "", "", "", "", "//x", "", ""},
      // Dot segments, "%2e" forms included; ".." at the end leaves a slash.
      {"http://h/a/./b/../c/%2e/d/%2E%2e/e/.%2E/f/%2e./g", "http://h/a/c/g", "", "", "h", "", "/a/c/g", "", ""},
      {"http://h/a/b/..", "http://h/a/", "", "", "h", "", "/a/", "", ""},
      {"http://h/a/%2E?q", "http://h/a/?q", "", "", "h", "", "/a/", "q", ""},
      {"http://h/../../x/%2e%2", "http://h/x/%2e%2", "", "", "h", "", "/x/%2e%2", "", ""},
      {"foo://h/a/../b", "foo://h/b", "", "", "h", "", "/b", "", ""},
      // Backslashes are slashes in special addresses only, and only before the query.
      {"https:\\\\h.example\\a\\..\\b?c\\d#e\\f", "https://h.example/b?c\\d#e\\f", "", "", "h.example", "", "/b", "c\\d",
       "e\\f"},
      {"foo://h/a\\b", "foo://h/a\\b", "", "", "h", "", "/a\\b", "", ""},
      // IPv4 numbers: hexadecimal, octal, fewer parts, a final dot, percent-encoded digits.
      {"http://0x7f.0.0.1/", "http://127.0.0.1/", "", "", "127.0.0.1", "", "/", "", ""},
      {"http://0177.1/", "http://127.0.0.1/", "", "", "127.0.0.1", "", "/", "", ""},
      {"http://1.2.3/", "http://1.2.0.3/", "", "", "1.2.0.3", "", "/", "", ""},
      {"http://192.168.257/", "http://192.168.1.1/", "", "", "192.168.1.1", "", "/", "", ""},
      {"http://4294967295/", "http://255.255.255.255/", "", "", "255.255.255.255", "", "/", "", ""},
      {"http://0x/", "http://0.0.0.0/", "", "", "0.0.0.0", "", "/", "", ""},
      {"http://1.2.3.4./", "http://1.2.3.4/", "", "", "1.2.3.4", "", "/", "", ""},
      {"http://%30%78%37%66.1/", "http://127.0.0.1/", "", "", "127.0.0.1", "", "/", "", ""},
      {"http://1.09x/", "http://1.09x/", "", "", "1.09x", "", "/", "", ""},
      // IPv6: the first longest run of zero pieces compressed, hex in lower case.
      {"http://[0:0:0:0:1:0:0:0]/", "http://[::1:0:0:0]/", "", "", "[::1:0:0:0]", "", "/", "", ""},
      {"http://[1:0:0:2:0:0:3:4]/", "http://[1::2:0:0:3:4]/", "", "", "[1::2:0:0:3:4]", "", "/", "", ""},
      {"http://[1:2:3:4:5:6:0:8]/", "http://[1:2:3:4:5:6:0:8]/", "", "", "[1:2:3:4:5:6:0:8]", "", "/", "", ""},
      {"http://[0000:0::AbCd]:80/", "http://[::abcd]/", "", "", "[::abcd]", "", "/", "", ""},
      {"http://[::ffff:1.2.3.4]/", "http://[::ffff:102:304]/", "", "", "[::ffff:102:304]", "", "/", "", ""},
      // Default ports dropped, leading zeros too; another scheme's default kept.
      {"wss://h:00443", "wss://h/", "", "", "h", "", "/", "", ""},
      {"ftp://h:21/", "ftp://h/", "", "", "h", "", "/", "", ""},
      {"http://h:443/", "http://h:443/", "", "", "h", "443", "/", "", ""},
      // File addresses: an empty host, drive letters, "localhost", backslashes.
      {"file:c:/x", "file:///c:/x", "", "", "", "", "/c:/x", "", ""},
      {"file:///C|/x", "file:///C:/x", "", "", "", "", "/C:/x", "", ""},
      {"file://C|/x", "file:///C:/x", "", "", "", "", "/C:/x", "", ""},
      {"file://localhost/C:/../..", "file:///C:/", "", "", "", "", "/C:/", "", ""},
      {"file:x/../../y", "file:///y", "", "", "", "", "/y", "", ""},
      {"file:///c%3a/x", "file:///c%3a/x", "", "", "", "", "/c%3a/x", "", ""},
      {"file:\\\\HOST\\share\\a b", "file://host/share/a%20b", "", "", "host", "", "/share/a%20b", "", ""},
      {"file://127.1/", "file://127.0.0.1/", "", "", "127.0.0.1", "", "/", "", ""},
      {"file:", "file:///", "", "", "", "", "/", "", ""},
      // Outer controls and spaces trimmed, tabs and newlines removed anywhere.
      {"\x00\x1f http://h/a\tb\n c \x1f"sv, "http://h/ab%20c", "", "", "h", "", "/ab%20c", "", ""},
      {"http://h/a\x7f", "http://h/a%7F", "", "", "h", "", "/a%7F", "", ""},
  };
  for (const auto& c : cases) {
    const std::string in(c.input);
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << in << ": " << url.error().message;
    EXPECT_EQ(url->href, c.href) << in;
    EXPECT_EQ(url->username, c.username) << in;
    EXPECT_EQ(url->password, c.password) << in;
    EXPECT_EQ(url->hostname, c.hostname) << in;
    EXPECT_EQ(url->port, c.port) << in;
    EXPECT_EQ(url->pathname, c.pathname) << in;
    EXPECT_EQ(url->search, c.search) << in;
    EXPECT_EQ(url->hash, c.hash) << in;
    // The serialisation reads back as itself.
    const auto again = parse_url(url->href);
    ASSERT_TRUE(again) << url->href;
    EXPECT_EQ(again->href, url->href);
  }
  for (const char* bad : {"foo://a^b/", "foo://a b/", "http://0x100000000/", "http://09/", "http://foo.09/",
                          "http://foo.0x/", "http://[::1]x/", "http://h:65536/", "http://h/\xff", "file://u@h/"}) {
    EXPECT_FALSE(parse_url(bad)) << bad;
  }
}

TEST(ParseUrl, RequestTargetLeavesOutOnlyTheFragment) {
  struct Case {
    const char* input;
    const char* target;
  };
  const Case cases[] = {
      {"https://h/a b?q#f", "https://h/a%20b?q"},
      {"https://h/?#", "https://h/?"},
      {"https://h/#", "https://h/"},
      {"https://h/x", "https://h/x"},
      {"https://h/#a#b", "https://h/"},
  };
  for (const auto& c : cases) {
    const auto url = parse_url(c.input);
    ASSERT_TRUE(url) << c.input;
    EXPECT_EQ(url->href_without_hash(), c.target) << c.input;
  }
}

TEST(UrlPattern, ServicePatternMatchesSchemeAndHostOnly) {
  const auto pattern = UrlPattern::parse("https://planner.velmora.app/*");
  ASSERT_TRUE(pattern);
  for (const char* yes : {"https://planner.velmora.app/", "https://planner.velmora.app/desktop?q#f",
                          "https://planner.velmora.app", "https://PLANNER.velmora.app:443/x",
                          "https://user:pw@planner.velmora.app/"}) {
    EXPECT_TRUE(pattern->test(yes)) << yes;
  }
  for (const char* no : {"http://planner.velmora.app/", "https://planner.velmora.app:444/",
                         "https://x.planner.velmora.app/", "https://planner.velmora.app.example/",
                         "https://planner.velmora.app./", "ftp://planner.velmora.app/", "garbage"}) {
    EXPECT_FALSE(pattern->test(no)) << no;
  }
}

TEST(UrlPattern, WildcardsAndCanonicalPatternParts) {
  const auto path = UrlPattern::parse("https://a.example/docs/*/edit");
  ASSERT_TRUE(path);
  EXPECT_TRUE(path->test("https://a.example/docs/1/edit"));
  EXPECT_TRUE(path->test("https://a.example/docs//edit"));
  EXPECT_FALSE(path->test("https://a.example/docs/1/edit/x"));
  EXPECT_FALSE(path->test("https://a.example/docs/edit"));

  const auto host = UrlPattern::parse("https://*.example/*");
  ASSERT_TRUE(host);
  EXPECT_TRUE(host->test("https://a.b.example/"));
  EXPECT_FALSE(host->test("https://example/"));

  const auto with_port = UrlPattern::parse("HTTPS://A.Example:443/x?q=1#h");
  ASSERT_TRUE(with_port);
  EXPECT_TRUE(with_port->test("https://a.example/x?q=1#h"));
  EXPECT_FALSE(with_port->test("https://a.example/x?q=1"));
  EXPECT_FALSE(with_port->test("https://a.example/x#h"));

  const auto no_path = UrlPattern::parse("https://a.example");
  ASSERT_TRUE(no_path);
  EXPECT_TRUE(no_path->test("https://a.example/?anything#at-all"));
  EXPECT_FALSE(no_path->test("https://a.example/page"));
}

TEST(Glob, OrdinaryRules) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  const Case cases[] = {
      {"main", "main", true},      {"main", "main2", false},   {"main", "Main", false},
      {"main", "", false},         {"*", "", true},            {"*", "anything", true},
      {"ma*", "main", true},       {"*in", "main", true},      {"m*n", "mn", true},
      {"m?in", "main", true},      {"m?in", "min", false},     {"[mn]ain", "nain", true},
      {"[!m]ain", "main", false},  {"[a-c]x", "bx", true},     {"[a-c]x", "dx", false},
      {"\\*", "*", true},          {"\\*", "a", false},        {"*a*b*", "xaybz", true},
      {"*a*b*", "xbya", false},    {"*a", "aa", true},         {"a*", "a", true},
      {"**", "", true},            {"*?", "", false},          {"?*", "x", true},
      {"*[ab]*c", "zzbzc", true},  {"*[ab]*c", "zzzc", false}, {"\\**", "*xyz", true},
      {"*\\?", "a?", true},        {"*\\?", "ab", false},
  };
  for (const auto& c : cases) {
    const auto glob = Glob::compile(c.pattern);
    ASSERT_TRUE(glob) << c.pattern;
    EXPECT_EQ(glob->matches(c.text), c.match) << c.pattern << " vs " << c.text;
  }
  EXPECT_FALSE(Glob::compile("ma[in"));
  EXPECT_FALSE(Glob::compile("main\\"));
}

// Backtracking over every way to split the text among the stars never finished here.
TEST(Glob, ManyStarsAgainstALongTextFinish) {
  std::string pattern;
  for (int i = 0; i < 20; ++i) pattern += "*a";
  const auto glob = Glob::compile(pattern + "*b");
  ASSERT_TRUE(glob);
  EXPECT_FALSE(glob->matches(std::string(200, 'a')));
  EXPECT_TRUE(glob->matches(std::string(200, 'a') + "b"));
}

}  // namespace
}  // namespace velmora::config
