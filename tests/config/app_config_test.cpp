/*
 * Tests for the compiled configuration. They check that the content security policy and the
 * service addresses are built from the origin, and they pin the application and window values.
 * They also check the updater plugin JSON, including its key order and escaping, and the package
 * version parser with its error text. Last, they check the app context assembled from the embedded
 * assets, comparing the window icon with the first image of icon.ico decoded by a separate reader.
 */
#include "config/app_config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "config/app_context.hpp"
#include "config/package_info.hpp"

namespace velmora::config {
namespace {

TEST(AppConfig, PolicyIsBuiltFromTheOrigin) {
  // Two origins show that the policy follows its argument rather than a fixed origin.
  for (std::string_view origin : {"https://planner.velmora.app", "https://x.example"}) {
    const std::string policy = content_security_policy(origin);
    EXPECT_EQ(policy, "default-src 'self'; script-src 'self'; style-src 'self'; img-src 'self' data:; connect-src " +
                          std::string(origin) +
                          "; object-src 'none'; base-uri 'none'; form-action 'none'; frame-ancestors 'none'");
    // 171 is the length of the fixed text around the origin, so the size check fails if any
    // directive text is added or dropped.
    EXPECT_EQ(policy.size(), 171 + origin.size());
  }
}

TEST(AppConfig, EveryAddressIsTheOriginFollowedByAPath) {
  const std::string origin(kServiceOrigin);
  ASSERT_TRUE(origin.starts_with("https://"));
  // With a trailing slash, the concatenations below would produce "//" in the addresses.
  ASSERT_FALSE(origin.ends_with("/"));
  EXPECT_EQ(update_endpoint(origin), origin + "/downloads/updates/latest.json");
  EXPECT_EQ(planner_url(origin), origin + "/desktop");
  const auto config = make_app_config();
  ASSERT_EQ(config.updater.endpoints.size(), 1u);
  EXPECT_EQ(config.updater.endpoints[0], origin + "/downloads/updates/latest.json");
  EXPECT_NE(config.content_security_policy.find("connect-src " + origin + ";"), std::string::npos);
}

TEST(AppConfig, ValuesOfTheApplicationAndItsWindow) {
  const auto config = make_app_config();
  EXPECT_EQ(config.product_name, "Velmora");
  EXPECT_EQ(config.version, "0.1.10");
  EXPECT_EQ(config.identifier, "app.velmora.planner");
  EXPECT_EQ(config.frontend_dist, "../desktop-shell");
  EXPECT_EQ(config.bundle_icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                           "icons/128x128@2x.png", "icons/icon.icns",
                                                           "icons/icon.ico"}));
  EXPECT_TRUE(config.with_global_script_interface);
  ASSERT_EQ(config.windows.size(), 1u);
  const WindowConfig& w = config.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, "Velmora");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1024);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_TRUE(w.center);
  EXPECT_TRUE(w.zoom_hotkeys_enabled);
  // Channels are in red, green, blue, alpha order, and the alpha is fully opaque.
  EXPECT_EQ(w.background_color, (Rgba{0xF7, 0xFA, 0xF8, 0xFF}));
  EXPECT_FALSE(w.devtools);
  EXPECT_EQ(w.background_throttling, BackgroundThrottling::disabled);
  EXPECT_FALSE(w.use_https_scheme);
  EXPECT_TRUE(w.resizable && w.create && w.visible && w.decorations && w.javascript_enabled);
}

TEST(AppConfig, UpdaterPluginObjectKeepsItsKeyOrder) {
  const auto updater = updater_plugin_config("https://planner.velmora.app", "");
  EXPECT_EQ(updater.to_json(),
            "{\"endpoints\":[\"https://planner.velmora.app/downloads/updates/latest.json\"],\"pubkey\":\"\","
            "\"windows\":{\"installMode\":\"passive\"}}");
  EXPECT_EQ(updater_plugin_config("https://a.example", "a\"b\\c\n").to_json(),
            "{\"endpoints\":[\"https://a.example/downloads/updates/latest.json\"],\"pubkey\":\"a\\\"b\\\\c\\u000a\","
            "\"windows\":{\"installMode\":\"passive\"}}");
  EXPECT_EQ(make_app_config().updater.pubkey, kUpdatePubkey);
}

