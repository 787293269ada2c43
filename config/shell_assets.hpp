// The embedded shell page: its files stored brotli-compressed in the program, the
// policy hash sources that go with them, and how the framework serves them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::config {

struct ShellAssetEntry {
  std::string_view path;                  // "/index.html"
  std::span<const std::uint8_t> brotli;  // the file's bytes, compressed
};

// A content-security-policy hash source such as "'sha256-...'" and the directive it
// belongs to.
struct CspHashSource {
  enum class Kind { script, style };
  Kind kind;
  std::string_view source;
};

struct PageHashes {
  std::string_view path;
  std::span<const CspHashSource> hashes;
};

// An immutable table over static data. Thread-safe.
class ShellAssets {
 public:
  ShellAssets(std::span<const ShellAssetEntry> files, std::span<const CspHashSource> global_hashes,
              std::span<const PageHashes> pages)
      : files_(files), global_hashes_(global_hashes), pages_(pages) {}

  // The three files compiled into the program.
  static ShellAssets embedded();

  // The file at exactly `path`, decompressed into a new buffer on every call.
  // Returns nullopt when the path is not in the table or its stream fails to decode.
  std::optional<std::vector<std::uint8_t>> get(std::string_view path) const;
  bool contains(std::string_view path) const;

  // The global hash sources followed by the page's own ones.
  std::vector<CspHashSource> csp_hashes(std::string_view page_path) const;

  std::span<const ShellAssetEntry> files() const { return files_; }

 private:
  const ShellAssetEntry* find(std::string_view path) const;

  std::span<const ShellAssetEntry> files_;
  std::span<const CspHashSource> global_hashes_;
  std::span<const PageHashes> pages_;
};

// Decodes a complete brotli stream. Returns nullopt on a corrupt or truncated stream.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream);

// What the framework answers for a request to its local origin.
struct ServedAsset {
  std::string path;                 // the table path that was served
  std::vector<std::uint8_t> bytes;
  std::string mime_type;
  std::optional<std::string> csp;   // set for HTML files only
};

inline constexpr std::string_view kIndexPath = "/index.html";

// Serves a request path (beginning with "/"): the path unchanged, then with ".html",
// then with "/index.html", else the index page. For an HTML file the policy header is
// `policy` with the page's hash sources merged in. Returns nullopt only when even the
// index page cannot be read.
std::optional<ServedAsset> serve_shell_asset(const ShellAssets& assets, std::string_view request_path,
                                             std::string_view policy);

// Adds each script hash to the script-src directive and each style hash to style-src,
// appending a directive that the policy lacks. Directives are kept in order and joined
// with "; ".
std::string merge_csp(std::string_view policy, std::span<const CspHashSource> hashes);

}  // namespace velmora::config
