/*
 * Tests for the embedded shell assets. Files are stored Brotli-compressed and decoded on every
 * lookup, and a stream that fails to decode reads as missing. Lookup is exact on the path. The
 * index page gets a policy hash computed over the script with LF line endings. The serving step
 * resolves a request through several candidate paths before falling back to the index, and adds
 * the merged policy only to HTML responses. merge_csp is also checked on its own.
 */
#include "config/shell_assets.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "config/app_config.hpp"
#include "platform/base64.hpp"
#include "platform/crypto.hpp"

namespace velmora::config {
namespace {

using Bytes = std::vector<std::uint8_t>;

// "<missing>" makes an absent asset compare unequal to any expected text, instead of matching an
// empty one.
std::string text(const std::optional<Bytes>& bytes) { return bytes ? std::string(bytes->begin(), bytes->end()) : "<missing>"; }

Bytes read_source(const std::string& relative) {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

Bytes compress(std::string_view s) {
  // The worst-case compressed size plus some slack. BrotliEncoderCompress then lowers size to the
  // bytes it actually wrote.
  Bytes out(BrotliEncoderMaxCompressedSize(s.size()) + 16);
  std::size_t size = out.size();
  EXPECT_TRUE(BrotliEncoderCompress(5, 22, BROTLI_MODE_GENERIC, s.size(),
                                    reinterpret_cast<const std::uint8_t*>(s.data()), &size, out.data()));
  out.resize(size);
  return out;
}

// 18 characters before the origin and 13 after it, CR LF included, give the 31 used below.
std::string expected_script() { return "location.replace('" + std::string(kServiceOrigin) + "/desktop');\r\n"; }

TEST(ShellAssets, EmbeddedFilesDecodeByteForByte) {
  const auto assets = ShellAssets::embedded();

  const std::string index = text(assets.get("/index.html"));
  // The index is embedded byte for byte with its single LF, while the stylesheet and the script
  // end in CR LF, so no line-ending conversion takes place.
  EXPECT_EQ(index.size(), 249u);
  EXPECT_EQ(Bytes(index.begin(), index.end()), read_source("desktop-shell/index.html"));
  EXPECT_TRUE(index.starts_with("<!DOCTYPE html><html lang=\"nl\"><head><meta charset=\"UTF-8\">"));
  EXPECT_TRUE(index.ends_with("<script src=\"shell.js\"></script>\n</body></html>"));
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 1);
  EXPECT_EQ(index.find('\r'), std::string::npos);

  const std::string styles = text(assets.get("/styles.css"));
  EXPECT_EQ(styles, ":root{background:#f7faf8}body{margin:0}\r\n");
  EXPECT_EQ(styles.size(), 41u);

  const std::string script = text(assets.get("/shell.js"));
  EXPECT_EQ(script, expected_script());
  EXPECT_EQ(script.size(), 31 + kServiceOrigin.size());
  // The file written next to the build is the one embedded.
  std::ifstream generated(VELMORA_GENERATED_SHELL_JS, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(generated), {}), script);
}

TEST(ShellAssets, LookupIsExactAndEveryCallDecodesAfresh) {
  const auto assets = ShellAssets::embedded();
  // Lookup is exact: a missing leading slash, a change of case, a trailing slash or space, the
  // root and the empty path all miss.
  for (const char* path : {"index.html", "/INDEX.html", "/index.htm", "/index.html/", "/", "", "/shell.js "}) {
    EXPECT_FALSE(assets.get(path).has_value()) << path;
  }
  auto first = assets.get("/styles.css");
  ASSERT_TRUE(first);
  (*first)[0] = 'X';
  EXPECT_EQ(text(assets.get("/styles.css")), ":root{background:#f7faf8}body{margin:0}\r\n");
}

TEST(ShellAssets, StreamThatFailsToDecodeReadsAsMissing) {
  const Bytes good = compress("<p>page</p>");
  // Each of these inputs must read as missing: a stream cut short by its last two bytes, a
  // complete stream with an extra byte after it, bytes that are not a stream, and empty input.
  const Bytes truncated(good.begin(), good.end() - 2);
  Bytes trailing = good;
  trailing.push_back(0);
  const Bytes garbage = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x12};
  const ShellAssetEntry files[] = {
      {"/index.html", good}, {"/truncated", truncated}, {"/trailing", trailing}, {"/garbage", garbage}, {"/empty", {}}};
  const ShellAssets assets(files, {}, {});
  EXPECT_EQ(text(assets.get("/index.html")), "<p>page</p>");
  for (const char* path : {"/truncated", "/trailing", "/garbage", "/empty"}) {
    EXPECT_FALSE(assets.get(path).has_value()) << path;
  }
  // Served: a broken file falls back to the index page.
  const auto served = serve_shell_asset(assets, "/garbage", "default-src 'self'");
  ASSERT_TRUE(served);
  EXPECT_EQ(served->path, "/index.html");
}

