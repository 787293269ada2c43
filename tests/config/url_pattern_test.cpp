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
