/*
 * Tests read_manifest and select_platform on update manifests given as JSON text. The outcome
 * helper turns each document into one string: the URL chosen for the Windows keys, "" when none
 * matches, "invalid" or "not json". This lets whole tables of documents be compared against
 * expected strings. The tests cover the version and name fields, the flat form against the
 * platforms map, pub_date as RFC 3339, and which URLs count as absolute. A bad field in any entry,
 * even another platform's, makes the whole manifest invalid.
 */
#include <gtest/gtest.h>

#include "platform/json.hpp"
#include "updater/manifest.hpp"

namespace velmora::updater {
namespace {

// The case "three-part key wins" lists the two-part key first in the document, yet the three-part
// key is chosen.
const std::vector<std::string> kKeys = {"windows-x86_64-nsis", "windows-x86_64"};

// The url the manifest serves for kKeys, "" when it serves none, or "invalid".
std::string outcome(std::string_view text) {
  // A parse failure is kept apart from "invalid", so a typo in a case cannot pass as a rejected
  // manifest.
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
  // The table fixes these rules. Name may stand in for version, but giving both is invalid unless
  // name is null. Any number of lower-case leading v's is dropped, but an upper-case V is not, and
  // three dotted parts are required. The flat form needs a url and a signature that are strings. A
  // platforms object replaces the flat url even when empty, and a null platforms falls back to it.
  // pub_date may be absent or null; otherwise it must be full RFC 3339 with a real calendar date,
  // and 2023 has no February 29. Notes must be a string, and platform keys are case-sensitive.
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
  // Only the leading v is dropped; build metadata after + stays in version_text.
  auto json = platform::json::parse(R"({"version":"v0.1.11+7","notes":"n","url":"https://d/x","signature":"s"})");
  ASSERT_TRUE(json);
  auto m = read_manifest(*json);
  ASSERT_TRUE(m) << m.error().message;
  EXPECT_EQ(m->version_text, "0.1.11+7");
  EXPECT_EQ(m->notes, "n");
}

// write_string produces a quoted and escaped JSON string, so URLs with backslashes or non-ASCII
// text can be spliced into the documents built below.
std::string json_text(std::string_view s) {
  std::string out;
  platform::json::write_string(out, s);
  return out;
}

// Each address as this platform's entry, as another platform's entry beside a valid
// one for this platform, and in the flat form: the manifest stands or falls with it
// whichever platform it names. Whether the download can fetch it is not asked here.
TEST(ManifestTest, EntryUrlsAreAbsoluteUrlsOfTheUrlStandard) {
  // The URL standard accepts all of these. They include any letter case in scheme and host,
  // special schemes written without slashes or with backslashes, and shortened or hexadecimal IPv4
  // hosts. Also accepted: an empty port, IPv6 with an IPv4 tail, user info, a space in the path,
  // and Unicode hosts. File URLs with a drive letter or server name pass, as do non-special
  // schemes with opaque hosts. "h:80" parses as scheme h with path 80.
  const std::string_view valid[] = {
      "https://d/x",
      "HTTPS://D.EXAMPLE:443/x?y#z",
      "https:d.example/x",
      "https:\\\\d.example\\x",
      "http://127.0.0.1:8443/x",
      "https://0x7f.1/x",
      "https://[::1]:443/x",
      "https://[::ffff:192.0.2.1]/x",
      "https://[1:2:3:4:5:6:7:8]/x",
      "https://h:/x",
      "https://h:65535/x",
      "https://user:pw@h/x",
      "https://h/a b",
      "https://xn--bcher-kva.example/x",
      "https://b\u00FCcher.example/x",
      "https://B\u00DCCHER.example/x",
      "wss://h/x",
      "ftp://h/x",
      "file:///C:/Velmora/velmora-setup.exe",
      "file://C:/velmora.msi",
      "file:///tmp/velmora",
      "file://server/share/velmora.msi",
      "file://localhost/x",
      "file:x",
      "itms-apps://apps.example/app/id1",
      "mailto:releases@velmora.example",
      "velmora-custom:install?v=1",
      "foo:",
      "h:80",
      "foo://h:99/x",
      "foo:///x",
      "foo://%zz/x",
      "foo://[::1]/x",
      "foo://u:p@h/x",
  };
  // These are refused. Some have no scheme, or a scheme that does not start with a letter. Some
  // have a special scheme with an empty host, even after user info, or a port above 65535 or not
  // numeric. Others have a malformed IPv6 literal, or a host with forbidden characters, even
  // percent-encoded. Also refused: IPv4-like hosts that overflow, have five parts or are not valid
  // numbers, and labels that fail IDNA. Last come file URLs with user info or a port, and
  // non-special URLs with a bad host or port.
  const std::string_view invalid[] = {
      "",
      "/d/x",
      "d/x",
      "//h/x",
      "1https://h/x",
      "https",
      "-x:y",
      "https:",
      "https://",
      "https:///",
      "https://:443/x",
      "https://u@/x",
      "https://u@:443/x",
      "https://h:99999999/x",
      "https://h:65536/x",
      "https://h:-1/x",
      "https://h:port/x",
      "https://[::1/x",
      "https://[::1]x/",
      "https://[]/x",
      "https://[g::1]/x",
      "https://[1:2:3]/x",
      "https://[1::2::3]/x",
      "https://[1:2:3:4:5:6:7:8:9]/x",
      "https://[::1.2.3.256]/x",
      "https://[::1.2.3]/x",
      "https://[::01.2.3.4]/x",
      "https://a b/x",
      "https://a%20b/x",
      "https://a<b/x",
      "https://h%00/x",
      "https://1.2.3.256/x",
      "https://1.2.3.4.5/x",
      "https://09/x",
      "https://%ff.example/x",
      "https://xn--a.example/x",
      "https://a\u200Db.example/x",
      "file://user@h/x",
      "file://h:21/x",
      "file://a b/x",
      "foo://a b/x",
      "foo://[x]/x",
      "foo://h:99999/x",
      "foo://u@/x",
      "foo://:1/x",
      "foo://a<b/x",
  };
  // The URL under test goes in this platform's entry and a fixed one in the other entry, or the
  // other way round.
  auto manifest = [](std::string_view windows_url, std::string_view other_url) {
    return R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":)" + json_text(windows_url) +
           R"(,"signature":"s"},"darwin-aarch64":{"url":)" + json_text(other_url) + R"(,"signature":"s"}}})";
  };
  auto flat = [](std::string_view url) {
    return R"({"version":"0.1.11","url":)" + json_text(url) + R"(,"signature":"s"})";
  };
  for (auto url : valid) {
    EXPECT_EQ(outcome(manifest(url, "https://d/other")), url) << url;
    EXPECT_EQ(outcome(manifest("https://d/windows", url)), "https://d/windows") << url;
    EXPECT_EQ(outcome(flat(url)), url) << url;
  }
  for (auto url : invalid) {
    EXPECT_EQ(outcome(manifest(url, "https://d/other")), "invalid") << url;
    EXPECT_EQ(outcome(manifest("https://d/windows", url)), "invalid") << url;
    EXPECT_EQ(outcome(flat(url)), "invalid") << url;
  }
  // A url that is not a string invalidates the manifest even in another platform's entry.
  EXPECT_EQ(outcome(R"({"version":"0.1.11","platforms":{"windows-x86_64":{"url":"https://d/w","signature":"s"},
                       "darwin-aarch64":{"url":7,"signature":"s"}}})"),
            "invalid");
}

TEST(ManifestTest, Rfc3339Forms) {
  // These pass: lower-case t and z, a leap second, a leap day in a leap year and a nine-digit
  // fraction. The failing forms lack the T, the offset or the colon in the offset, or have an
  // out-of-range field, an empty fraction or trailing text.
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