TEST(ShellAssets, ScriptHashRecomputedFromTheScriptWithLineFeed) {
  const auto assets = ShellAssets::embedded();
  std::string script = text(assets.get("/shell.js"));
  ASSERT_TRUE(script.ends_with("\r\n"));
  // Removes the '\r' at size − 2, so the hash covers the script with LF line endings although the
  // stored script ends in CR LF.
  script.erase(script.size() - 2, 1);  // CR LF -> LF
  const auto digest = platform::sha256(script);
  const std::string expected = "'sha256-" + platform::base64_encode(digest) + "'";
  // 8 characters of prefix, plus 44 base64 characters for the 32-byte digest, plus the closing
  // quote, give 53.
  ASSERT_EQ(expected.size(), 53u);

  const auto hashes = assets.csp_hashes("/index.html");
  ASSERT_EQ(hashes.size(), 1u);
  EXPECT_EQ(hashes[0].kind, CspHashSource::Kind::script);
  EXPECT_EQ(hashes[0].source, expected);
  // The script hash applies to any path, so another page gets the same single hash.
  EXPECT_EQ(assets.csp_hashes("/other.html").size(), 1u);  // the global list only
}

TEST(ShellAssets, ServedLookupOrderAndPolicyHeader) {
  const auto assets = ShellAssets::embedded();
  const std::string policy = content_security_policy(kServiceOrigin);
  const std::string hash(assets.csp_hashes("/index.html").at(0).source);
  struct Case {
    const char* request;
    const char* served;
    const char* mime;
  };
  // A request is tried as given, then with ".html" added, then with "/index.html" added, and
  // otherwise falls back to the index page.
  const Case cases[] = {
      {"/index.html", "/index.html", "text/html"},
      {"/index", "/index.html", "text/html"},           // + ".html"
      {"/shell.js", "/shell.js", "text/javascript"},
      {"/styles.css", "/styles.css", "text/css"},
      {"/", "/index.html", "text/html"},                // no "//index.html": the index
      {"/missing.png", "/index.html", "text/html"},
      {"/shell", "/index.html", "text/html"},
  };
  for (const auto& c : cases) {
    const auto served = serve_shell_asset(assets, c.request, policy);
    ASSERT_TRUE(served) << c.request;
    EXPECT_EQ(served->path, c.served) << c.request;
    EXPECT_EQ(served->mime_type, c.mime) << c.request;
    EXPECT_EQ(served->bytes, *assets.get(c.served)) << c.request;
    // Only HTML responses carry a policy, and in it the script hash is appended to script-src.
    if (served->path.ends_with(".html")) {
      EXPECT_EQ(served->csp, "default-src 'self'; script-src 'self' " + hash +
                                 "; style-src 'self'; img-src 'self' data:; connect-src " +
                                 std::string(kServiceOrigin) +
                                 "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    } else {
      EXPECT_FALSE(served->csp.has_value()) << c.request;
    }
  }

  // "/dir" + "/index.html" comes before the index fallback.
  const Bytes a = compress("A"), b = compress("B");
  const ShellAssetEntry files[] = {{"/index.html", a}, {"/docs/index.html", b}};
  const ShellAssets nested(files, {}, {});
  // "/docs" resolves to "/docs/index.html" before the fallback to the root index is tried.
  EXPECT_EQ(serve_shell_asset(nested, "/docs", "")->path, "/docs/index.html");
}

TEST(ShellAssets, MergeCspPutsHashesIntoTheirDirectives) {
  const CspHashSource script{CspHashSource::Kind::script, "'sha256-s'"};
  const CspHashSource style{CspHashSource::Kind::style, "'sha256-t'"};
  const CspHashSource both[] = {script, style};
  // A hash is appended to its existing directive, keeping the other directives as they are.
  EXPECT_EQ(merge_csp("default-src 'self'; script-src 'self'; style-src 'self'", both),
            "default-src 'self'; script-src 'self' 'sha256-s'; style-src 'self' 'sha256-t'");
  // A directive that is missing is added at the end, in the order the hashes are given.
  EXPECT_EQ(merge_csp("default-src 'self'", both), "default-src 'self'; script-src 'sha256-s'; style-src 'sha256-t'");
  // script-src-elem counts as a different directive, so a separate script-src is added.
  EXPECT_EQ(merge_csp("script-src-elem 'self'", std::span(&script, 1)), "script-src-elem 'self'; script-src 'sha256-s'");
  // Whitespace around directives is trimmed and empty directives are dropped.
  EXPECT_EQ(merge_csp("a;  b ;", {}), "a; b");
}

}  // namespace
}  // namespace velmora::config
