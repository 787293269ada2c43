/*
 * Serves the shell files compiled into the program. ShellAssets looks a path up by exact match in
 * a table of spans. get decompresses the stored brotli stream through brotli_decode into a fresh
 * buffer, and csp_hashes collects the global hash sources followed by any per-page ones.
 * serve_shell_asset maps a request path to a table path and falls back to the index page. For HTML
 * it also builds the policy header with merge_csp, which splits the policy on semicolons and
 * appends each hash to its directive. The table only views its data, so that data must outlive it.
 */
#include "config/shell_assets.hpp"

#include <brotli/decode.h>

#include <memory>

#include "config/embedded_data.hpp"

namespace velmora::config {

ShellAssets ShellAssets::embedded() {
  return ShellAssets(embedded::shell_files(), embedded::global_hashes(), embedded::page_hashes());
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> stream) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  // A null state means the decoder instance could not be created; this is reported the same way as
  // a corrupt stream.
  if (!state) return std::nullopt;
  std::vector<std::uint8_t> out;
  const std::uint8_t* next_in = stream.data();
  std::size_t avail_in = stream.size();
  // Output is drained 4096 bytes at a time. The input position and remaining count carry over
  // between calls, so a NEEDS_MORE_OUTPUT round resumes where it stopped.
  std::uint8_t chunk[4096];
  for (;;) {
    std::uint8_t* next_out = chunk;
    std::size_t avail_out = sizeof chunk;
    const BrotliDecoderResult result =
        BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder advances next_out past what it wrote, so chunk..next_out is this round's output,
    // possibly empty. It is kept before the result is checked so no decoded bytes are lost.
    out.insert(out.end(), chunk, next_out);
    switch (result) {
      case BROTLI_DECODER_RESULT_SUCCESS:
        // Bytes after the end of the stream make it corrupt as well.
        if (avail_in != 0) return std::nullopt;
        return out;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT:
        continue;
      case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
      case BROTLI_DECODER_RESULT_ERROR:
        return std::nullopt;
    }
  }
}

// Linear scan. If a path appears twice, the first entry wins.
const ShellAssetEntry* ShellAssets::find(std::string_view path) const {
  for (const auto& entry : files_) {
    if (entry.path == path) return &entry;
  }
  return nullptr;
}

bool ShellAssets::contains(std::string_view path) const { return find(path) != nullptr; }

std::optional<std::vector<std::uint8_t>> ShellAssets::get(std::string_view path) const {
  const ShellAssetEntry* entry = find(path);
  if (entry == nullptr) return std::nullopt;
  return brotli_decode(entry->brotli);
}

std::vector<CspHashSource> ShellAssets::csp_hashes(std::string_view page_path) const {
  // Every page entry whose path equals page_path adds its hashes after the globals. A page with no
  // entry gets only the global ones.
  std::vector<CspHashSource> out(global_hashes_.begin(), global_hashes_.end());
  for (const auto& page : pages_) {
    if (page.path == page_path) out.insert(out.end(), page.hashes.begin(), page.hashes.end());
  }
  return out;
}

namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

std::string mime_type_for(std::string_view path) {
  if (ends_with(path, ".html")) return "text/html";
  if (ends_with(path, ".js")) return "text/javascript";
  if (ends_with(path, ".css")) return "text/css";
  if (ends_with(path, ".png")) return "image/png";
  if (ends_with(path, ".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

std::string merge_csp(std::string_view policy, std::span<const CspHashSource> hashes) {
  std::vector<std::string> directives;
  // Using <= lets the text after the last ';' be read. For "a;b" (size 3): start 0 gives "a",
  // start 2 gives "b", and start 4 ends the loop. An empty policy or a trailing ';' yields an
  // empty piece, which is dropped.
  for (std::size_t start = 0; start <= policy.size();) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    const std::string_view directive = trim(policy.substr(start, end - start));
    if (!directive.empty()) directives.emplace_back(directive);
    start = end + 1;
  }
  auto add = [&](std::string_view name, std::string_view source) {
    for (auto& directive : directives) {
      const std::string_view d = directive;
      // The name must be followed by a space or end the directive. Otherwise "script-src-elem"
      // would take hashes meant for "script-src". Only the first matching directive is extended.
      if (d.starts_with(name) && (d.size() == name.size() || d[name.size()] == ' ')) {
        directive += ' ';
        directive += source;
        return;
      }
    }
    // The new directive goes last, so later hashes of the same kind find it and extend it instead
    // of adding another.
    directives.push_back(std::string(name) + ' ' + std::string(source));
  };
  for (const auto& hash : hashes) {
    add(hash.kind == CspHashSource::Kind::script ? "script-src" : "style-src", hash.source);
  }
  std::string out;
  for (const auto& directive : directives) {
    if (!out.empty()) out += "; ";
    out += directive;
  }
  return out;
}

std::optional<ServedAsset> serve_shell_asset(const ShellAssets& assets, std::string_view request_path,
                                             std::string_view policy) {
  std::string path(request_path);
  // For "/settings" this tries "/settings.html", then "/settings/index.html", then the index page.
  if (!assets.contains(path)) {
    if (assets.contains(path + ".html")) {
      path += ".html";
    } else if (assets.contains(path + "/index.html")) {
      path += "/index.html";
    } else {
      path = kIndexPath;
    }
  }
  auto bytes = assets.get(path);
  // When the resolved path is already the index, a failed decode is final, so there is no second
  // attempt.
  if (!bytes && path != kIndexPath) {
    // A stored stream that fails to decode counts as missing: fall back to the index.
    path = kIndexPath;
    bytes = assets.get(path);
  }
  if (!bytes) return std::nullopt;
  ServedAsset served{path, std::move(*bytes), mime_type_for(path), std::nullopt};
  // The hashes are looked up by the path actually served, so a request that fell back to the index
  // gets the index page's hash sources.
  if (ends_with(path, ".html")) served.csp = merge_csp(policy, assets.csp_hashes(path));
  return served;
}

}  // namespace velmora::config
