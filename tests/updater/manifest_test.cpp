#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "updater/manifest.hpp"

namespace velmora::updater {
namespace {

const std::vector<std::string> kKeys = {"windows-x86_64-nsis", "windows-x86_64"};

// The url the manifest serves for kKeys, "" when it serves none, or "invalid".
std::string outcome(std::string_view text) {
  auto json = platform::json::parse(text);
  if (!json) return "not json";
  auto m = read_manifest(*json);
  if (!m) return "invalid";
  const PlatformEntry* e = select_platform(*m, kKeys);
  return e ? e->url : "";
}

TEST(ManifestTest, RulesOfTheFormat) {
  struct Case {
    const char* name;
    const char* json;
    const char* result;
  };
  const Case cases[] = {
      {"flat", R"({"version":"0.1.11","url":"https://d/x","signature":"s"})", "https://d/x"},
      {"name instead of version", R"({"name":"0.1.11","url":"https://d/x","signature":"s"})", "https://d/x"},
      {"version and name", R"({"version":"0.1.11","name":"0.1.11","url":"https://d/x","signature":"s"})", "invalid"},
      {"name null counts as absent", R"({"version":"0.1.11","name":null,"url":"https://d/x","signature":"s"})",
       "https://d/x"},
      {"version null", R"({"version":null,"url":"https://d/x","signature":"s"})", "invalid"},
      {"no version", R"({"url":"https://d/x","signature":"s"})", "invalid"},
      {"version not a string", R"({"version":11,"url":"https://d/x","signature":"s"})", "invalid"},
      {"leading v characters", R"({"version":"vv0.1.11","url":"https://d/x","signature":"s"})", "https://d/x"},
      {"upper-case V", R"({"version":"V0.1.11","url":"https://d/x","signature":"s"})", "invalid"},
      {"not semver", R"({"version":"0.1","url":"https://d/x","signature":"s"})", "invalid"},
      {"flat without signature", R"({"version":"0.1.11","url":"https://d/x"})", "invalid"},
      {"flat without url", R"({"version":"0.1.11","signature":"s"})", "invalid"},
      {"flat with null signature", R"({"version":"0.1.11","url":"https://d/x","signature":null})", "invalid"},
      {"relative url", R"({"version":"0.1.11","url":"/d/x","signature":"s"})", "invalid"},
      {"url without host", R"({"version":"0.1.11","url":"https://","signature":"s"})", "invalid"},
      {"url port out of range", R"({"version":"0.1.11","url":"https://h:99999999/x","signature":"s"})", "invalid"},
      {"url with unclosed IPv6 host", R"({"version":"0.1.11","url":"https://[::1/x","signature":"s"})", "invalid"},
      {"platform entry url without host",
       R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":"https://","signature":"s"}}})", "invalid"},
      {"other platform entry with a bad url",
       R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":"https://d/two","signature":"s"},
           "darwin-aarch64":{"url":"https://[::1/x","signature":"s"}}})",
       "invalid"},
      {"pub_date RFC 3339",
       R"({"version":"0.1.11","pub_date":"2024-05-01T10:20:30.5+02:00","url":"https://d/x","signature":"s"})",
       "https://d/x"},
      {"pub_date null", R"({"version":"0.1.11","pub_date":null,"url":"https://d/x","signature":"s"})",
       "https://d/x"},
      {"pub_date date only", R"({"version":"0.1.11","pub_date":"2024-05-01","url":"https://d/x","signature":"s"})",
       "invalid"},
      {"pub_date day out of range",
       R"({"version":"0.1.11","pub_date":"2023-02-29T00:00:00Z","url":"https://d/x","signature":"s"})", "invalid"},
      {"notes not a string", R"({"version":"0.1.11","notes":5,"url":"https://d/x","signature":"s"})", "invalid"},
      {"three-part key wins",
       R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":"https://d/two","signature":"s"},
           "windows-x86_64-nsis":{"url":"https://d/three","signature":"s"}}})",
       "https://d/three"},
      {"two-part key only",
       R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":"https://d/two","signature":"s","x":1}}})",
       "https://d/two"},
      {"keys are case-sensitive",
       R"({"version":"0.1.11","platforms":{"Windows-x86_64":{"url":"https://d/two","signature":"s"}}})", ""},
      {"no windows key",
       R"({"version":"0.1.11","platforms":{"linux-x86_64":{"url":"https://d/l","signature":"s"}}})", ""},
      {"other platform without signature",
       R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":"https://d/two","signature":"s"},
           "darwin-aarch64":{"url":"https://d/m"}}})",
       "invalid"},
      {"platforms ignore flat url",
       R"({"version":"0.1.11","url":"https://d/flat","signature":"s","platforms":{}})", ""},
      {"platforms null means flat",
       R"({"version":"0.1.11","url":"https://d/flat","signature":"s","platforms":null})", "https://d/flat"},
      {"platforms not an object", R"({"version":"0.1.11","platforms":[]})", "invalid"},
      {"not an object", R"(["0.1.11"])", "invalid"},
      {"not json", R"({"version":)", "not json"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(outcome(c.json), c.result) << c.name;
  }
}

TEST(ManifestTest, KeepsVersionTextWithoutLeadingV) {
  auto json = platform::json::parse(R"({"version":"v0.1.11+7","notes":"n","url":"https://d/x","signature":"s"})");
  ASSERT_TRUE(json);
  auto m = read_manifest(*json);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version_text, "0.1.11+7");
  EXPECT_EQ(m->notes, "n");
}

TEST(ManifestTest, UrlMustBeAbsoluteWithAValidHostAndPort) {
  for (const char* ok : {"https://d/x", "https://planner.velmora.app/downloads/velmora-0.1.11.exe",
                         "http://127.0.0.1:8443/x?y=1#z", "https://[::1]:443/x", "https://h:65535/x",
                         "https://user:pw@h/x", "ftp://h/x", "https://h"}) {
    EXPECT_TRUE(is_absolute_url(ok)) << ok;
  }
  for (const char* bad : {"https://", "https://h:99999999/x", "https://[::1/x", "https://h:65536/x",
                          "https://h:-1/x", "https://h:port/x", "https://:443/x", "/d/x", "d/x",
                          "//h/x", "", "https", "https:", "h:80", "file:///etc/passwd", "https://h/a b",
                          "https://h/\x01", "https://[g::1]/x", "https://h\t/x", "1https://h/x",
                          "velmora-unknown://h/x"}) {
    EXPECT_FALSE(is_absolute_url(bad)) << bad;
  }
  EXPECT_FALSE(is_absolute_url(std::string_view("https://h/x\0y", 13)));
}

TEST(ManifestTest, Rfc3339Forms) {
  for (const char* ok : {"2024-05-01T00:00:00Z", "2024-05-01t23:59:60z", "2024-02-29T12:00:00-05:30",
                         "2024-05-01T10:20:30.123456789Z"}) {
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  }
  for (const char* bad : {"2024-05-01", "2024-05-01 10:20:30Z", "2024-05-01T10:20:30", "2024-13-01T00:00:00Z",
                          "2024-05-01T24:00:00Z", "2024-05-01T10:20:30.Z", "2024-05-01T10:20:30+0200",
                          "2024-05-01T10:20:30Z "}) {
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace velmora::updater