TEST(PackageVersion, ParsesSemanticVersionsAndRejectsTheRest) {
  const auto v = parse_package_version("0.1.10");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 0u);
  EXPECT_EQ(v->minor, 1u);
  EXPECT_EQ(v->patch, 10u);
  EXPECT_EQ(v->text(), "0.1.10");

  // Leading zeros are accepted in build metadata ("007"), unlike in numeric pre-release
  // identifiers ("1.2.3-01" is rejected below).
  const auto full = parse_package_version("1.2.3-rc.1.x-y+build.007");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->pre_release, "rc.1.x-y");
  EXPECT_EQ(full->build, "build.007");

  // The rejected texts cover missing or extra parts, leading zeros, a "v" prefix, empty or
  // malformed pre-release and build parts, surrounding spaces, and a 20-digit number that exceeds
  // the largest 64-bit value, which is about 1.8e19.
  for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.02.3", "1.2.03", "v1.2.3", "1.2.3-",
                          "1.2.3+", "1.2.3-01", "1.2.3-a..b", "1.2.3-a_b", " 1.2.3", "1.2.3 ",
                          "99999999999999999999.0.0", "1.-2.3"}) {
    const auto r = parse_package_version(bad);
    ASSERT_FALSE(r) << bad;
    // Every refusal uses the same prefix followed by the exact input, even when the input is
    // empty.
    EXPECT_EQ(r.error().message, "ongeldige versie: " + std::string(bad));
  }
}

// The first image of icon.ico, decoded here independently of the build-time embedder.
std::vector<std::uint8_t> first_ico_image_rgba() {
  std::ifstream in(std::string(VELMORA_SOURCE_DIR) + "/icons/icon.ico", std::ios::binary);
  const std::vector<std::uint8_t> ico(std::istreambuf_iterator<char>(in), {});
  // Reads a little-endian 32-bit value. at() throws on a short file instead of reading past the
  // end.
  auto u32 = [&](std::size_t at) {
    return std::uint32_t(ico.at(at)) | std::uint32_t(ico.at(at + 1)) << 8 | std::uint32_t(ico.at(at + 2)) << 16 |
           std::uint32_t(ico.at(at + 3)) << 24;
  };
  // In the ICO layout, bytes 6 and 7 are the width and height of the first directory entry.
  EXPECT_EQ(ico.at(6), 32);
  EXPECT_EQ(ico.at(7), 32);
  // Offset 18 holds the first image's offset within the file, and the first 32-bit value of that
  // image is its header size. The pixels start right after that header, and the loop below reads 4
  // bytes per pixel.
  const std::size_t pixels = u32(18) + u32(u32(18));  // image offset + header size
  std::vector<std::uint8_t> rgba;
  // The bitmap rows are stored bottom-up, so starting at y = 31 puts the top row first. Each pixel
  // is stored as blue, green, red, alpha and is reordered to red, green, blue, alpha.
  for (int y = 31; y >= 0; --y) {
    for (int x = 0; x < 32; ++x) {
      const std::size_t p = pixels + (std::size_t(y) * 32 + x) * 4;
      rgba.insert(rgba.end(), {ico.at(p + 2), ico.at(p + 1), ico.at(p), ico.at(p + 3)});
    }
  }
  return rgba;
}

TEST(AppContext, AssembledFromTheCompiledSettings) {
  auto context = build_app_context(ShellAssets::embedded());
  ASSERT_TRUE(context) << context.error().message;
  EXPECT_EQ(context->config.identifier, "app.velmora.planner");
  EXPECT_EQ(context->package_info.name, "Velmora");
  EXPECT_EQ(context->package_info.version.text(), "0.1.10");
  EXPECT_EQ(context->package_info.authors, "Velmora");
  EXPECT_EQ(context->package_info.description, "Velmora desktop planner for macOS and Windows");
  EXPECT_EQ(context->package_info.package_name, "velmora-planner");
  EXPECT_EQ(context->global_scripts, (std::vector<std::string>{"core", "dialog", "log", "updater"}));
  EXPECT_TRUE(context->assets.get("/index.html").has_value());

  const Icon& icon = context->default_window_icon;
  EXPECT_EQ(icon.width, 32u);
  EXPECT_EQ(icon.height, 32u);
  // 32 × 32 pixels × 4 bytes = 4096.
  ASSERT_EQ(icon.rgba.size(), 4096u);
  EXPECT_EQ(icon.rgba, first_ico_image_rgba());
  EXPECT_EQ(icon.rgba[3], 0);  // a transparent corner, so alpha was carried over
  // (16 × 32 + 2) × 4 + 3 = 2051 is the alpha of the pixel at row 16, column 2, which must be
  // opaque.
  EXPECT_EQ(icon.rgba[(16 * 32 + 2) * 4 + 3], 0xFF);

  // The grants use the compiled-in origin.
  const RemoteOrigin planner{std::string(kServiceOrigin) + "/desktop"};
  // The grant is checked against kServiceOrigin + "/desktop", so it depends on the compiled-in
  // origin.
  EXPECT_TRUE(context->permissions.resolve_access("desktop_cache_get", "main", "main", planner));
}

}  // namespace
}  // namespace velmora::config
